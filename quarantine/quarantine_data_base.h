// The quarantine index: an SQLite database mirroring the quarantine
// directories on disk. The paths of quarantine directories ever seen survive
// restarts; the current directories and their entries are emptied at every
// open and rebuilt from the disk. Row ids keep growing across restarts.
//
// Opened on the database opener's thread, then used by the quarantine thread
// only; no lock of its own. Every failure is thrown.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/sqlite.h"
#include "core/sqlite_transaction.h"

// The interface its users see; the transaction operations come first.
class tw_quarantine_data_base_t : public tw_db_transactional_t {
public:
    ~tw_quarantine_data_base_t() override;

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
