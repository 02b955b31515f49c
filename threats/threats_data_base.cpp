#include "threats/threats_data_base.h"

#include <sqlite3.h>

#include <vector>

#include <boost/filesystem/path.hpp>

#include "cf/log.h"
#include "core/sqlite_transaction.h"

namespace {

constexpr const char* log_prefix = "Threats database: ";

// The statements kept for the life of the object, by slot (1 to 8); the
// transaction statements are kept by the nested-transaction helper.
constexpr const char* slot_sql[9] = {
    nullptr,
    "INSERT INTO threat (path, moment, director, sha1, owner_uid, owner_user, sha256) VALUES (   ?,      ?,"
    "        ?,    ?,         ?,          ?,      ?);",
    "INSERT INTO history (threat_id, moment, origin, origin_pid, task_id, event, scanreport, neutralized, "
    "error_code, error_what) VALUES  (        ?,      ?,      ?,          ?,       ?,     ?,          ?,    "
    "       ?,          ?,          ?);",
    "INSERT INTO session (threat_id, dev, ino, ctime) VALUES (        ?,   ?,   ?,     ?);",
    "SELECT t.threat_id, EXISTS (SELECT 1 FROM history h WHERE h.threat_id=t.threat_id AND h.neutralized) AS "
    "neutralized FROM threat t, session s WHERE t.path = ? AND s.dev  = ? AND s.ino  = ? AND t.threat_id = "
    "s.threat_id ORDER BY t.threat_id desc;",
    "SELECT MAX(IFNULL(neutralized, 0)) FROM history WHERE threat_id=?;",
    "SELECT MAX(history_id) FROM history;",
    "SELECT t.moment, h.scanreport, s.dev, s.ino, s.ctime, t.owner_uid, t.director, t.sha1, t.sha256, "
    "t.owner_user, t.remote_ip, t.remote_user, t.remote_domain FROM threat t, history h, session s WHERE "
    "t.threat_id=? AND t.threat_id=h.threat_id AND t.threat_id=s.threat_id AND h.event=1 AND NOT EXISTS "
    "(SELECT 1 FROM history WHERE threat_id=t.threat_id AND neutralized=1) ORDER BY h.history_id DESC LIMIT 1;",
    "SELECT h.history_id, h.event, h.origin, h.origin_pid, h.moment, h.scanreport, h.error_code, h.error_what, "
    "h.neutralized FROM history h WHERE threat_id=? ORDER BY history_id ASC;",
};

enum slot_t {
    max_history_id = 6,
};

constexpr const char* create_threat_sql =
    "CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment        INTEGER NOT NULL, director      INTEGER, "
    "sha1          BLOB, owner_uid     INTEGER, owner_user    TEXT, remote_ip     TEXT, remote_user   TEXT, "
    "remote_domain TEXT, sha256        BLOB);";
constexpr const char* create_index_sql = "CREATE INDEX pathindex ON threat(path);";
constexpr const char* create_session_sql =
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev       INTEGER NOT NULL, ino       INTEGER NOT "
    "NULL, ctime     INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";
constexpr const char* create_history_sql =
    "CREATE TABLE history ( threat_id   INTEGER NOT NULL,  history_id  INTEGER PRIMARY KEY AUTOINCREMENT, moment  "
    "    INTEGER NOT NULL, origin      INTEGER NOT NULL, origin_pid  INTEGER NOT NULL, task_id     INTEGER, event  "
    "     INTEGER NOT NULL, scanreport  BLOB, neutralized BOOL, locked      BOOL, error_code  INTEGER, error_what  "
    "TEXT, tag         TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";

// Inside the open's transaction: a file without schema gets it; otherwise the
// version is checked (a version-0 file is upgraded) and the neutralized
// threats and stale task ids are purged.
void prepare(sqlite3* db) {
    bool upgrade = false;
    bool purge = true;
    if (!database_has_schema(db)) {
        create_version_table(db, tw_threats_db_version);
        for (const char* sql : {create_threat_sql, create_index_sql, create_session_sql, create_history_sql})
            sqlite_run_once(db, sql);
        purge = false;
    } else if (const auto version = read_version(db)) {
        CF_LOG(CF_DEBUG, log_prefix << "Version " << version->major << "." << version->minor);
        const auto found = std::make_pair(version->major, version->minor);
        const auto ours = std::make_pair(tw_threats_db_version.major, tw_threats_db_version.minor);
        if (found > ours) throw tw_db_error_t("Incompatible database version");
        if (found < ours) {
            update_version(db, tw_threats_db_version);
            upgrade = true;
        }
    } else {
        create_version_table(db, tw_threats_db_version);
        upgrade = true;
    }
    if (upgrade) sqlite_run_once(db, "ALTER TABLE threat ADD sha256 BLOB;");
    if (purge) {
        std::vector<std::int64_t> ids;
        {
            tw_sqlite_statement_t select(db, "SELECT threat_id FROM history WHERE neutralized=1;");
            while (!select.step()) ids.push_back(sqlite3_column_int64(select.handle(), 0));
        }
        if (!ids.empty()) {
            tw_sqlite_statement_t history(db, "DELETE FROM history WHERE threat_id=?;");
            tw_sqlite_statement_t threat(db, "DELETE FROM threat WHERE threat_id=?;");
            tw_sqlite_statement_t session(db, "DELETE FROM session WHERE threat_id=?");
            for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
                for (tw_sqlite_statement_t* s : {&history, &session, &threat}) {
                    s->bind_int64(1, *it);
                    s->step();
                    sqlite3_reset(s->handle());
                }
            }
        }
        sqlite_run_once(db, "UPDATE history SET task_id=NULL;");
    }
}

}  // namespace

struct tw_threats_data_base_sqlite_t::state_t {
    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions{connection};
    std::array<tw_sqlite_statement_t, 9> slots;

    ~state_t() {
        transactions.finalize();
        for (int i = 8; i >= 1; --i) slots[static_cast<std::size_t>(i)].finalize();
        connection.close();
    }

    tw_sqlite_statement_t& prepared(int slot) {
        tw_sqlite_statement_t& s = slots[static_cast<std::size_t>(slot)];
        if (!s.handle()) s.prepare(connection, slot_sql[slot]);
        return s;
    }
};

tw_threats_data_base_t::~tw_threats_data_base_t() = default;

tw_threats_data_base_sqlite_t::tw_threats_data_base_sqlite_t(const boost::filesystem::path& path, int journal_mode,
                                                             int synchronous, bool trace)
    : state_(std::make_unique<state_t>()) {
    tw_sqlite_open_database(state_->connection, state_->transactions, path, journal_mode, synchronous, trace,
                            log_prefix, prepare);
}

tw_threats_data_base_sqlite_t::~tw_threats_data_base_sqlite_t() = default;

void tw_threats_data_base_sqlite_t::begin() { state_->transactions.begin(); }

void tw_threats_data_base_sqlite_t::commit() { state_->transactions.commit(); }

void tw_threats_data_base_sqlite_t::rollback() { state_->transactions.rollback(); }

std::int64_t tw_threats_data_base_sqlite_t::get_max_history_id() {
    tw_sqlite_statement_t& s = state_->prepared(max_history_id);
    struct reset_t {
        sqlite3_stmt* stmt;
        ~reset_t() { sqlite3_reset(stmt); }
    } reset{s.handle()};
    if (s.step()) return 0;  // no row
    if (sqlite3_column_type(s.handle(), 0) == SQLITE_NULL) return 0;
    return sqlite3_column_int64(s.handle(), 0);
}

void tw_threats_data_base_sqlite_t::set_trace(bool on) { state_->connection.set_trace(on); }

int tw_threats_data_base_sqlite_t::depth() const { return state_->transactions.depth(); }
