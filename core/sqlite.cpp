#include "core/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/file_key.h"

namespace {

std::shared_ptr<tw_sqlite_lock_files_t> lock_files_of(sqlite3* db);

// Set by a bounded busy handler that gave up at its limit, on the thread
// whose statement it served (SQLite calls the handler from inside the
// statement's own call), and read by the statement wrapper right after
// that call: the wait is over, the statement fails.
thread_local bool busy_limit_reached = false;

// Runs `call` (a prepare or a step) until it is not SQLITE_BUSY, as the
// statement wrapper's contract says; returns its last result code.
template <class Call>
int retry_busy(sqlite3* db, const std::string& what, Call call) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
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
            const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
            throw tw_db_busy_error_t(text.str(), file ? file : "", lock_files_of(db));
        }
        // A stop of the running task queue ends the wait.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(tw_sqlite_busy_wait.count()));
    }
}

void trace_hook(void* prefix, const char* sql) {
    sqlite_trace_line(prefix ? *static_cast<const std::string*>(prefix) : std::string(), sql);
}

// How often a busy handler's wait looks for an interruption request.
constexpr std::chrono::milliseconds busy_slice{10};

// The `count`-th wait of the busy handler, and what the ones before it took together.
std::chrono::milliseconds busy_handler_wait(int count) {
    return std::chrono::milliseconds(count <= 9 ? (count + 1) * 100 : 1000);
}
std::chrono::milliseconds busy_handler_waited(int count) {
    const int growing = std::min(count, 10);
    return std::chrono::milliseconds(growing * (growing + 1) / 2 * 100 + (count - growing) * 1000LL);
}

std::string decimal(std::uint32_t value) {
    return std::to_string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and names

tw_db_error_t::tw_db_error_t(const std::string& what) : cf_proto_exception_t(vx::EC_UNEXPECTED_ERROR, what) {}
tw_db_error_t::~tw_db_error_t() = default;

tw_db_busy_error_t::tw_db_busy_error_t(const std::string& what, std::string database,
                                       std::optional<tw_sqlite_lock_holder_t> holder)
    : tw_db_error_t(what), database_(std::move(database)), holder_(std::move(holder)) {}
tw_db_busy_error_t::tw_db_busy_error_t(const std::string& what, std::string database,
                                       std::shared_ptr<tw_sqlite_lock_files_t> lock_files)
    : tw_db_error_t(what), database_(std::move(database)), lock_files_(std::move(lock_files)) {}
tw_db_busy_error_t::~tw_db_busy_error_t() = default;

void throw_sqlite_error(sqlite3* db, int code, const std::string& what) {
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
    if (boost::this_thread::interruption_requested()) {
        return 0;
    }
    std::chrono::milliseconds wait = busy_handler_wait(count);
    if (limit) {
        const std::chrono::milliseconds waited = busy_handler_waited(count);
        if (waited >= *limit) {
            try {
                CF_LOG(CF_DEBUG, prefix << "BUSY (try counter = " << count << "), giving up after "
                                        << limit->count() << " ms");
            } catch (...) {
            }
            busy_limit_reached = true;
            return 0;
        }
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

// ---------------------------------------------------------------------------
// Lock holders

class tw_sqlite_lock_files_t {
public:
    // The entry of the file SQLite has open as `db`'s main database: the one
    // every connection of this process to that file shares, made at the
    // first. Each call is one more user, given back when the last copy of
    // the pointer goes. Null for a database without a file, one not named
    // as a regular file (a link, which the descriptors do not follow), and
    // one whose file is no longer the one at its name (SQLite's "has moved"):
    // a connection without an entry asks nothing.
    static std::shared_ptr<tw_sqlite_lock_files_t> share(sqlite3* db);

    tw_sqlite_lock_files_t(const tw_sqlite_lock_files_t&) = delete;
    tw_sqlite_lock_files_t& operator=(const tw_sqlite_lock_files_t&) = delete;

    bool write_locked() { return lock_on(shm(), shm_name(), 120, 1).has_value(); }

    std::optional<tw_sqlite_lock_holder_t> holder() {
        // The lock bytes of the -shm file: the write lock, then the
        // checkpoint and recovery locks and the five read marks (SQLite's
        // layout of the write-ahead log index).
        const file_t shm_file = shm();
        if (auto found = lock_on(shm_file, shm_name(), 120, 1)) return found;
        if (auto found = lock_on(shm_file, shm_name(), 121, 7)) return found;
        return lock_on(main_, database_, 0, 0);
    }

private:
    struct file_t {
        int fd = -1;
        // Asked only when the descriptor is of a regular file.
        bool usable = false;
    };

    tw_sqlite_lock_files_t(std::string database, tw_file_key_t key, int main_fd)
        : database_(std::move(database)), key_(key), main_{main_fd, true} {}
    ~tw_sqlite_lock_files_t() = default;

    // One user fewer; the last closes the descriptors (see the table below).
    static void release(tw_sqlite_lock_files_t* files) noexcept;

    static file_t open_lock_file(const std::string& path) {
        file_t file;
        file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        file.usable = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
        return file;
    }

    std::string shm_name() const { return database_ + "-shm"; }

    // SQLite makes the -shm file at the database's first access in WAL
    // mode, and keeps it while it has the database open: it is looked for
    // until it is there, then kept. Connections on several threads share
    // the entry: shm_mutex_ guards shm_.
    file_t shm() {
        const std::lock_guard<std::mutex> guard(shm_mutex_);
        if (shm_.fd < 0) shm_ = open_lock_file(shm_name());
        return shm_;
    }

    // Another process's lock on `length` bytes of `file` from `start`.
    static std::optional<tw_sqlite_lock_holder_t> lock_on(const file_t& file, const std::string& name, off_t start,
                                                          off_t length) {
        if (!file.usable) return std::nullopt;
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        query.l_start = start;
        query.l_len = length;
        if (::fcntl(file.fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK) return std::nullopt;
        return tw_sqlite_lock_holder_t{query.l_pid, name, query.l_type == F_WRLCK, query.l_start, query.l_len};
    }

    const std::string database_;
    const tw_file_key_t key_;
    const file_t main_;
    std::mutex shm_mutex_;
    file_t shm_;
    // Descriptors of this file opened by a look-up that found the name
    // moved to it meanwhile: closing them would drop the locks this entry
    // keeps, so they go with it.
    std::vector<int> strays_;
    // Guarded by the table's mutex: the shares handed out and not given back.
    int users_ = 0;
};

namespace {

// The lock files of the process, one entry per database file (its full key),
// and the entry of each SQLite handle. A process loses every lock it holds
// on a file when it closes any descriptor of it, so no descriptor of a file
// a connection of this process has open is ever closed while one has: the
// entry's descriptors go when its last user does, and a handle stays a user
// until SQLite has closed it for good (a connection closed while statements
// were left closes at the finalize of the last one; SQLite destroys the
// handle's functions after its own descriptors, see keep_lock_files). Any
// thread; the mutex guards both tables and every entry's count of users, and
// is never held while a lock is looked for.
std::mutex lock_files_mutex;
std::map<tw_file_key_t, tw_sqlite_lock_files_t*>& lock_files_by_file() {
    static auto* table = new std::map<tw_file_key_t, tw_sqlite_lock_files_t*>();
    return *table;
}
std::unordered_map<sqlite3*, std::shared_ptr<tw_sqlite_lock_files_t>>& lock_files_by_handle() {
    static auto* table = new std::unordered_map<sqlite3*, std::shared_ptr<tw_sqlite_lock_files_t>>();
    return *table;
}

// The entry of `db`, shared with the busy error that names its holder: the
// holder is looked for only when the line is written.
std::shared_ptr<tw_sqlite_lock_files_t> lock_files_of(sqlite3* db) {
    if (!db) return nullptr;
    const std::lock_guard<std::mutex> guard(lock_files_mutex);
    const auto found = lock_files_by_handle().find(db);
    return found == lock_files_by_handle().end() ? nullptr : found->second;
}

// SQLite's destructor of the function that ties a handle to its entry:
// called once the handle is closed for good.
void forget_handle(void* db) noexcept {
    std::shared_ptr<tw_sqlite_lock_files_t> gone;
    const std::lock_guard<std::mutex> guard(lock_files_mutex);
    const auto found = lock_files_by_handle().find(static_cast<sqlite3*>(db));
    if (found == lock_files_by_handle().end()) return;
    gone = std::move(found->second);
    lock_files_by_handle().erase(found);
    // `gone` gives its share back after the guard, which release takes.
}

}  // namespace

std::shared_ptr<tw_sqlite_lock_files_t> tw_sqlite_lock_files_t::share(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    // An in-memory or temporary database has no files to ask about.
    if (!name || !*name) return nullptr;
    const std::string database = name;
    struct stat st {};
    if (::lstat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // SQLite's own mutex is never taken under the table's: SQLite holds it
    // while it destroys a closed handle's function (forget_handle).
    int moved = 1;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) return nullptr;
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    const std::lock_guard<std::mutex> guard(lock_files_mutex);
    auto& table = lock_files_by_file();
    auto found = table.find(key);
    if (found == table.end()) {
        const file_t main = open_lock_file(database);
        if (main.fd < 0) return nullptr;
        struct stat opened {};
        const bool same = main.usable && ::fstat(main.fd, &opened) == 0 && tw_file_key_t::from_stat(opened) == key;
        if (!same) {
            // The name moved to another file since it was looked at.
            const auto other = main.usable ? table.find(tw_file_key_t::from_stat(opened)) : table.end();
            if (other != table.end())
                other->second->strays_.push_back(main.fd);
            else
                ::close(main.fd);
            return nullptr;
        }
        found = table.emplace(key, new tw_sqlite_lock_files_t(database, key, main.fd)).first;
    }
    tw_sqlite_lock_files_t* files = found->second;
    ++files->users_;
    return std::shared_ptr<tw_sqlite_lock_files_t>(files, &tw_sqlite_lock_files_t::release);
}

void tw_sqlite_lock_files_t::release(tw_sqlite_lock_files_t* files) noexcept {
    const std::lock_guard<std::mutex> guard(lock_files_mutex);
    if (--files->users_ > 0) return;
    // A new user of the file finds the entry or, once it is gone, none whose
    // descriptors are still to close.
    lock_files_by_file().erase(files->key_);
    for (const int fd : files->strays_) ::close(fd);
    ::close(files->main_.fd);
    {
        const std::lock_guard<std::mutex> shm_guard(files->shm_mutex_);
        if (files->shm_.fd >= 0) ::close(files->shm_.fd);
    }
    delete files;
}

std::string tw_sqlite_lock_holder_text(const tw_sqlite_lock_holder_t& holder) {
    std::ostringstream text;
    text << "pid " << holder.pid << " (" << (holder.write ? "write" : "read") << " lock on "
         << tw_quoted_path(holder.file) << " at ";
    if (holder.length == 1)
        text << "byte " << holder.start;
    else if (holder.length == 0)
        text << "bytes " << holder.start << "-";
    else
        text << "bytes " << holder.start << "-" << holder.start + holder.length - 1;
    text << ')';
    return text.str();
}

std::optional<tw_sqlite_lock_holder_t> tw_db_busy_error_t::holder() const {
    if (holder_) return holder_;
    return lock_files_ ? lock_files_->holder() : std::nullopt;
}

void tw_sqlite_log_busy(const std::string& prefix, const tw_db_busy_error_t& error) {
    if (!cf_log_enabled(CF_ERROR)) return;
    // Once a minute per database, whoever holds its lock; the holder is
    // looked for only for a line that is written.
    if (!cf_user_lines().allow(0, "database busy: " + error.database())) return;
    const std::optional<tw_sqlite_lock_holder_t> holder = error.holder();
    CF_LOG(CF_ERROR, prefix << "Database is busy: " << error.what() << ", "
                            << (holder ? "lock held by " + tw_sqlite_lock_holder_text(*holder)
                                       : std::string("lock holder not found")));
}

// ---------------------------------------------------------------------------
// Connection

tw_sqlite_connection_t::tw_sqlite_connection_t() = default;

tw_sqlite_connection_t::tw_sqlite_connection_t(std::string prefix)
    : hooks_(std::make_unique<hooks_t>(hooks_t{std::move(prefix), std::nullopt})) {}

tw_sqlite_connection_t::~tw_sqlite_connection_t() {
    close();
}

tw_sqlite_connection_t::tw_sqlite_connection_t(tw_sqlite_connection_t&& other) noexcept {
    swap(other);
}

tw_sqlite_connection_t& tw_sqlite_connection_t::operator=(tw_sqlite_connection_t&& other) noexcept {
    if (this != &other) {
        close();
        swap(other);
    }
    return *this;
}

void tw_sqlite_connection_t::swap(tw_sqlite_connection_t& other) noexcept {
    std::swap(hooks_, other.hooks_);
    std::swap(handle_, other.handle_);
    std::swap(lock_files_, other.lock_files_);
}

void tw_sqlite_connection_t::keep_lock_files() {
    lock_files_ = tw_sqlite_lock_files_t::share(handle_);
    if (!lock_files_) return;
    {
        const std::lock_guard<std::mutex> guard(lock_files_mutex);
        lock_files_by_handle()[handle_] = lock_files_;
    }
    // The handle stays a user of its file's entry until SQLite destroys
    // its functions, which it does after closing its own descriptors of the
    // database, also when statements left open put the close off to the
    // finalize of the last one. Direct calls only: no schema can name it.
    const int rc = sqlite3_create_function_v2(
        handle_, "tw_lock_files_user", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, handle_,
        [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }, nullptr, nullptr,
        &forget_handle);
    // A failed registration has destroyed its function, and with it the
    // handle's share; a connection whose locks the entry could drop is
    // not kept.
    if (rc != SQLITE_OK) throw tw_db_error_t(sqlite3_errmsg(handle_));
}

bool tw_sqlite_connection_t::write_locked() { return lock_files_ && lock_files_->write_locked(); }

std::optional<tw_sqlite_lock_holder_t> tw_sqlite_connection_t::lock_holder() {
    return lock_files_ ? lock_files_->holder() : std::nullopt;
}

void tw_sqlite_connection_t::open(const boost::filesystem::path& path) {
    if (handle_) {
        std::unique_ptr<hooks_t> keep = std::move(hooks_);
        close();
        hooks_ = std::move(keep);
    }
    const int rc = sqlite3_open(path.c_str(), &handle_);
    if (rc != SQLITE_OK) {
        throw tw_db_error_t(sqlite3_errmsg(handle_));
    }
    keep_lock_files();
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
    keep_lock_files();
    sqlite_run_once(handle_, "PRAGMA query_only=ON;");
}

void tw_sqlite_connection_t::set_trace(bool on) {
    if (on) {
        sqlite3_trace(handle_, trace_hook, hooks_ ? &hooks_->prefix : nullptr);
    } else {
        sqlite3_trace(handle_, nullptr, nullptr);
    }
}

void tw_sqlite_connection_t::set_busy_handler() { install_busy_handler(std::nullopt); }

void tw_sqlite_connection_t::set_busy_handler(std::chrono::milliseconds limit) { install_busy_handler(limit); }

void tw_sqlite_connection_t::install_busy_handler(std::optional<std::chrono::milliseconds> limit) {
    if (!handle_) return;
    if (!hooks_) hooks_ = std::make_unique<hooks_t>();
    hooks_->busy_limit = limit;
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
        // descriptors with it (and the handle's share of its lock files).
        sqlite3_trace(handle_, nullptr, nullptr);
        sqlite3_busy_handler(handle_, nullptr, nullptr);
        const int rc = sqlite3_close_v2(handle_);
        lock_files_.reset();
        if (rc != SQLITE_OK) {
            try {
                CF_LOG(CF_ERROR, prefix() << "Cannot close sqlite database: " << sqlite3_errstr(rc));
            } catch (...) {
            }
        }
        handle_ = nullptr;
    }
    hooks_.reset();
}

namespace {

// Before an open's first statement. What the open goes on to do ends in a
// write transaction, and a -shm file a crash left behind cannot even be read
// until SQLite rebuilds its index under the write lock, which SQLite tries on
// its own for seconds, past any busy handler, before SQLITE_PROTOCOL. So
// another process's write lock is waited for here, as a statement waits for
// a lock (the busy handler's waits and lines, within tw_sqlite_busy_limit),
// and past that the open fails busy without a statement having tried.
void wait_for_write_lock(tw_sqlite_connection_t& connection, const boost::filesystem::path& path) {
    for (int count = 0; connection.write_locked(); ++count) {
        if (tw_sqlite_busy_handler(connection.prefix(), count, tw_sqlite_busy_limit)) continue;
        boost::this_thread::interruption_point();
        throw tw_db_busy_error_t("'open: " + path.string() + "' -> (the write lock is held)", path.string(),
                                 lock_files_of(connection.handle()));
    }
}

}  // namespace

tw_sqlite_connection_t sqlite_connection_open(const boost::filesystem::path& path, int journal_mode, int synchronous,
                                              bool trace, const std::string& prefix) {
    // Any failure below destroys the temporary, which closes the handle.
    tw_sqlite_connection_t connection(prefix);
    connection.open(path);
    connection.set_trace(trace);
    sqlite3* db = connection.handle();
    wait_for_write_lock(connection, path);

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
        if (!check.step()) {
            throw tw_db_error_t("Foreign key constraints check failed");
        }
    }

    sqlite_run_once(db, "PRAGMA foreign_keys=ON;");

    {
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
    tw_sqlite_connection_t opened = sqlite_connection_open(path, journal_mode, synchronous, trace, prefix);
    connection.swap(opened);
}

// ---------------------------------------------------------------------------
// Statement

tw_sqlite_statement_t::~tw_sqlite_statement_t() {
    finalize();
}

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
    finalize();
    const std::string what = "sqlite3_prepare_v2: " + sql;
    sqlite3_stmt* stmt = nullptr;
    const int rc = retry_busy(db, what, [&] {
        sqlite3_finalize(stmt);
        stmt = nullptr;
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
    const int rc = retry_busy(sqlite3_db_handle(stmt_), "step: sqlite3_step", [&] { return sqlite3_step(stmt_); });
    if (rc == SQLITE_ROW) {
        return false;
    }
    if (rc == SQLITE_DONE) {
        return true;
    }
    raise_error(rc, "step: sqlite3_step");
}

void tw_sqlite_statement_t::finalize() noexcept {
    if (stmt_) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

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
    const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        raise_error(rc, "sqlite3_bind_blob");
    }
    return *this;
}

tw_sqlite_statement_t& tw_sqlite_statement_t::bind_text(int index, const std::string& text) {
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise_error(rc, "sqlite3_bind_text");
    }
    return *this;
}

void tw_sqlite_statement_t::raise_error(int code, const std::string& what) const {
    throw_sqlite_error(sqlite3_db_handle(stmt_), code, what);
}

void sqlite_run_once(sqlite3* db, const std::string& sql) {
    tw_sqlite_statement_t statement(db, sql);
    statement.step();
}

std::string column_text(const tw_sqlite_statement_t& statement) {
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
    return !statement.step();
}

void create_version_table(sqlite3* db, const tw_db_version_t& version) {
    sqlite_run_once(db, "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
    sqlite_run_once(db, "INSERT INTO property (name, value) VALUES ('version_major', '" + decimal(version.major) +
                            "');");
    sqlite_run_once(db, "INSERT INTO property (name, value) VALUES ('version_minor', '" + decimal(version.minor) +
                            "');");
}

void update_version(sqlite3* db, const tw_db_version_t& version) {
    sqlite_run_once(db, "UPDATE property SET value='" + decimal(version.major) + "' WHERE name='version_major';");
    sqlite_run_once(db, "UPDATE property SET value='" + decimal(version.minor) + "' WHERE name='version_minor';");
}

std::optional<tw_db_version_t> read_version(sqlite3* db) {
    {
        tw_sqlite_statement_t probe(db, "SELECT 1 FROM sqlite_master WHERE name='property';");
        if (probe.step()) {
            return std::nullopt;
        }
    }
    tw_sqlite_statement_t major(db, "SELECT value FROM property WHERE name='version_major';");
    tw_sqlite_statement_t minor(db, "SELECT value FROM property WHERE name='version_minor';");
    for (tw_sqlite_statement_t* row : {&major, &minor}) {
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
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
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
            number = std::stoi(digits);
        } catch (const std::out_of_range&) {
            CF_LOG(CF_WARNING, "Ignoring database file with an out-of-range number: " << tw_quoted_path(it->path()));
            continue;
        }
        highest = std::max<long long>(highest, number);
    }
    return highest;
}

tw_sqlite_connector_t::tw_sqlite_connector_t(boost::asio::io_context& io, std::chrono::milliseconds retry_interval)
    : queue_(tw_task_queue_t::create(io)), retry_interval_(retry_interval) {}

tw_sqlite_connector_t::~tw_sqlite_connector_t() {
    queue_->stop();
}

void tw_sqlite_connector_t::connect(const boost::shared_future<boost::filesystem::path>& stem, const opener_t& opener,
                                    const busy_t& on_busy) {
    queue_->submit([this, stem, opener, on_busy] { open_sqlite_database(stem, opener, on_busy); });
}

void tw_sqlite_connector_t::open_sqlite_database(const boost::shared_future<boost::filesystem::path>& stem_future,
                                                 const opener_t& opener, const busy_t& on_busy) {
    const boost::filesystem::path stem = stem_future.get();  // interruption point
    boost::filesystem::path directory = stem.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    long long number = tw_sqlite_highest_file_number(directory, stem.filename().string());

    // The same stem again: the database failed in use, so its file is left
    // alone and the next one is created.
    if (stem == last_stem_) {
        ++number;
    } else {
        last_stem_ = stem;
    }

    tw_sqlite_backoff_t backoff;
    for (;;) {
        const boost::filesystem::path file = tw_sqlite_file_path(stem, number);
        std::chrono::milliseconds wait = retry_interval_;
        try {
            opener(file, *queue_);
            return;
        } catch (const tw_db_busy_error_t& e) {
            // Another process's lock: the same file is tried again, as kept
            // writes are, so that it opens within a second of the lock going.
            tw_sqlite_log_busy("Cannot open sqlite database: " + tw_quoted_path(file) + ": ", e);
            if (on_busy) on_busy();
            wait = backoff.next();
        } catch (const std::exception& e) {
            CF_LOG(CF_ERROR, "Cannot open sqlite database: " << tw_quoted_path(file)
                                                              << ", error: " << cf_exception_text(e));
            backoff.reset();
            ++number;
        }
        boost::this_thread::sleep_for(boost::chrono::milliseconds(wait.count()));
    }
}
