/*
 * Keeps detected threats and what happened to them in a SQLite file. A threat row holds a file's
 * path and owner, a session row its dev, ino and ctime, history rows its events, and a charge row
 * the uid it counts on. Opening creates or upgrades the schema and purges neutralized threats.
 * After that, store() finds the row by file or by id and adds a new threat, joins events to it, or
 * marks a neutralized one, while select_threat() rebuilds a record from the same rows. Both share
 * the kept statements in state_t, so each use has to end with a reset.
 */
#include "threats/threats_data_base.h"

#include <sqlite3.h>

#include <limits>
#include <type_traits>
#include <utility>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/sqlite_transaction.h"

namespace {

constexpr const char* log_prefix = "Threats database: ";

// The statements kept for the life of the object, by slot (1 to 13); the
// transaction statements are kept by the nested-transaction helper.
constexpr int slot_count = 13;
// Index 0 stays null so that a slot_t value indexes the array directly. The bind calls and column
// reads below go by position, so changing a column or parameter list here means changing the
// numbers in store_event, store_new, store or select_threat as well.
constexpr const char* slot_sql[slot_count + 1] = {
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
    "SELECT MAX(history_id) FROM history WHERE threat_id=? AND event=1;",
    "SELECT COUNT(*) FROM charge WHERE uid=?;",
    "INSERT INTO charge (threat_id, uid) VALUES (?, ?);",
    "DELETE FROM charge WHERE threat_id=?;",
    "DELETE FROM charge WHERE uid=? AND EXISTS (SELECT 1 FROM history h WHERE h.threat_id=charge.threat_id AND "
    "h.neutralized=1);",
};

// Each value is the position of its statement in slot_sql and in state_t::slots; a statement added
// or moved has to change both lists and slot_count together.
enum slot_t {
    insert_threat = 1,
    insert_history = 2,
    insert_session = 3,
    find_by_file = 4,
    neutralized_flag = 5,
    max_history_id = 6,
    select_detection = 7,
    select_history = 8,
    newest_detection = 9,
    count_charged = 10,
    insert_charge = 11,
    delete_charge = 12,
    prune_charged = 13,
};

// SQLite never treats a text value as equal to a blob, so the path has to be bound as a blob:
// bound as text it would fail this CHECK on insert and match nothing in find_by_file.
// AUTOINCREMENT keeps the id of a purged threat from being given to a later one.
constexpr const char* create_threat_sql =
    "CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment        INTEGER NOT NULL, director      INTEGER, "
    "sha1          BLOB, owner_uid     INTEGER, owner_user    TEXT, remote_ip     TEXT, remote_user   TEXT, "
    "remote_domain TEXT, sha256        BLOB);";
constexpr const char* create_index_sql = "CREATE INDEX pathindex ON threat(path);";
// UNIQUE allows one session row per threat and also gives the index that joins and deletes by
// threat_id use.
constexpr const char* create_session_sql =
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev       INTEGER NOT NULL, ino       INTEGER NOT "
    "NULL, ctime     INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";
// neutralized is left NULL in rows that did not neutralize the threat, which is why
// neutralized_flag wraps it in IFNULL and select_threat tests for NULL first.
constexpr const char* create_history_sql =
    "CREATE TABLE history ( threat_id   INTEGER NOT NULL,  history_id  INTEGER PRIMARY KEY AUTOINCREMENT, moment  "
    "    INTEGER NOT NULL, origin      INTEGER NOT NULL, origin_pid  INTEGER NOT NULL, task_id     INTEGER, event  "
    "     INTEGER NOT NULL, scanreport  BLOB, neutralized BOOL, locked      BOOL, error_code  INTEGER, error_what  "
    "TEXT, tag         TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));";
// History rows are looked up by threat everywhere (the neutralized checks, the
// selects, the purge and the foreign-key check of each threat delete); without
// this index each of those scans the whole table.
constexpr const char* create_history_index_sql = "CREATE INDEX historyindex ON history(threat_id);";
// Run on each open of an existing file, whether or not it already has the index, hence IF NOT
// EXISTS.
constexpr const char* add_history_index_sql = "CREATE INDEX IF NOT EXISTS historyindex ON history(threat_id);";
// Which uid each threat row not neutralized counts on (a user's own
// detections, and root's in that user's files): the rows a user makes the
// file keep are bounded by it. Private to this file: the users' copy leaves
// it out. A file of an older daemon gets it empty.
constexpr const char* create_charge_sql =
    "CREATE TABLE IF NOT EXISTS charge ( threat_id INTEGER NOT NULL PRIMARY KEY, uid INTEGER NOT NULL);";
// Serves count_charged and prune_charged, which search by uid while the table's key is threat_id.
constexpr const char* create_charge_index_sql = "CREATE INDEX IF NOT EXISTS chargeindex ON charge(uid);";

// Inside the open's transaction: a file without schema gets it; otherwise the
// version is checked (a version-0 file is upgraded) and the neutralized
// threats and stale task ids are purged.
void prepare(sqlite3* db) {
    // The purge touches pages all over a large file in one transaction; with
    // SQLite's small default cache it would write many of them to the WAL
    // several times. The open resets the cache size when it is done.
    sqlite_run_once(db, "PRAGMA cache_size=-65536;");
    bool upgrade = false;
    bool purge = true;
    if (!database_has_schema(db)) {
        create_version_table(db, tw_threats_db_version);
        for (const char* sql :
             {create_threat_sql, create_index_sql, create_session_sql, create_history_sql, create_history_index_sql})
            sqlite_run_once(db, sql);
        // A file created just now has no rows to purge, and its index was made in the loop above.
        purge = false;
    } else if (const auto version = read_version(db)) {
        CF_LOG(CF_DEBUG, log_prefix << "Version " << version->major << "." << version->minor);
        const auto found = std::make_pair(version->major, version->minor);
        const auto ours = std::make_pair(tw_threats_db_version.major, tw_threats_db_version.minor);
        // Pairs compare the major number first and the minor only when the majors are equal, so
        // with ours at 2.1 a file at 2.2 or 3.0 is refused and one at 1.9 is upgraded.
        if (found > ours) throw tw_db_error_t("Incompatible database version");
        if (found < ours) {
            update_version(db, tw_threats_db_version);
            upgrade = true;
        }
    } else {
        create_version_table(db, tw_threats_db_version);
        upgrade = true;
    }
    // A fresh file already has the column from create_threat_sql, and adding it twice is an error
    // in SQLite, so this runs for files with an older version or no version at all.
    if (upgrade) sqlite_run_once(db, "ALTER TABLE threat ADD sha256 BLOB;");
    if (purge) sqlite_run_once(db, add_history_index_sql);
    sqlite_run_once(db, create_charge_sql);
    sqlite_run_once(db, create_charge_index_sql);
    if (purge) {
        // The ids are gathered first and the select goes out of scope before the deletes, so no
        // row is removed from history while a cursor is still walking over it.
        std::vector<std::int64_t> ids;
        {
            tw_sqlite_statement_t select(db, "SELECT threat_id FROM history WHERE neutralized=1;");
            while (!select.step()) ids.push_back(sqlite3_column_int64(select.handle(), 0));
        }
        if (!ids.empty()) {
            tw_sqlite_statement_t history(db, "DELETE FROM history WHERE threat_id=?;");
            tw_sqlite_statement_t threat(db, "DELETE FROM threat WHERE threat_id=?;");
            tw_sqlite_statement_t session(db, "DELETE FROM session WHERE threat_id=?");
            tw_sqlite_statement_t charge(db, "DELETE FROM charge WHERE threat_id=?");
            // An id is listed once per neutralized row; deleting it once is enough.
            std::unordered_set<std::int64_t> done;
            for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
                // With ids 5, 7, 5 the loop deletes 5, then 7, and skips the last 5.
                if (!done.insert(*it).second) continue;
                // The threat row goes last because history and session rows refer to it by foreign
                // key; deleting it earlier would break the constraint where foreign keys are
                // enforced.
                for (tw_sqlite_statement_t* s : {&history, &session, &charge, &threat}) {
                    s->bind_int64(1, *it);
                    s->step();
                    // SQLite refuses to bind to a statement that has been stepped and not reset,
                    // so the next id depends on this.
                    sqlite3_reset(s->handle());
                }
            }
        }
        sqlite_run_once(db, "UPDATE history SET task_id=NULL;");
        // Rows another writer removed leave no count behind.
        sqlite_run_once(db, "DELETE FROM charge WHERE threat_id NOT IN (SELECT threat_id FROM threat);");
    }
}


// Leaves a kept statement ready for its next use: reset, and its parameters
// cleared so that one left unbound is NULL.
struct slot_use_t {
    explicit slot_use_t(tw_sqlite_statement_t& s) : statement(s) {}
    // Runs on exceptions too. Without the reset, a select left standing on a row would keep its
    // read transaction open, and the next bind to the same slot would fail.
    ~slot_use_t() {
        sqlite3_clear_bindings(statement.handle());
        sqlite3_reset(statement.handle());
    }
    tw_sqlite_statement_t& statement;
};

bool is_null(const tw_sqlite_statement_t& s, int column) {
    return sqlite3_column_type(s.handle(), column) == SQLITE_NULL;
}

std::int64_t int64_at(const tw_sqlite_statement_t& s, int column) { return sqlite3_column_int64(s.handle(), column); }

std::string bytes_at(const tw_sqlite_statement_t& s, int column) {
    // The pointer is null for NULL and for a zero-length value, and both come back as an empty
    // string; callers that must tell them apart ask is_null first. The size is taken from SQLite,
    // so zero bytes inside a hash or a serialized report are kept.
    const void* data = sqlite3_column_blob(s.handle(), column);
    const int size = sqlite3_column_bytes(s.handle(), column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

// A column that other processes may have filled with any number.
template <class T>
T number_at(const tw_sqlite_statement_t& s, int column, const char* name) {
    using integer_t = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    const std::int64_t value = int64_at(s, column);
    // The check runs on the underlying type for enums, since std::in_range takes integers. For an
    // owner_uid, 4294967295 passes, while -1 and 4294967296 throw; a plain cast would turn the
    // latter into uid 0.
    if (!std::in_range<integer_t>(value)) throw tw_threat_record_error_t(std::string("Value out of range: ") + name);
    return static_cast<T>(static_cast<integer_t>(value));
}

vx::ScanReport parse_report(const std::string& bytes) {
    vx::ScanReport report;
    if (!report.ParseFromString(bytes)) throw tw_threat_record_error_t("Cannot parse scanreport");
    return report;
}

// dev, ino and ctime are unsigned 64-bit; the columns hold their signed image,
// read back bit for bit.
std::int64_t signed_image(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// For example 18446744073709551615 is stored as -1 and comes back unchanged. Equality in
// find_by_file works because store binds the same signed image, but ordering or range tests in SQL
// would not follow the unsigned order.
std::uint64_t unsigned_image(std::int64_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

// The connection is declared first because transactions is built on a reference to it.
struct tw_threats_data_base_sqlite_t::state_t {
    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions{connection};
    // Filled on demand by prepared(); element 0 stays empty so that slot numbers need no offset.
    std::array<tw_sqlite_statement_t, slot_count + 1> slots;
    std::size_t threats_per_uid = tw_threats_per_uid;
    // Made at the first sync of the users' copy that asks for it.
    std::unique_ptr<tw_sqlite_copy_t::source_t> copy_source;
    bool copy_source_failed = false;

    // Everything made on the connection goes before it: SQLite will not fully close a connection
    // that still has unfinalized statements.
    ~state_t() {
        copy_source.reset();
        transactions.finalize();
        for (int i = slot_count; i >= 1; --i) slots[static_cast<std::size_t>(i)].finalize();
        connection.close();
    }

    // One history row of `threat` under `row`; a marker row records only that
    // something happened to an already neutralized threat.
    std::int64_t store_event(std::int64_t row, const tw_threat_t& threat, const tw_threat_t::event_t& event,
                             bool marker) {
        // An event that already has an id is in the table, so storing a loaded threat again writes
        // just its new events and still returns a valid id for the old ones.
        if (event.history_id > 0) return event.history_id;
        tw_sqlite_statement_t& s = prepared(insert_history);
        slot_use_t use(s);
        s.bind_int64(1, row);
        s.bind_int64(2, static_cast<std::int64_t>(event.moment));
        s.bind_int64(3, event.origin);
        s.bind_int64(4, event.origin_pid);
        // Parameters not bound here or below are written as NULL, thanks to the clearing done by
        // slot_use_t.
        if (threat.task_id) s.bind_int64(5, *threat.task_id);
        if (marker) {
            // A marker carries no report, error or neutralized flag; the threat remains
            // neutralized through its earlier history row.
            s.bind_int64(6, cf_event_neutralized_mark);
        } else {
            s.bind_int64(6, event.code);
            // The detection row gets the whole threat's report, which select_threat later reads
            // back as the record's own. It is serialized as partial, so missing required fields do
            // not stop it. Other events store their own report, and just when it is complete; a
            // cure row without one makes select_threat throw.
            if (event.code == cf_event_detection)
                s.bind_blob(7, threat.report().SerializePartialAsString());
            else if (event.report.IsInitialized())
                s.bind_blob(7, event.report.SerializeAsString());
            if (event.neutralized) {
                s.bind_int64(8, 1);
                // Uses another slot, so the values bound so far for the history insert stay in
                // place. The error columns are left NULL for a neutralizing event even if it
                // carries an error.
                uncharge(row);
            } else if (event.error.code() != vx::EC_OK) {
                s.bind_int64(9, event.error.code());
                s.bind_text(10, event.error.what());
            }
        }
        s.step();
        // history_id is the table's INTEGER PRIMARY KEY, so the rowid is the history id. The
        // delete made by uncharge does not alter the last insert rowid.
        return sqlite3_last_insert_rowid(connection.handle());
    }

    // Returns the history id of the last event in the list, or 0 when there are none.
    std::int64_t store_events(std::int64_t row, const tw_threat_t& threat) {
        std::int64_t last = 0;
        for (const tw_threat_t::event_t& event : threat.events) last = store_event(row, threat, event, false);
        return last;
    }

    // The events of `threat` joining the stored threat `row`, not
    // neutralized; a detection of it again only when the threat says so.
    // With nothing else to write, the row's newest detection stands for it.
    std::int64_t join(std::int64_t row, const tw_threat_t& threat) {
        if (threat.store_repeated_detection) return store_events(row, threat);
        std::int64_t last = 0;
        for (const tw_threat_t::event_t& event : threat.events) {
            // Given a new detection followed by a new cure, just the cure is written and its id
            // returned; given the new detection alone, nothing is written and the lookup below
            // supplies the id.
            if (event.code == cf_event_detection && event.history_id == 0) continue;
            last = store_event(row, threat, event, false);
        }
        if (last != 0) return last;
        tw_sqlite_statement_t& s = prepared(newest_detection);
        slot_use_t use(s);
        s.bind_int64(1, row);
        // MAX over no rows still yields one row, holding NULL, so the NULL test is what catches a
        // threat without a detection.
        return s.step() || is_null(s, 0) ? 0 : int64_at(s, 0);
    }

    // A threat neutralized counts on no one any more.
    void uncharge(std::int64_t row) {
        tw_sqlite_statement_t& s = prepared(delete_charge);
        slot_use_t use(s);
        s.bind_int64(1, row);
        s.step();
    }

    std::int64_t charged_to(std::uint32_t uid) {
        tw_sqlite_statement_t& s = prepared(count_charged);
        slot_use_t use(s);
        s.bind_int64(1, uid);
        return s.step() ? 0 : int64_at(s, 0);
    }

    // Refuses a new row for `uid` at its bound, before anything is written.
    // Threats another writer (vmon) neutralized stop counting first.
    void check_charge(std::uint32_t uid) {
        // The prune is paid for only at the bound. With a bound of 3 and 3 rows charged, pruning
        // one that was neutralized elsewhere brings the count to 2 and the new threat is let in;
        // if none goes, the count stays 3 and the call throws.
        if (charged_to(uid) < static_cast<std::int64_t>(threats_per_uid)) return;
        {
            tw_sqlite_statement_t& s = prepared(prune_charged);
            slot_use_t use(s);
            s.bind_int64(1, uid);
            s.step();
        }
        if (charged_to(uid) < static_cast<std::int64_t>(threats_per_uid)) return;
        CF_LOG_LIMITED(CF_WARNING, uid, "threats per uid",
                       log_prefix << "uid " << uid << " has " << threats_per_uid
                                  << " threats not neutralized, its new ones are not stored");
        cf_throw(vx::EC_LIMIT_REACHED, "Threats not neutralized of this uid at their bound");
    }

    std::int64_t store_new(const tw_threat_t& threat) {
        // A charged_uid of 0 means the threat counts on nobody: no bound is checked and no charge
        // row is written.
        if (threat.charged_uid != 0) check_charge(threat.charged_uid);
        tw_sqlite_statement_t& s = prepared(insert_threat);
        {
            slot_use_t use(s);
            s.bind_blob(1, threat.report().object());
            s.bind_int64(2, static_cast<std::int64_t>(threat.moment));
            // APP_OTHER is represented by NULL, and select_threat then leaves the director as the
            // record's constructor set it.
            if (threat.director != vx::APP_OTHER) s.bind_int64(3, threat.director);
            if (!threat.sha1.empty()) s.bind_blob(4, threat.sha1);
            if (!threat.sha256.empty()) s.bind_blob(7, threat.sha256);
            if (threat.stat().has_uid()) s.bind_int64(5, threat.stat().uid());
            if (!threat.owner_user.empty()) s.bind_text(6, threat.owner_user);
            s.step();
        }
        // Has to be read before the session insert, which changes the connection's last insert
        // rowid.
        const std::int64_t row = sqlite3_last_insert_rowid(connection.handle());
        tw_sqlite_statement_t& session = prepared(insert_session);
        {
            slot_use_t use(session);
            session.bind_int64(1, row);
            session.bind_int64(2, signed_image(threat.stat().dev()));
            session.bind_int64(3, signed_image(threat.stat().ino()));
            session.bind_int64(4, signed_image(threat.stat().ctime()));
            session.step();
        }
        // The charge must exist before the events are stored: if one of them neutralizes the
        // threat, store_event removes it again. In the reverse order the charge would remain on a
        // neutralized threat.
        if (threat.charged_uid != 0) {
            tw_sqlite_statement_t& charge = prepared(insert_charge);
            slot_use_t use(charge);
            charge.bind_int64(1, row);
            charge.bind_int64(2, threat.charged_uid);
            charge.step();
        }
        // The result is a history id, not the new threat_id.
        return store_events(row, threat);
    }

    // Compiles a statement at its first use, which puts it after the open has created the tables
    // it names. The reference stays valid for the life of the state, and the caller is responsible
    // for the reset.
    tw_sqlite_statement_t& prepared(int slot) {
        tw_sqlite_statement_t& s = slots[static_cast<std::size_t>(slot)];
        if (!s.handle()) s.prepare(connection, slot_sql[slot]);
        return s;
    }
};

tw_threat_record_error_t::tw_threat_record_error_t(const std::string& what) : tw_db_error_t(what) {}
tw_threat_record_error_t::~tw_threat_record_error_t() = default;

tw_threats_data_base_t::~tw_threats_data_base_t() = default;

tw_sqlite_copy_t::plan_t tw_threats_db_copy_plan() {
    // Pairs each copied table with its key column, and names charge separately as the table the
    // copy leaves out.
    return tw_sqlite_copy_t::plan_t::appending(
        log_prefix, {{"threat", "threat_id"}, {"session", "threat_id"}, {"history", "history_id"}}, {"charge"});
}

// Slots 0 and 14 both give nullptr, so a caller can walk the list without knowing slot_count.
const char* tw_threats_db_slot_sql(int slot) { return slot >= 1 && slot <= slot_count ? slot_sql[slot] : nullptr; }

tw_threats_data_base_sqlite_t::tw_threats_data_base_sqlite_t(const boost::filesystem::path& path, int journal_mode,
                                                             int synchronous, bool trace, std::size_t threats_per_uid)
    : state_(std::make_unique<state_t>()) {
    state_->threats_per_uid = threats_per_uid;
    tw_sqlite_open_database(state_->connection, state_->transactions, path, journal_mode, synchronous, trace,
                            log_prefix, prepare, tw_sqlite_busy_limit);
    // A negative cache_size counts in KiB, so this goes from the 64 MiB that prepare asked for to
    // about 2 MB. It has to follow the open, inside which prepare runs.
    sqlite_run_once(state_->connection.handle(), "PRAGMA cache_size=-2000;");
    // Each store is a savepoint inside the store's batch transaction; the
    // journal of those savepoints would otherwise spill into temporary files,
    // one write per page touched.
    sqlite_run_once(state_->connection.handle(), "PRAGMA temp_store=MEMORY;");
}

tw_threats_data_base_sqlite_t::~tw_threats_data_base_sqlite_t() = default;

void tw_threats_data_base_sqlite_t::begin() { state_->transactions.begin(); }

void tw_threats_data_base_sqlite_t::commit() { state_->transactions.commit(); }

void tw_threats_data_base_sqlite_t::rollback() { state_->transactions.rollback(); }

std::int64_t tw_threats_data_base_sqlite_t::get_max_history_id() {
    tw_sqlite_statement_t& s = state_->prepared(max_history_id);
    // This statement has no parameters, so a reset alone is enough, and it happens on every return
    // path.
    struct reset_t {
        sqlite3_stmt* stmt;
        ~reset_t() { sqlite3_reset(stmt); }
    } reset{s.handle()};
    if (s.step()) return 0;  // no row
    // An empty history table still gives one row, with NULL in it; callers see 0.
    if (sqlite3_column_type(s.handle(), 0) == SQLITE_NULL) return 0;
    return sqlite3_column_int64(s.handle(), 0);
}

void tw_threats_data_base_sqlite_t::set_trace(bool on) { state_->connection.set_trace(on); }

tw_sqlite_copy_t::source_t* tw_threats_data_base_sqlite_t::copy_source() {
    // One failure is remembered, so later calls return null without another attempt or another log
    // line. The pointer returned belongs to state_ and lives no longer than this object.
    if (!state_->copy_source && !state_->copy_source_failed) {
        try {
            state_->copy_source = std::make_unique<tw_sqlite_copy_t::source_t>(state_->connection.handle(),
                                                                               tw_threats_db_copy_plan().appends);
        } catch (const tw_db_error_t& e) {
            // Once: the copy's worker syncs it as before.
            state_->copy_source_failed = true;
            CF_LOG(CF_ERROR, log_prefix << cf_exception_text(e));
        }
    }
    return state_->copy_source.get();
}

int tw_threats_data_base_sqlite_t::depth() const { return state_->transactions.depth(); }

std::shared_ptr<tw_threat_t> tw_threats_data_base_sqlite_t::select_threat(std::int64_t threat_id) {
    std::shared_ptr<tw_threat_t> threat;
    {
        tw_sqlite_statement_t& s = state_->prepared(select_detection);
        slot_use_t use(s);
        s.bind_int64(1, threat_id);
        // Null is returned for an unknown id and equally for a threat with a neutralized row,
        // since the query leaves those out. Of several detections the newest supplies the report,
        // while the moment comes from the threat row.
        if (s.step()) return threat;
        if (is_null(s, 1)) throw tw_threat_record_error_t("Threat without scanreport");
        vx::ScanReport report = parse_report(bytes_at(s, 1));
        vx::FileStat stat;
        stat.set_dev(unsigned_image(int64_at(s, 2)));
        stat.set_ino(unsigned_image(int64_at(s, 3)));
        stat.set_ctime(unsigned_image(int64_at(s, 4)));
        // A NULL owner leaves the field unset, so has_uid() stays false, matching how store_new
        // skips the column.
        if (!is_null(s, 5)) stat.set_uid(number_at<std::uint32_t>(s, 5, "owner_uid"));
        threat = std::make_shared<tw_threat_t>(threat_id, static_cast<std::time_t>(int64_at(s, 0)), std::move(report),
                                               std::move(stat));
        if (!is_null(s, 6)) threat->director = number_at<std::int32_t>(s, 6, "director");
        if (!is_null(s, 7)) threat->sha1 = bytes_at(s, 7);
        if (!is_null(s, 8)) threat->sha256 = bytes_at(s, 8);
        if (!is_null(s, 9)) threat->owner_user = bytes_at(s, 9);
        if (!is_null(s, 10)) threat->remote_user.set_ip(bytes_at(s, 10));
        if (!is_null(s, 11)) threat->remote_user.set_user(bytes_at(s, 11));
        if (!is_null(s, 12)) threat->remote_user.set_domain(bytes_at(s, 12));
    }
    std::vector<tw_threat_t::event_t> events;
    tw_sqlite_statement_t& s = state_->prepared(select_history);
    slot_use_t use(s);
    s.bind_int64(1, threat_id);
    while (!s.step()) {
        // Rows come in history_id order, so the events end up oldest first and events.back() in
        // store is the newest. One value out of range throws and gives up the whole record.
        tw_threat_t::event_t& event = events.emplace_back(number_at<cf_event_t>(s, 1, "event"));
        event.history_id = int64_at(s, 0);
        event.origin = number_at<std::int32_t>(s, 2, "origin");
        event.origin_pid = number_at<std::int32_t>(s, 3, "origin_pid");
        event.moment = static_cast<std::time_t>(int64_at(s, 4));
        // Reports of other event types are not loaded here, even when the row has one; the
        // detection's is already in the threat itself.
        if (event.code == cf_event_cure) {
            if (is_null(s, 5)) throw tw_threat_record_error_t("Cannot find scanreport for cure history event");
            event.report = parse_report(bytes_at(s, 5));
        }
        if (!is_null(s, 6)) {
            const std::int64_t code = int64_at(s, 6);
            // A number of no vx::ErrorCode value cannot go into the record.
            const bool known = code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max() &&
                               vx::ErrorCode_IsValid(static_cast<int>(code));
            // An unknown number is replaced rather than thrown on, so a code this build does not
            // know does not make the threat unreadable. The text in error_what is kept either way.
            event.error.set_code(known ? static_cast<vx::ErrorCode>(code) : vx::EC_UNEXPECTED_ERROR);
            if (!is_null(s, 7)) event.error.set_what(bytes_at(s, 7));
        }
        event.neutralized = !is_null(s, 8) && int64_at(s, 8) != 0;
    }
    threat->events = std::move(events);
    return threat;
}

// Returns the history id that now stands for the record, or 0 when there was nothing to write and
// no detection to point to. Callers may wrap several calls in begin() and commit().
std::int64_t tw_threats_data_base_sqlite_t::store(const std::shared_ptr<tw_threat_t>& record) {
    const tw_threat_t& threat = *record;
    const std::string& path = threat.report().object();
    // Checked before the transaction starts, and the same rule as the CHECK on the threat table,
    // but with an argument error instead of a database error.
    if (path.empty() || path.front() != '/') cf_throw(vx::EC_INVALID_ARGUMENT, "Threat path is not absolute");
    // A new threat row is written only together with its detection row:
    // clients read every threat row as one with a detection.
    bool detection_pending = false;
    for (const tw_threat_t::event_t& event : threat.events)
        detection_pending = detection_pending || (event.code == cf_event_detection && event.history_id == 0);
    const auto store_new = [&] {
        if (!detection_pending) cf_throw(vx::EC_INVALID_ARGUMENT, "New threat without its detection event");
        return state_->store_new(threat);
    };

    // Opened before the lookup so that the decision and the rows written from it belong to one
    // transaction; an exception on the way skips the commit below.
    tw_sqlite_transaction_guard_t transaction(state_->transactions);
    bool found = false;
    std::int64_t row = 0;
    bool neutralized = false;
    // Without an id the file is matched by path, dev and ino; ctime is not compared. A file may
    // have several threat rows, as a neutralized one can be followed by a new one, and the
    // descending order makes the first row the newest.
    if (threat.threat_id <= 0) {
        tw_sqlite_statement_t& s = state_->prepared(find_by_file);
        slot_use_t use(s);
        s.bind_blob(1, path);
        s.bind_int64(2, signed_image(threat.stat().dev()));
        s.bind_int64(3, signed_image(threat.stat().ino()));
        if (!s.step()) {
            found = true;
            row = int64_at(s, 0);
            neutralized = int64_at(s, 1) != 0;
        }
    } else {
        tw_sqlite_statement_t& s = state_->prepared(neutralized_flag);
        slot_use_t use(s);
        s.bind_int64(1, threat.threat_id);
        // The aggregate gives a row even for an id with no history, so the NULL test is the one
        // that detects it.
        if (s.step() || is_null(s, 0)) cf_throw(vx::EC_RECORD_NOT_FOUND, "Threat has no history");
        found = true;
        row = threat.threat_id;
        neutralized = int64_at(s, 0) != 0;
    }

    std::int64_t result = 0;
    if (!found) {
        result = store_new();
    } else if (!neutralized) {
        result = state_->join(row, threat);
    } else if (!threat.events.empty()) {
        const int newest_error = threat.events.back().error.code();
        // For a neutralized threat, a new detection whose newest event has no error means the file
        // was found infected again and gets its own threat row. If the newest event says the file
        // is gone or was changed, or no detection is waiting, a marker row on the old threat is
        // all that is written. With no events at all, the result stays 0.
        if (detection_pending && newest_error != vx::EC_NO_SUCH_ENTRY && newest_error != vx::EC_FILE_WAS_CHANGED)
            result = store_new();
        else
            result = state_->store_event(row, threat, threat.events.back(), true);
    }
    transaction.commit();
    return result;
}
