// The quarantine index: an SQLite database mirroring the quarantine
// directories on disk. The paths of quarantine directories ever seen survive
// restarts; the current directories and their entries are emptied at every
// open and rebuilt from the disk. Row ids keep growing across restarts.
//
// Opened on the database opener's thread, then used by the quarantine thread
// only; no lock of its own. A statement waits out another process's lock for
// at most tw_sqlite_busy_limit, then throws tw_db_busy_error_t (the index is
// private: only vmon, root's peer, writes it beside the daemon). Every
// failure is thrown as tw_db_error_t; vmon writes the same file, so a stored entry that does not parse is
// the narrower tw_quarantine_record_error_t, which fails only the request that
// read it.
//
// Paths and uuids are stored as BLOBs of their bytes; the unsigned dev, ino
// and ctime of a vx::FileStat are stored as their signed 64-bit image and read
// back bit for bit. An empty or NULL text column reads as "".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/sqlite.h"
#include "core/sqlite_copy.h"
#include "core/sqlite_transaction.h"
#include "file.pb.h"
#include "quarantine.pb.h"

// A stored entry that is not a complete vx::QEntry: the row is bad, the
// database is not.
class tw_quarantine_record_error_t : public tw_db_error_t {
public:
    explicit tw_quarantine_record_error_t(const std::string& what);
    ~tw_quarantine_record_error_t() override;
};

// What the index stores of `entry` beyond a row's fixed columns: the whole
// record and, beside it, its original path.
std::uint64_t tw_quarantine_row_bytes(const vx::QEntry& entry);

// How the users' copy of a quarantine index is kept in step: rows of every
// table are added, changed and removed while the daemon runs (by the daemon
// and by vmon), so a sync removes the copy's rows that the index no longer
// has and writes those that differ, keyed by each table's primary key.
tw_sqlite_copy_t::plan_t tw_quarantine_db_copy_plan();

// The `director` value of vmon's own rows.
inline constexpr std::int64_t tw_vmon_director = 202;

// The interface its users see; the transaction operations come first.
class tw_quarantine_data_base_t : public tw_db_transactional_t {
public:
    // Rows that left the index: (file_id, entry).
    using removed_t = std::vector<std::pair<std::int64_t, vx::QEntry>>;
    // uuid -> file_id, ordered by uuid.
    using files_t = std::map<std::string, std::int64_t>;
    // What the entries of one directory row cost the index
    // (tw_quarantine_row_bytes summed over its file rows).
    struct indexed_bytes_t {
        std::string path;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint64_t bytes = 0;
    };

    ~tw_quarantine_data_base_t() override;

    virtual bool persistent_exists(const std::string& path) = 0;
    virtual void insert_persistent(const std::string& path, std::int64_t last_seen) = 0;
    virtual void touch_persistent(const std::string& path, std::int64_t last_seen) = 0;
    // Forgets the path (nothing when unknown).
    virtual void delete_persistent(const std::string& path) = 0;
    // Every path, the most recently seen first.
    virtual std::vector<std::string> list_persistent() = 0;
    // True, with the id and dev, ino and ctime set in `stat`, when the path
    // has a row; false and nothing written otherwise.
    virtual bool find_quarantine(const std::string& path, std::int64_t& quarantine_id, vx::FileStat& stat) = 0;
    // The new quarantine_id.
    virtual std::int64_t insert_quarantine(const std::string& path, const vx::FileStat& stat) = 0;
    virtual void update_quarantine(std::int64_t quarantine_id, const vx::FileStat& stat) = 0;
    // Forgets the directory row of `path` (its persistent row stays). When
    // another row shares its dev and ino the entries move there and nothing is
    // returned; otherwise they are deleted and returned in row order. An
    // unknown path changes nothing. A stored entry that does not parse throws
    // before anything is deleted.
    virtual removed_t merge_quarantines(const std::string& path) = 0;
    virtual void update_file(std::int64_t file_id, std::int64_t quarantine_id, const vx::QEntry& entry) = 0;
    // True when the row `file_id` holds already what update_file would write
    // there: a read, so a row that did not change costs no write.
    virtual bool file_matches(std::int64_t file_id, std::int64_t quarantine_id, const vx::QEntry& entry) = 0;
    // The new file_id.
    virtual std::int64_t insert_file(std::int64_t quarantine_id, const vx::QEntry& entry) = 0;
    virtual void delete_file(std::int64_t file_id) = 0;
    // 0 when there is no such row.
    virtual std::int64_t find_file(std::int64_t quarantine_id, const std::string& uuid) = 0;
    // False, and nothing written, when there is no row.
    virtual bool get_entry(std::int64_t file_id, vx::QEntry& entry, std::int64_t& quarantine_id,
                           std::string& quarantine_path) = 0;
    // The directory path + "/" + uuid + ".d2"; "" when there is no row.
    virtual std::string get_data_path(std::int64_t file_id) = 0;
    // True when the row belongs to vmon.
    virtual bool is_vmon_file(std::int64_t file_id) = 0;
    // The rows under every directory row with this dev and ino; of two rows
    // with the same uuid the first one returned wins.
    virtual files_t find_files_by_volume(const vx::FileStat& stat) = 0;
    // Every directory row with entries and their cost, in one pass over the
    // entries (vmon's rows included).
    virtual std::vector<indexed_bytes_t> indexed_bytes() = 0;
    // What the entries of the directory row `quarantine_id` cost, reading
    // only that row's entries where the index allows (unless overridden,
    // taken from indexed_bytes()).
    virtual std::uint64_t indexed_bytes_of(std::int64_t quarantine_id);
    // Statement tracing into the Debug log.
    virtual void set_trace(bool on) = 0;
    // True when this object's open created the tables.
    virtual bool created() const = 0;
};

class tw_quarantine_data_base_sqlite_t : public tw_quarantine_data_base_t {
public:
    // Opens `path` (journal and synchronous modes as numbered by the SQLite
    // layer), creates the schema in a file without one, brings an older version
    // to 1.0 and empties the current directories and entries. An open that
    // fails leaves the file as it was (tw_db_error_t "Incompatible database
    // version", "No version information", or an SQLite error).
    tw_quarantine_data_base_sqlite_t(const boost::filesystem::path& path, int journal_mode, int synchronous,
                                     bool trace);
    ~tw_quarantine_data_base_sqlite_t() override;

    void begin() override;
    void commit() override;
    void rollback() override;
    bool persistent_exists(const std::string& path) override;
    void insert_persistent(const std::string& path, std::int64_t last_seen) override;
    void touch_persistent(const std::string& path, std::int64_t last_seen) override;
    void delete_persistent(const std::string& path) override;
    std::vector<std::string> list_persistent() override;
    bool find_quarantine(const std::string& path, std::int64_t& quarantine_id, vx::FileStat& stat) override;
    std::int64_t insert_quarantine(const std::string& path, const vx::FileStat& stat) override;
    void update_quarantine(std::int64_t quarantine_id, const vx::FileStat& stat) override;
    removed_t merge_quarantines(const std::string& path) override;
    void update_file(std::int64_t file_id, std::int64_t quarantine_id, const vx::QEntry& entry) override;
    bool file_matches(std::int64_t file_id, std::int64_t quarantine_id, const vx::QEntry& entry) override;
    std::int64_t insert_file(std::int64_t quarantine_id, const vx::QEntry& entry) override;
    void delete_file(std::int64_t file_id) override;
    std::int64_t find_file(std::int64_t quarantine_id, const std::string& uuid) override;
    bool get_entry(std::int64_t file_id, vx::QEntry& entry, std::int64_t& quarantine_id,
                   std::string& quarantine_path) override;
    std::string get_data_path(std::int64_t file_id) override;
    bool is_vmon_file(std::int64_t file_id) override;
    files_t find_files_by_volume(const vx::FileStat& stat) override;
    std::vector<indexed_bytes_t> indexed_bytes() override;
    std::uint64_t indexed_bytes_of(std::int64_t quarantine_id) override;
    void set_trace(bool on) override;
    bool created() const override;

    // Open transaction levels (0 when none).
    int depth() const;

private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

// The schema version this program writes and reads.
inline constexpr tw_db_version_t tw_quarantine_db_version{1, 0};
