// Directory listing over real trees, with a recording session in place of
// the client session (its sent messages, its token answers).
#include "session/internal/list_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/fd.h"
#include "session/internal/client_dispatch.h"
#include "session/client_limits.h"
#include "tests/support/acl.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/test_util.h"

namespace {

constexpr std::uint32_t nobody = 65534;

struct session_t : tw_list_dir_t::session_t {
    const std::string& name() const override { return name_; }
    bool debug_ipc() const override { return true; }
    bool is_open() const override { return open; }
    void send(const tw::ServerMessage& message) override { sent.push_back(message); }
    // Parsed as a client's link would parse it: whole, required fields and all.
    void send_serialized(const std::uint8_t* body, std::size_t size) override {
        tw::ServerMessage message;
        if (!message.ParseFromArray(body, static_cast<int>(size))) ADD_FAILURE() << "an answer that does not parse";
        sent.push_back(std::move(message));
    }
    const tw_principal_t& principal() const override { return who; }
    void check_token(const std::string& token, token_bound_t callback) override {
        tokens.push_back(token);
        pending = std::move(callback);
    }
    // The worker's part and then the loop's, as one step of the fake loop.
    void off_loop(std::function<void()> work, std::function<void()> done) override {
        if (offered++ == refuse_from) throw boost::thread_resource_error(EAGAIN, "no thread");
        steps.push_back([work = std::move(work), done = std::move(done)] {
            work();
            done();
        });
    }
    void hold_requests(bool hold) override { holds.push_back(hold); }
    bool charge_reply(std::int64_t bytes) override {
        const std::int64_t after = charged + bytes;
        if (after < 0) ADD_FAILURE() << "more given back than was counted";
        if (after > budget) return false;
        charged = after;
        return true;
    }
    // The session's answer on the token (bound: `raised`); the callback
    // (which holds this session) is let go first.
    void answer_token(bool bound) {
        const token_bound_t callback = std::exchange(pending, nullptr);
        callback(bound ? std::optional<tw_principal_t>(tw_test::token_principal(who.socket_uid())) : std::nullopt);
    }
    // Runs the deferred steps, as the loop's later turns would; how many ran.
    std::size_t run_steps() {
        std::size_t ran = 0;
        while (!steps.empty()) {
            const std::function<void()> step = std::move(steps.front());
            steps.pop_front();
            step();
            ++ran;
        }
        return ran;
    }

    std::string name_ = "Client#4";
    bool open = true;
    tw_principal_t who = tw_test::principal_of(0);
    std::vector<tw::ServerMessage> sent;
    std::vector<std::string> tokens;
    token_bound_t pending;
    std::deque<std::function<void()>> steps;
    std::vector<bool> holds;
    std::int64_t charged = 0;
    std::int64_t budget = INT64_MAX;
    // Steps handed to off_loop so far, and the first one it refuses (-1: none).
    int offered = 0;
    int refuse_from = -1;
};

// What one entry came back as: its type, and its `can_read` when present.
struct seen_t {
    tw::DirEntry::Type type;
    std::optional<bool> can_read;
    bool operator==(const seen_t&) const = default;
};

std::map<std::string, seen_t> entries(const tw::ServerMessage& response) {
    std::map<std::string, seen_t> out;
    for (const tw::DirEntry& e : response.direntry())
        out[e.name()] = {e.type(), e.has_can_read() ? std::optional<bool>(e.can_read()) : std::nullopt};
    return out;
}

void make_socket(const std::string& path) {
    tw_fd_t fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
}

class ListDir : public ::testing::Test {
protected:
    // One request through the dispatch's entry; the answer sent for it.
    tw::ServerMessage request(const std::string& path, std::uint32_t uid, std::uint32_t serial = 7) {
        return request_as(path, tw_test::principal_of(uid), serial);
    }
    tw::ServerMessage request_as(const std::string& path, const tw_principal_t& who, std::uint32_t serial = 7) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::LIST_DIR_REQUEST);
        message.set_serial(serial);
        message.set_path(path);
        const std::size_t before = session->sent.size();
        session->who = who;
        lister.handle_request(session, message);
        session->run_steps();
        EXPECT_EQ(session->sent.size(), before + 1);
        if (session->sent.size() != before + 1) return {};
        const tw::ServerMessage& response = session->sent.back();
        EXPECT_EQ(response.tag(), tw::ServerMessage::LIST_DIR_RESPONSE);
        EXPECT_EQ(response.serial(), serial);
        return response;
    }

    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
    std::shared_ptr<session_t> session = std::make_shared<session_t>();
    tw_list_dir_t lister;
};

TEST_F(ListDir, DirectoriesFilesAndLinksToThemAreListedAndNothingElse) {
    std::filesystem::create_directories(dir / "sub");
    tw_test::write_file(dir / "file", "x");
    const std::string odd = std::string("a\nb\"c&d") + "\xff\xfe";
    tw_test::write_file(dir / odd, "odd name");
    ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "to_dir").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "to_file").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "to_fifo").c_str()), 0);
    make_socket(dir / "sock");
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((dir / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }

    const tw::ServerMessage response = request(dir.path(), 0);
    EXPECT_FALSE(response.has_error());
    const std::map<std::string, seen_t> expected = {
        {"sub", {tw::DirEntry::DE_DIR, true}},
        {"file", {tw::DirEntry::DE_FILE, std::nullopt}},
        {odd, {tw::DirEntry::DE_FILE, std::nullopt}},
        {"to_dir", {tw::DirEntry::DE_LINK_TO_DIR, true}},
        {"to_file", {tw::DirEntry::DE_LINK_TO_FILE, std::nullopt}},
    };
    EXPECT_EQ(entries(response), expected);
    EXPECT_TRUE(log->has("Debug: Client#4 --> LIST_DIR_RESPONSE (OK)"));
    EXPECT_TRUE(log->has("Debug: Client#4 <-- LIST_DIR_REQUEST path=\"" + dir.path() + "\"  uid=0"));
}

TEST_F(ListDir, AnEmptyDirectoryIsAnAnswerWithoutEntriesOrError) {
    const tw::ServerMessage response = request(dir.path(), 0);
    EXPECT_FALSE(response.has_error());
    EXPECT_EQ(response.direntry_size(), 0);
}

TEST_F(ListDir, AFailedListingIsAnAnswerWithTheErrorAndNoEntries) {
    tw_test::write_file(dir / "file", "x");
    struct case_t {
        std::string path;
        vx::ErrorCode expected;
    };
    const case_t cases[] = {
        {"relative/dir", vx::EC_NOT_ABSOLUTE_PATH},
        {dir / "missing", vx::EC_NO_SUCH_ENTRY},
        {dir / "file", vx::EC_NOT_A_DIRECTORY},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        const tw::ServerMessage response = request(c.path, 0);
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error().code(), c.expected);
        EXPECT_EQ(response.direntry_size(), 0);
    }
    EXPECT_TRUE(log->has("Debug: Client#4 --> LIST_DIR_RESPONSE (Path must be absolute)"));
}

TEST_F(ListDir, ARequestWithoutSerialOrPathEndsTheSession) {
    for (const bool has_serial : {false, true}) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::LIST_DIR_REQUEST);
        if (has_serial)
            message.set_serial(1);
        else
            message.set_path(dir.path());
        try {
            // As the session's dispatch hands a request to the listing.
            tw_client_table().check(message);
            lister.handle_request(session, message);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), vx::make_error_code(vx::EC_INVALID_ARGUMENT));
            EXPECT_NE(std::string(e.what()).find("LIST_DIR_REQUEST"), std::string::npos);
        }
    }
    EXPECT_TRUE(session->sent.empty());
}

// A user other than root needs search on every directory above the listed
// one, as written and as it resolves, and read on the directory itself;
// `can_read` of a subdirectory follows the user's own rights.
TEST_F(ListDir, AnotherUserListsOnlyWhatItCouldReachAndRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make trees of several owners";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "closed/open");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / "closed/open").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "closed/open").c_str(), (dir / "way_in").c_str()), 0);
    std::filesystem::create_directories(dir / "unreadable");
    ASSERT_EQ(::chmod((dir / "unreadable").c_str(), 0711), 0);
    std::filesystem::create_directories(dir / "mine/shared");
    std::filesystem::create_directories(dir / "mine/private_root");
    ASSERT_EQ(::chown((dir / "mine").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((dir / "mine").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / "mine/shared").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "mine/private_root").c_str(), 0700), 0);

    struct case_t {
        std::string path;
        vx::ErrorCode expected;
    };
    const case_t refused[] = {
        {dir / "closed/open", vx::EC_PERMISSION_DENIED},
        {dir / "way_in", vx::EC_PERMISSION_DENIED},
        {dir / "unreadable", vx::EC_PERMISSION_DENIED},
    };
    for (const case_t& c : refused) {
        SCOPED_TRACE(c.path);
        const tw::ServerMessage response = request(c.path, nobody);
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error().code(), c.expected);
    }
    const tw::ServerMessage own = request(dir / "mine", nobody);
    EXPECT_FALSE(own.has_error());
    const std::map<std::string, seen_t> expected = {
        {"shared", {tw::DirEntry::DE_DIR, true}},
        {"private_root", {tw::DirEntry::DE_DIR, false}},
    };
    EXPECT_EQ(entries(own), expected);
    // Root lists what the other user may not.
    EXPECT_FALSE(request(dir / "closed/open", 0).has_error());
}

// The kernel decides for the user, with the groups its own process has: a
// directory its group class refuses, one an ACL entry refuses, another's
// that an ACL entry opens to it, and one it may read but not search (the
// names and types its own listing shows, nothing in it readable).
TEST_F(ListDir, TheKernelDecidesForTheUserWithItsOwnGroupsAndAcls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make trees of several owners";
    if (const std::string why = tw_test::rights_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    constexpr std::uint32_t user = 4242, team = 4343, other = 5252;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto make = [&](const std::string& rel, mode_t mode, uid_t uid, gid_t gid) {
        std::filesystem::create_directories(dir / rel);
        ASSERT_EQ(::chown((dir / rel).c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod((dir / rel).c_str(), mode), 0);
    };
    make("group_refused/sub", 0755, 0, 0);
    make("group_refused", 0705, 0, team);
    make("acl_refused/sub", 0755, 0, 0);
    make("acl_refused", 0755, 0, 0);
    tw_test::set_acl(dir / "acl_refused", {{tw_test::acl_entry_t::user, user, 0}});
    make("acl_opened/sub", 0700, other, other);
    make("acl_opened", 0700, other, other);
    tw_test::write_file(dir / "acl_opened/f", "x");
    tw_test::set_acl(dir / "acl_opened", {{tw_test::acl_entry_t::user, user, 5}});
    make("unsearchable/sub", 0755, 0, 0);
    make("unsearchable", 0744, 0, 0);
    tw_test::write_file(dir / "unsearchable/f", "x");

    tw_peer_credentials_t peer;
    peer.pid = 4242;
    peer.uid = user;
    peer.gid = user;
    peer.groups = {user, team};
    peer.groups_known = true;
    const tw_principal_t who(user, peer);
    for (const std::string refused : {"group_refused", "acl_refused"}) {
        SCOPED_TRACE(refused);
        const tw::ServerMessage response = request_as(dir / refused, who);
        ASSERT_TRUE(response.has_error());
        EXPECT_EQ(response.error().code(), vx::EC_PERMISSION_DENIED);
    }
    const tw::ServerMessage opened = request_as(dir / "acl_opened", who);
    EXPECT_FALSE(opened.has_error()) << opened.error().what();
    EXPECT_EQ(entries(opened), (std::map<std::string, seen_t>{{"sub", {tw::DirEntry::DE_DIR, false}},
                                                              {"f", {tw::DirEntry::DE_FILE, std::nullopt}}}));
    const tw::ServerMessage unsearchable = request_as(dir / "unsearchable", who);
    EXPECT_FALSE(unsearchable.has_error()) << unsearchable.error().what();
    EXPECT_EQ(entries(unsearchable), (std::map<std::string, seen_t>{{"sub", {tw::DirEntry::DE_DIR, false}},
                                                                    {"f", {tw::DirEntry::DE_FILE, std::nullopt}}}));
}

// When the daemon runs as the session's own user, `can_read` is the answer
// of access(R_OK) on each subdirectory.
TEST_F(ListDir, UnderTheSessionsOwnUidCanReadFollowsAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "tree/readable");
    std::filesystem::create_directories(dir / "tree/closed");
    ASSERT_EQ(::chown((dir / "tree").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((dir / "tree/closed").c_str(), 0700), 0);
    const std::string tree = dir / "tree";
    const tw_test::child_result_t result = tw_test::run_in_child_as(nobody, nobody, [&] {
        auto own = std::make_shared<session_t>();
        own->who = tw_test::principal_of(nobody);
        tw::ClientMessage message;
        message.set_serial(1);
        message.set_path(tree);
        tw_list_dir_t().handle_request(own, message);
        own->run_steps();
        if (own->sent.size() != 1 || own->sent[0].has_error()) _exit(10);
        const std::map<std::string, seen_t> expected = {
            {"readable", {tw::DirEntry::DE_DIR, true}},
            {"closed", {tw::DirEntry::DE_DIR, false}},
        };
        _exit(entries(own->sent[0]) == expected ? 0 : 11);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

TEST_F(ListDir, ATokenIsCheckedFirstAndABoundOneListsAsRoot) {
    std::filesystem::create_directories(dir / "sub");
    tw::ClientMessage message;
    message.set_serial(3);
    message.set_path(dir.path());
    message.set_token("tok");

    // Refused.
    session->who = tw_test::principal_of(nobody);
    lister.handle_request(session, message);
    EXPECT_TRUE(session->sent.empty()) << "nothing before hubd's answer";
    ASSERT_EQ(session->tokens, std::vector<std::string>{"tok"});
    session->answer_token(false);
    session->run_steps();
    ASSERT_EQ(session->sent.size(), 1u);
    EXPECT_EQ(session->sent[0].serial(), 3u);
    EXPECT_EQ(session->sent[0].error().code(), vx::EC_NOT_AUTHORIZED);

    // Bound: every directory is readable for root.
    lister.handle_request(session, message);
    session->answer_token(true);
    session->run_steps();
    ASSERT_EQ(session->sent.size(), 2u);
    EXPECT_FALSE(session->sent[1].has_error());
    EXPECT_EQ(entries(session->sent[1]), (std::map<std::string, seen_t>{{"sub", {tw::DirEntry::DE_DIR, true}}}));

    // The session closed before the answer.
    lister.handle_request(session, message);
    session->open = false;
    session->answer_token(true);
    EXPECT_EQ(session->sent.size(), 2u);
    EXPECT_TRUE(log->has("Debug: Client#4 <-- LIST_DIR_REQUEST path=\"" + dir.path() + "\"  +token uid=65534"));
}

// A directory larger than one step's slice is read in several steps off the
// loop while the session's further requests wait; each step's bytes are
// counted against the reply bounds as it comes back, the answer holds every
// entry once, and what was counted is given back.
TEST_F(ListDir, ALargeDirectoryIsListedInSlicesWhileTheSessionsRequestsWait) {
    const std::size_t count = 3 * tw_list_dir_entries_per_step + 5;
    for (std::size_t i = 0; i < count; ++i) tw_test::write_file(dir / ("f" + std::to_string(i)), "");
    tw::ClientMessage message;
    message.set_serial(9);
    message.set_path(dir.path());
    lister.handle_request(session, message);
    EXPECT_TRUE(session->sent.empty()) << "answered before the directory was read through";
    EXPECT_EQ(session->holds, std::vector<bool>{true});
    ASSERT_EQ(session->steps.size(), 1u);
    const std::function<void()> first = std::move(session->steps.front());
    session->steps.pop_front();
    first();
    EXPECT_TRUE(session->sent.empty());
    EXPECT_GT(session->charged, 0) << "the answer gathered so far is not counted";
    EXPECT_EQ(session->run_steps(), 3u);
    ASSERT_EQ(session->sent.size(), 1u);
    EXPECT_FALSE(session->sent[0].has_error());
    std::set<std::string> names;
    for (const tw::DirEntry& e : session->sent[0].direntry()) names.insert(e.name());
    EXPECT_EQ(names.size(), count);
    EXPECT_EQ(static_cast<std::size_t>(session->sent[0].direntry_size()), count);
    EXPECT_EQ(session->holds, (std::vector<bool>{true, false}));
    EXPECT_EQ(session->charged, 0);
}

// An answer that would pass the session's reply bounds is refused with
// EC_LIMIT_REACHED and no entries; a step no thread can take is answered
// with that failure; a session closed meanwhile gets nothing.
// Either way the requests go on and nothing stays counted.
TEST_F(ListDir, AListingThatWouldPassItsBoundsOrOutliveItsSessionEndsCleanly) {
    // Names of about 100 bytes: the first step's slice fits the bounds
    // below, the second passes them.
    const std::size_t count = 2 * tw_list_dir_entries_per_step;
    const std::size_t slice_bytes = tw_list_dir_entries_per_step * 110;
    for (std::size_t i = 0; i < count; ++i)
        tw_test::write_file(dir / (std::string(100, 'f') + std::to_string(i)), "");
    struct case_t {
        const char* name;
        std::int64_t budget;
        bool close_midway;
        int refuse_from;  // the step no thread can take (-1: none)
        std::size_t answers;
        vx::ErrorCode code;
    };
    const case_t cases[] = {
        {"over the reply bounds", static_cast<std::int64_t>(slice_bytes * 3 / 2), false, -1, 1, vx::EC_LIMIT_REACHED},
        {"session closed midway", INT64_MAX, true, -1, 0, vx::EC_OK},
        {"no thread for the second step", INT64_MAX, false, 1, 1, vx::EC_OK},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        session = std::make_shared<session_t>();
        session->budget = c.budget;
        session->refuse_from = c.refuse_from;
        tw::ClientMessage message;
        message.set_serial(5);
        message.set_path(dir.path());
        lister.handle_request(session, message);
        if (c.close_midway) {
            ASSERT_FALSE(session->steps.empty());
            session->open = false;
        }
        session->run_steps();
        ASSERT_EQ(session->sent.size(), c.answers);
        if (c.answers == 1) {
            EXPECT_TRUE(session->sent[0].has_error());
            if (c.code != vx::EC_OK) {
                EXPECT_EQ(session->sent[0].error().code(), c.code);
            }
            EXPECT_EQ(session->sent[0].direntry_size(), 0);
        }
        EXPECT_TRUE(session->holds.empty() || session->holds.back() == false);
        EXPECT_EQ(session->charged, 0);
    }
}

}  // namespace
