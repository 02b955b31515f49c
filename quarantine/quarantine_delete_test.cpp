// Deleting a threat's file through the quarantine store on real trees: the
// checks in their order (current path, identity), then the handler or the
// removal, which for a user is the user's own (what unlink lets it do, the
// file's own mode aside); exactly one answer.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/platform.h"
#include "quarantine/steps.h"
#include "tests/support/fake_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_store.h"

namespace {

using tw_test::checked_file;
using tw_test::in_loop;
using tw_test::lstat_of;
using tw_test::run_until;
using tw_test::threat_for;

// The members are built in declaration order and destroyed in reverse. The store fixture takes the
// address of the flags object, so that object must stay declared before it and outlive it.
class QuarantineDelete : public ::testing::Test {
protected:
    tw_test::scoped_capture_log_t log;
    tw_test::fake_flags_t flags;
    tw_test::store_fixture_t fx{&flags};
    tw_test::step_hook_guard_t hook_guard;
};

// Expects the test process to run as root, since it gives files and directories to uid 65534. Each
// row gets a directory of its own, so the owner and mode set for one row cannot affect the next.
TEST_F(QuarantineDelete, ChecksIdentityAndTheUsersRightToUnlinkTheName) {
    struct case_t {
        const char* name;
        unsigned uid;
        uid_t owner;
        mode_t mode;
        // For a user other than root these two fields decide the outcome. With directory owner 0
        // and mode 0755, uid 65534 has no write bit there and is refused even on its own file;
        // with 0777 it may remove root's 0644 file.
        uid_t dir_owner;
        mode_t dir_mode;
        // A plain function pointer, so the lambdas in the table must capture nothing and get the
        // path as an argument.
        void (*disturb)(const std::string& path);
        boost::system::error_code expected;
        // Whether the name is gone at the end, not whether the call succeeded: the row for a gone
        // file expects ENOENT and still has true here.
        bool removed;
    };
    const auto nothing = [](const std::string&) {};
    const case_t cases[] = {
        {"root on another user's read-only file", 0, 65534, 0400, 65534, 0755, nothing, vx::make_error_code(vx::EC_OK),
         true},
        {"the owner with its write bit, in its directory", 65534, 65534, 0644, 65534, 0755, nothing,
         vx::make_error_code(vx::EC_OK), true},
        // Unlink asks nothing of the file's own mode.
        {"the owner without a write bit, in its directory", 65534, 65534, 0444, 65534, 0755, nothing,
         vx::make_error_code(vx::EC_OK), true},
        {"the owner with its write bit, in a directory only root writes", 65534, 65534, 0644, 0, 0755, nothing,
         vx::make_error_code(vx::EC_PERMISSION_DENIED), false},
        {"another user on a file everyone writes, in a directory only root writes", 65534, 0, 0666, 0, 0755,
         nothing, vx::make_error_code(vx::EC_PERMISSION_DENIED), false},
        {"another user on a file only its owner writes, in a directory everyone writes", 65534, 0, 0644, 0, 0777,
         nothing, vx::make_error_code(vx::EC_OK), true},
        {"a replaced file", 0, 0, 0644, 0, 0755,
         [](const std::string& p) {
             tw_test::replace_at(p, [](const std::string& n) { tw_test::write_file(n, "other"); });
         },
         vx::make_error_code(vx::EC_FILE_WAS_CHANGED), false},
        {"a FIFO in its place", 0, 0, 0644, 0, 0755,
         [](const std::string& p) {
             tw_test::replace_at(p, [](const std::string& n) { ::mkfifo(n.c_str(), 0644); });
         },
         vx::make_error_code(vx::EC_FILE_WAS_CHANGED), false},
        {"a gone file", 0, 0, 0644, 0, 0755, [](const std::string& p) { ::unlink(p.c_str()); }, cf_errno_code(ENOENT),
         true},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fx.root() + "/delete/" + std::to_string(n++);
        // The fixture takes a path relative to its root, so the root and the slash after it are
        // cut off: with root "/t/q", "/t/q/delete/0" becomes "delete/0". The file has to exist
        // before the directory's owner and mode are changed below.
        const std::string path = fx.file(dir.substr(fx.root().size() + 1) + "/f", "x", c.mode);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        auto threat = threat_for(path);
        // The store acts on what the rights check opened, before the disturbance.
        auto checked = checked_file(*threat);
        c.disturb(path);
        int calls = 0;
        const auto got = fx.remove(c.uid, threat, &calls, checked);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected) << got->message();
        EXPECT_EQ(calls, 1);
        struct stat st;
        // Only ENOENT counts as removed, so a lookup failing for another reason does not pass for
        // a deletion. A link left at the name would count as present, because lstat does not
        // follow it.
        EXPECT_EQ(::lstat(path.c_str(), &st) != 0 && errno == ENOENT, c.removed);
    }
}

TEST_F(QuarantineDelete, AFileThatGoesBetweenTheChecksAndTheRemovalIsAnsweredOnce) {
    const std::string path = fx.file("race/gone.exe");
    // The file vanishes after the checks have passed, so the error has to come from the removal
    // itself. The hook refers to a local path and must not run after this test ends.
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step == "delete.checked") ::unlink(path.c_str());
    };
    int calls = 0;
    const auto got = fx.remove(0, threat_for(path), &calls);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, cf_errno_code(ENOENT));
    EXPECT_EQ(calls, 1);
}

TEST_F(QuarantineDelete, ActsOnTheFileAtItsCurrentPath) {
    const std::string path = fx.file("cur/g.exe");
    const std::string old_path = fx.file("old/g.exe");  // another file now stands at the detected path
    // The key comes from the file at the new path while the threat still names the old one. Only
    // the cure event added below connects the two.
    auto threat = threat_for(old_path, tw_file_key_t::from_stat(lstat_of(path)));
    tw_threat_t::event_t& moved = threat->add_event(cf_event_cure);
    moved.report.set_object(old_path);
    moved.report.set_new_path(path);
    const auto got = fx.remove(0, threat);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << got->message();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    // The bystander at the detected path must survive; a deletion that used that path would have
    // hit the wrong file.
    EXPECT_EQ(::access(old_path.c_str(), F_OK), 0);
}

TEST_F(QuarantineDelete, AHandlerIsAskedOnlyAfterTheChecksAndItsAnswerIsTheResult) {
    tw_test::handler_requests_t client;
    auto handler = fx.register_handler(client);
    const std::string denied = fx.file("hdel/denied", "x", 0644);
    const auto refused = fx.remove(65534, threat_for(denied));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, vx::make_error_code(vx::EC_PERMISSION_DENIED));
    EXPECT_TRUE(client.deletions.empty()) << "a refused request never reaches the handler";

    const std::string path = fx.file("hdel/h.exe");
    // The immutable flag is there so that any attempt by the daemon to lift it would show in the
    // count of flag changes at the end.
    flags.put(path, tw_ff_sys_immutable);
    const struct stat st = lstat_of(path);
    std::optional<boost::system::error_code> got;
    int calls = 0;
    // The callback writes to locals by reference, so they must stay alive until the answer has
    // arrived.
    in_loop(fx.io(), [&] {
        fx.store().async_delete(0, nullptr, threat_for(path), checked_file(*threat_for(path)), [&](boost::system::error_code ec) {
            ++calls;
            got = ec;
        });
    });
    ASSERT_TRUE(run_until(fx.io(), [&] { return !client.deletions.empty(); }));
    EXPECT_EQ(client.deletions[0].path, path);
    EXPECT_EQ(client.deletions[0].stat.dev(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(client.deletions[0].stat.ino(), static_cast<std::uint64_t>(st.st_ino));
    // The request has reached the handler but has no reply yet, so the caller must still be
    // waiting.
    EXPECT_FALSE(got);
    vx::Error error;
    // The file still exists, so this code can only be the handler's own answer passed through, not
    // the result of a removal by the daemon.
    error.set_code(vx::EC_NO_SUCH_ENTRY);
    // The serial ties the reply to the pending request, and the reply is delivered inside the
    // loop, as the request was started.
    in_loop(fx.io(), [&] { handler->handle_delete_response(client.deletions[0].serial, error); });
    tw_test::settle(fx.io());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vx::make_error_code(vx::EC_NO_SUCH_ENTRY));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the daemon removed nothing";
    EXPECT_EQ(flags.sets(), 0) << "nothing lifted";
}

}  // namespace
