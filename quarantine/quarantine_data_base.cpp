/*
 * Keeps an index of quarantine directories and their entries in one SQLite file. A file row holds
 * a serialised entry and points to its directory's row, which in turn refers to a path in
 * persistent; rows are inserted from the path down and deleted the other way round. Opening an
 * existing file empties the directory and file tables, so they have to be filled again, while the
 * persistent paths stay. Queries borrow a cached statement through a lease, bind parameters
 * counted from 1 and call step(), which is true once no row is left.
 */
#include "quarantine/quarantine_data_base.h"

#include <sqlite3.h>

#include <cstdint>

#include "cf/log.h"
#include "core/sqlite_transaction.h"

namespace {

constexpr const char* log_prefix = "Quarantine database: ";

// Tables come before those that refer to them. The CHECKs refuse empty and relative paths, and
// since a text value does not equal a blob in SQLite, they also refuse a path bound as text: paths
// have to go in through bind_blob. AUTOINCREMENT does not hand out the id of a deleted row again,
// so an old file_id cannot come to mean another file.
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

// The rows of one directory, found without reading the others': a sync
// takes them, and its owner's share, as it begins. Made on every open, also
// in a file an older daemon made: an index more changes nothing for the
// programs that read or write the tables.
constexpr const char* file_by_directory_sql =
    "CREATE INDEX IF NOT EXISTS filequarantineindex ON file(quarantine_id);";

// dev, ino and ctime are unsigned 64-bit; the columns hold their signed image.
std::int64_t signed_image(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// Undoes signed_image bit for bit: 18446744073709551615 is stored as -1 and comes back unchanged.
// Equality in SQL works on the image, but its order does not, as values from 2^63 up are negative
// there.
std::uint64_t unsigned_image(std::int64_t value) { return static_cast<std::uint64_t>(value); }

std::int64_t int64_at(const tw_sqlite_statement_t& s, int column) { return sqlite3_column_int64(s.handle(), column); }

std::string bytes_at(const tw_sqlite_statement_t& s, int column) {
    // The pointer is null for NULL and for a blob of length zero; both become an empty string. The
    // length comes from SQLite, so zero bytes inside a value are kept.
    const void* data = sqlite3_column_blob(s.handle(), column);
    const int size = sqlite3_column_bytes(s.handle(), column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

// Rows come from other programs too: only a complete entry is accepted.
vx::QEntry parse_entry(const std::string& bytes) {
    vx::QEntry entry;
    if (!entry.ParseFromString(bytes)) throw tw_quarantine_record_error_t("Cannot parse QEntry");
    return entry;
}

// Inside the open's transaction: a file without schema gets it (true);
// otherwise the version is checked and the current tables are emptied.
bool prepare(sqlite3* db) {
    if (!database_has_schema(db)) {
        create_version_table(db, tw_quarantine_db_version);
        for (const char* sql : create_tables_sql) sqlite_run_once(db, sql);
        sqlite_run_once(db, file_by_directory_sql);
        return true;
    }
    if (const auto version = read_version(db)) {
        CF_LOG(CF_DEBUG, log_prefix << "Version " << version->major << "." << version->minor);
        const auto major = static_cast<std::int32_t>(version->major);
        const auto minor = static_cast<std::int32_t>(version->minor);
        // 1.0 passes; 1.1 and 2.0 are refused, and the throw comes before the deletes, so the rows
        // of a newer daemon stay. 0.7 passes as well and has the current version written over it
        // by the next line.
        if (major > 1 || (major == 1 && minor > 0)) throw tw_db_error_t("Incompatible database version");
        if (major <= 0 || minor < 0) update_version(db, tw_quarantine_db_version);
    } else {
        create_version_table(db, tw_quarantine_db_version);
    }
    // file refers to quarantine, so its rows go first. persistent is left alone: the known paths
    // and their last_seen outlive a restart, while directories and entries have to be indexed
    // again.
    sqlite_run_once(db, "DELETE FROM file;");
    sqlite_run_once(db, "DELETE FROM quarantine;");
    sqlite_run_once(db, file_by_directory_sql);
    return false;
}

}  // namespace

struct tw_quarantine_data_base_sqlite_t::state_t {
    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions{connection};
    // Statements prepared once per SQL text and kept for the object's life.
    std::map<std::string, std::unique_ptr<tw_sqlite_statement_t>> statements;
    bool created = false;

    // sqlite3_close answers SQLITE_BUSY while a prepared statement is left on the connection,
    // hence the order of these steps.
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
        // Two leases on the same SQL text would share one statement, and the end of one would
        // reset the other in the middle of its rows. Leases on different texts may overlap.
        explicit lease_t(tw_sqlite_statement_t& s) : s_(&s) {}
        // Most lookups step once and leave the SELECT unfinished. Without the reset it would keep
        // its read open, and the next use would go on from there instead of starting afresh.
        ~lease_t() {
            sqlite3_clear_bindings(s_->handle());
            sqlite3_reset(s_->handle());
        }
        lease_t(const lease_t&) = delete;
        lease_t& operator=(const lease_t&) = delete;
        tw_sqlite_statement_t* operator->() const { return s_; }
        tw_sqlite_statement_t& operator*() const { return *s_; }

    private:
        tw_sqlite_statement_t* s_;
    };

    // The file-table values of `entry`: quarantine_id, uuid, dev, ino,
    // original_path and the whole entry, as parameters 1 to 6.
    void bind_file(tw_sqlite_statement_t& s, std::int64_t quarantine_id, const vx::QEntry& entry) {
        s.bind_int64(1, quarantine_id);
        s.bind_blob(2, entry.entry_id());
        s.bind_int64(3, signed_image(entry.stat().dev()));
        s.bind_int64(4, signed_image(entry.stat().ino()));
        // tw_quarantine_row_bytes and indexed_bytes count these two columns.
        s.bind_blob(5, entry.report().object());
        s.bind_blob(6, entry.SerializePartialAsString());
    }

    tw_sqlite_statement_t& cached(const std::string& sql) {
        // A new text gets a null slot here. It is filled only after prepare() has succeeded, so
        // after a throw the next call tries again.
        auto& slot = statements[sql];
        if (!slot) {
            auto statement = std::make_unique<tw_sqlite_statement_t>();
            statement->prepare(connection, sql);
            slot = std::move(statement);
        }
        return *slot;
    }
};

// Makes the database attached as copy equal to main with few writes. Rows gone from main are
// deleted, then the rows that EXCEPT finds new or changed are put in. If main has files 1 and 2
// and copy has 1 and 3, file 3 is deleted, 2 is inserted, and 1 is written again only if a column
// differs.
tw_sqlite_copy_t::plan_t tw_quarantine_db_copy_plan() {
    return {log_prefix,
            {"DELETE FROM copy.file WHERE file_id NOT IN (SELECT file_id FROM main.file);",
             "DELETE FROM copy.quarantine WHERE quarantine_id NOT IN (SELECT quarantine_id FROM main.quarantine);",
             "DELETE FROM copy.persistent WHERE path NOT IN (SELECT path FROM main.persistent);",
             "INSERT OR REPLACE INTO copy.persistent SELECT * FROM main.persistent EXCEPT SELECT * FROM "
             "copy.persistent;",
             "INSERT OR REPLACE INTO copy.quarantine SELECT * FROM main.quarantine EXCEPT SELECT * FROM "
             "copy.quarantine;",
             "INSERT OR REPLACE INTO copy.file SELECT * FROM main.file EXCEPT SELECT * FROM copy.file;"}};
}

tw_quarantine_record_error_t::tw_quarantine_record_error_t(const std::string& what) : tw_db_error_t(what) {}
tw_quarantine_record_error_t::~tw_quarantine_record_error_t() = default;

tw_quarantine_data_base_t::~tw_quarantine_data_base_t() = default;

tw_quarantine_data_base_sqlite_t::tw_quarantine_data_base_sqlite_t(const boost::filesystem::path& path,
                                                                   int journal_mode, int synchronous, bool trace)
    : state_(std::make_unique<state_t>()) {
    // The lambda runs during the open and uses state_, which the initialiser has already made. If
    // the open throws, the destructor of state_t closes the connection.
    tw_sqlite_open_database(state_->connection, state_->transactions, path, journal_mode, synchronous, trace,
                            log_prefix, [this](sqlite3* db) { state_->created = prepare(db); }, tw_sqlite_busy_limit);
}

tw_quarantine_data_base_sqlite_t::~tw_quarantine_data_base_sqlite_t() = default;

void tw_quarantine_data_base_sqlite_t::begin() { state_->transactions.begin(); }

void tw_quarantine_data_base_sqlite_t::commit() { state_->transactions.commit(); }

void tw_quarantine_data_base_sqlite_t::rollback() { state_->transactions.rollback(); }

void tw_quarantine_data_base_sqlite_t::set_trace(bool on) { state_->connection.set_trace(on); }

bool tw_quarantine_data_base_sqlite_t::created() const { return state_->created; }

int tw_quarantine_data_base_sqlite_t::depth() const { return state_->transactions.depth(); }

bool tw_quarantine_data_base_sqlite_t::persistent_exists(const std::string& path) {
    state_t::lease_t s(state_->cached("SELECT 1 FROM persistent WHERE path=?;"));
    s->bind_blob(1, path);
    return !s->step();
}

void tw_quarantine_data_base_sqlite_t::insert_persistent(const std::string& path, std::int64_t last_seen) {
    state_t::lease_t s(state_->cached("INSERT INTO persistent (path, last_seen) VALUES (?, ?);"));
    s->bind_blob(1, path);
    s->bind_int64(2, last_seen);
    s->step();
}

void tw_quarantine_data_base_sqlite_t::touch_persistent(const std::string& path, std::int64_t last_seen) {
    state_t::lease_t s(state_->cached("UPDATE persistent SET last_seen=? WHERE path=?;"));
    s->bind_int64(1, last_seen);
    s->bind_blob(2, path);
    s->step();
}

void tw_quarantine_data_base_sqlite_t::delete_persistent(const std::string& path) {
    state_t::lease_t s(state_->cached("DELETE FROM persistent WHERE path=?;"));
    s->bind_blob(1, path);
    s->step();
}

std::vector<std::string> tw_quarantine_data_base_sqlite_t::list_persistent() {
    state_t::lease_t s(state_->cached("SELECT path FROM persistent ORDER BY last_seen DESC, path;"));
    std::vector<std::string> paths;
    while (!s->step()) paths.push_back(bytes_at(*s, 0));
    return paths;
}

// Fills dev, ino and ctime of stat and leaves its other fields alone. For an unknown path it
// answers false and writes neither output.
bool tw_quarantine_data_base_sqlite_t::find_quarantine(const std::string& path, std::int64_t& quarantine_id,
                                                       vx::FileStat& stat) {
    state_t::lease_t s(state_->cached("SELECT quarantine_id, dev, ino, ctime FROM quarantine WHERE path=?;"));
    s->bind_blob(1, path);
    if (s->step()) return false;
    const tw_sqlite_statement_t& row = *s;
    quarantine_id = int64_at(row, 0);
    stat.set_dev(unsigned_image(int64_at(row, 1)));
    stat.set_ino(unsigned_image(int64_at(row, 2)));
    stat.set_ctime(unsigned_image(int64_at(row, 3)));
    return true;
}

// Returns the id of the new row. The path has to be in persistent beforehand, because the row
// refers to it, and must not be in quarantine yet, where it is UNIQUE.
std::int64_t tw_quarantine_data_base_sqlite_t::insert_quarantine(const std::string& path, const vx::FileStat& stat) {
    state_t::lease_t s(state_->cached("INSERT INTO quarantine (path, dev, ino, ctime) VALUES (?, ?, ?, ?);"));
    s->bind_blob(1, path);
    s->bind_int64(2, signed_image(stat.dev()));
    s->bind_int64(3, signed_image(stat.ino()));
    s->bind_int64(4, signed_image(stat.ctime()));
    s->step();
    return sqlite3_last_insert_rowid(state_->connection.handle());
}

void tw_quarantine_data_base_sqlite_t::update_quarantine(std::int64_t quarantine_id, const vx::FileStat& stat) {
    state_t::lease_t s(state_->cached("UPDATE quarantine SET dev=?,ino=?,ctime=? WHERE quarantine_id=?;"));
    s->bind_int64(1, signed_image(stat.dev()));
    s->bind_int64(2, signed_image(stat.ino()));
    s->bind_int64(3, signed_image(stat.ctime()));
    s->bind_int64(4, quarantine_id);
    s->step();
}

// Drops the directory row of path. If another row has the same dev and ino, the files move to that
// row; otherwise they are deleted and returned. With rows 3 (/a) and 7 (/b) for one directory,
// merging /b moves the files of 7 to 3 and returns nothing; with row 7 alone its files are
// returned.
tw_quarantine_data_base_t::removed_t tw_quarantine_data_base_sqlite_t::merge_quarantines(const std::string& path) {
    // The other paths of the same directory first, the path's own row last.
    std::vector<std::int64_t> ids;
    {
        // The join pairs the row of path with the rows of equal dev and ino, itself included.
        // path_eq is 1 for itself and 0 for the others, so the ascending sort puts it last.
        state_t::lease_t s(state_->cached(
            "SELECT q.quarantine_id, q.path=q2.path AS path_eq FROM quarantine q JOIN quarantine q2 ON q.dev=q2.dev "
            "AND q.ino=q2.ino WHERE q2.path=? ORDER BY path_eq;"));
        s->bind_blob(1, path);
        while (!s->step()) ids.push_back(int64_at(*s, 0));
    }
    removed_t removed;
    if (ids.empty()) return removed;
    const std::int64_t own = ids.back();
    if (ids.size() == 1) {
        {
            state_t::lease_t s(state_->cached("SELECT file_id, entry FROM file WHERE quarantine_id=?;"));
            s->bind_int64(1, own);
            while (!s->step()) {
                const tw_sqlite_statement_t& row = *s;
                // A row that does not parse throws here, before the first DELETE, so the directory
                // and its files are still in the tables.
                removed.emplace_back(int64_at(row, 0), parse_entry(bytes_at(row, 1)));
            }
        }
        state_t::lease_t s(state_->cached("DELETE FROM file WHERE quarantine_id=?;"));
        s->bind_int64(1, own);
        s->step();
    } else {
        state_t::lease_t s(state_->cached("UPDATE file SET quarantine_id=? WHERE quarantine_id=?;"));
        s->bind_int64(1, ids.front());
        s->bind_int64(2, own);
        s->step();
    }
    state_t::lease_t s(state_->cached("DELETE FROM quarantine WHERE quarantine_id=?;"));
    s->bind_int64(1, own);
    s->step();
    return removed;
}

void tw_quarantine_data_base_sqlite_t::update_file(std::int64_t file_id, std::int64_t quarantine_id,
                                                   const vx::QEntry& entry) {
    state_t::lease_t s(state_->cached(
        "UPDATE file SET quarantine_id=?, uuid=?, dev=?, ino=?, original_path=?, entry=? WHERE file_id=?;"));
    // bind_file takes parameters 1 to 6, which leaves 7 for file_id; the SQL has to name its
    // columns in the order bind_file uses.
    state_->bind_file(*s, quarantine_id, entry);
    s->bind_int64(7, file_id);
    s->step();
}

// Tells whether the row already holds what update_file would write. The entry is compared by its
// serialised bytes, so an equal message serialised in another way counts as different.
bool tw_quarantine_data_base_sqlite_t::file_matches(std::int64_t file_id, std::int64_t quarantine_id,
                                                    const vx::QEntry& entry) {
    state_t::lease_t s(state_->cached(
        "SELECT 1 FROM file WHERE quarantine_id=? AND uuid=? AND dev=? AND ino=? AND original_path=? AND entry=? AND "
        "file_id=?;"));
    state_->bind_file(*s, quarantine_id, entry);
    s->bind_int64(7, file_id);
    return !s->step();
}

// director is not among the columns and stays NULL, so is_vmon_file answers false for a row as
// inserted here.
std::int64_t tw_quarantine_data_base_sqlite_t::insert_file(std::int64_t quarantine_id, const vx::QEntry& entry) {
    state_t::lease_t s(state_->cached(
        "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (            ?,    ?,   ?,   "
        "?,             ?,     ?);"));
    state_->bind_file(*s, quarantine_id, entry);
    s->step();
    return sqlite3_last_insert_rowid(state_->connection.handle());
}

void tw_quarantine_data_base_sqlite_t::delete_file(std::int64_t file_id) {
    state_t::lease_t s(state_->cached("DELETE FROM file WHERE file_id=?;"));
    s->bind_int64(1, file_id);
    s->step();
}

// 0 means that there is no such file, as automatic numbering starts at 1. The table allows equal
// uuids; of several matches one is returned.
std::int64_t tw_quarantine_data_base_sqlite_t::find_file(std::int64_t quarantine_id, const std::string& uuid) {
    state_t::lease_t s(state_->cached("SELECT file_id FROM file WHERE quarantine_id=? AND uuid=?;"));
    s->bind_int64(1, quarantine_id);
    s->bind_blob(2, uuid);
    return s->step() ? 0 : int64_at(*s, 0);
}

bool tw_quarantine_data_base_sqlite_t::get_entry(std::int64_t file_id, vx::QEntry& entry,
                                                 std::int64_t& quarantine_id, std::string& quarantine_path) {
    state_t::lease_t s(state_->cached(
        "SELECT f.entry, q.quarantine_id, q.path FROM file f, quarantine q WHERE f.quarantine_id=q.quarantine_id "
        "AND f.file_id=?;"));
    s->bind_int64(1, file_id);
    if (s->step()) return false;
    const tw_sqlite_statement_t& row = *s;
    // Parsed before any output is written, so a bad row leaves them as they were.
    vx::QEntry parsed = parse_entry(bytes_at(row, 0));
    entry = std::move(parsed);
    quarantine_id = int64_at(row, 1);
    quarantine_path = bytes_at(row, 2);
    return true;
}

std::string tw_quarantine_data_base_sqlite_t::get_data_path(std::int64_t file_id) {
    state_t::lease_t s(state_->cached(
        "SELECT q.path, f.uuid FROM file f, quarantine q WHERE f.quarantine_id=q.quarantine_id AND f.file_id=?;"));
    s->bind_int64(1, file_id);
    if (s->step()) return std::string();
    const tw_sqlite_statement_t& row = *s;
    // Directory /q and uuid ab give /q/ab.d2. Whether that file exists is not looked at.
    return bytes_at(row, 0) + "/" + bytes_at(row, 1) + ".d2";
}

// NULL equals nothing in SQL, so a row without a director gives false, as does an unknown file_id.
bool tw_quarantine_data_base_sqlite_t::is_vmon_file(std::int64_t file_id) {
    state_t::lease_t s(state_->cached("SELECT 1 FROM file WHERE file_id=? AND director=?;"));
    s->bind_int64(1, file_id);
    s->bind_int64(2, tw_vmon_director);
    return !s->step();
}

// Goes by dev and ino and not by path, so it also finds files recorded under another path of the
// same directory.
tw_quarantine_data_base_t::files_t tw_quarantine_data_base_sqlite_t::find_files_by_volume(const vx::FileStat& stat) {
    state_t::lease_t s(state_->cached(
        "SELECT uuid, file_id FROM file f JOIN quarantine q ON f.quarantine_id=q.quarantine_id WHERE q.dev=? AND "
        "q.ino=?;"));
    s->bind_int64(1, signed_image(stat.dev()));
    s->bind_int64(2, signed_image(stat.ino()));
    files_t files;
    while (!s->step()) {
        const tw_sqlite_statement_t& row = *s;
        files.emplace(bytes_at(row, 0), int64_at(row, 1));  // the first of two equal uuids stays
    }
    return files;
}

// A directory without files has no group and does not appear. Two files with entries of 100 and 50
// bytes and paths of 20 and 10 make one row of 180.
std::vector<tw_quarantine_data_base_t::indexed_bytes_t> tw_quarantine_data_base_sqlite_t::indexed_bytes() {
    // One pass over the entries, reading only their lengths: LENGTH of a
    // column alone is taken from the record header, but a grouping or a join
    // over the entries would copy them whole into a temporary b-tree, so the
    // lengths are materialised first.
    state_t::lease_t s(state_->cached(
        "WITH cost AS MATERIALIZED (SELECT quarantine_id, LENGTH(entry) + LENGTH(original_path) AS bytes FROM file), "
        "per_row AS (SELECT quarantine_id, SUM(bytes) AS bytes FROM cost GROUP BY quarantine_id) SELECT q.path, "
        "q.dev, q.ino, p.bytes FROM per_row p JOIN quarantine q ON q.quarantine_id=p.quarantine_id;"));
    std::vector<indexed_bytes_t> rows;
    while (!s->step()) {
        const tw_sqlite_statement_t& row = *s;
        rows.push_back({bytes_at(row, 0), unsigned_image(int64_at(row, 1)), unsigned_image(int64_at(row, 2)),
                        static_cast<std::uint64_t>(int64_at(row, 3))});
    }
    return rows;
}

// The same sum for one directory, found through the index on quarantine_id. SUM over no rows is
// NULL, which IFNULL turns into 0.
std::uint64_t tw_quarantine_data_base_sqlite_t::indexed_bytes_of(std::int64_t quarantine_id) {
    state_t::lease_t s(state_->cached(
        "SELECT IFNULL(SUM(LENGTH(entry) + LENGTH(original_path)), 0) FROM file WHERE quarantine_id=?;"));
    s->bind_int64(1, quarantine_id);
    return s->step() ? 0 : static_cast<std::uint64_t>(int64_at(*s, 0));
}

// Works through the other calls of the class: it sums up all directories and then looks up their
// paths until the id fits. A directory without files gives 0.
std::uint64_t tw_quarantine_data_base_t::indexed_bytes_of(std::int64_t quarantine_id) {
    // Only the directory rows are searched by id: its path names it.
    vx::FileStat stat;
    std::int64_t id = 0;
    for (const indexed_bytes_t& row : indexed_bytes()) {
        // id is compared only after a hit, since a miss may leave the id of an earlier row in it.
        if (find_quarantine(row.path, id, stat) && id == quarantine_id) return row.bytes;
    }
    return 0;
}

// What one row adds to indexed_bytes(). The path counts twice, inside the entry and in its own
// column: an entry of 300 bytes with a path of 40 makes 340. The SQL sums and this function have
// to change together.
std::uint64_t tw_quarantine_row_bytes(const vx::QEntry& entry) {
    return entry.ByteSizeLong() + entry.report().object().size();
}
