// The threats database: one SQLite file holding every detected threat, the
// identity of the file it was found in and the history of what happened to
// it. Root's peers (root's clients, vmon, which writes its own rows) open the
// same private file while the daemon writes it, so the connection runs in WAL
// mode and waits out their locks for at most tw_sqlite_busy_limit per
// statement, then throws tw_db_busy_error_t; a stop of the task queue running
// it ends such a wait (boost::thread_interrupted leaves the call).
//
// Nothing is written as 0 where there is nothing: an absent director
// (APP_OTHER), digest, owner uid or name, an event that did not neutralize or
// had no error all leave their columns NULL. Device, inode and change time are
// unsigned 64-bit and kept as their signed 64-bit image, read back bit for
// bit; paths and digests are BLOBs (a TEXT never equals a BLOB in SQLite).
//
// The object is opened on the database opener's thread and afterwards used by
// one thread at a time; it has no lock of its own. Every failure is thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/sqlite.h"
#include "core/sqlite_copy.h"
#include "core/sqlite_transaction.h"
#include "threat_ops/threat.h"

// A stored threat that cannot be rebuilt (no or an unparsable report, a number
// out of its column's range): the row is bad, the database is not. Other
// processes write the same file, so such a row fails the one request that
// reads it and nothing else.
class tw_threat_record_error_t : public tw_db_error_t {
public:
    explicit tw_threat_record_error_t(const std::string& what);
    ~tw_threat_record_error_t() override;
};

// The threat rows not neutralized that one uid's detections may keep in the
// file (tw_threat_t::charged_uid); root's and the daemon's own count on none.
inline constexpr std::size_t tw_threats_per_uid = 4096;

// The interface its users see; the transaction operations come first.
class tw_threats_data_base_t : public tw_db_transactional_t {
public:
    ~tw_threats_data_base_t() override;

    // The highest history id; 0 for an empty history.
    virtual std::int64_t get_max_history_id() = 0;
    // The threat with its history; empty when the id is unknown, has no
    // detection row or is neutralized. A bad row throws
    // tw_threat_record_error_t ("Threat without scanreport", "Cannot parse
    // scanreport", "Cannot find scanreport for cure history event").
    virtual std::shared_ptr<tw_threat_t> select_threat(std::int64_t threat_id) = 0;
    // Writes the threat's unstored events (history id 0) in one transaction
    // level and returns the history id of the last event stored (0 for none).
    // A threat without a positive id joins the newest threat row of the same
    // path and file; a match that is neutralized gets a new threat row when
    // the threat's detection is still to be written (and its newest error is
    // not EC_NO_SUCH_ENTRY or EC_FILE_WAS_CHANGED), else one marker row (event
    // 6). A match not neutralized gets the events, its detection only when
    // the threat's store_repeated_detection holds; a skipped detection with
    // nothing else written returns the match's newest detection's history
    // id. The record itself is not changed: storing it twice writes its
    // events twice. Refused with boost::system::system_error: a detected path
    // that is empty or relative, and a new threat row without its detection
    // event to write (EC_INVALID_ARGUMENT), before anything is written; a
    // positive id without history rows (EC_RECORD_NOT_FOUND). Any failure
    // rolls back what this call wrote. A new threat row counts on the
    // threat's charged_uid until an event stored here neutralizes it (or an
    // open finds it neutralized); one past that uid's bound is refused with
    // EC_LIMIT_REACHED, before anything is written.
    virtual std::int64_t store(const std::shared_ptr<tw_threat_t>& threat) = 0;
    // Statement tracing into the Debug log.
    virtual void set_trace(bool on) = 0;
    // What the writer of the users' copy reads the rows of a commit with,
    // on this database's thread outside a transaction; none when there is
    // none (the copy's own sync then reads them).
    virtual tw_sqlite_copy_t::source_t* copy_source() = 0;
};

class tw_threats_data_base_sqlite_t : public tw_threats_data_base_t {
public:
    // Opens `path` (journal and synchronous modes as numbered by the SQLite
    // layer), creates the schema in a file without one, upgrades a version-0
    // file, adds the index of history rows by threat to a file that lacks it
    // (every history lookup and the purge's deletes would otherwise scan the
    // whole table), and purges neutralized threats and stale scan task ids. An open
    // that fails leaves the file as it was (tw_db_error_t "Incompatible
    // database version", "No version information", or an SQLite error).
    tw_threats_data_base_sqlite_t(const boost::filesystem::path& path, int journal_mode, int synchronous, bool trace,
                                  std::size_t threats_per_uid = tw_threats_per_uid);
    ~tw_threats_data_base_sqlite_t() override;

    void begin() override;
    void commit() override;
    void rollback() override;
    std::int64_t get_max_history_id() override;
    std::shared_ptr<tw_threat_t> select_threat(std::int64_t threat_id) override;
    std::int64_t store(const std::shared_ptr<tw_threat_t>& threat) override;
    void set_trace(bool on) override;
    // Prepared at the first call; one that fails is logged and none is
    // given from then on.
    tw_sqlite_copy_t::source_t* copy_source() override;

    // Open transaction levels (0 when none).
    int depth() const;

private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

// The text of a kept statement, by slot (1 to 13), for looking at its query plan.
const char* tw_threats_db_slot_sql(int slot);

// How the users' copy of a threats database is kept in step: rows are only
// ever added while the daemon runs (threats, their file identities and
// history events, by the daemon and by vmon, each under an id that grows),
// so a sync adds what is newer than the copy's newest of each; what an open
// changes (its purge) is in the copy that each open builds whole. Which
// uid each threat counts on (the table "charge") stays out of the copy.
tw_sqlite_copy_t::plan_t tw_threats_db_copy_plan();

// The schema version this program writes and reads.
inline constexpr tw_db_version_t tw_threats_db_version{1, 0};
