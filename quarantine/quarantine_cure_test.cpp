// Curing entries of a real quarantine directory through the real healer and
// the stand-in scan engine (rules give each outcome the engine may report),
// and through a client's update handler.
#include "quarantine/quarantine_dir.h"
#include "quarantine/qentry_op.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/enum_text.h"
#include "cf/scan_error.h"
#include "core/platform.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/op_session.h"
#include "tests/support/quarantine_dir_fixture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/qentry_ops.h"
#include "tarnwick_client_ipc.pb.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler.h"

namespace {

using tw_test::error_of;
using tw_test::exists;
using tw_test::vx_code;

// Records the update requests it gets, for the test to answer.
struct update_client_t : tw_test::cure_keeping_session_t {
    // Filled while the loop runs, so a test looks at it after run_until() has seen it become
    // non-empty.
    std::vector<std::pair<std::uint32_t, vx::QEntry>> updates;
    void handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) override {
        updates.emplace_back(serial, entry);
    }
};

// Joins a running engine, a hubd inventory and the directory fixture. A cure goes from the
// quarantine directory through the healer to the engine, and the answers come back on io(), so a
// test has to keep that loop running while a cure waits.
struct QuarantineCure : tw_test::quarantine_dir_fixture_t {
    QuarantineCure() {
        engine.start();
        tw_test::in_loop(io(), [&] {
            hubd.peer().set_se_answer({engine_path(), 0});
            hubd->set_config(tw_test::test_config(tmp / "cfg"));
        });
        // The configuration brought its own sink; the test reads its own.
        log = tw_test::scoped_capture_log_t();
    }
    // The switch is shared by the whole process and a test here turns it off; without this, tests
    // run afterwards would inherit the staged road.
    ~QuarantineCure() override { tw_set_descriptor_paths_enabled(true); }

    std::string staging() const { return tw_staging_dir_path(tmp / "cfg/var").string(); }
    std::vector<std::string> staged_files() const {
        std::vector<std::string> names;
        // directory_iterator throws on a directory that does not exist, so a staging directory not
        // created yet counts as empty.
        if (exists(staging()))
            for (const auto& e : std::filesystem::directory_iterator(staging())) names.push_back(e.path().string());
        return names;
    }

    boost::asio::io_context& io() { return hubd->io_context(); }
    std::string engine_path() const { return tmp / "se.sock"; }
    // Curing in place takes out the signature alone and leaves the spaces on both sides of it, so
    // a cured file reads "head  tail" with two spaces.
    std::string infected() const { return "head " + tw_test::stand_in_se_signature() + " tail"; }

    // Runs the cure on a worker thread while this thread runs the loop.
    std::shared_ptr<vx::QEntry> cure(std::uint32_t uid, const std::string& id) {
        // The lambda holds uid and id by reference. That works because the future waits for the
        // worker before this function ends.
        auto done =
            std::async(std::launch::async, [&] { return tw_test::cure(dir, uid, id, tw_test::qentry_services(*hubd)); });
        // A zero wait polls the future without blocking, so the loop keeps turning and can deliver
        // the answer the worker waits for. After 60 seconds the loop is no longer run.
        tw_test::run_until(io(), [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                           std::chrono::seconds(60));
        // get() rethrows what the worker threw, which is how error_of around cure() learns the
        // code of a failure.
        return done.get();
    }
    // Copies of the scan requests that ask for a cure. They add up over a whole test, so a test
    // with several cures compares the count before and after.
    std::vector<se::ClientMessage> cure_requests() const {
        std::vector<se::ClientMessage> out;
        for (const auto& r : engine.requests())
            if (r.has_scan_file_request() && r.scan_file_request().cure()) out.push_back(r);
        return out;
    }
    // Registers `client` as the update handler of the quarantine directory.
    std::shared_ptr<tw_op_handler_t> register_update_handler(tw_op_handler_t::delegate_t& client) {
        tw::Handlers h;
        h.set_update_qentry(true);
        tw_op_handler_registry_t::paths_t paths;
        paths.Add(std::string(qdir));
        // The client goes in by address and has to outlive the registration; the tests declare it
        // before the handler they get back.
        return tw_test::in_loop(io(), [&] { return hubd->op_handlers().register_handlers(&client, h, paths); });
    }
    vx::QEntry stored(const std::string& id) {
        vx::QEntry entry;
        EXPECT_TRUE(entry.ParseFromString(tw_test::read_file(info_path(id))));
        return entry;
    }

    // Declared before hubd, so the engine is built first and destroyed after the inventory that
    // talks to it.
    tw_test::stand_in_se_t engine{{engine_path(), 1, "fp", "", nullptr}};
    tw_test::hubd_inventory_t hubd{[this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        // Built on the fixture's flags, so what a test puts on a path is what the daemon finds,
        // lifts and puts back there.
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
    }};
};

// How the engine reaches the entry's file: the descriptor path of the file
// the daemon holds, or a copy in the staging directory (systems without
// descriptor paths).
enum class road_t { descriptor, staged };

struct QuarantineCureRoad : QuarantineCure, ::testing::WithParamInterface<road_t> {};

// The engine's outcomes, judged in order: cured by deletion, cured, still a
// threat or an error (nothing changes), gone. Whatever the engine did, the
// entry's files change only through the daemon, and the staging directory is
// left empty.
TEST_P(QuarantineCureRoad, EachOutcomeOfTheRescanIsJudged) {
    tw_set_descriptor_paths_enabled(GetParam() == road_t::descriptor);
    struct case_t {
        const char* name;
        std::string rule;  // "" : the stand-in cures the signature in place
        boost::system::error_code expected;
        bool entry_kept;
        // Null leaves the data file out of this check: for a failure it is compared with the
        // original content further down, and the clean case makes no statement about it.
        const char* data_after;  // "" : no data file
        std::string debug;       // the judgement's Debug line, after "<id>: "
    };
    const std::string not_curable = cf_enum_text<vx::ScanError>(vx::SE_CAN_NOT_BE_CURED);
    const std::string cleaned = "new_path: \"" + staging() + "/cleaned\"";
    // Lies beside the configuration directory and so not under staging(); a cleaned file named
    // there is refused with EC_PERMISSION_DENIED.
    const std::string outside = "new_path: \"" + (tmp / "outside") + "\"";
    // new_path decides what a deletion means. With cured_by_deletion alone both files of the entry
    // go; with a new_path as well the entry stays and the cleaned content becomes its data. A
    // report with neither a cure nor a threat, such as the one with just a size, also succeeds and
    // keeps the entry.
    const case_t cases[] = {
        {"cured in place", "", {}, true, "head  tail", "Cured"},
        {"cured by deletion", "cured_by_deletion: true", {}, false, "", "Cured by deletion"},
        {"cured by deletion into a new file", "cured_by_deletion: true\n" + cleaned, {}, true, "head  tail",
         "Cured by deletion"},
        {"cured into a new file", "cured: true\n" + cleaned, {}, true, "head  tail", "Cured"},
        {"cured into a file outside the staging directory", "cured: true\n" + outside,
         vx_code(vx::EC_PERMISSION_DENIED), true, nullptr, ""},
        {"clean but not cured", "size: 1", {}, true, nullptr, "Detection disappeared"},
        {"still a threat", "virus { type: SE_KNOWN_VIRUS name: \"T\" }", vx_code(vx::EC_CAN_NOT_BE_CURED), true,
         nullptr, not_curable},
        {"cannot be cured", "error: SE_CAN_NOT_BE_CURED\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }",
         vx_code(vx::EC_CAN_NOT_BE_CURED), true, nullptr, not_curable},
        {"an engine error", "error: SE_UNEXPECTED_ERROR",
         vx_code(static_cast<vx::ErrorCode>(cf_scan_error_to_proto(vx::SE_UNEXPECTED_ERROR))), true, nullptr,
         cf_enum_text<vx::ScanError>(vx::SE_UNEXPECTED_ERROR)},
    };
    // The case without a rule has to stay first. Rules given to the engine stay in force and the
    // newest one answers, so an empty rule further down would be judged by the rule of the case
    // before it.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const std::string id = add_entry("a.exe", infected(), {0, 0, 0644});
        const std::string before = tw_test::read_file(info_path(id));
        // The engine sees another name than the entry's: the newest rule
        // (for every path) gives this case's answer.
        if (!c.rule.empty()) engine.control("rule *\n" + c.rule + "\nend\n");

        std::shared_ptr<vx::QEntry> entry;
        // entry stays null when the cure throws, so the checks that read it come after the
        // continue for failures.
        const auto ec = error_of([&] { entry = cure(0, id); });
        EXPECT_EQ(ec, c.expected);
        if (!c.debug.empty()) {
            EXPECT_EQ(log->lines_starting("Debug: QuarantineDir: " + id + ": ").size(), 1u);
            const std::string judged = "Debug: QuarantineDir: " + id + ": " + c.debug;
            EXPECT_TRUE(log->has(judged)) << judged;
        }
        EXPECT_EQ(staged_files(), std::vector<std::string>()) << "the staging directory is left empty";
        ::unlink((tmp / "outside").c_str());
        EXPECT_EQ(exists(info_path(id)), c.entry_kept);
        if (c.data_after) {
            EXPECT_EQ(exists(data_path(id)), *c.data_after != '\0');
            if (*c.data_after) {
                EXPECT_EQ(tw_test::read_file(data_path(id)), c.data_after);
                // 07777 drops the file type and keeps the permission bits, and ~0111 takes out the
                // execute bits. 0644 stays 0644 here, while 0755 would become 0644, as the test
                // with a forged record expects.
                EXPECT_EQ(tw_test::lstat_of(data_path(id)).st_mode & 07777, 0644u & ~0111u);
            }
        }
        if (ec) {
            // Equal bytes also mean that a failed cure adds no operation to the history.
            EXPECT_EQ(tw_test::read_file(info_path(id)), before);
            EXPECT_EQ(tw_test::read_file(data_path(id)), infected());
            continue;
        }
        ASSERT_EQ(entry->history_size(), 1);
        const vx::QEntryOperation& op = entry->history(0);
        EXPECT_EQ(op.action(), vx::QENTRY_ACTION_CURE);
        EXPECT_TRUE(op.has_rescan_report());
        // A cleaned file's path leads into the staging directory, which is empty by now, so it
        // must not end up in the record.
        EXPECT_FALSE(op.rescan_report().has_new_path());
        EXPECT_EQ(op.rescan_report().object(), data_path(id)) << "the entry's file, not the name the engine saw";
        EXPECT_FALSE(op.has_restore_path());
        // The entry handed back names its directory, while the info file, checked below, must not
        // contain that field.
        EXPECT_EQ(entry->quarantine_dir(), qdir);
        if (c.entry_kept) {
            const vx::QEntry written = stored(id);
            EXPECT_EQ(written.history_size(), 1);
            EXPECT_FALSE(written.has_chunk_id());
            EXPECT_FALSE(written.has_quarantine_dir());
            EXPECT_NO_THROW(dir->read_qentry(id));
        }
    }
    const auto requests = cure_requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        EXPECT_EQ(r.priority(), 2u);
        const std::string& given = r.scan_file_request().path();
        if (GetParam() == road_t::descriptor) {
            // rfind with start 0 can match at the beginning alone, so this tests a prefix:
            // /proc/self/fd/7 gives 0, /tmp/proc/7 gives npos.
            EXPECT_EQ(given.rfind("/proc/", 0), 0u) << given;
        } else {
            EXPECT_EQ(given.rfind(staging() + "/", 0), 0u) << given;
        }
    }
}

// The text also becomes the suffix of the test names, where googletest accepts letters, digits and
// underscores alone.
const char* name_of(road_t road) { return road == road_t::descriptor ? "DescriptorPath" : "StagedCopy"; }
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// road_t.
void PrintTo(road_t road, std::ostream* out) { *out << name_of(road); }

INSTANTIATE_TEST_SUITE_P(Roads, QuarantineCureRoad, ::testing::Values(road_t::descriptor, road_t::staged),
                         [](const ::testing::TestParamInfo<road_t>& info) { return name_of(info.param); });

TEST_F(QuarantineCure, TheRewrittenInfoFileBelongsToTheRecordedOwnerOrKeepsItsOwner) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    const std::string owned = add_entry("a.exe", infected(), {65534, 65534, 0644});
    cure(0, owned);
    // The test runs as root, so a rewritten file that was not handed over would show uid 0 here.
    EXPECT_EQ(tw_test::lstat_of(info_path(owned)).st_uid, 65534u);

    // With the uid cleared from the record there is no owner to apply, so the rewrite has to take
    // over that of the old info file. 4242 is neither root nor the owner given to the entry, so it
    // can come from nowhere else.
    const std::string anonymous =
        add_entry("b.exe", infected(), {0, 0, 0644}, [](vx::QEntry& e) { e.mutable_stat()->clear_uid(); });
    ASSERT_EQ(::chown(info_path(anonymous).c_str(), 4242, 4242), 0);
    cure(0, anonymous);
    EXPECT_EQ(tw_test::lstat_of(info_path(anonymous)).st_uid, 4242u);
}

TEST_F(QuarantineCure, AnotherUsersEntryIsNotCured) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    struct case_t {
        const char* name;
        tw_test::owner_spec_t owner;
        // Changes the record and not the files, so that the two can disagree about the owner.
        std::function<void(vx::QEntry&)> edit;
        bool allowed;
    };
    const case_t cases[] = {
        {"the owner's own entry", {65534, 65534, 0644}, {}, true},
        {"root's entry", {0, 0, 0644}, {}, false},
        {"root's entry with the record claiming the user", {0, 0, 0644},
         [](vx::QEntry& e) {
             e.mutable_stat()->set_uid(65534);
             e.mutable_stat()->clear_gid();
         },
         false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_entry("a.exe", infected(), c.owner, c.edit);
        const std::string before = tw_test::read_file(info_path(id));
        // Taken before the attempt: an unchanged count afterwards shows that the refusal comes
        // before the engine is asked.
        const std::size_t asked = cure_requests().size();
        const auto ec = error_of([&] { cure(65534, id); });
        EXPECT_EQ(ec, c.allowed ? boost::system::error_code() : vx_code(vx::EC_PERMISSION_DENIED));
        if (!c.allowed) {
            EXPECT_EQ(cure_requests().size(), asked);
            EXPECT_EQ(tw_test::read_file(info_path(id)), before);
            EXPECT_EQ(tw_test::read_file(data_path(id)), infected());
        }
    }
}

// In a directory the user owns, a record naming root (the one an attacker
// copies from the index) gets the daemon to give nothing to anybody: the
// rewritten info file and a cleaned copy are the user's, an update handler is
// never asked, and another user whom the record names may not cure it.
TEST_F(QuarantineCure, AForgedRecordInAUsersDirectoryLeavesEveryFileTheUsers) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    constexpr uid_t user = 65534;
    ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
    // The object is given the directory's stat, so it is made anew after the chown to work with
    // the new owner.
    dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
    update_client_t client;
    // Registered for this very directory, so an empty list at the end means that the handler was
    // passed over, not that there was none.
    const auto handler = register_update_handler(client);
    const auto as_root = [](vx::QEntry& e) {
        e.mutable_stat()->set_uid(0);
        e.mutable_stat()->set_gid(0);
        // A regular file with the set-user-ID bit and 0755. The data file must not take this mode;
        // it is checked to be 0644 below.
        e.mutable_stat()->set_mode(0104755);
    };
    const std::string cleaned = "cured: true\nnew_path: \"" + staging() + "/cleaned\"";
    // The cure in place has to run first, as the rule set for the second round stays in force.
    for (const std::string& rule : {std::string(), cleaned}) {
        SCOPED_TRACE(rule.empty() ? "cured in place" : "cured into a cleaned copy");
        if (!rule.empty()) engine.control("rule *\n" + rule + "\nend\n");
        const std::string id = add_entry("a.exe", infected(), {user, user, 0755}, as_root);
        // 65533 is neither the directory's owner nor root, whom the record names. The refusal
        // leaves the entry as it was, so the next line can cure the same one.
        EXPECT_EQ(error_of([&] { cure(65533, id); }), vx_code(vx::EC_PERMISSION_DENIED));
        EXPECT_NO_THROW(cure(user, id));
        EXPECT_EQ(tw_test::read_file(data_path(id)), "head  tail");
        EXPECT_EQ(tw_test::lstat_of(data_path(id)).st_uid, user);
        EXPECT_EQ(tw_test::lstat_of(data_path(id)).st_mode & 07777, 0644u);
        EXPECT_EQ(tw_test::lstat_of(info_path(id)).st_uid, user) << "not the uid the record names";
        EXPECT_EQ(stored(id).history_size(), 1);
    }
    EXPECT_TRUE(client.updates.empty());
}

TEST_F(QuarantineCure, AnUpdateHandlerGetsTheEntryWithItsDirectoryButNoChunkIdAndNothingIsWritten) {
    update_client_t client;
    const auto handler = register_update_handler(client);
    const std::string id = add_entry("a.exe", infected());
    const std::string before = tw_test::read_file(info_path(id));

    auto done = std::async(std::launch::async,
                           [&] { return error_of([&] { tw_test::cure(dir, 0, id, tw_test::qentry_services(*hubd)); }); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return !client.updates.empty(); }, std::chrono::seconds(60)));
    const vx::QEntry& sent = client.updates[0].second;
    EXPECT_FALSE(sent.has_chunk_id());
    EXPECT_EQ(sent.quarantine_dir(), qdir);
    EXPECT_EQ(sent.history_size(), 1);
    vx::Error refused;
    refused.set_code(vx::EC_INVALID_OPERATION);
    tw_test::in_loop(io(), [&] { handler->handle_update_qentry_response(client.updates[0].first, refused); });
    // The client's refusal becomes the error of the cure. The loop is no longer run at this point,
    // so the worker must need nothing more from it once the response is in.
    EXPECT_EQ(done.get(), vx_code(vx::EC_INVALID_OPERATION));
    EXPECT_EQ(tw_test::read_file(info_path(id)), before);
}

// A cure given up on at its limit fails as when the engine is lost, but the
// file the engine was handed by name stays open until the healer answers: the
// name never comes to lead to another file the daemon opens meanwhile.
TEST_F(QuarantineCure, ACureGivenUpOnKeepsTheFileTheEngineWasHandedOpenUntilTheHealerAnswers) {
    tw_set_descriptor_paths_enabled(true);
    const std::string id = add_entry("a.exe", infected());
    engine.control("stall\n");
    // Driven by hand in place of cure(): start() goes as far as the wait, ask() sends the request,
    // and resume() takes the answer or, with nullopt, its absence. This lets the test look at the
    // state between the steps.
    auto op = tw_qentry_op_t::make(dir, vx::QENTRY_ACTION_CURE, 0, 0, id, "", tw_test::qentry_services(*hubd));
    op->start();
    ASSERT_EQ(op->waiting(), tw_qentry_op_t::wait_t::healer);
    bool answered = false;
    tw_test::in_loop(io(), [&] { op->ask([&](const tw_qentry_op_t::answer_t&) { answered = true; }); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return cure_requests().size() == 1; }));
    const std::string handed = cure_requests()[0].scan_file_request().path();
    EXPECT_EQ(error_of([&] { op->resume(std::nullopt); }), vx_code(vx::EC_UNEXPECTED_ERROR));
    // With the operation gone, whatever still holds the file open belongs to the pending request.
    op.reset();
    std::error_code ec;
    // Resolving the descriptor link tells which file is open under it. The overload with an error
    // code returns an empty path instead of throwing, so the last check also holds when the link
    // is gone.
    EXPECT_EQ(std::filesystem::read_symlink(handed, ec).string(), data_path(id)) << "still the entry's file";
    EXPECT_EQ(stored(id).history_size(), 0);

    engine.control("resume\n");
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return answered; }, std::chrono::seconds(60)));
    EXPECT_NE(std::filesystem::read_symlink(handed, ec).string(), data_path(id)) << "closed once answered";
}

// Root's cure of an entry in a directory a user owns keeps the flags root
// gave the directory and the data file while the engine works, which may be
// minutes: lifted, they would let that user change what they keep. The cure
// still completes.
TEST_F(QuarantineCure, RootsCureInAUsersFlaggedDirectoryKeepsTheFlagsWhileTheEngineCures) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    constexpr uid_t user = 65534;
    ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
    dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
    const std::string id = add_entry("a.exe", infected(), {user, user, 0644});
    flags.put(qdir, tw_ff_sys_append);
    flags.put(data_path(id), tw_ff_sys_immutable);
    engine.control("stall\n");
    auto op = tw_qentry_op_t::make(dir, vx::QENTRY_ACTION_CURE, 0, 0, id, "", tw_test::qentry_services(*hubd));
    op->start();
    ASSERT_EQ(op->waiting(), tw_qentry_op_t::wait_t::healer);
    // Copied in the callback, because resume() needs the answer after the callback has returned.
    std::optional<tw_qentry_op_t::answer_t> answer;
    tw_test::in_loop(io(), [&] { op->ask([&](const tw_qentry_op_t::answer_t& a) { answer = a; }); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return cure_requests().size() == 1; }));
    EXPECT_EQ(flags.of(qdir), tw_ff_sys_append) << "the directory's flag was lifted across the engine's wait";
    EXPECT_EQ(flags.of(data_path(id)), tw_ff_sys_immutable) << "the file's flag was lifted across the engine's wait";

    engine.control("resume\n");
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return answer.has_value(); }, std::chrono::seconds(60)));
    EXPECT_NO_THROW(op->resume(std::move(answer)));
    // Without this count the flag checks at the end would also pass if the flags had not been
    // touched at all.
    EXPECT_GT(flags.sets(), 0) << "nothing was lifted for carrying out the cure";
    op.reset();
    EXPECT_EQ(tw_test::read_file(data_path(id)), "head  tail");
    EXPECT_EQ(flags.of(qdir), tw_ff_sys_append);
    EXPECT_EQ(flags.of(data_path(id)), tw_ff_sys_immutable);
}

}  // namespace
