// Nested transactions on one SQLite connection, as both of the daemon's
// databases use them, and the open sequence of such a database, whose own
// preparation runs inside one of those transactions.
//
// The outermost level is a real transaction that takes the write lock at
// once; every level inside it is a savepoint, all of them named "p" (SQLite
// resolves the name to the innermost one):
//
//   begin     depth 0 or less  "BEGIN IMMEDIATE TRANSACTION;"
//             depth 1 or more  "SAVEPOINT p;"
//   commit    depth 1 or less  "COMMIT;"
//             depth 2 or more  "RELEASE p;"
//   rollback  depth 1 or less  "ROLLBACK;"
//             depth 2 or more  "ROLLBACK TO p;" then "RELEASE p;"
//
// The depth changes only when every statement of the step succeeded; a
// failure is thrown as the statement wrapper throws it (tw_db_error_t, or
// boost::thread_interrupted out of a busy wait). The statements are prepared
// on first use and kept, reset after each use, until finalize() or the
// object's end, which must come before the connection closes.
//
// Used on the thread that uses the connection; no lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/sqlite.h"

// The transaction operations of both database interfaces, as above: levels
// nest, and each call acts on the innermost one.
class tw_db_transactional_t {
public:
    virtual ~tw_db_transactional_t();

    // Opens a transaction, or a nested savepoint inside one.
    virtual void begin() = 0;
    // Commits the innermost level.
    virtual void commit() = 0;
    // Rolls the innermost level back.
    virtual void rollback() = 0;
};

// The levels of one connection, for the SQLite implementations of those
// interfaces.
class tw_sqlite_transactions_t {
public:
    // Keeps a reference to `connection`, whose handle is read at each first use.
    explicit tw_sqlite_transactions_t(const tw_sqlite_connection_t& connection);
    ~tw_sqlite_transactions_t();  // finalize()
    tw_sqlite_transactions_t(const tw_sqlite_transactions_t&) = delete;
    tw_sqlite_transactions_t& operator=(const tw_sqlite_transactions_t&) = delete;

    void begin();
    void commit();
    void rollback();
    // Open levels; 0 when none.
    int depth() const { return depth_; }
    // Finalizes the kept statements. Never throws.
    void finalize() noexcept;

private:
    enum statement_t {
        begin_transaction,
        savepoint,
        release,
        rollback_to,
        commit_transaction,
        rollback_transaction
    };

    // Runs one kept statement to its end and resets it, whatever the outcome.
    void run(statement_t which);

    const tw_sqlite_connection_t& connection_;
    int depth_ = 0;
    std::array<tw_sqlite_statement_t, 6> statements_;
};

// One level of a tw_sqlite_transactions_t for the span of a scope: begun by
// the constructor, kept by commit(). A level left without commit() (an error
// passing through) is rolled back; a failure of that rollback is dropped, so
// the error that ended the scope is the one that leaves it.
class tw_sqlite_transaction_guard_t {
public:
    explicit tw_sqlite_transaction_guard_t(tw_sqlite_transactions_t& transactions);
    ~tw_sqlite_transaction_guard_t();
    tw_sqlite_transaction_guard_t(const tw_sqlite_transaction_guard_t&) = delete;
    tw_sqlite_transaction_guard_t& operator=(const tw_sqlite_transaction_guard_t&) = delete;

    // A failed commit leaves the level open, and the destructor rolls it back.
    void commit();

private:
    tw_sqlite_transactions_t& transactions_;
    bool open_ = true;
};

// Opens one of the daemon's databases: its files made private
// (core/sqlite_private.h), sqlite_connection_open of `path` into
// `connection` with `prefix`, the busy handler (root's peers read and write
// the same files; with `busy_limit`, a statement waits at most that long for
// their locks, else as long as they are held), then `prepare` (the
// database's own schema, version and clean-up steps) inside one level of
// `transactions`, rolled back when it throws. Logs at Debug prefix +
// "Database opened successfully: " + the path in Boost's quoting, once the
// files SQLite made beside it were found private. Every
// failure is thrown (tw_db_busy_error_t for a lock that outlasted the wait);
// an open that fails leaves the file as it was.
void tw_sqlite_open_database(tw_sqlite_connection_t& connection, tw_sqlite_transactions_t& transactions,
                             const boost::filesystem::path& path, int journal_mode, int synchronous, bool trace,
                             const std::string& prefix, const std::function<void(sqlite3* db)>& prepare,
                             std::optional<std::chrono::milliseconds> busy_limit = std::nullopt);
