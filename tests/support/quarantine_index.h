// Shared by the tests and the benchmark of the quarantine index and cache:
// complete entries as the quarantine writes them, directory stats, and a
// temporary directory holding the index file with a plain connection of its
// own to look at it and plant rows as other programs do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "quarantine.pb.h"
#include "quarantine/quarantine_data_base.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace tw_test {

// The modes the daemon opens the index with: WAL journal, synchronous NORMAL.
inline constexpr int index_journal_wal = 4;
inline constexpr int index_synchronous_normal = 1;

// A uuid text whose order follows `n` (…-000000000001, …-000000000002, …).
inline std::string uuid_of(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "6f1c2a3b-0d4e-4f50-8a61-%012x", n);
    return text;
}

// A complete entry: `uuid` of the file `object` (dev 7, ino `ino`) in `qdir`,
// whose chunk id names the directory dir_stat(1, 2).
inline vx::QEntry make_entry(const std::string& uuid, const std::string& object = "/home/u/eicar.com",
                             std::uint64_t ino = 99, const std::string& qdir = "/q") {
    vx::QEntry entry;
    entry.set_entry_id(uuid);
    entry.set_chunk_id("1:2");
    entry.set_quarantine_dir(qdir);
    entry.set_restore_path(object);
    entry.set_creation_time(1700000000);
    entry.mutable_report()->set_object(object);
    entry.mutable_stat()->set_dev(7);
    entry.mutable_stat()->set_ino(ino);
    return entry;
}

// A directory stat: dev, ino and ctime.
inline vx::FileStat dir_stat(std::uint64_t dev, std::uint64_t ino, std::uint64_t ctime = 1) {
    vx::FileStat stat;
    stat.set_dev(dev);
    stat.set_ino(ino);
    stat.set_ctime(ctime);
    return stat;
}

// The index file in a fresh directory.
class quarantine_index_files_t {
public:
    std::string file() const { return tmp_.path() + "/vorlo.quarantine.db"; }
    std::shared_ptr<tw_quarantine_data_base_sqlite_t> open_index() const {
        return std::make_shared<tw_quarantine_data_base_sqlite_t>(file(), index_journal_wal, index_synchronous_normal,
                                                                  false);
    }
    // A plain connection bound by the index's foreign keys.
    std::unique_ptr<sqlite_file_t> raw() const {
        return std::make_unique<sqlite_file_t>(file(), foreign_keys_t::on);
    }
    const temp_dir_t& dir() const { return tmp_; }

private:
    temp_dir_t tmp_;
};

}  // namespace tw_test
