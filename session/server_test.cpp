// The socket server on real directories and sockets.
#include "session/server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/inventory.h"
#include "session/client_tie.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_services.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

using tw_test::connect_local;
using tw_test::run_until;

class Server : public ::testing::Test {
protected:
    Server() : inventory_(std::make_unique<tw_inventory_t>(tw_test::scan_session_services(), false)) {
        old_umask_ = ::umask(022);
        configure(tmp_.path());
        server_ = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory_));
    }
    ~Server() override {
        server_.reset();
        ::umask(old_umask_);
    }

    void configure(const std::string& base) {
        std::filesystem::create_directories(base + "/run");
        // Inside the loop, as hubd's configuration arrives: the services
        // built for the sessions hear it there.
        tw_test::in_loop(inventory_->io_context(), [&] { inventory_->set_config(tw_test::test_config(base)); });
    }
    std::string dir() const { return tmp_.path() + "/run/.vorlo.tarnwick"; }

    // The server's operations, called inside the loop as the hubd link calls them.
    std::string client_socket(uid_t uid) {
        return tw_test::in_loop(inventory_->io_context(), [&] { return server_->create_client_socket(uid); });
    }
    // A server with `limits` in place of the one the fixture made.
    void start_with(const tw_client_limits_t& limits) {
        server_ = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory_), limits);
    }
    // Every live session closed, in the loop.
    void close_sessions() {
        tw_test::in_loop(inventory_->io_context(), [&] {
            for (const auto& session : server_->live_sessions()) session->close();
        });
    }
    // Live sessions of `uid` by the server's ledger.
    std::uint64_t live(uid_t uid) const {
        return server_->client_ledger().used(uid, tw_client_resource_t::sessions);
    }
    std::string vmon_socket() {
        return tw_test::in_loop(inventory_->io_context(), [&] { return server_->create_vmon_socket(); });
    }
    std::string probe_socket(tw_server_t::factory_t factory) {
        return tw_test::in_loop(inventory_->io_context(), [&] {
            return server_->create_socket("probe", ::geteuid(), std::move(factory)).string();
        });
    }

    tw_test::temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_;
    std::unique_ptr<tw_server_t> server_;
    mode_t old_umask_;
};

TEST_F(Server, MakesTheDirectoryAndAListeningSocketOwnedByTheUser) {
    EXPECT_FALSE(std::filesystem::exists(dir())) << "nothing before the first order";
    const uid_t me = ::geteuid();
    const std::string path = client_socket(me);
    EXPECT_EQ(path, dir() + "/" + std::to_string(me));

    const struct stat d = stat_of(dir());
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 0711u);
    const struct stat s = stat_of(path);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    EXPECT_EQ(s.st_uid, me);
    EXPECT_EQ(s.st_mode & 07777, 0700u);

    const int fd = connect_local(path);
    EXPECT_GE(fd, 0) << "listening";
    ::close(fd);

    const std::string vmon = vmon_socket();
    EXPECT_EQ(vmon, dir() + "/vmon");
    EXPECT_EQ(stat_of(vmon).st_uid, ::getuid());
}

// The modes are set whole, whatever the umask, and the umask is left alone.
TEST_F(Server, TheDirectoryIs0711AndEachSocket0700OfItsUserUnderAnyUmask) {
    const uid_t me = ::geteuid();
    const uid_t other = ::geteuid() == 0 ? 4242 : me;  // giving a socket away needs root
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        server_.reset();
        ASSERT_FALSE(std::filesystem::exists(dir()));
        server_ = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory_));
        ::umask(mask);
        const std::string mine = client_socket(me);
        EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0711u) << "from the order that made it";
        const std::string theirs = client_socket(other);
        const std::string vmon = vmon_socket();
        EXPECT_EQ(::umask(022), mask) << "never changed";
        for (const auto& [path, owner] : {std::pair{mine, me}, {theirs, other}, {vmon, ::getuid()}}) {
            SCOPED_TRACE(path);
            const struct stat s = stat_of(path);
            EXPECT_TRUE(S_ISSOCK(s.st_mode));
            EXPECT_EQ(s.st_mode & 07777, 0700u);
            EXPECT_EQ(s.st_uid, owner);
            EXPECT_TRUE(tw_test::accepts_connections(path));
        }
    }
}

TEST_F(Server, ASecondOrderKeepsTheSocketWhileItsFileExists) {
    tw_test::scoped_capture_log_t log;
    const std::string path = client_socket(::geteuid());
    const ino_t inode = stat_of(path).st_ino;
    EXPECT_EQ(client_socket(::geteuid()), path);
    EXPECT_EQ(stat_of(path).st_ino, inode);
    EXPECT_EQ(log->lines_starting("Debug: Server: socket ").size(), 1u);
    EXPECT_TRUE(log->has("Debug: Server: socket \"" + path + "\" created"));

    // Removed by hand: the next order makes a new socket at the same path.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(client_socket(::geteuid()), path);
    EXPECT_TRUE(S_ISSOCK(stat_of(path).st_mode));
    const int fd = connect_local(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// An existing directory of the daemon's own user that no one else may write
// to is used as it stands: its mode is not changed, a stale socket in it is
// replaced, and at the end only the daemon's socket goes.
TEST_F(Server, AnExistingDirectoryOfItsOwnUserIsUsedAsItIs) {
    ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    const std::string vmon = dir() + "/vmon";
    ASSERT_TRUE(tw_test::leave_stale_socket(vmon)) << std::strerror(errno);
    ASSERT_LT(connect_local(vmon), 0) << "nothing listens on a stale socket";
    tw_test::write_file(dir() + "/stray", "kept");
    const ino_t inode = stat_of(dir()).st_ino;

    EXPECT_EQ(vmon_socket(), vmon);
    EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0755u) << "not re-moded";
    EXPECT_TRUE(tw_test::accepts_connections(vmon)) << "the stale socket was replaced by a listening one";

    tw_test::scoped_capture_log_t log;
    server_.reset();
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(stat_of(dir()).st_ino, inode) << "the directory stays";
    EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0755u);
    EXPECT_EQ(tw_test::read_file(dir() + "/stray"), "kept");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(vmon))) << "its socket goes";
}

// A connection whose accept is still queued at the shutdown notice becomes
// no session: the sessions were closed from inside the loop, and one made
// later, by whatever runs the loop during the teardown, would outlive it.
TEST_F(Server, AConnectionWaitingAtTheShutdownNoticeIsNeverServed) {
    int made = 0;
    const std::string path = probe_socket([&](const std::shared_ptr<cf_local_socket_t>&) { ++made; });
    const int waiting = connect_local(path);
    ASSERT_GE(waiting, 0);
    inventory_->shutdown_signal();  // from outside the loop, as the inventory's destructor sends it
    inventory_->io_context().restart();
    inventory_->io_context().poll();
    EXPECT_EQ(made, 0);
    ::close(waiting);
}

// What stands at the socket directory's name and cannot be trusted is refused
// with an Error line, and left exactly as it was, also at teardown.
TEST_F(Server, AnUnusableEntryAtTheDirectorysNameIsRefusedAndLeftAlone) {
    const std::string elsewhere = tmp_.path() + "/elsewhere";
    struct case_t {
        const char* name;
        std::function<void(const std::string& at)> make;
        const char* reason;
        bool needs_root;
    };
    const case_t cases[] = {
        {"a symbolic link to a directory",
         [&](const std::string& at) { ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0); },
         "a symbolic link", false},
        {"a dangling symbolic link",
         [&](const std::string& at) { ASSERT_EQ(::symlink((tmp_.path() + "/none").c_str(), at.c_str()), 0); },
         "a symbolic link", false},
        {"a file", [](const std::string& at) { tw_test::write_file(at, "x"); }, "not a directory", false},
        {"a directory others may write to",
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(at.c_str(), 01777), 0);
         },
         "writable by group or others", false},
        {"a directory its group may write to",
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(at.c_str(), 0770), 0);
         },
         "writable by group or others", false},
        {"a directory of another user",
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0711), 0);
             ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
         },
         "owned by another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": giving a directory to another user needs root\n";
            continue;
        }
        std::filesystem::remove_all(dir());
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
        c.make(dir());
        const struct stat before = stat_of(dir());
        server_ = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory_));
        tw_test::scoped_capture_log_t log;
        try {
            vmon_socket();
            ADD_FAILURE() << "no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
        }
        EXPECT_EQ(log->lines_starting("Error: "),
                  std::vector<std::string>{"Error: Server " + dir() + ": refused as the socket directory: " +
                                           c.reason});
        server_.reset();
        const struct stat after = stat_of(dir());
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing made through the link";
        EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0700u) << "nor its mode changed";
        if (S_ISDIR(after.st_mode)) {
            EXPECT_TRUE(std::filesystem::is_empty(dir()));
        }
    }
}

// A directory that the server made gets its mode 0711 back at the next order.
TEST_F(Server, ItsOwnDirectoryIsKeptAt0711) {
    vmon_socket();
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    client_socket(::geteuid());
    EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0711u);
}

TEST_F(Server, APathTooLongForASocketAddressFailsAndKeepsTheUmask) {
    const std::string deep = tmp_.path() + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    configure(deep);
    try {
        client_socket(::geteuid());
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG) << e.what();
    }
    EXPECT_EQ(::umask(022), 022u);
}

TEST_F(Server, AChangedRunDirectoryRemovesTheOldSocketDirectory) {
    const std::string first = client_socket(::geteuid());
    const int fd = connect_local(first);
    EXPECT_GE(fd, 0);
    ::close(fd);
    configure(tmp_.path() + "/other");
    const std::string second = client_socket(::geteuid());
    EXPECT_EQ(second, tmp_.path() + "/other/run/.vorlo.tarnwick/" + std::to_string(::geteuid()));
    EXPECT_FALSE(std::filesystem::exists(dir()));
    EXPECT_TRUE(S_ISSOCK(stat_of(second).st_mode));
}

// A changed run directory takes from the previous socket directory only the
// server's own socket when the directory was there before it.
TEST_F(Server, AChangedRunDirectoryLeavesADirectoryItDidNotMake) {
    ASSERT_EQ(::mkdir(dir().c_str(), 0711), 0);
    const std::string first = client_socket(::geteuid());
    configure(tmp_.path() + "/other");
    client_socket(::geteuid());
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(Server, GivingASocketToAnotherUserNeedsTheRightToDoSo) {
    const uid_t other = ::geteuid() == 4242 ? 4243 : 4242;
    if (::geteuid() == 0) {
        const std::string path = client_socket(other);
        EXPECT_EQ(stat_of(path).st_uid, other);
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            client_socket(other);
            FAIL() << "no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("chown"), std::string::npos) << e.what();
        }
        // Nothing half-made stays behind to be reported as a socket later.
        EXPECT_FALSE(std::filesystem::exists(dir() + "/" + std::to_string(other)));
    }
}

TEST_F(Server, DestructionRemovesTheSocketsAndTheDirectoryItMade) {
    client_socket(::geteuid());
    vmon_socket();
    // One socket with an accept pending when the server goes.
    bool factory_called = false;
    probe_socket([&](const std::shared_ptr<cf_local_socket_t>&) { factory_called = true; });
    tw_test::scoped_capture_log_t log;
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(dir()));
    // Pending accepts are cancelled silently.
    EXPECT_GT(inventory_->io_context().poll(), 0u) << "the pending accept completes";
    EXPECT_TRUE(log->lines().empty());
    EXPECT_FALSE(factory_called);
}

// Only the sockets it bound and the directory it made are removed: a file
// that someone else left in the directory keeps both, and says so at Debug.
TEST_F(Server, AFileLeftInItsDirectoryByAnotherKeepsTheDirectory) {
    const std::string mine = client_socket(::geteuid());
    tw_test::write_file(dir() + "/stray", "kept");
    tw_test::scoped_capture_log_t log;
    server_.reset();
    EXPECT_EQ(tw_test::read_file(dir() + "/stray"), "kept");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mine)));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Debug: Server: on destruction: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(dir()), std::string::npos) << lines[0];
}

// The directory it made was moved away and another put at its name: the next
// order takes the new one as it finds it, and neither is removed at the end.
TEST_F(Server, ADirectoryPutInPlaceOfItsOwnIsNotRemoved) {
    const std::string first = client_socket(::geteuid());
    const std::string moved = tmp_.path() + "/run/moved";
    ASSERT_EQ(::rename(dir().c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    tw_test::write_file(dir() + "/theirs", "kept");

    EXPECT_EQ(client_socket(::geteuid()), first);
    EXPECT_TRUE(tw_test::accepts_connections(first));
    EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0700u) << "not made by the server: not re-moded";
    EXPECT_TRUE(std::filesystem::is_empty(moved)) << "its socket in the moved directory went";

    server_.reset();
    EXPECT_EQ(tw_test::read_file(dir() + "/theirs"), "kept");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(first)));
    EXPECT_TRUE(std::filesystem::is_directory(moved)) << "no longer at its name: not removed";
}

TEST_F(Server, ADirectoryRemovedByHandIsMadeAgain) {
    const std::string first = vmon_socket();
    std::filesystem::remove_all(dir());
    EXPECT_EQ(vmon_socket(), first);
    EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0711u);
    EXPECT_TRUE(tw_test::accepts_connections(first));
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(Server, AcceptedConnectionsGoToTheFactoryAndAcceptingGoesOn) {
    std::vector<std::shared_ptr<cf_local_socket_t>> accepted;
    const std::string path =
        probe_socket([&](const std::shared_ptr<cf_local_socket_t>& s) { accepted.push_back(s); });
    const int a = connect_local(path);
    const int b = connect_local(path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i < 200 && accepted.size() < 2; ++i)
        inventory_->io_context().run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_TRUE(accepted[0]->is_open());
    ::close(a);
    ::close(b);
}

// A uid at its bound of sessions gets no more: the connection beyond is
// closed at once, logged once for the run; a session that goes makes room;
// non-root sessions together have a bound that root's never count against.
TEST_F(Server, ConnectionsBeyondAUidsBoundOfSessionsAreClosedAtOnce) {
    tw_test::scoped_capture_log_t log;
    tw_client_limits_t limits;
    limits.per_uid[static_cast<std::size_t>(tw_client_resource_t::sessions)] = 2;
    limits.non_root_sessions = 3;
    start_with(limits);
    const std::string user = client_socket(1000);
    const std::string other = client_socket(1001);
    const std::string root = client_socket(0);
    boost::asio::io_context& io = inventory_->io_context();

    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 4; ++i) fds.emplace_back(connect_local(user));
    ASSERT_TRUE(run_until(io, [&] {
        return std::count_if(fds.begin(), fds.end(), [](const tw_fd_t& fd) { return tw_test::hung_up(fd.get()); }) == 2;
    }));
    EXPECT_EQ(live(1000), 2u);
    EXPECT_EQ(log->lines_starting("Warning: Server: uid 1000 has 2 sessions, more are refused").size(), 1u);

    // The other uid gets one before all non-root sessions are taken.
    tw_fd_t second(connect_local(other)), third(connect_local(other));
    ASSERT_TRUE(run_until(io, [&] { return tw_test::hung_up(third.get()); }));
    EXPECT_EQ(live(1001), 1u);
    EXPECT_EQ(log->lines_starting("Warning: Server: non-root sessions are at their bound of 3").size(), 1u);
    // Root's are apart.
    tw_fd_t mine(connect_local(root));
    ASSERT_TRUE(run_until(io, [&] { return live(0) == 1; }));
    EXPECT_FALSE(tw_test::hung_up(mine.get()));

    // A session of the user goes: the next connection is served.
    for (tw_fd_t& fd : fds)
        if (!tw_test::hung_up(fd.get())) {
            fd.reset();
            break;
        }
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 1; }));
    tw_fd_t again(connect_local(user));
    EXPECT_TRUE(run_until(io, [&] { return live(1000) == 2; }));
    EXPECT_FALSE(tw_test::hung_up(again.get()));
    close_sessions();
}

// Descriptors held for users' sessions stop at their share: a connection
// past it is closed at once and logged once; root's are apart.
TEST_F(Server, ConnectionsPastTheUsersShareOfDescriptorsAreClosedAtOnce) {
    tw_test::scoped_capture_log_t log;
    tw_client_limits_t limits;
    limits.non_root_descriptors = 3;
    start_with(limits);
    const std::string user = client_socket(1000);
    const std::string other = client_socket(1001);
    const std::string root = client_socket(0);
    boost::asio::io_context& io = inventory_->io_context();

    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 2; ++i) fds.emplace_back(connect_local(user));
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 2; }));
    fds.emplace_back(connect_local(other));
    fds.emplace_back(connect_local(other));
    ASSERT_TRUE(run_until(io, [&] { return tw_test::hung_up(fds.back().get()); }));
    EXPECT_EQ(live(1001), 1u);
    EXPECT_EQ(log->lines_starting("Warning: Server: descriptors held for sessions are at their bound, uid 1001").size(),
              1u);
    tw_fd_t mine(connect_local(root));
    ASSERT_TRUE(run_until(io, [&] { return live(0) == 1; }));
    EXPECT_FALSE(tw_test::hung_up(mine.get()));
    close_sessions();
}

// Each session is charged the kernel's buffer of its socket in its uid's
// memory: a connection that finds no room for it is closed at once and
// logged once; root's and another user's are apart.
TEST_F(Server, ConnectionsPastTheRoomForTheirSocketBuffersAreClosedAtOnce) {
    tw_test::scoped_capture_log_t log;
    tw_client_limits_t limits;
    limits.memory_per_uid = 2 * tw_default_socket_buffer() + 1;
    start_with(limits);
    const std::string user = client_socket(1000);
    const std::string other = client_socket(1001);
    const std::string root = client_socket(0);
    boost::asio::io_context& io = inventory_->io_context();

    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 2; ++i) fds.emplace_back(connect_local(user));
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 2; }));
    for (int i = 0; i < 2; ++i) {
        fds.emplace_back(connect_local(user));
        ASSERT_TRUE(run_until(io, [&] { return tw_test::hung_up(fds.back().get()); }));
    }
    EXPECT_EQ(live(1000), 2u);
    EXPECT_EQ(log->lines_starting("Warning: Server: the memory of uid 1000 has no room for another session's socket "
                                  "buffer").size(),
              1u);
    fds.emplace_back(connect_local(other));
    tw_fd_t mine(connect_local(root));
    ASSERT_TRUE(run_until(io, [&] { return live(0) == 1 && live(1001) == 1; }));
    EXPECT_FALSE(tw_test::hung_up(mine.get()));
    // A session that ends gives its buffer back.
    tw_test::in_loop(io, [&] {
        for (const auto& session : server_->live_sessions())
            if (session->uid() == 1000) {
                session->close();
                break;
            }
    });
    fds.emplace_back(connect_local(user));
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 2; }));
    close_sessions();
}

// A user's socket accepts its burst of connections at once and then at its
// rate: the rest wait in the user's listen queue, unserved but not refused,
// while a connection of root made after them is served first; in the end
// each is served.
TEST_F(Server, AUsersConnectionsPastItsBurstWaitTheirPaceWhileRootsAreServed) {
    tw_client_limits_t limits;
    limits.accept_burst = 2;
    limits.accepts_per_second = 2;
    start_with(limits);
    const std::string user = client_socket(1000);
    const std::string root = client_socket(0);
    boost::asio::io_context& io = inventory_->io_context();

    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 4; ++i) fds.emplace_back(connect_local(user));
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 2; }));
    tw_fd_t mine(connect_local(root));
    ASSERT_TRUE(run_until(io, [&] { return live(0) == 1; }));
    EXPECT_LT(live(1000), 4u) << "the user's connections past its burst were not paced";
    ASSERT_TRUE(run_until(io, [&] { return live(1000) == 4; }));
    for (const tw_fd_t& fd : fds) EXPECT_FALSE(tw_test::hung_up(fd.get()));
    close_sessions();
}

// Keeps every free descriptor number of the process taken (under a lowered
// soft limit), so that the next accept fails; gives everything back at the end.
class descriptors_exhausted_t {
public:
    descriptors_exhausted_t() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        struct rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    ~descriptors_exhausted_t() {
        give_back();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void give_back() {
        for (const int fd : taken_) ::close(fd);
        taken_.clear();
    }

private:
    struct rlimit saved_ {};
    std::vector<int> taken_;
};

// A listening socket with a client waiting in its queue, whose accepts can be
// made to fail for want of descriptors.
class ServerOutOfDescriptors : public Server {
protected:
    ServerOutOfDescriptors() {
        log_->clear();
        waiting_ = connect_local(path_);
        EXPECT_GE(waiting_, 0);
    }
    ~ServerOutOfDescriptors() override { ::close(waiting_); }

    // Runs the loop without free descriptors until an accept has failed, and
    // `longer` after that, then gives the descriptors back.
    void fail_accepts(std::chrono::milliseconds longer) {
        descriptors_exhausted_t exhausted;
        ASSERT_TRUE(run_until(io(), [&] { return !log_->lines().empty(); }));
        io().restart();
        io().run_for(longer);
    }
    boost::asio::io_context& io() { return inventory_->io_context(); }
    std::string emfile_line() const { return "Error: Server " + path_ + ": " + std::strerror(EMFILE); }

    tw_test::scoped_capture_log_t log_;
    int calls_ = 0;
    const std::string path_ = probe_socket([this](const std::shared_ptr<cf_local_socket_t>&) { ++calls_; });
    int waiting_ = -1;
};

// The failure is logged once however often the accept is tried again, and
// once descriptors are free the client that waited is served, and so is a
// new one.
TEST_F(ServerOutOfDescriptors, AcceptingGoesOnOnceDescriptorsAreFreeAgain) {
    fail_accepts(std::chrono::milliseconds(500));  // long enough for several tries
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(log_->lines(), std::vector<std::string>{emfile_line()});
    EXPECT_TRUE(run_until(io(), [&] { return calls_ == 1; })) << "the waiting client is served";

    const int later = connect_local(path_);
    ASSERT_GE(later, 0);
    EXPECT_TRUE(run_until(io(), [&] { return calls_ == 2; })) << "and a new one";
    EXPECT_EQ(log_->lines().size(), 1u);
    ::close(later);
}

// A retry pending when the server goes ends quietly: the acceptor is closed.
TEST_F(ServerOutOfDescriptors, ARetryPendingAtTheServersEndAcceptsNothing) {
    fail_accepts(std::chrono::milliseconds(0));
    EXPECT_EQ(log_->lines(), std::vector<std::string>{emfile_line()});
    server_.reset();
    log_->clear();
    io().restart();
    io().run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(log_->lines().empty());
}

// Root's socket draws on the server's reserve of descriptors: its
// connections are served while the process has none left, where another
// socket's wait.
TEST_F(ServerOutOfDescriptors, RootsConnectionsAreServedFromTheReserve) {
    int reserved_calls = 0;
    std::vector<std::shared_ptr<cf_local_socket_t>> kept;
    const std::string reserved = tw_test::in_loop(io(), [&] {
        return server_
            ->create_socket("reserved", ::geteuid(),
                            [&](const std::shared_ptr<cf_local_socket_t>& s) {
                                ++reserved_calls;
                                kept.push_back(s);
                            },
                            true)
            .string();
    });
    ASSERT_EQ(server_->reserve_held(), tw_server_t::descriptor_reserve);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect_local(reserved));
    {
        descriptors_exhausted_t exhausted;
        EXPECT_TRUE(run_until(io(), [&] { return reserved_calls == 3; })) << "root's connections wait";
        EXPECT_EQ(calls_, 0) << "another socket was served from the reserve";
        EXPECT_LE(server_->reserve_held(), tw_server_t::descriptor_reserve - 3) << "served without drawing on it";
    }
    kept.clear();
    // Once descriptors are free, the reserve fills up again with the next accept.
    EXPECT_TRUE(run_until(io(), [&] { return calls_ == 1; }));
    EXPECT_EQ(server_->reserve_held(), tw_server_t::descriptor_reserve);
    for (const int fd : clients) ::close(fd);
}

}  // namespace
