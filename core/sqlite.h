// The SQLite layer shared by the threats database and the quarantine index:
// the connector that picks the numbered database file and retries, the checked
// connection, the statement wrapper with its busy retry, the layer's
// exceptions, the holder of a lock that keeps the daemon out, and the
// `property` table that records a database's schema version.
//
// Database files are the stem followed by ".db", or by "_", a decimal number
// without leading zeros and ".db". The connector takes the highest number
// present and moves on to the next number after a failed open, so a file that
// failed is left in place and never opened again. A busy database has not
// failed: its open is tried again on the same file.
//
// Busy databases. Every user may read the daemon's databases, so every user
// can hold a lock on them (a read lock on the write-ahead log's write lock
// byte of the -shm file keeps every writer out for as long as it is held).
// A statement waits out such a lock for at most tw_sqlite_busy_limit on a
// connection whose wait is bounded (set_busy_handler with a limit), and on
// any connection where SQLite hands SQLITE_BUSY back without waiting; then it
// throws tw_db_busy_error_t, which its user must tell apart from a failed
// database. A connection whose handler has no limit waits as long as the lock
// is held. Whose lock it is, and whether it is still held, the kernel tells
// (F_GETLK) on descriptors of the database's files that this process keeps
// while it has the database open (tw_sqlite_connection_t).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>

#include "cf/exception.h"
#include "core/file.h"
#include "core/task_queue.h"

// The exception of the SQLite layer, of code EC_UNEXPECTED_ERROR. For a
// failing SQLite call its text is
//   '<what>' -> (result code 0x<code in hex>: <SQLite's message>)
// and for the layer's own checks a plain message ("Integrity check failed").
class tw_db_error_t : public cf_proto_exception_t {
public:
    explicit tw_db_error_t(const std::string& what);
    ~tw_db_error_t() override;
};

// Another process's lock on a database, as the kernel reports it (F_GETLK).
struct tw_sqlite_lock_holder_t {
    pid_t pid = 0;
    // The database's -shm file or its main file.
    std::string file;
    bool write = false;
    off_t start = 0;
    // 0: to the end of the file.
    off_t length = 0;
};
// "pid 4242 (read lock on '/var/lib/vorlo.threats.db-shm' at byte 120)"; a
// range of several bytes is "bytes 121-127", one to the end "bytes 0-".
std::string tw_sqlite_lock_holder_text(const tw_sqlite_lock_holder_t& holder);

// The descriptors this process keeps to ask about a database file's locks
// (core/sqlite.cpp), one set per file, shared by every connection to it.
class tw_sqlite_lock_files_t;

// The layer's error for SQLITE_BUSY that outlasted the statement's wait, and
// for SQLITE_PROTOCOL (SQLite's own long tries at the write-ahead log's locks
// failed): another connection holds a lock on the database. Nothing is wrong
// with the database; the statement may be tried again later. Its text is
// that of a failing call, and `database` names the database's main file (""
// for a database without one). `holder` is the other process whose lock
// keeps the statement's database, as given, or else as the kernel tells it
// when asked (tw_sqlite_connection_t::lock_holder), on the descriptors the
// error shares with the statement's connection for as long as it lives;
// none when none is found. Asking costs system calls: the busy line asks
// only when it is written.
class tw_db_busy_error_t : public tw_db_error_t {
public:
    tw_db_busy_error_t(const std::string& what, std::string database,
                       std::optional<tw_sqlite_lock_holder_t> holder = std::nullopt);
    tw_db_busy_error_t(const std::string& what, std::string database,
                       std::shared_ptr<tw_sqlite_lock_files_t> lock_files);
    ~tw_db_busy_error_t() override;
    const std::string& database() const { return database_; }
    std::optional<tw_sqlite_lock_holder_t> holder() const;

private:
    std::string database_;
    std::optional<tw_sqlite_lock_holder_t> holder_;
    std::shared_ptr<tw_sqlite_lock_files_t> lock_files_;
};

// A schema version as kept in the `property` table.
struct tw_db_version_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(const tw_db_version_t&) const = default;
};

// PRAGMA words of the journal and synchronous mode numbers.
//   journal:     0 DELETE, 1 TRUNCATE, 2 PERSIST, 3 MEMORY, 4 WAL, other OFF
//   synchronous: 0 OFF, 1 NORMAL, 2 FULL, other EXTRA
const char* journal_mode_name(int mode);
const char* synchronous_name(int mode);

// The wait between two attempts of a busy `prepare` or `step`.
inline constexpr std::chrono::milliseconds tw_sqlite_busy_wait{100};

// How long one statement waits out another connection's lock before it
// throws tw_db_busy_error_t (on a connection whose wait is bounded). The
// daemon's databases are written by the daemon and by vmon only, each in
// short transactions of a few rows, and readers hold the write lock not at
// all; a lock held longer than a second is nobody's write, and a second is
// what the thread that serves every user may give up to it per attempt.
inline constexpr std::chrono::milliseconds tw_sqlite_busy_limit{1000};

// The busy handler of the daemon's databases, called by SQLite while another
// connection holds the lock: the `count`-th wait is 100, 200, ... 1000 ms and
// 1000 ms from then on, each logged at Debug as
//   prefix + "BUSY (try counter = <count>), sleeping for <n> ms..."
// and, when it ends normally, prefix + "... continue". Returns 1 (try again).
//
// With a `limit`, the waits of one lock together last at most `limit` (the
// last one is cut short): once they have, the handler logs at Debug
//   prefix + "BUSY (try counter = <count>), giving up after <limit> ms"
// and returns 0 (give up), and the statement wrapper throws
// tw_db_busy_error_t.
//
// A Boost interruption request (a stop of the task queue running the
// statement) ends the wait early and returns 0 (give up), so that SQLite hands
// SQLITE_BUSY to the statement wrapper, which throws boost::thread_interrupted.
// Nothing is thrown through SQLite's own frames: the handler runs with
// interruption disabled and never throws.
int tw_sqlite_busy_handler(const std::string& prefix, int count,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt) noexcept;

// The wait before work kept back by another process's lock is tried again,
// doubled after each try that still met the lock up to the longest. A try
// first asks the kernel whether another process holds the write lock
// (tw_sqlite_connection_t::write_locked, no wait), so it costs its thread
// next to nothing while the lock stays: another writer's own lock goes within milliseconds,
// and what a lock held on purpose kept back is written within a second after
// it goes, as soon as the layer's own wait would have.
inline constexpr std::chrono::milliseconds tw_sqlite_retry_first{100};
inline constexpr std::chrono::milliseconds tw_sqlite_retry_longest{1000};

// The back-off of one database's kept work: `next` gives the wait before the
// next try and doubles it; `reset` once the kept work is written. Used on one
// thread at a time.
class tw_sqlite_backoff_t {
public:
    std::chrono::milliseconds next() {
        const std::chrono::milliseconds wait = wait_;
        wait_ = std::min(wait_ * 2, tw_sqlite_retry_longest);
        return wait;
    }
    void reset() { wait_ = tw_sqlite_retry_first; }

private:
    std::chrono::milliseconds wait_ = tw_sqlite_retry_first;
};

// Logs at Error, at most once a minute for each database (cf/log_limit.h):
//   prefix + "Database is busy: " + the error's text + ", lock held by " +
//   the text of the error's holder (or "lock holder not found"), which is
// looked for only for a line that is written, outside any lock of the layer.
void tw_sqlite_log_busy(const std::string& prefix, const tw_db_busy_error_t& error);

// One open database handle with the text put in front of its trace and debug
// lines ("Threats database: ", "Quarantine database: "). Used on one thread at
// a time.
//
// Beside SQLite's own, the connection shares read-only descriptors of its
// database's main file and of its -shm file (the latter from the first
// question after the file appeared: SQLite makes it at the first access in
// WAL mode) with every other connection of this process to the same file:
// one set per file (device and inode), checked to be the file SQLite has
// open, each opened without following a link and used only when it is a
// regular file. The kernel is asked about other processes' locks on those
// (F_GETLK), never on a descriptor looked up by number, which another thread
// may have closed and reused meanwhile. A process loses every lock it holds
// on a file when it closes any descriptor of it, so the set is closed only
// once the last connection of this process to the file has had its handle
// closed by SQLite (when statements were left, at the finalize of the last
// one): closing one connection leaves the locks of the others in place.
// A connection to a database named through a link, or whose file moved
// away from its name while it was opened, asks nothing (no lock, no holder).
class tw_sqlite_connection_t {
public:
    tw_sqlite_connection_t();
    explicit tw_sqlite_connection_t(std::string prefix);
    ~tw_sqlite_connection_t();  // close()
    tw_sqlite_connection_t(tw_sqlite_connection_t&& other) noexcept;
    tw_sqlite_connection_t& operator=(tw_sqlite_connection_t&& other) noexcept;
    tw_sqlite_connection_t(const tw_sqlite_connection_t&) = delete;
    tw_sqlite_connection_t& operator=(const tw_sqlite_connection_t&) = delete;

    // Opens (read-write, creating a missing file) the database at `path`,
    // closing a handle already held. Failure: tw_db_error_t with SQLite's
    // message alone; the handle, when SQLite made one, stays until close().
    void open(const boost::filesystem::path& path);
    // Opens the existing database at `path` for reading only (a program that
    // looks at a database the daemon writes): SQLite's read-only mode and
    // "PRAGMA query_only=ON", so no statement can change the file. Failure as
    // `open`.
    void open_read_only(const boost::filesystem::path& path);
    // Switches the Debug trace of every statement run (prefix + SQL) on or off.
    void set_trace(bool on);
    // Makes SQLite wait out another connection's lock with
    // tw_sqlite_busy_handler and this connection's prefix: as long as the
    // lock is held, or for at most `limit` per statement.
    void set_busy_handler();
    void set_busy_handler(std::chrono::milliseconds limit);
    // Closes the handle (sqlite3_close_v2; a failure is logged) and drops the
    // prefix. Never throws.
    void close() noexcept;
    void swap(tw_sqlite_connection_t& other) noexcept;

    // Whether another process holds a lock on the write lock byte (120) of
    // the database's -shm file: while it does, no write to the database can
    // begin, and trying would only wait. No wait. False without an open
    // database or without a -shm file (not in WAL mode, or not accessed yet).
    bool write_locked();
    // The process whose lock keeps this connection from writing, looked for,
    // in this order, on the -shm file's write lock byte, on the rest of its
    // lock bytes (121-127: checkpoint, recovery and read marks), then on the
    // whole main file. None when no other process holds one there, or the
    // files cannot be looked at. This process's own locks are never another's.
    std::optional<tw_sqlite_lock_holder_t> lock_holder();

    sqlite3* handle() const { return handle_; }
    // "" when the connection has none.
    std::string prefix() const { return hooks_ ? hooks_->prefix : std::string(); }

private:
    // What SQLite's trace and busy hooks are given; owned separately so
    // that its address stays with the handle when connections are swapped
    // or moved.
    struct hooks_t {
        std::string prefix;
        std::optional<std::chrono::milliseconds> busy_limit;
    };
    void install_busy_handler(std::optional<std::chrono::milliseconds> limit);
    // After a successful open: the lock files of the database just opened,
    // shared with the handle until SQLite has closed it. Failure (SQLite
    // could not tie them to the handle): tw_db_error_t.
    void keep_lock_files();

    std::unique_ptr<hooks_t> hooks_;
    sqlite3* handle_ = nullptr;
    // With the handle, until the handle is closed: none without one.
    std::shared_ptr<tw_sqlite_lock_files_t> lock_files_;
};

// Opens `path` and puts the connection through, in this order: the trace
// switch, a wait for another process's write lock on the database (as a
// statement waits for a lock, within tw_sqlite_busy_limit; past it
// tw_db_busy_error_t), "PRAGMA integrity_check;" (failure: each reported line logged at
// Debug as prefix + "Integrity check: " + line, then "Integrity check failed"),
// "PRAGMA foreign_key_check;" (a violation: "Foreign key constraints check
// failed"), "PRAGMA foreign_keys=ON;", the journal mode (each answer logged at
// Debug as prefix + "Journal mode: " + text) and the synchronous mode. Any
// failure closes the handle and throws (tw_db_error_t, or another std::exception).
tw_sqlite_connection_t sqlite_connection_open(const boost::filesystem::path& path, int journal_mode,
                                              int synchronous, bool trace, const std::string& prefix);
// The same into an existing connection, replacing what it held only on success.
void sqlite_connection_open(tw_sqlite_connection_t& connection, const boost::filesystem::path& path,
                            int journal_mode, int synchronous, bool trace, const std::string& prefix);

// One prepared statement, finalized when the wrapper is destroyed.
//
// `prepare` and `step` throw tw_db_busy_error_t for SQLITE_BUSY after the
// connection's busy handler gave up at its limit; SQLITE_BUSY that no handler
// waited for is retried every 100 ms for at most tw_sqlite_busy_limit before
// it is thrown. The wait is a Boost interruption point, so stopping the task
// queue that runs the statement ends it (boost::thread_interrupted leaves the
// call).
class tw_sqlite_statement_t {
public:
    tw_sqlite_statement_t() = default;
    tw_sqlite_statement_t(sqlite3* db, const std::string& sql) { prepare(db, sql); }
    ~tw_sqlite_statement_t();  // finalize()
    tw_sqlite_statement_t(tw_sqlite_statement_t&& other) noexcept;
    tw_sqlite_statement_t& operator=(tw_sqlite_statement_t&& other) noexcept;
    tw_sqlite_statement_t(const tw_sqlite_statement_t&) = delete;
    tw_sqlite_statement_t& operator=(const tw_sqlite_statement_t&) = delete;

    // Prepares the whole text (finalizing a statement held before). Failure:
    // tw_db_error_t "'sqlite3_prepare_v2: <sql>' -> (...)".
    tw_sqlite_statement_t& prepare(sqlite3* db, const std::string& sql);
    tw_sqlite_statement_t& prepare(const tw_sqlite_connection_t& connection, const std::string& sql) {
        return prepare(connection.handle(), sql);
    }

    // True when the statement is done, false when a row is ready. Failure:
    // tw_db_error_t "'step: sqlite3_step' -> (...)" (tw_db_busy_error_t for
    // a lock that outlasted the wait).
    bool step();
    // sqlite3_finalize; its result is ignored. Never throws.
    void finalize() noexcept;

    // Bind a copy of the value to the parameter (index from 1). Failure:
    // tw_db_error_t naming "sqlite3_bind_int64" / "sqlite3_bind_blob" / "sqlite3_bind_text".
    tw_sqlite_statement_t& bind_int64(int index, std::int64_t value);
    tw_sqlite_statement_t& bind_blob(int index, const std::string& bytes);
    tw_sqlite_statement_t& bind_text(int index, const std::string& text);

    // Throws the layer's error for `code` on this statement's database.
    [[noreturn]] void raise_error(int code, const std::string& what) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Prepares `sql`, steps it once and finalizes it (statements without rows).
void sqlite_run_once(sqlite3* db, const std::string& sql);

// Column 0 of the current row as bytes; "" for NULL or an empty value.
std::string column_text(const tw_sqlite_statement_t& statement);

// Throws tw_db_error_t "'<what>' -> (result code 0x<code>: <message>)", the
// message being sqlite3_errmsg of `db`, or sqlite3_errstr of the code when
// `db` is null.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int code, const std::string& what);

// Logs prefix + SQL at Debug; the statement trace hook of a connection.
void sqlite_trace_line(const std::string& prefix, const char* sql);

// True when the database holds any schema object ("SELECT 1 FROM sqlite_master;").
bool database_has_schema(sqlite3* db);
// Creates the `property` table with the version_major and version_minor rows.
void create_version_table(sqlite3* db, const tw_db_version_t& version);
// Rewrites both version rows.
void update_version(sqlite3* db, const tw_db_version_t& version);
// None without a `property` table; tw_db_error_t "No version information" when
// a row is missing or NULL; a value that is no number throws boost::bad_lexical_cast.
std::optional<tw_db_version_t> read_version(sqlite3* db);

inline bool database_has_schema(const tw_sqlite_connection_t& c) { return database_has_schema(c.handle()); }
inline void create_version_table(const tw_sqlite_connection_t& c, const tw_db_version_t& v) {
    create_version_table(c.handle(), v);
}
inline void update_version(const tw_sqlite_connection_t& c, const tw_db_version_t& v) { update_version(c.handle(), v); }
inline std::optional<tw_db_version_t> read_version(const tw_sqlite_connection_t& c) { return read_version(c.handle()); }

// The connector of one database. Owns a task queue on which it waits for the
// database's path stem, picks the file and calls the database's own opening
// function with (file path, this task queue), retrying with the next number
// after each failure (after `retry_interval`), and with the same file after a
// tw_db_busy_error_t (a lock another process holds says nothing about the
// file; it is logged with its holder by tw_sqlite_log_busy, and tried again
// with the back-off of kept writes, tw_sqlite_backoff_t). Destroying it stops
// the queue, which ends a wait for the stem or between attempts.
class tw_sqlite_connector_t {
public:
    using opener_t = std::function<void(const boost::filesystem::path& file, tw_task_queue_t& queue)>;
    using busy_t = std::function<void()>;

    // `retry_interval`: the wait after a failed attempt.
    explicit tw_sqlite_connector_t(boost::asio::io_context& io,
                                   std::chrono::milliseconds retry_interval = std::chrono::seconds(5));
    ~tw_sqlite_connector_t();
    tw_sqlite_connector_t(const tw_sqlite_connector_t&) = delete;
    tw_sqlite_connector_t& operator=(const tw_sqlite_connector_t&) = delete;

    // Queues one opening: waits for `stem`, picks the file (one above the
    // highest number when the stem is the one of the previous connect: the
    // database failed in use) and calls `opener` until it returns;
    // `on_busy`, on the connector's thread, after each attempt another
    // process's lock kept from opening the file.
    void connect(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener,
                 const busy_t& on_busy = {});

    const std::shared_ptr<tw_task_queue_t>& queue() const { return queue_; }

private:
    void open_sqlite_database(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener,
                              const busy_t& on_busy);

    std::shared_ptr<tw_task_queue_t> queue_;
    std::chrono::milliseconds retry_interval_;
    boost::filesystem::path last_stem_;
};

// The highest number N among the regular files (symbolic links followed) of
// `directory` named exactly <stem_name>_N.db with N of 1 to 9 followed by any
// digits; 0 when there is none. Names whose number does not fit an int are
// skipped with a Warning. Listing errors throw boost::filesystem::filesystem_error.
long long tw_sqlite_highest_file_number(const boost::filesystem::path& directory, const std::string& stem_name);

// The stem followed by ".db" for 0, else by "_", the number and ".db".
boost::filesystem::path tw_sqlite_file_path(const boost::filesystem::path& stem, long long number);
