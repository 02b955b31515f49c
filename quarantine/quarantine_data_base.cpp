#include "quarantine/quarantine_data_base.h"

#include <sqlite3.h>

#include <cstdint>

#include "cf/log.h"
#include "core/sqlite_transaction.h"

namespace {

constexpr const char* log_prefix = "Quarantine database: ";

constexpr const char* create_tables_sql[] = {
    "CREATE TABLE persistent ( path          BLOB NOT NULL CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F')  "
    "PRIMARY KEY, last_seen     INTEGER NOT NULL );",
    "CREATE INDEX pathindex ON persistent(path);",
    "CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL UNIQUE, "
    "dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, ctime         INTEGER NOT NULL, FOREIGN KEY(path) "
    "REFERENCES persistent(path));",
    "CREATE TABLE file ( file_id       INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT NULL, uuid      "
    "    BLOB NOT NULL, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, original_path BLOB NOT NULL "
    "CHECK(LENGTH(original_path) > 0 AND SUBSTR(original_path,1,1) = x'2F'), entry         BLOB NOT NULL, director "
    "     INTEGER, FOREIGN KEY(quarantine_id) REFERENCES quarantine(quarantine_id));",
};

// Inside the open's transaction: a file without schema gets it (true);
// otherwise the version is checked and the current tables are emptied.
bool prepare(sqlite3* db) {
    if (!database_has_schema(db)) {
        create_version_table(db, tw_quarantine_db_version);
        for (const char* sql : create_tables_sql) sqlite_run_once(db, sql);
        return true;
    }
    if (const auto version = read_version(db)) {
        CF_LOG(CF_DEBUG, log_prefix << "Version " << version->major << "." << version->minor);
        const auto major = static_cast<std::int32_t>(version->major);
        const auto minor = static_cast<std::int32_t>(version->minor);
        if (major > 1 || (major == 1 && minor > 0)) throw tw_db_error_t("Incompatible database version");
        if (major <= 0 || minor < 0) update_version(db, tw_quarantine_db_version);
    } else {
        create_version_table(db, tw_quarantine_db_version);
    }
    sqlite_run_once(db, "DELETE FROM file;");
    sqlite_run_once(db, "DELETE FROM quarantine;");
    return false;
}

}  // namespace

struct tw_quarantine_data_base_sqlite_t::state_t {
    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions{connection};
    // Statements prepared once per SQL text and kept for the object's life.
    std::map<std::string, std::unique_ptr<tw_sqlite_statement_t>> statements;
    bool created = false;

    ~state_t() {
        // Finalized before the connection closes.
        statements.clear();
        transactions.finalize();
        connection.close();
    }

    // A cached statement for the duration of one use; its bindings are
    // cleared and it is reset when the lease ends, normally or by an error.
    class lease_t {
    public:
        explicit lease_t(tw_sqlite_statement_t& s) : s_(&s) {}
        ~lease_t() {
            sqlite3_clear_bindings(s_->handle());
            sqlite3_reset(s_->handle());
        }
        lease_t(const lease_t&) = delete;
        lease_t& operator=(const lease_t&) = delete;
        tw_sqlite_statement_t* operator->() const { return s_; }

    private:
        tw_sqlite_statement_t* s_;
    };

    tw_sqlite_statement_t& cached(const std::string& sql) {
        auto& slot = statements[sql];
        if (!slot) {
            auto statement = std::make_unique<tw_sqlite_statement_t>();
            statement->prepare(connection, sql);
            slot = std::move(statement);
        }
        return *slot;
    }
};

tw_quarantine_data_base_t::~tw_quarantine_data_base_t() = default;

tw_quarantine_data_base_sqlite_t::tw_quarantine_data_base_sqlite_t(const boost::filesystem::path& path,
                                                                   int journal_mode, int synchronous, bool trace)
    : state_(std::make_unique<state_t>()) {
    tw_sqlite_open_database(state_->connection, state_->transactions, path, journal_mode, synchronous, trace,
                            log_prefix, [this](sqlite3* db) { state_->created = prepare(db); });
}

tw_quarantine_data_base_sqlite_t::~tw_quarantine_data_base_sqlite_t() = default;

void tw_quarantine_data_base_sqlite_t::begin() { state_->transactions.begin(); }

void tw_quarantine_data_base_sqlite_t::commit() { state_->transactions.commit(); }

void tw_quarantine_data_base_sqlite_t::rollback() { state_->transactions.rollback(); }

void tw_quarantine_data_base_sqlite_t::set_trace(bool on) { state_->connection.set_trace(on); }

bool tw_quarantine_data_base_sqlite_t::created() const { return state_->created; }

int tw_quarantine_data_base_sqlite_t::depth() const { return state_->transactions.depth(); }
