// The socket directory's own checks, on a real tree: a socket counts as the
// server's only when it appeared in the held directory, and only the file the
// server bound is ever removed.
#include "session/internal/socket_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/local_socket.h"
#include "tests/support/test_util.h"

namespace {

const boost::system::error_code was_changed = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);

// A local socket bound at `path`, open for the object's life.
class bound_socket_t {
public:
    explicit bound_socket_t(const std::string& path) : fd_(tw_test::bind_local(path)) {
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    }
    ~bound_socket_t() {
        if (fd_ >= 0) ::close(fd_);
    }
    bound_socket_t(const bound_socket_t&) = delete;
    bound_socket_t& operator=(const bound_socket_t&) = delete;

private:
    int fd_;
};

class SocketDir : public ::testing::Test {
protected:
    SocketDir() { std::filesystem::create_directories(run()); }
    std::string run() const { return tmp_ / "run"; }
    std::string dir() const { return run() + "/.vorlo.tarnwick"; }

    tw_test::temp_dir_t tmp_;
};

// The bind went elsewhere (the path led to another directory), or something
// that is not a socket stands at the name: nothing is taken as the server's.
TEST_F(SocketDir, ASocketThatDidNotAppearInTheHeldDirectoryIsNotAdopted) {
    tw_socket_dir_t held(dir());
    ASSERT_TRUE(held.made());
    std::filesystem::create_directories(tmp_ / "elsewhere");
    bound_socket_t elsewhere(tmp_ / "elsewhere/vmon");
    tw_test::write_file(dir() + "/1000", "not a socket");
    for (const char* name : {"vmon", "1000"}) {
        SCOPED_TRACE(name);
        try {
            held.adopt_socket(name);
            ADD_FAILURE() << "adopted";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), was_changed) << e.what();
        }
    }
    boost::system::error_code ec;
    held.remove_socket("1000", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(tw_test::read_file(dir() + "/1000"), "not a socket") << "never adopted: never removed";
}

// A socket put at the name of one the server bound is somebody else's.
TEST_F(SocketDir, ASocketReplacedAfterTheBindIsNotRemoved) {
    tw_socket_dir_t held(dir());
    {
        bound_socket_t mine(dir() + "/vmon");
        held.adopt_socket("vmon");
    }
    // Made while the first still exists, so it cannot have the same inode.
    bound_socket_t theirs(dir() + "/other");
    ASSERT_EQ(::rename((dir() + "/other").c_str(), (dir() + "/vmon").c_str()), 0);
    try {
        held.remove_own();
        ADD_FAILURE() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), was_changed) << e.what();
        EXPECT_EQ(e.path1().string(), dir() + "/vmon");
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dir() + "/vmon").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_directory(dir())) << "not empty: kept";
}

TEST_F(SocketDir, ThePathReachesTheHeldDirectoryUntilItIsReplaced) {
    tw_socket_dir_t held(dir());
    EXPECT_TRUE(held.reached_by_path());
    ASSERT_EQ(::rename(dir().c_str(), (tmp_ / "moved").c_str()), 0);
    EXPECT_FALSE(held.reached_by_path()) << "gone";
    ASSERT_EQ(::mkdir(dir().c_str(), 0711), 0);
    EXPECT_FALSE(held.reached_by_path()) << "another directory";
    ASSERT_EQ(::rmdir(dir().c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "moved").c_str(), dir().c_str()), 0);
    EXPECT_TRUE(held.reached_by_path()) << "a link to the held directory still leads there";
    EXPECT_THROW(held.remove_own(), boost::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "moved")) << "not at its name: not removed";
    EXPECT_TRUE(std::filesystem::is_symlink(dir()));
}

}  // namespace
