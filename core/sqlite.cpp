/*
 * Opens numbered SQLite files, checks them and runs statements that wait out other connections'
 * locks. Waiting happens at two levels: inside SQLite, through the busy handler a connection may
 * install, and around prepare and step, through retry_busy. The two share a thread-local flag that
 * says the handler has used up its limit. A lock that outlasts the wait becomes
 * tw_db_busy_error_t, on which the connector retries the same file, while other failures move it
 * to the next number. Trace and busy hooks hold raw pointers into the connection's hooks_, so
 * these must outlive their use by the handle.
 */
#include "core/sqlite.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>

#include "cf/exception.h"
#include "cf/log.h"

namespace {

// Set by a bounded busy handler that gave up at its limit, on the thread
// whose statement it served (SQLite calls the handler from inside the
// statement's own call), and read by the statement wrapper right after
// that call: the wait is over, the statement fails.
thread_local bool busy_limit_reached = false;

// Runs `call` (a prepare or a step) until it is not SQLITE_BUSY, as the
// statement wrapper's contract says; returns its last result code.
template <class Call>
int retry_busy(sqlite3* db, const std::string& what, Call call) {
    // The limit covers all attempts together, including time spent inside `call`, but it is looked
    // at only after a busy answer, so an attempt under way is not cut short.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Cleared before each attempt: a true left by an earlier statement on this thread would
        // turn the first busy answer into a throw.
        busy_limit_reached = false;
        const int rc = call();
        if (rc != SQLITE_BUSY && rc != SQLITE_PROTOCOL) return rc;
        // A handler stopped by an interruption request gave up for it.
        boost::this_thread::interruption_point();
        // SQLITE_PROTOCOL: SQLite itself tried the write-ahead log's locks
        // for a long while (a connection that must rebuild the log's index
        // while another process holds its write lock).
        if (rc == SQLITE_PROTOCOL || busy_limit_reached ||
            std::chrono::steady_clock::now() - start >= tw_sqlite_busy_limit) {
            std::ostringstream text;
            text << '\'' << what << "' -> (result code 0x" << std::hex << rc << std::dec << ": "
                 << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) << ')';
            throw tw_db_busy_error_t(text.str());
        }
        // A stop of the running task queue ends the wait.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(tw_sqlite_busy_wait.count()));
    }
}

// The prefix pointer is null when the trace was switched on for a connection without hooks; its
// lines then carry the SQL alone.
void trace_hook(void* prefix, const char* sql) {
    sqlite_trace_line(prefix ? *static_cast<const std::string*>(prefix) : std::string(), sql);
}

// How often a busy handler's wait looks for an interruption request.
constexpr std::chrono::milliseconds busy_slice{10};

// The `count`-th wait of the busy handler, and what the ones before it took together.
std::chrono::milliseconds busy_handler_wait(int count) {
    // SQLite counts from 0, so counts 0, 1 and 9 give 100, 200 and 1000 ms, and later ones stay at
    // 1000 ms.
    return std::chrono::milliseconds(count <= 9 ? (count + 1) * 100 : 1000);
}
std::chrono::milliseconds busy_handler_waited(int count) {
    // The first ten waits form a triangular sum and the rest add 1000 ms each. Count 3 gives 3 * 4
    // / 2 * 100 = 600 ms, and count 12 gives 5500 + 2 * 1000 = 7500 ms.
    const int growing = std::min(count, 10);
    return std::chrono::milliseconds(growing * (growing + 1) / 2 * 100 + (count - growing) * 1000LL);
}

// Yields digits only, which is why the version functions below can put the result straight into
// quoted SQL text.
std::string decimal(std::uint32_t value) {
    return std::to_string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and names

tw_db_error_t::tw_db_error_t(const std::string& what) : cf_proto_exception_t(vx::EC_UNEXPECTED_ERROR, what) {}
tw_db_error_t::~tw_db_error_t() = default;

tw_db_busy_error_t::tw_db_busy_error_t(const std::string& what) : tw_db_error_t(what) {}
tw_db_busy_error_t::~tw_db_busy_error_t() = default;

void throw_sqlite_error(sqlite3* db, int code, const std::string& what) {
    // sqlite3_errmsg describes the latest call on the handle, so the text has to be built before
    // anything else is run on it.
    std::ostringstream text;
    text << '\'' << what << "' -> (result code 0x" << std::hex << static_cast<unsigned>(code) << std::dec << ": "
         << (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) << ')';
    throw tw_db_error_t(text.str());
}

const char* journal_mode_name(int mode) {
    switch (mode) {
    case 0: return "DELETE";
    case 1: return "TRUNCATE";
    case 2: return "PERSIST";
    case 3: return "MEMORY";
    case 4: return "WAL";
    default: return "OFF";
    }
}

const char* synchronous_name(int mode) {
    switch (mode) {
    case 0: return "OFF";
    case 1: return "NORMAL";
    case 2: return "FULL";
    default: return "EXTRA";
    }
}

void sqlite_trace_line(const std::string& prefix, const char* sql) {
    CF_LOG(CF_DEBUG, prefix << (sql ? sql : ""));
}

int tw_sqlite_busy_handler(const std::string& prefix, int count,
                           std::optional<std::chrono::milliseconds> limit) noexcept {
    // Called from inside SQLite: an interruption thrown here (by the log, or
    // by a Boost sleep) would unwind through C frames and leave the handle in
    // an unknown state. Requests are only looked at, between short sleeps.
    boost::this_thread::disable_interruption no_interruption;
    // Looking at the request does not consume it, so it is still pending when retry_busy reaches
    // its interruption point.
    if (boost::this_thread::interruption_requested()) {
        return 0;
    }
    std::chrono::milliseconds wait = busy_handler_wait(count);
    if (limit) {
        // The time already waited is worked out from the count, not measured. With a limit of 1000
        // ms, counts 0 to 3 wait 100, 200, 300 and 400 ms, and count 4 finds 1000 ms used up and
        // gives up.
        const std::chrono::milliseconds waited = busy_handler_waited(count);
        if (waited >= *limit) {
            // An exception leaving this noexcept function would end the process, so a log line
            // that fails is dropped.
            try {
                CF_LOG(CF_DEBUG, prefix << "BUSY (try counter = " << count << "), giving up after "
                                        << limit->count() << " ms");
            } catch (...) {
            }
            busy_limit_reached = true;
            return 0;
        }
        // The time waited is below the limit here, so the rest is positive. With a limit of 500
        // ms, count 2 has 300 ms behind it and its own 300 ms are cut to 200.
        wait = std::min(wait, *limit - waited);
    }
    try {
        CF_LOG(CF_DEBUG, prefix << "BUSY (try counter = " << count << "), sleeping for " << wait.count()
                                << " ms...");
    } catch (...) {
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // Short slices let a stop request be noticed after about 10 ms instead of up to a second.
        // The last slice shrinks to what is left before the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, busy_slice));
        if (boost::this_thread::interruption_requested()) {
            return 0;
        }
    }
    try {
        CF_LOG(CF_DEBUG, prefix << "... continue");
    } catch (...) {
    }
    return 1;
}

void tw_sqlite_log_busy(const std::string& prefix, const tw_db_busy_error_t& error) {
    CF_LOG(CF_ERROR, prefix << "Database is busy: " << error.what());
}

// ---------------------------------------------------------------------------
// Connection

tw_sqlite_connection_t::tw_sqlite_connection_t() = default;

tw_sqlite_connection_t::tw_sqlite_connection_t(std::string prefix)
    : hooks_(std::make_unique<hooks_t>(hooks_t{std::move(prefix), std::nullopt})) {}

tw_sqlite_connection_t::~tw_sqlite_connection_t() {
    close();
}

// The members start out null, so the swap leaves `other` without handle or hooks.
tw_sqlite_connection_t::tw_sqlite_connection_t(tw_sqlite_connection_t&& other) noexcept {
    swap(other);
}

tw_sqlite_connection_t& tw_sqlite_connection_t::operator=(tw_sqlite_connection_t&& other) noexcept {
    if (this != &other) {
        // Closing first leaves nothing of the old connection for the swap to hand over to `other`.
        close();
        swap(other);
    }
    return *this;
}

void tw_sqlite_connection_t::swap(tw_sqlite_connection_t& other) noexcept {
    std::swap(hooks_, other.hooks_);
    std::swap(handle_, other.handle_);
}

void tw_sqlite_connection_t::open(const boost::filesystem::path& path) {
    if (handle_) {
        // close() also drops the hooks, so they are set aside to carry the prefix and busy limit
        // over. The trace and busy handler were registered on the old handle and must be set again
        // on the new one.
        std::unique_ptr<hooks_t> keep = std::move(hooks_);
        close();
        hooks_ = std::move(keep);
    }
    const int rc = sqlite3_open(path.c_str(), &handle_);
    if (rc != SQLITE_OK) {
        // If SQLite could not allocate a handle at all, handle_ is null and sqlite3_errmsg answers
        // with its out-of-memory text.
        throw tw_db_error_t(sqlite3_errmsg(handle_));
    }
}

void tw_sqlite_connection_t::open_read_only(const boost::filesystem::path& path) {
    if (handle_) {
        std::unique_ptr<hooks_t> keep = std::move(hooks_);
        close();
        hooks_ = std::move(keep);
    }
    const int rc = sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite's own text does not say why the file could not be opened.
        std::string text = sqlite3_errmsg(handle_);
        if (const int error = sqlite3_system_errno(handle_)) text += std::string(": ") + std::strerror(error);
        throw tw_db_error_t(text);
    }
    sqlite_run_once(handle_, "PRAGMA query_only=ON;");
}

void tw_sqlite_connection_t::set_trace(bool on) {
    if (on) {
        // SQLite keeps this raw pointer, so the hooks object must stay at its address while the
        // trace is on.
        sqlite3_trace(handle_, trace_hook, hooks_ ? &hooks_->prefix : nullptr);
    } else {
        sqlite3_trace(handle_, nullptr, nullptr);
    }
}

void tw_sqlite_connection_t::set_busy_handler() { install_busy_handler(std::nullopt); }

void tw_sqlite_connection_t::set_busy_handler(std::chrono::milliseconds limit) { install_busy_handler(limit); }

void tw_sqlite_connection_t::install_busy_handler(std::optional<std::chrono::milliseconds> limit) {
    if (!handle_) return;
    // Existing hooks are changed in place rather than replaced, because a trace may already point
    // at their prefix. Only a connection without any gets new ones.
    if (!hooks_) hooks_ = std::make_unique<hooks_t>();
    hooks_->busy_limit = limit;
    // SQLite takes a plain function and one pointer, so the lambda captures nothing and finds the
    // prefix and limit through the hooks. The limit is read at each call.
    sqlite3_busy_handler(
        handle_,
        [](void* hooks, int count) {
            const auto& h = *static_cast<const hooks_t*>(hooks);
            return tw_sqlite_busy_handler(h.prefix, count, h.busy_limit);
        },
        hooks_.get());
}

void tw_sqlite_connection_t::close() noexcept {
    if (handle_) {
        // The hooks refer to their state, which is about to go; statements
        // still open would keep the handle alive as a zombie, and SQLite's
        // descriptors with it.
        sqlite3_trace(handle_, nullptr, nullptr);
        sqlite3_busy_handler(handle_, nullptr, nullptr);
        const int rc = sqlite3_close_v2(handle_);
        if (rc != SQLITE_OK) {
            try {
                CF_LOG(CF_ERROR, prefix() << "Cannot close sqlite database: " << sqlite3_errstr(rc));
            } catch (...) {
            }
        }
        // Cleared even after a failed close, so a later close() or the destructor does not use the
        // handle again.
        handle_ = nullptr;
    }
    // The hooks go last: the error line above still reads the prefix from them, and SQLite held
    // pointers to them until both callbacks were removed.
    hooks_.reset();
}

tw_sqlite_connection_t sqlite_connection_open(const boost::filesystem::path& path, int journal_mode, int synchronous,
                                              bool trace, const std::string& prefix) {
    // Any failure below destroys the temporary, which closes the handle.
    tw_sqlite_connection_t connection(prefix);
    // This function installs no busy handler, so locks met by the statements below are polled by
    // retry_busy and end in tw_db_busy_error_t after about a second.
    connection.open(path);
    connection.set_trace(trace);
    sqlite3* db = connection.handle();

    {
        tw_sqlite_statement_t check(db, "PRAGMA integrity_check;");
        bool first = true;
        bool passed = false;
        while (!check.step()) {
            const std::string text = column_text(check);
            if (first && text == "ok") {
                passed = true;
                break;
            }
            first = false;
            // One row may hold several lines, and each gets its own log line. For "a\nb" the loop
            // logs positions 0 to 1, moves to 2, logs up to 3, and stops at 4, past the size of 3.
            if (cf_log_enabled(CF_DEBUG)) {
                std::string::size_type start = 0;
                while (start < text.size()) {
                    std::string::size_type end = text.find('\n', start);
                    if (end == std::string::npos) {
                        end = text.size();
                    }
                    CF_LOG(CF_DEBUG, prefix << "Integrity check: " << text.substr(start, end - start));
                    start = end + 1;
                }
            }
        }
        if (!passed) {
            throw tw_db_error_t("Integrity check failed");
        }
    }

    {
        tw_sqlite_statement_t check(db, "PRAGMA foreign_key_check;");
        // Each row reports one violation, so the first one settles the result and the rest are not
        // read.
        if (!check.step()) {
            throw tw_db_error_t("Foreign key constraints check failed");
        }
    }

    // SQLite keeps this setting per connection, not in the file, so each opening has to set it. It
    // governs later changes; rows already stored were covered by the check above.
    sqlite_run_once(db, "PRAGMA foreign_keys=ON;");

    {
        // The answer is the mode really in force, which may differ from the one asked for: SQLite
        // keeps the old mode when it cannot switch. The answer is only logged, so a different mode
        // does not fail the opening.
        tw_sqlite_statement_t journal(db, std::string("PRAGMA journal_mode=") + journal_mode_name(journal_mode) + ";");
        while (!journal.step()) {
            CF_LOG(CF_DEBUG, prefix << "Journal mode: " << column_text(journal));
        }
    }

    sqlite_run_once(db, std::string("PRAGMA synchronous=") + synchronous_name(synchronous) + ";");
    return connection;
}

void sqlite_connection_open(tw_sqlite_connection_t& connection, const boost::filesystem::path& path, int journal_mode,
                            int synchronous, bool trace, const std::string& prefix) {
    // All checks run on a separate connection, so a throw leaves the caller's one untouched. After
    // the swap `opened` holds the old handle and closes it on return; until then both are open.
    tw_sqlite_connection_t opened = sqlite_connection_open(path, journal_mode, synchronous, trace, prefix);
    connection.swap(opened);
}

// ---------------------------------------------------------------------------
// Statement

tw_sqlite_statement_t::~tw_sqlite_statement_t() {
    finalize();
}

// The source is left null, so exactly one wrapper finalizes the statement.
tw_sqlite_statement_t::tw_sqlite_statement_t(tw_sqlite_statement_t&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

tw_sqlite_statement_t& tw_sqlite_statement_t::operator=(tw_sqlite_statement_t&& other) noexcept {
    if (this != &other) {
        finalize();
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

tw_sqlite_statement_t& tw_sqlite_statement_t::prepare(sqlite3* db, const std::string& sql) {
    // The old statement goes first, so after a failed prepare the wrapper is empty rather than
    // still holding the earlier SQL.
    finalize();
    const std::string what = "sqlite3_prepare_v2: " + sql;
    sqlite3_stmt* stmt = nullptr;
    const int rc = retry_busy(db, what, [&] {
        // Drops whatever the previous attempt left; on the first one `stmt` is null, which
        // sqlite3_finalize accepts.
        sqlite3_finalize(stmt);
        stmt = nullptr;
        // SQLite compiles only the first statement of the text, and the null tail pointer discards
        // where it ended, so pass one SQL statement per call.
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    });
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_sqlite_error(db, rc, what);
    }
    stmt_ = stmt;
    return *this;
}

bool tw_sqlite_statement_t::step() {
    // A busy step is called again on the same statement, so its bound values stay in place across
    // the retries.
    const int rc = retry_busy(sqlite3_db_handle(stmt_), "step: sqlite3_step", [&] { return sqlite3_step(stmt_); });
    if (rc == SQLITE_ROW) {
        return false;
    }
    if (rc == SQLITE_DONE) {
        return true;
    }
    // raise_error does not return, so the function needs no result for this path.
    raise_error(rc, "step: sqlite3_step");
}

void tw_sqlite_statement_t::finalize() noexcept {
    if (stmt_) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

// SQLite refuses to bind to a statement that has been stepped and not reset. The wrapper has no
// reset of its own, so bind before the first step. The binds return the statement so that they can
// be chained.
tw_sqlite_statement_t& tw_sqlite_statement_t::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) {
        raise_error(rc, "sqlite3_bind_int64");
    }
    return *this;
}

// The 64-bit length forms: a value longer than an int is refused by SQLite
// rather than cut short.
tw_sqlite_statement_t& tw_sqlite_statement_t::bind_blob(int index, const std::string& bytes) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `bytes` may be a temporary.
    // An empty string still has a non-null data(), so it is stored as an empty blob, not as NULL.
    const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        raise_error(rc, "sqlite3_bind_blob");
    }
    return *this;
}

tw_sqlite_statement_t& tw_sqlite_statement_t::bind_text(int index, const std::string& text) {
    // The explicit length keeps text after an embedded zero byte. SQLITE_UTF8 only declares the
    // encoding, so the caller must pass UTF-8.
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise_error(rc, "sqlite3_bind_text");
    }
    return *this;
}

void tw_sqlite_statement_t::raise_error(int code, const std::string& what) const {
    throw_sqlite_error(sqlite3_db_handle(stmt_), code, what);
}

// A row produced by the single step is dropped unread, and a statement with more rows is not run
// to its end.
void sqlite_run_once(sqlite3* db, const std::string& sql) {
    tw_sqlite_statement_t statement(db, sql);
    statement.step();
}

std::string column_text(const tw_sqlite_statement_t& statement) {
    // The text is fetched before the size, because fetching may convert the value and the size has
    // to be that of the converted form. The pointer is valid only until the next step or finalize,
    // hence the copy.
    const unsigned char* text = sqlite3_column_text(statement.handle(), 0);
    const int bytes = sqlite3_column_bytes(statement.handle(), 0);
    if (!text || bytes <= 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

// ---------------------------------------------------------------------------
// Version table

bool database_has_schema(sqlite3* db) {
    tw_sqlite_statement_t statement(db, "SELECT 1 FROM sqlite_master;");
    // A false from step() means a row is ready, hence the negation; one row is enough to know.
    return !statement.step();
}

// No transaction is opened here, so a caller that needs the table and both rows to appear together
// has to open one around the call.
void create_version_table(sqlite3* db, const tw_db_version_t& version) {
    sqlite_run_once(db, "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
    sqlite_run_once(db, "INSERT INTO property (name, value) VALUES ('version_major', '" + decimal(version.major) +
                            "');");
    sqlite_run_once(db, "INSERT INTO property (name, value) VALUES ('version_minor', '" + decimal(version.minor) +
                            "');");
}

// An UPDATE that matches no row is no error in SQL, so missing version rows are not created here;
// read_version is what reports them.
void update_version(sqlite3* db, const tw_db_version_t& version) {
    sqlite_run_once(db, "UPDATE property SET value='" + decimal(version.major) + "' WHERE name='version_major';");
    sqlite_run_once(db, "UPDATE property SET value='" + decimal(version.minor) + "' WHERE name='version_minor';");
}

std::optional<tw_db_version_t> read_version(sqlite3* db) {
    {
        // Without this probe, a missing table would make the prepares below throw instead of
        // giving an empty result. The inner block finalizes the probe before the version rows are
        // read.
        tw_sqlite_statement_t probe(db, "SELECT 1 FROM sqlite_master WHERE name='property';");
        if (probe.step()) {
            return std::nullopt;
        }
    }
    tw_sqlite_statement_t major(db, "SELECT value FROM property WHERE name='version_major';");
    tw_sqlite_statement_t minor(db, "SELECT value FROM property WHERE name='version_minor';");
    for (tw_sqlite_statement_t* row : {&major, &minor}) {
        // The column is looked at only when step() has delivered a row. Both statements then stay
        // on their rows, from which column_text reads below.
        if (row->step() || sqlite3_column_type(row->handle(), 0) == SQLITE_NULL) {
            throw tw_db_error_t("No version information");
        }
    }
    tw_db_version_t version;
    version.major = boost::lexical_cast<std::uint32_t>(column_text(major));
    version.minor = boost::lexical_cast<std::uint32_t>(column_text(minor));
    return version;
}

// ---------------------------------------------------------------------------
// Opener

boost::filesystem::path tw_sqlite_file_path(const boost::filesystem::path& stem, long long number) {
    std::string name = stem.string();
    // Zero is also the result of a search that finds no numbered file, so the first database gets
    // the plain name. The stem "data/x" gives "data/x.db" for 0 and "data/x_3.db" for 3.
    if (number != 0) {
        name += "_" + std::to_string(number);
    }
    name += ".db";
    return boost::filesystem::path(name);
}

long long tw_sqlite_highest_file_number(const boost::filesystem::path& directory, const std::string& stem_name) {
    const std::string head = stem_name + "_";
    const std::string tail = ".db";
    long long highest = 0;
    for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // The size test demands at least one character between head and tail, so digits[0] below
        // exists. For the stem "x", "x_12.db" has 7 characters against 2 + 3 and leaves "12",
        // while "x_.db" is skipped.
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
        // Refusing a leading zero gives each number a single name, the one tw_sqlite_file_path
        // builds: "x_07.db" is ignored, since 7 would lead to "x_7.db".
        if (digits[0] < '1' || digits[0] > '9' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // An entry that cannot be looked at (a dangling or looping link) is
        // no database file either.
        boost::system::error_code ec;
        const boost::filesystem::file_status status = it->status(ec);
        if (ec || !boost::filesystem::is_regular_file(status)) {
            continue;
        }
        int number = 0;
        try {
            // With digits alone in the text, a number too large for an int is the only conversion
            // error left to catch.
            number = std::stoi(digits);
        } catch (const std::out_of_range&) {
            CF_LOG(CF_WARNING, "Ignoring database file with an out-of-range number: " << tw_quoted_path(it->path()));
            continue;
        }
        // Compared as numbers, so 10 beats 9 whatever order the directory lists them in.
        highest = std::max<long long>(highest, number);
    }
    return highest;
}

tw_sqlite_connector_t::tw_sqlite_connector_t(boost::asio::io_context& io, std::chrono::milliseconds retry_interval)
    : queue_(tw_task_queue_t::create(io)), retry_interval_(retry_interval) {}

tw_sqlite_connector_t::~tw_sqlite_connector_t() {
    queue_->stop();
}

void tw_sqlite_connector_t::connect(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener) {
    // The job has its own copies of the future and the opener but a bare pointer to the connector,
    // so the queue must be stopped before the connector's members go.
    queue_->submit([this, stem, opener] { open_sqlite_database(stem, opener); });
}

void tw_sqlite_connector_t::open_sqlite_database(const boost::shared_future<boost::filesystem::path>& stem_future,
                                                 const opener_t& opener) {
    const boost::filesystem::path stem = stem_future.get();  // interruption point
    // A stem without a directory part has an empty parent path, which cannot be listed, so the
    // current directory stands in for it.
    boost::filesystem::path directory = stem.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    long long number = tw_sqlite_highest_file_number(directory, stem.filename().string());

    // The same stem again: the database failed in use, so its file is left
    // alone and the next one is created.
    if (stem == last_stem_) {
        // With "x_3.db" the highest present, a first connect tries that file and a repeated one
        // starts at "x_4.db". With only "x.db", the repeated one starts at "x_1.db".
        ++number;
    } else {
        last_stem_ = stem;
    }

    for (;;) {
        const boost::filesystem::path file = tw_sqlite_file_path(stem, number);
        std::chrono::milliseconds wait = retry_interval_;
        try {
            opener(file, *queue_);
            return;
        } catch (const tw_db_busy_error_t& e) {
            // A root peer's write under way (vmon's, which writes the same
            // file): the same file is tried again.
            tw_sqlite_log_busy("Cannot open sqlite database: " + tw_quoted_path(file) + ": ", e);
            wait = tw_sqlite_busy_limit;
        } catch (const std::exception& e) {
            // boost::thread_interrupted is not derived from std::exception, so a stop during the
            // opener passes both handlers and leaves the loop instead of counting as a failed
            // file.
            CF_LOG(CF_ERROR, "Cannot open sqlite database: " << tw_quoted_path(file)
                                                              << ", error: " << cf_exception_text(e));
            // Counts on from the failed number without listing the directory again.
            ++number;
        }
        // This Boost sleep is an interruption point, so stopping the queue also ends the pause
        // between attempts.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(wait.count()));
    }
}
