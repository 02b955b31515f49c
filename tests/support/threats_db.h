// Shared by the tests of the threats database and store: detected threats as
// the threats service makes them, and a temporary directory holding the
// database file with a look at it from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
