// The threats database: one SQLite file holding every detected threat, the
// identity of the file it was found in and the history of what happened to
// it. Other processes (clients, vmon) read the same file while the daemon
// writes it, so the connection runs in WAL mode and waits out other writers'
// locks without ever giving up; only a stop of the task queue running it ends
// such a wait (boost::thread_interrupted leaves the call).
//
// The object is opened on the database opener's thread and afterwards used by
// one thread at a time; it has no lock of its own. Every failure is thrown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/sqlite.h"
#include "core/sqlite_transaction.h"

// The interface its users see; the transaction operations come first.
class tw_threats_data_base_t : public tw_db_transactional_t {
public:
    ~tw_threats_data_base_t() override;

    // The highest history id; 0 for an empty history.
    virtual std::int64_t get_max_history_id() = 0;
    // Statement tracing into the Debug log.
    virtual void set_trace(bool on) = 0;
};

class tw_threats_data_base_sqlite_t : public tw_threats_data_base_t {
public:
    // Opens `path` (journal and synchronous modes as numbered by the SQLite
    // layer), creates the schema in a file without one, upgrades a version-0
    // file, and purges neutralized threats and stale scan task ids. An open
    // that fails leaves the file as it was (tw_db_error_t "Incompatible
    // database version", "No version information", or an SQLite error).
    tw_threats_data_base_sqlite_t(const boost::filesystem::path& path, int journal_mode, int synchronous, bool trace);
    ~tw_threats_data_base_sqlite_t() override;

    void begin() override;
    void commit() override;
    void rollback() override;
    std::int64_t get_max_history_id() override;
    void set_trace(bool on) override;

    // Open transaction levels (0 when none).
    int depth() const;

private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

// The schema version this program writes and reads.
inline constexpr tw_db_version_t tw_threats_db_version{1, 0};
