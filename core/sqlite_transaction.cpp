/*
 * Chooses the SQL for each begin, commit or rollback from the current depth and passes it to
 * run(), which prepares a statement on first use and resets it after. The depth changes only once
 * run() has returned, so a throw leaves it untouched. The guard ties one level to a scope, and
 * opening a database puts the caller's preparation inside such a guard.
 */
#include "core/sqlite_transaction.h"

#include <cstddef>

#include "cf/log.h"
#include "core/sqlite_private.h"

namespace {

// By tw_sqlite_transactions_t::statement_t.
constexpr const char* statement_sql[] = {
    "BEGIN IMMEDIATE TRANSACTION;", "SAVEPOINT p;", "RELEASE p;", "ROLLBACK TO p;", "COMMIT;", "ROLLBACK;",
};

}  // namespace

tw_db_transactional_t::~tw_db_transactional_t() = default;

tw_sqlite_transactions_t::tw_sqlite_transactions_t(const tw_sqlite_connection_t& connection)
    : connection_(connection) {}

tw_sqlite_transactions_t::~tw_sqlite_transactions_t() {
    finalize();
}

void tw_sqlite_transactions_t::finalize() noexcept {
    for (std::size_t i = statements_.size(); i-- > 0;) {
        statements_[i].finalize();
    }
}

void tw_sqlite_transactions_t::run(statement_t which) {
    tw_sqlite_statement_t& statement = statements_[static_cast<std::size_t>(which)];
    if (!statement.handle()) {
        statement.prepare(connection_, statement_sql[which]);
    }
    // Resets in a destructor so that a throwing step() is covered too; the reset's own result is
    // ignored.
    struct reset_t {
        sqlite3_stmt* stmt;
        ~reset_t() { sqlite3_reset(stmt); }
    } reset{statement.handle()};
    while (!statement.step()) {
    }
}

void tw_sqlite_transactions_t::begin() {
    run(depth_ <= 0 ? begin_transaction : savepoint);
    ++depth_;
}

void tw_sqlite_transactions_t::commit() {
    // At depth 0 this still sends COMMIT, which SQLite refuses, and the throw keeps the depth from
    // reaching -1.
    run(depth_ <= 1 ? commit_transaction : release);
    --depth_;
}

void tw_sqlite_transactions_t::rollback() {
    if (depth_ <= 1) {
        run(rollback_transaction);
    } else {
        // ROLLBACK TO undoes the writes but keeps the savepoint; without the RELEASE, the next "p"
        // would resolve to this ended level.
        run(rollback_to);
        run(release);
    }
    --depth_;
}

tw_sqlite_transaction_guard_t::tw_sqlite_transaction_guard_t(tw_sqlite_transactions_t& transactions)
    : transactions_(transactions) {
    // If this throws, the destructor never runs, so no unopened level is rolled back.
    transactions_.begin();
}

tw_sqlite_transaction_guard_t::~tw_sqlite_transaction_guard_t() {
    if (open_) {
        try {
            transactions_.rollback();
        } catch (...) {
        }
    }
}

void tw_sqlite_transaction_guard_t::commit() {
    transactions_.commit();
    open_ = false;
}

void tw_sqlite_open_database(tw_sqlite_connection_t& connection, tw_sqlite_transactions_t& transactions,
                             const boost::filesystem::path& path, int journal_mode, int synchronous, bool trace,
                             const std::string& prefix, const std::function<void(sqlite3* db)>& prepare,
                             std::optional<std::chrono::milliseconds> busy_limit) {
    tw_sqlite_make_private(path);
    sqlite_connection_open(connection, path, journal_mode, synchronous, trace, prefix);
    if (busy_limit)
        connection.set_busy_handler(*busy_limit);
    else
        connection.set_busy_handler();
    tw_sqlite_transaction_guard_t transaction(transactions);
    prepare(connection.handle());
    // From here on, a throw no longer undoes the preparation.
    transaction.commit();
    // What SQLite made beside the file takes the file's mode and owner.
    tw_sqlite_check_private(path);
    CF_LOG(CF_DEBUG, prefix << "Database opened successfully: " << tw_quoted_path(path));
}
