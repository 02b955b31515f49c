// A user's quarantine and deletion of a threat's file on real trees: whether
// the user may take the file from its place is the kernel's to say, on the
// user's own removal of the name (sticky directories, ACLs, immutable and
// append-only files and directories), exactly as for the user's own unlink;
// a refusal changes nothing on disk; a name swapped after the check is never
// removed nor quarantined; a handler hears a user's request only once the
// user's right was proved; and a quarantined file keeps no ACL of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/platform.h"
#include "quarantine/steps.h"
#include "tests/support/acl.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_store.h"

namespace {

using tw_test::acl_entry_t;
using tw_test::checked_file;
using tw_test::lstat_of;
using tw_test::names_in;
using tw_test::threat_for;

constexpr uid_t user_uid = 4242;   // the user who asks
constexpr uid_t other_uid = 5252;  // somebody else
const tw_credentials_ptr user = tw_test::user_of(user_uid);

enum class act_t { quarantine, remove };

const char* act_name(act_t act) { return act == act_t::quarantine ? "quarantine" : "delete"; }

void make_dir(const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_file(const std::string& path, mode_t mode, uid_t owner) {
    tw_test::write_file(path, "infected bytes of " + path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// What a refusal must leave as it was: the directory's names, the file's
// identity and link count, and the attributes of both.
struct disk_state_t {
    std::vector<std::string> names;
    ino_t ino = 0;
    nlink_t links = 0;
    int file_attrs = 0;
    int dir_attrs = 0;

    static disk_state_t of(const std::string& dir) {
        const struct stat st = lstat_of(dir + "/f");
        return {names_in(dir), st.st_ino, st.st_nlink, tw_test::inode_attrs(dir + "/f"), tw_test::inode_attrs(dir)};
    }
    friend bool operator==(const disk_state_t&, const disk_state_t&) = default;
};

// The objects a user meets: a directory and its file "f" (owner, mode, an
// ACL entry for the user on the directory, inode attributes), each with the
// kernel's answer to the user's own unlink of the file.
struct object_t {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    mode_t file_mode;
    int acl_rights;  // the user's ACL entry on the directory; -1: none
    int dir_attrs;
    int file_attrs;
    bool removable;

    void build(const std::string& dir) const {
        make_dir(dir, dir_mode, dir_owner);
        make_file(dir + "/f", file_mode, file_owner);
        if (acl_rights >= 0) {
            tw_test::set_acl(dir, {{acl_entry_t::user, user_uid, static_cast<std::uint16_t>(acl_rights)}});
        }
        if (file_attrs) tw_test::set_inode_attrs(dir + "/f", file_attrs, true);
        if (dir_attrs) tw_test::set_inode_attrs(dir, dir_attrs, true);
    }
};

const object_t objects[] = {
    {"another's file in a sticky directory", 0, 01777, other_uid, 0666, -1, 0, 0, false},
    {"a file in a directory an ACL entry closes to the user", 0, 0777, other_uid, 0666, 5, 0, 0, false},
    {"the user's own append-only file", user_uid, 0755, user_uid, 0644, -1, 0, FS_APPEND_FL, false},
    {"root's immutable 0666 file in the user's directory", user_uid, 0755, 0, 0666, -1, 0, FS_IMMUTABLE_FL, false},
    {"a file in the user's immutable directory", user_uid, 0755, user_uid, 0644, -1, FS_IMMUTABLE_FL, 0, false},
    {"the user's own file in its own directory", user_uid, 0755, user_uid, 0644, -1, 0, 0, true},
    {"another's file in a directory an ACL entry opens to the user", 0, 0755, other_uid, 0644, 7, 0, 0, true},
};

class QuarantineUserRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tw_test::rights_unavailable(fx.root()); !why.empty()) GTEST_SKIP() << why;
        // The user's own attempts in a child reach the trees below.
        ASSERT_EQ(::chmod(fx.root().c_str(), 0711), 0);
    }
    // The attributes go again, so that the tree can be removed.
    ~QuarantineUserRights() override {
        for (const std::string& path : flagged_) {
            if (tw_test::inode_attrs(path) & (FS_IMMUTABLE_FL | FS_APPEND_FL))
                tw_test::set_inode_attrs(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
        }
    }

    // A fresh directory of the tree for one case, made by `build` as
    // `dir` holding the file "f"; its path.
    std::string fresh(const std::function<void(const std::string& dir)>& build) {
        const std::string dir = fx.root() + "/t" + std::to_string(++trees_);
        flagged_.push_back(dir + "/f");
        flagged_.push_back(dir);
        build(dir);
        return dir;
    }
    std::string fresh(const object_t& object) {
        return fresh([&](const std::string& dir) { object.build(dir); });
    }

    // The user's own unlink of `dir`/f, in a child at the user's identity.
    static bool kernel_lets_the_user_remove(const std::string& dir) {
        const tw_test::child_result_t child = tw_test::run_in_child_as(user_uid, user_uid, [&] {
            std::_Exit(::unlink((dir + "/f").c_str()) == 0 ? 0 : 1);
        });
        EXPECT_TRUE(child.exited) << child.err;
        return child.status == 0;
    }

    // The act for `who` (null: root) on the file `path`, held before.
    std::optional<boost::system::error_code> act(act_t what, const tw_credentials_ptr& who, const std::string& path,
                                                 std::shared_ptr<tw_held_file_t> held = nullptr) {
        const auto threat = threat_for(path);
        if (!held) held = checked_file(*threat);
        if (what == act_t::remove) return fx.remove(who, threat, nullptr, held);
        const tw_test::store_outcome_t out = fx.quarantine(threat, held, who);
        if (!out.answered) return std::nullopt;
        return out.ec;
    }

    tw_test::scoped_capture_log_t log;
    tw_test::store_fixture_t fx;  // the system's own flags
    tw_test::step_hook_guard_t hook_guard;
    int trees_ = 0;
    std::vector<std::string> flagged_;
};

// Whatever the object, the daemon takes the file from its place for the user
// exactly when the kernel lets the user remove it; a refusal is the access
// error and leaves names, link counts, flags and the quarantine as they were.
TEST_F(QuarantineUserRights, AUsersQuarantineAndDeleteGoAsTheKernelLetsTheUserRemoveTheName) {
    for (const object_t& object : objects) {
        for (const act_t what : {act_t::quarantine, act_t::remove}) {
            SCOPED_TRACE(std::string(object.name) + ": " + act_name(what));
            EXPECT_EQ(kernel_lets_the_user_remove(fresh(object)), object.removable)
                << "the case does not show what it says";
            const std::string dir = fresh(object);
            const disk_state_t before = disk_state_t::of(dir);
            const auto got = act(what, user, dir + "/f");
            ASSERT_TRUE(got);
            if (!object.removable) {
                EXPECT_EQ(*got, vx::make_error_code(vx::EC_PERMISSION_DENIED)) << got->message();
                EXPECT_TRUE(disk_state_t::of(dir) == before) << "a refusal changed the disk";
                EXPECT_TRUE(names_in(fx.qdir()).empty()) << "nothing left in the quarantine";
                continue;
            }
            ASSERT_FALSE(*got) << got->message();
            EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "the name went, and nothing else came";
            if (what == act_t::quarantine) {
                std::vector<std::string> data;
                for (const std::string& name : names_in(fx.qdir()))
                    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".d2") == 0) data.push_back(name);
                ASSERT_EQ(data.size(), 1u);
                const struct stat moved = lstat_of(fx.qdir() + "/" + data[0]);
                EXPECT_EQ(moved.st_ino, before.ino) << "the file itself is the entry's data";
                EXPECT_EQ(moved.st_nlink, 1u);
                for (const std::string& name : names_in(fx.qdir())) ::unlink((fx.qdir() + "/" + name).c_str());
            }
        }
    }
}

// Another file linked in at the name after the check: the daemon's removal
// finds it, puts it back and removes nothing, for root as for a user.
TEST_F(QuarantineUserRights, ANameSwappedForALinkToAnotherFileIsNeverRemovedNorQuarantined) {
    const struct {
        act_t what;
        tw_credentials_ptr who;
        const char* step;  // where the swap happens
    } cases[] = {
        {act_t::remove, user, "delete.checked"},
        {act_t::remove, nullptr, "delete.checked"},
        {act_t::quarantine, user, "store.linked"},
        {act_t::quarantine, nullptr, "store.info_written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(act_name(c.what)) + (c.who ? " for the user" : " for root") + ", swapped at " +
                     c.step);
        const std::string dir = fresh([](const std::string& d) {
            make_dir(d, 0755, user_uid);
            make_file(d + "/f", 0644, user_uid);
            make_file(d + "/other", 0644, user_uid);
        });
        const std::string path = dir + "/f", other = dir + "/other";
        const std::string other_bytes = tw_test::read_file(other);
        tw_quarantine_step_hook = [&](std::string_view step) {
            if (step != c.step) return;
            ASSERT_EQ(::link(other.c_str(), (path + ".new").c_str()), 0);
            ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        };
        const auto got = act(c.what, c.who, path);
        tw_quarantine_step_hook = nullptr;
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, vx::make_error_code(vx::EC_FILE_WAS_CHANGED)) << got->message();
        EXPECT_EQ(lstat_of(path).st_ino, lstat_of(other).st_ino) << "the link stays at the name";
        EXPECT_EQ(lstat_of(other).st_nlink, 2u);
        EXPECT_EQ(tw_test::read_file(other), other_bytes);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f", "other"})) << "nothing hidden is left";
        EXPECT_TRUE(names_in(fx.qdir()).empty()) << "nothing quarantined";
    }
}

// A handler acts as root: it hears a user's request only once the user's
// own removal of the name was proved, and the file is then still where it
// was; a request the kernel refuses never reaches it.
TEST_F(QuarantineUserRights, AHandlerHearsAUsersRequestOnlyOnceTheUsersRemovalWasProved) {
    tw_test::handler_requests_t client;
    auto handler = fx.register_handler(client);
    std::vector<object_t> shown;
    for (const object_t& object : objects) {
        const auto same_kind = [&](const object_t& o) { return o.removable == object.removable; };
        if (std::none_of(shown.begin(), shown.end(), same_kind)) shown.push_back(object);
    }
    for (const object_t& object : shown) {
        for (const act_t what : {act_t::quarantine, act_t::remove}) {
            SCOPED_TRACE(std::string(object.name) + ": " + act_name(what));
            client.quarantines.clear();
            client.deletions.clear();
            const std::string dir = fresh(object);
            const disk_state_t before = disk_state_t::of(dir);
            const auto threat = threat_for(dir + "/f");
            std::optional<boost::system::error_code> answer;
            tw_test::store_outcome_t out;
            if (what == act_t::quarantine) {
                fx.start_quarantine(threat, out, nullptr, user);
            } else {
                tw_test::in_loop(fx.io(), [&] {
                    fx.store().async_delete(user_uid, user, threat, checked_file(*threat),
                                            [&](boost::system::error_code ec) { answer = ec; });
                });
            }
            const auto handed = [&] { return !client.quarantines.empty() || !client.deletions.empty(); };
            ASSERT_TRUE(tw_test::run_until(fx.io(), [&] { return handed() || out.answered || answer; }));
            EXPECT_EQ(handed(), object.removable);
            EXPECT_TRUE(disk_state_t::of(dir) == before) << "the daemon itself changed nothing";
            // The handler's refusal completes a request it was handed.
            vx::Error no;
            no.set_code(vx::EC_CANCELED);
            tw_test::in_loop(fx.io(), [&] {
                if (!client.quarantines.empty())
                    handler->handle_quarantine_response(client.quarantines[0].first, no, client.quarantines[0].second);
                if (!client.deletions.empty()) handler->handle_delete_response(client.deletions[0].serial, no);
            });
            if (what == act_t::quarantine) {
                fx.finish(out);
            } else {
                tw_test::run_until(fx.io(), [&] { return answer.has_value(); });
            }
            const boost::system::error_code got = out.answered ? out.ec : answer.value_or(boost::system::error_code());
            EXPECT_EQ(got, vx::make_error_code(object.removable ? vx::EC_CANCELED : vx::EC_PERMISSION_DENIED));
        }
    }
}

// What the file had of an ACL of its own goes with its quarantine: only the
// mode the daemon sets on the data file lets anybody in.
TEST_F(QuarantineUserRights, AQuarantinedFileKeepsNoACLOfItsOwn) {
    for (const tw_credentials_ptr& who : {user, tw_credentials_ptr()}) {
        SCOPED_TRACE(who ? "for the user" : "for root");
        const std::string dir = fresh([](const std::string& d) {
            make_dir(d, 0755, user_uid);
            make_file(d + "/f", 0600, user_uid);
            tw_test::set_acl(d + "/f", {{acl_entry_t::user, other_uid, 6}});
        });
        ASSERT_TRUE(tw_test::has_access_acl(dir + "/f"));
        const tw_test::store_outcome_t out = fx.quarantine(threat_for(dir + "/f"), nullptr, who);
        ASSERT_FALSE(out.ec) << out.ec.message();
        ASSERT_TRUE(out.announced);
        const std::string data = fx.qdir() + "/" + out.announced->entry_id() + ".d2";
        EXPECT_FALSE(tw_test::has_access_acl(data));
        EXPECT_EQ(lstat_of(data).st_mode & 07777, 0600u);
        for (const std::string& name : names_in(fx.qdir())) ::unlink((fx.qdir() + "/" + name).c_str());
    }
}

}  // namespace
