// Shared by the tests and the benchmark of the quarantine index and cache:
// complete entries as the quarantine writes them, directory stats, and a
// temporary directory holding the index file with a plain connection of its
// own to look at it and plant rows as other programs do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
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

// Hands the index row of `file_id` to vmon, as vmon marks its own entries,
// with `owner` (when given, else none) recorded as its file's owner.
inline void make_vmon_entry(sqlite_file_t& db, std::int64_t file_id, std::optional<std::uint32_t> owner) {
    const std::string where = " WHERE file_id=" + std::to_string(file_id) + ";";
    const std::string hex = db.scalar("SELECT hex(entry) FROM file" + where);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    vx::QEntry entry;
    if (!entry.ParseFromString(bytes)) throw std::runtime_error("the index row holds no entry");
    if (owner)
        entry.mutable_stat()->set_uid(*owner);
    else
        entry.mutable_stat()->clear_uid();
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char c : entry.SerializeAsString()) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    db.exec("UPDATE file SET director=" + std::to_string(tw_vmon_director) + ", entry=X'" + text + "'" + where);
}

}  // namespace tw_test
