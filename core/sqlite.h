// The SQLite layer shared by the threats database and the quarantine index:
// the connector that picks the numbered database file and retries, the checked
// connection, the statement wrapper with its busy retry, the layer's
// exceptions and the `property` table that records a database's schema
// version.
//
// Database files are the stem followed by ".db", or by "_", a decimal number
// without leading zeros and ".db". The connector takes the highest number
// present and moves on to the next number after a failed open, so a file that
// failed is left in place and never opened again. A busy database has not
// failed: its open is tried again on the same file.
//
// Busy databases. The daemon's databases are private (core/sqlite_private.h):
// besides the daemon, only root's peers (vmon, which writes its own rows
// there) open them, each in short transactions. A lock held longer is a
// fault of such a peer. A statement waits out a lock for at most
// tw_sqlite_busy_limit on a connection whose wait is bounded
// (set_busy_handler with a limit), and on any connection where SQLite hands
// SQLITE_BUSY back without waiting; then it throws tw_db_busy_error_t, which
// its user tells apart from a failed database: the request fails, the
// database stays. A connection whose handler has no limit waits as long as
// the lock is held.
#pragma once

#include <sqlite3.h>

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

// The layer's error for SQLITE_BUSY that outlasted the statement's wait, and
// for SQLITE_PROTOCOL (SQLite's own long tries at the write-ahead log's locks
// failed): another connection holds a lock on the database. Nothing is wrong
// with the database; the statement may be tried again later. Its text is
// that of a failing call.
class tw_db_busy_error_t : public tw_db_error_t {
public:
    explicit tw_db_busy_error_t(const std::string& what);
    ~tw_db_busy_error_t() override;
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
// short transactions of a few rows; a lock held longer than a second is
// nobody's write, and a second is what the thread that serves every user may
// give up to it per attempt.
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

// Logs the one Error line of a request that failed on another connection's
// lock: prefix + "Database is busy: " + the error's text.
void tw_sqlite_log_busy(const std::string& prefix, const tw_db_busy_error_t& error);

// One open database handle with the text put in front of its trace and debug
// lines ("Threats database: ", "Quarantine database: "). Used on one thread at
// a time.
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

    std::unique_ptr<hooks_t> hooks_;
    sqlite3* handle_ = nullptr;
};

// Opens `path` and puts the connection through, in this order: the trace
// switch, "PRAGMA integrity_check;" (failure: each reported line logged at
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
// tw_db_busy_error_t (vmon's write under way when the daemon starts says
// nothing about the file; it is logged by tw_sqlite_log_busy and tried again
// after tw_sqlite_busy_limit). Destroying it stops the queue, which ends a
// wait for the stem or between attempts.
class tw_sqlite_connector_t {
public:
    using opener_t = std::function<void(const boost::filesystem::path& file, tw_task_queue_t& queue)>;

    // `retry_interval`: the wait after a failed attempt.
    explicit tw_sqlite_connector_t(boost::asio::io_context& io,
                                   std::chrono::milliseconds retry_interval = std::chrono::seconds(5));
    ~tw_sqlite_connector_t();
    tw_sqlite_connector_t(const tw_sqlite_connector_t&) = delete;
    tw_sqlite_connector_t& operator=(const tw_sqlite_connector_t&) = delete;

    // Queues one opening: waits for `stem`, picks the file (one above the
    // highest number when the stem is the one of the previous connect: the
    // database failed in use) and calls `opener` until it returns.
    void connect(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener);

    const std::shared_ptr<tw_task_queue_t>& queue() const { return queue_; }

private:
    void open_sqlite_database(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener);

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
