// The daemon's databases are its own: the database file and its -wal, -shm
// and -journal are regular files of the daemon's user (root), with one link,
// that nobody else may open (no group or other permission bits). An fcntl
// lock needs only a descriptor opened for reading, and a descriptor opened
// while a file was wider keeps its lock power after any chmod: so the files
// are made private when they are created, and checked at every open.
//
// Files found wider, or of another owner (an earlier version made them
// 0644, and a user may still hold a descriptor of them and its locks), are
// never made private in place. The database file, its -wal and its -journal
// are renamed aside first (an old descriptor then reaches only the old
// inodes), their bytes copied into fresh private files under the usual
// names (the database file last, so that an upgrade cut short is taken up
// again from the files aside at the next open), and the old ones removed
// with the old -shm. A lock a user holds on any of them then holds nothing.
//
// The directory is held by descriptor and every file is named relative to
// it, never followed through a symbolic link. Any thread; no state. Every
// failure throws tw_db_error_t and leaves what was found in place (the files
// aside included).
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// The names SQLite gives the files beside a database file.
inline constexpr const char* tw_sqlite_file_suffixes[] = {"", "-wal", "-shm", "-journal"};

// Before SQLite opens `database`: creates it empty and private when it is
// missing, makes the files found wider private as above (logging one Warning
// that names the database), and removes a -wal, -shm or -journal left
// without their database. Returns true when files were moved aside.
bool tw_sqlite_make_private(const boost::filesystem::path& database);

// After SQLite opened `database` (and made its -wal and -shm): every one of
// the four files that exists is private. Else tw_db_error_t "Database file is
// not private: <name>".
void tw_sqlite_check_private(const boost::filesystem::path& database);
