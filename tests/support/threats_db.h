// Shared by the tests of the threats database and store: detected threats as
// the threats service makes them, a database that fails or is busy on
// demand, and a temporary directory holding the database file with a look at
// it from outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/file_key.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "threat_ops/threat.h"
#include "threats/threats_data_base.h"

namespace tw_test {

// The modes the daemon opens the database with: WAL journal, synchronous NORMAL.
inline constexpr int journal_wal = 4;
inline constexpr int synchronous_normal = 1;

inline vx::ScanReport report_of(const std::string& object) {
    vx::ScanReport report;
    report.set_object(object);
    return report;
}

// A detected threat of `path` in the file `key`, with its detection event.
inline std::shared_ptr<tw_threat_t> detected(const std::string& path, tw_file_key_t key = tw_file_key_t(1, 2),
                                             std::int64_t id = 0) {
    auto threat = std::make_shared<tw_threat_t>(id, 1000, key, report_of(path));
    threat->add_event(cf_event_detection);
    return threat;
}

// Passes every call to a real database, failing, finding it busy or holding
// on demand. The switches are read on the store's worker.
class faulty_threats_store_db_t : public tw_threats_data_base_t {
public:
    explicit faulty_threats_store_db_t(std::shared_ptr<tw_threats_data_base_t> real) : real_(std::move(real)) {}

    // Set before the database is handed over.
    bool fail_outer_commit = false;
    std::function<void()> before_max_id;
    // Another process's lock, as the SQLite layer reports it: on selects
    // and the maximum history id, and on the store of the threat of this
    // inode (0: none).
    std::atomic<bool> busy_reads{false};
    std::uint64_t busy_store_ino = 0;

    void begin() override {
        real_->begin();
        ++depth_;
    }
    void commit() override {
        if (fail_outer_commit && depth_ == 1) throw tw_db_error_t("injected commit failure");
        real_->commit();
        --depth_;
    }
    void rollback() override {
        real_->rollback();
        --depth_;
    }
    std::int64_t get_max_history_id() override {
        if (before_max_id) before_max_id();
        if (busy_reads) throw busy();
        return real_->get_max_history_id();
    }
    std::shared_ptr<tw_threat_t> select_threat(std::int64_t id) override {
        if (busy_reads) throw busy();
        return real_->select_threat(id);
    }
    std::int64_t store(const std::shared_ptr<tw_threat_t>& threat) override {
        if (busy_store_ino != 0 && threat->stat().ino() == busy_store_ino) throw busy();
        return real_->store(threat);
    }
    void set_trace(bool on) override { real_->set_trace(on); }
    tw_sqlite_copy_t::source_t* copy_source() override { return real_->copy_source(); }

private:
    tw_db_busy_error_t busy() const {
        return tw_db_busy_error_t("'step: sqlite3_step' -> (result code 0x5: database is locked)");
    }

    std::shared_ptr<tw_threats_data_base_t> real_;
    int depth_ = 0;
};

// The database file in a fresh directory: vorlo.threats.db, or the numbered
// file `number`.
class threats_db_fixture_t : public ::testing::Test {
protected:
    std::string file(int number = 0) const {
        return tmp_.path() + (number ? "/vorlo.threats_" + std::to_string(number) + ".db" : "/vorlo.threats.db");
    }
    std::shared_ptr<tw_threats_data_base_sqlite_t> open(int number = 0) {
        return std::make_shared<tw_threats_data_base_sqlite_t>(file(number), journal_wal, synchronous_normal, false);
    }
    // SELECT COUNT(*) FROM <table_where> on a connection of its own.
    std::string count(const std::string& table_where, int number = 0) {
        return sqlite_file_t(file(number)).scalar("SELECT COUNT(*) FROM " + table_where + ";");
    }

    temp_dir_t tmp_;
};

}  // namespace tw_test
