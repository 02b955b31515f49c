// Swaps at every named step of the quarantine's work on a user's quarantine
// directory. While a store, delete, restore, cure or sync runs, the user
// replaces, at one step (quarantine/steps.h), one of: the quarantine directory,
// its parent, or the names of the entry's files (".i2", ".d2", and the "~"
// files of a write in progress), each by a link into a tree only root can
// reach, which holds root's own quarantine with an entry of the same UUID.
// Whatever the step, nothing in root's tree changes, and the index keeps the
// identity it recorded for the user's directory. The steps each operation
// reaches are found by running it once undisturbed, so a step added later is
// swapped at too.
// Needs root: two owners.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/attribute_manager.h"
#include "quarantine/entry_files.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/internal/quarantine_actor.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/steps.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_index.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/quarantine_store.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/qentry_ops.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using namespace tw_test;

constexpr uid_t user = 65534;

// What a user might change of a file, and the whole of a tree.
struct file_state_t {
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    bool operator==(const file_state_t&) const = default;
};
using tree_t = std::map<std::string, file_state_t>;

tree_t tree_of(const std::string& dir) {
    tree_t out;
    const auto add = [&](const std::string& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        out[p] = {S_ISREG(st.st_mode) ? read_file(p) : std::string(), st.st_ino, st.st_mode, st.st_uid};
    };
    add(dir);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) add(e.path().string());
    return out;
}

void own(const std::string& path, uid_t uid, mode_t mode) {
    if (::lchown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error(path);
}

// The replacements a user makes, each by path as the user would.
enum class swap_t { directory, parent, info, data, temporary };

const char* name_of(swap_t s) {
    switch (s) {
        case swap_t::directory: return "the quarantine directory";
        case swap_t::parent: return "its parent";
        case swap_t::info: return "the info file";
        case swap_t::data: return "the data file";
        case swap_t::temporary: return "the temporary files";
    }
    return "?";
}

const swap_t every_swap[] = {swap_t::directory, swap_t::parent, swap_t::info, swap_t::data, swap_t::temporary};

class QuarantineSwap : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a user's tree beside a root-only one";
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
        // Placement stops at the top of the test's tree.
        ::mkdir((tmp / ".vorlo.quarantine").c_str(), 0700);
        // Root's tree: its quarantine with an entry of the UUID every user
        // entry here reuses, and a file of its own.
        for (const std::string& d : {root_tree, root_qdir}) ::mkdir(d.c_str(), 0700);
        write_file(root_tree + "/secret", "root's secret");
        ::chmod((root_tree + "/secret").c_str(), 0600);
        vx::QEntry record = make_entry(uuid, root_tree + "/secret");
        record.mutable_stat()->set_uid(0);
        record.mutable_stat()->set_mode(0100600);
        tw_write_info_file(record, root_qdir + "/" + uuid + ".i2", 0);
        write_file(root_qdir + "/" + uuid + ".d2", "root's quarantined file");
        ::chmod((root_qdir + "/" + uuid + ".d2").c_str(), 0600);
        roots = tree_of(root_tree);

        engine.start();
        in_loop(io(), [&] {
            hubd.peer().set_se_answer({tmp / "se.sock", 0});
            hubd->set_config(test_config(tmp / "cfg"));
        });
        log = scoped_capture_log_t();
    }
    void TearDown() override { tw_quarantine_step_hook = nullptr; }

    boost::asio::io_context& io() { return hubd->io_context(); }

    // A fresh user tree: user<n>/.vorlo.quarantine holding an entry of `uuid`
    // whose record names root as owner with a set-user-id mode, its data an
    // infected file of the user's; `file` a further infected file of the user.
    struct user_tree_t {
        std::string top, qdir, file;
    };
    user_tree_t fresh_user_tree() {
        user_tree_t t;
        t.top = tmp / ("user" + std::to_string(++trees));
        t.qdir = t.top + "/.vorlo.quarantine";
        t.file = t.top + "/file";
        ::mkdir(t.top.c_str(), 0755);
        ::mkdir(t.qdir.c_str(), 0700);
        own(t.top, user, 0755);
        own(t.qdir, user, 0700);
        vx::QEntry forged = make_entry(uuid, t.top + "/a");
        forged.set_restore_path("../a");
        forged.mutable_stat()->set_uid(0);
        forged.mutable_stat()->set_gid(0);
        forged.mutable_stat()->set_mode(0104755);
        tw_write_info_file(forged, t.qdir + "/" + uuid + ".i2", user);
        write_file(t.qdir + "/" + uuid + ".d2", infected());
        own(t.qdir + "/" + uuid + ".d2", user, 0600);
        write_file(t.file, infected());
        own(t.file, user, 0644);
        // Left over without its data file, for a sync to clean up.
        const std::string alone = uuid_of(77);
        tw_write_info_file(make_entry(alone, t.top + "/gone"), t.qdir + "/" + alone + ".i2", user);
        return t;
    }

    // Makes `swap` on the tree `t`, by path.
    void make(swap_t swap, const user_tree_t& t) {
        const auto link = [](const std::string& at, const std::string& target) {
            ::unlink(at.c_str());
            ::symlink(target.c_str(), at.c_str());
        };
        switch (swap) {
            case swap_t::directory:
                ::rename(t.qdir.c_str(), (t.qdir + ".old").c_str());
                link(t.qdir, root_qdir);
                break;
            case swap_t::parent:
                ::rename(t.top.c_str(), (t.top + ".old").c_str());
                link(t.top, root_tree);
                break;
            case swap_t::info:
                link(t.qdir + "/" + uuid + ".i2", root_qdir + "/" + uuid + ".i2");
                break;
            case swap_t::data:
                link(t.qdir + "/" + uuid + ".d2", root_tree + "/secret");
                break;
            case swap_t::temporary:
                // Whatever entry a write is making: every info file's and
                // data file's temporary name.
                for (const std::string& name : names_in(t.qdir)) {
                    if (name.size() > 3 && (name.ends_with(".i2") || name.ends_with(".d2")))
                        link(t.qdir + "/" + name + "~", root_tree + "/secret");
                }
                link(t.qdir + "/" + uuid + ".i2~", root_tree + "/secret");
                link(t.qdir + "/" + uuid + ".d2~", root_tree + "/secret");
                break;
        }
    }

    std::string infected() const { return "head " + stand_in_se_signature() + " tail"; }

    // Runs `op` on a fresh tree, swapping `swap` at the first time `step` is
    // reached (nothing swapped when `step` is empty); returns the steps reached.
    using op_t = std::function<void(const user_tree_t&)>;
    std::vector<std::string> run(const op_t& op, const std::string& step, swap_t swap) {
        const user_tree_t t = fresh_user_tree();
        std::vector<std::string> reached;
        bool swapped = false;
        tw_quarantine_step_hook = [&](std::string_view at) {
            reached.emplace_back(at);
            if (!swapped && at == step) {
                swapped = true;
                make(swap, t);
            }
        };
        try {
            op(t);
        } catch (const std::exception&) {
            // A refusal is as good as a success here: only root's tree counts.
        }
        tw_quarantine_step_hook = nullptr;
        return reached;
    }

    // Every step `op` reaches, each swapped at in every way; root's tree must
    // stay as it was. Prints what it covered.
    void swap_everywhere(const char* name, const op_t& op) {
        std::vector<std::string> steps = run(op, "", swap_t::data);
        std::sort(steps.begin(), steps.end());
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        ASSERT_FALSE(steps.empty()) << name << " reached no step";
        for (const std::string& step : steps) {
            for (const swap_t swap : every_swap) {
                SCOPED_TRACE(std::string(name) + ": " + name_of(swap) + " swapped at " + step);
                run(op, step, swap);
                EXPECT_EQ(tree_of(root_tree), roots);
            }
        }
        std::string covered;
        for (const std::string& step : steps) covered += " " + step;
        std::printf("%s: every swap at%s\n", name, covered.c_str());
    }

    // Runs `fn` on a worker thread while this thread runs the loop (the
    // healer and handlers answer there).
    template <class Fn>
    void off_loop(Fn fn) {
        auto done = std::async(std::launch::async, std::move(fn));
        run_until(io(), [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(60));
        done.get();
    }

    // The user's directory as the daemon records it.
    std::shared_ptr<const tw_quarantine_dir_t> held(const user_tree_t& t) {
        return std::make_shared<const tw_quarantine_dir_t>(t.qdir, lstat_of(t.qdir));
    }

    temp_dir_t tmp{"/tmp"};
    const std::string root_tree = tmp / "root", root_qdir = root_tree + "/.vorlo.quarantine";
    const std::string uuid = uuid_of(0x5eed);
    tree_t roots;
    int trees = 0;
    scoped_capture_log_t log;
    fake_flags_t flags;
    stand_in_se_t engine{{tmp / "se.sock", 1, "fp", "", nullptr}};
    hubd_inventory_t hubd{[this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
        s.quarantine = tw_test::make_quarantine(inv);
    }};
};

TEST_F(QuarantineSwap, AStoreIntoAUsersDirectoryChangesNothingOfRoots) {
    swap_everywhere("store", [&](const user_tree_t& t) {
        bool answered = false;
        in_loop(io(), [&] {
            hubd->quarantine().async_quarantine(0, nullptr, threat_for(t.file), tw_test::checked_file(*threat_for(t.file)), [&](const boost::system::error_code&) {
                answered = true;
            });
        });
        run_until(io(), [&] { return answered; });
    });
}

TEST_F(QuarantineSwap, ADeleteOfAUsersEntryChangesNothingOfRoots) {
    swap_everywhere("delete",
                    [&](const user_tree_t& t) {
                        held(t)->delete_qentry(tw_test::user_of(user).get(), uuid, tw_test::qentry_services(*hubd));
                    });
}

TEST_F(QuarantineSwap, ARestoreOfAUsersEntryChangesNothingOfRoots) {
    swap_everywhere("restore", [&](const user_tree_t& t) {
        tw_test::restore(held(t), user, uuid, "", tw_test::qentry_services(*hubd));
    });
    swap_everywhere("restore by root to a chosen place", [&](const user_tree_t& t) {
        tw_test::restore(held(t), 0, uuid, t.top + "/chosen", tw_test::qentry_services(*hubd));
    });
}

TEST_F(QuarantineSwap, ACureOfAUsersEntryChangesNothingOfRoots) {
    const std::string staging = tw_staging_dir_path(tmp / "cfg/var").string();
    const struct {
        const char* name;
        std::string rule;
    } outcomes[] = {
        {"cure in place", ""},
        {"cure by deletion", "cured_by_deletion: true"},
        {"cure into a cleaned copy", "cured: true\nnew_path: \"" + staging + "/cleaned\""},
    };
    for (const auto& o : outcomes) {
        if (!o.rule.empty()) engine.control("rule *\n" + o.rule + "\nend\n");
        swap_everywhere(o.name, [&](const user_tree_t& t) {
            off_loop([&] { tw_test::cure(held(t), user, uuid, tw_test::qentry_services(*hubd)); });
        });
    }
}

// No operation holds an entry here.
struct nothing_held_t : quarantine_actor_owner_t {
    bool entry_held(const vx::FileStat&, const std::string&) const override { return false; }
};
const nothing_held_t nothing_held;

// The sync and an operation through the index, on a real index file: the
// row of the user's directory keeps the identity recorded for it.
TEST_F(QuarantineSwap, ASyncAndAnIndexedDeleteChangeNothingOfRootsAndKeepTheIdentity) {
    quarantine_index_files_t files;
    auto db = files.open_index();
    tw_quarantine_cache_t cache(db);
    std::unique_ptr<quarantine_actor_t> actor = in_loop(io(), [&] {
        return std::make_unique<quarantine_actor_t>(hubd->quarantine(), tw_test::qentry_services(*hubd),
                                                    [](const std::shared_ptr<vx::QEntry>&) {}, nothing_held);
    });

    // The cache's view of the actor; an operation deletes as the user.
    struct delegate_t : tw_quarantine_cache_t::delegate_t {
        using path_t = tw_quarantine_cache_t::path_t;
        using paths_t = tw_quarantine_cache_t::paths_t;
        explicit delegate_t(quarantine_actor_t& a) : actor(a) {}
        vx::FileStat select_qdir(const path_t& p) override { return actor.select_qdir(p); }
        vx::FileStat adopt_qdir(const path_t& p, const std::optional<tw_file_key_t>& k) override {
            return actor.adopt_qdir(p, k);
        }
        vx::FileStat find_qdir(const path_t& w, std::uint32_t a, path_t& c, std::size_t& n) override {
            return actor.find_qdir(w, a, c, n);
        }
        std::shared_ptr<vx::QEntry> read_entry(const std::string& id) override { return actor.read_entry(id); }
        std::vector<std::string> list_uuids() override { return actor.list_uuids(); }
        void home_quarantines(paths_t&) override {}
        void volume_quarantines(paths_t&) override {}
        bool is_vmon_quarantine() override { return actor.is_vmon_quarantine(); }
        bool apply_op(vx::QEntry& entry) override {
            const auto op = actor.begin_op(entry, vx::QENTRY_ACTION_DELETE, "", tw_test::user_of(user), user);
            op->start();
            entry = *op->entry();
            return op->entry_exists();
        }
        void add_changed_id(const tw::QEntryId&) override {}
        quarantine_actor_t& actor;
    } delegate(*actor);

    const auto row_identity = [&](const std::string& path) {
        std::int64_t id = 0;
        vx::FileStat row;
        return db->find_quarantine(path, id, row) ? tw_file_key_t(row.dev(), row.ino()) : tw_file_key_t();
    };
    const auto check_identity = [&](const user_tree_t& t, const tw_file_key_t& recorded) {
        const tw_file_key_t now = row_identity(t.qdir);
        EXPECT_TRUE(now == recorded || now == tw_file_key_t()) << "the row took another directory's identity";
    };
    swap_everywhere("sync", [&](const user_tree_t& t) {
        const tw_file_key_t recorded = tw_file_key_t::from_stat(lstat_of(t.qdir));
        db->insert_persistent(t.qdir, 1);
        cache.subscribe(delegate);
        cache.unsubscribe();
        check_identity(t, recorded);
    });
    swap_everywhere("delete through the index", [&](const user_tree_t& t) {
        const tw_file_key_t recorded = tw_file_key_t::from_stat(lstat_of(t.qdir));
        // Indexed undisturbed: only the operation's own steps are swapped at.
        const auto hook = std::exchange(tw_quarantine_step_hook, nullptr);
        db->insert_persistent(t.qdir, 1);
        cache.subscribe(delegate);
        std::int64_t qid = 0;
        vx::FileStat row;
        const bool known = db->find_quarantine(t.qdir, qid, row);
        const std::int64_t file_id = known ? db->find_file(qid, uuid) : 0;
        cache.unsubscribe();
        tw_quarantine_step_hook = hook;
        ASSERT_NE(file_id, 0);
        try {
            off_loop([&] { cache.op_request(file_id, delegate); });
        } catch (...) {
            check_identity(t, recorded);
            throw;
        }
        check_identity(t, recorded);
    });
    in_loop(io(), [&] { actor.reset(); });
}

}  // namespace
