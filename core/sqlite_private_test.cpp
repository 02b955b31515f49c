// The daemon's database files are private: made so when they are created,
// checked at every open, and files found wider are replaced by private
// copies of their content, so that a user's descriptor of the old files, and
// its locks, hold nothing. Real files in a temporary directory; the user is a
// child process at its own uid.
#include "core/sqlite_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "core/sqlite_transaction.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;
constexpr uid_t user = 65534;

class SqlitePrivate : public ::testing::Test {
protected:
    SqlitePrivate() { ::chmod(dir.path().c_str(), 0755); }

    std::string file(const std::string& suffix = "") const { return (dir / "test.db") + suffix; }

    // The daemon's open of the database, writing one row.
    void open_and_write(const std::string& value) {
        tw_sqlite_connection_t connection;
        tw_sqlite_transactions_t transactions(connection);
        tw_sqlite_open_database(connection, transactions, file(), wal, normal, false, "Test database: ",
                                [](sqlite3* db) { sqlite_run_once(db, "CREATE TABLE IF NOT EXISTS t (x TEXT);"); },
                                tw_sqlite_busy_limit);
        sqlite_run_once(connection.handle(), "INSERT INTO t VALUES ('" + value + "');");
        // Every file beside the database is private while it is open.
        expect_private();
        transactions.finalize();
    }

    void expect_private() const {
        for (const char* suffix : tw_sqlite_file_suffixes) {
            struct stat st {};
            if (::lstat(file(suffix).c_str(), &st) != 0) continue;
            SCOPED_TRACE(file(suffix));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }

    std::vector<std::string> rows() {
        tw_test::sqlite_file_t reader(file());
        return reader.rows("SELECT x FROM t ORDER BY rowid;");
    }

    // A WAL database whose rows are in its -wal only, as a running writer
    // leaves it, every file 0644, and a -shm file.
    void make_wider_database(const std::vector<std::string>& values) {
        const std::string scratch = (dir / "scratch.db");
        {
            tw_test::sqlite_file_t writer(scratch);
            writer.exec("PRAGMA journal_mode=WAL;");
            writer.exec("PRAGMA wal_autocheckpoint=0;");
            writer.exec("CREATE TABLE t (x TEXT);");
            for (const std::string& value : values) writer.exec("INSERT INTO t VALUES ('" + value + "');");
            copy_file(scratch, file());
            copy_file(scratch + "-wal", file("-wal"));
        }
        std::ofstream(file("-shm")) << std::string(32768, '\0');
        for (const char* suffix : tw_sqlite_file_suffixes) ::chmod(file(suffix).c_str(), 0644);
    }

    static void copy_file(const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }

    tw_test::temp_dir_t dir;
};

TEST_F(SqlitePrivate, ANewDatabaseAndEveryFileBesideItArePrivateToTheDaemon) {
    // Even where the process's umask would let the group and others in.
    const mode_t umask = ::umask(0);
    open_and_write("a");
    ::umask(umask);
    EXPECT_EQ(rows(), std::vector<std::string>{"a"});
}

TEST_F(SqlitePrivate, AUserCannotOpenThePrivateFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child process at another uid";
    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions(connection);
    tw_sqlite_open_database(connection, transactions, file(), wal, normal, false, "Test database: ",
                            [](sqlite3* db) { sqlite_run_once(db, "CREATE TABLE IF NOT EXISTS t (x TEXT);"); });
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(file(suffix));
        const tw_test::held_read_locks_t lock({{file(suffix), 0, 0}}, user);
        EXPECT_FALSE(lock.held());
    }
    transactions.finalize();
}

// An earlier version left the files 0644 and a user still holds the old
// -shm open with a read lock on its write lock byte, which would keep every
// writer out: after the open every row is kept, the file is private and the
// lock holds nothing (the write goes through at once).
TEST_F(SqlitePrivate, FilesFoundWiderAreReplacedByPrivateCopiesAndTheOldLocksHoldNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child process at another uid";
    make_wider_database({"kept 1", "kept 2"});
    const tw_test::held_read_locks_t lock({{file("-shm"), 120, 1}, {file(), 0, 0}}, user);
    ASSERT_TRUE(lock.held());
    struct stat old_shm {};
    ASSERT_EQ(::stat(file("-shm").c_str(), &old_shm), 0);

    open_and_write("new");
    EXPECT_EQ(rows(), (std::vector<std::string>{"kept 1", "kept 2", "new"}));
    // The user's locks are on files that are no longer the database's.
    for (const char* suffix : {"", "-shm"}) {
        const int fd = ::open(file(suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        if (*suffix) {
            EXPECT_NE(st.st_ino, old_shm.st_ino);
        }
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_GETLK, &query), 0);
        EXPECT_EQ(query.l_type, F_UNLCK) << file(suffix) << " locked by " << query.l_pid;
        ::close(fd);
    }
    for (const char* name : {"test.db.aside", "test.db.aside-wal", "test.db.fresh", "test.db.fresh-wal"}) {
        EXPECT_FALSE(boost::filesystem::exists(dir / name)) << name;
    }
    expect_private();
}

// A file of another owner, or with another link, is no private file even
// with mode 0600: its owner may widen it, the other name leads to it.
TEST_F(SqlitePrivate, AFileOfAnotherOwnerOrWithASecondLinkIsReplacedToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner";
    struct case_t {
        const char* name;
        std::function<void(const std::string& db)> widen;
    };
    const std::vector<case_t> cases = {
        {"owned by a user", [](const std::string& db) { ASSERT_EQ(::chown(db.c_str(), user, user), 0); }},
        {"with a second link", [this](const std::string& db) { ASSERT_EQ(::link(db.c_str(), (dir / "other").c_str()), 0); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(dir.path());
        boost::filesystem::create_directory(dir.path());
        open_and_write("before");
        c.widen(file());
        struct stat before {};
        ASSERT_EQ(::stat(file().c_str(), &before), 0);
        EXPECT_TRUE(tw_sqlite_make_private(file()));
        struct stat after {};
        ASSERT_EQ(::stat(file().c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 1u);
        expect_private();
        EXPECT_EQ(rows(), std::vector<std::string>{"before"});
    }
}

// An upgrade cut short after the files went aside is taken up at the next
// open; files beside a database that is not there are nobody's and go.
TEST_F(SqlitePrivate, AnUpgradeCutShortIsTakenUpAndStrayFilesGo) {
    make_wider_database({"aside"});
    for (const char* suffix : {"", "-wal"}) ASSERT_EQ(::rename(file(suffix).c_str(), (file() + ".aside" + suffix).c_str()), 0);
    open_and_write("after");
    EXPECT_EQ(rows(), (std::vector<std::string>{"aside", "after"}));
    EXPECT_FALSE(boost::filesystem::exists(file() + ".aside"));

    boost::filesystem::remove(file());
    std::ofstream(file("-journal")) << "a journal of nothing";
    EXPECT_FALSE(tw_sqlite_make_private(file()));
    EXPECT_FALSE(boost::filesystem::exists(file("-journal")));
    EXPECT_TRUE(boost::filesystem::is_empty(file()));
    expect_private();
}

TEST_F(SqlitePrivate, WhatIsNoRegularFileIsRefusedAndLeftInPlace) {
    ASSERT_EQ(::symlink("elsewhere.db", file().c_str()), 0);
    EXPECT_THROW(tw_sqlite_make_private(file()), tw_db_error_t);
    EXPECT_TRUE(boost::filesystem::is_symlink(file()));

    ::unlink(file().c_str());
    open_and_write("a");
    std::ofstream(file("-shm")) << "a -shm file others may read";
    ::chmod(file("-shm").c_str(), 0644);
    EXPECT_THROW(tw_sqlite_check_private(file()), tw_db_error_t);
}

}  // namespace
