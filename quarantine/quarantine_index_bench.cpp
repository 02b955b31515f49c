// The first subscription that reads one directory of 10,000 entries into an
// empty index (the delegate serves the entries from memory, so the figure is
// the cache and database work), on a WAL + synchronous NORMAL file in a temp
// directory, against a plain loop over the SQLite C API on a fresh file with
// the same schema and pragmas: one BEGIN IMMEDIATE ... COMMIT around one
// prepared INSERT reused for the same rows, each entry serialized in the loop.
// Printed: rows per second of both (medians of the iterations) and their
// ratio, goal sync >= 0.5 x raw inserts. Also printed, without a goal: the
// re-sync of the same directory (every row present) against raw UPDATEs.
// Then the longest step a sync of a user's directory takes (see below).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/path_walk.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/quarantine_dir.h"
#include "tests/support/quarantine_index.h"

namespace {

constexpr unsigned entry_count = 10000;

using path_t = tw_quarantine_cache_t::path_t;
using paths_t = tw_quarantine_cache_t::paths_t;

class memory_delegate_t : public tw_quarantine_cache_t::delegate_t {
public:
    memory_delegate_t() {
        for (unsigned i = 0; i < entry_count; ++i) {
            const std::string uuid = tw_test::uuid_of(i + 1);
            ids_.push_back(uuid);
            entries_[uuid] = tw_test::make_entry(uuid, "/home/user/downloads/file-" + std::to_string(i) + ".bin", i);
        }
    }
    const std::vector<std::string>& ids() const { return ids_; }
    const vx::QEntry& entry(const std::string& uuid) const { return entries_.at(uuid); }

    vx::FileStat select_qdir(const path_t&) override { return tw_test::dir_stat(1, 2); }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& id) override {
        return std::make_shared<vx::QEntry>(entries_.at(id));
    }
    std::vector<std::string> list_uuids() override { return ids_; }
    void home_quarantines(paths_t&) override {}
    void volume_quarantines(paths_t&) override {}
    bool is_vmon_quarantine() override { return false; }
    vx::FileStat adopt_qdir(const path_t&, const std::optional<tw_file_key_t>&) override {
        return tw_test::dir_stat(1, 2);
    }
    vx::FileStat find_qdir(const path_t& written, std::uint32_t, path_t& canonical, std::size_t&) override {
        canonical = written;
        return tw_test::dir_stat(1, 2);
    }
    void add_changed_id(const tw::QEntryId& id) override { benchmark::DoNotOptimize(id.file_id()); }

private:
    std::vector<std::string> ids_;
    std::unordered_map<std::string, vx::QEntry> entries_;
};

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The raw loop: the same rows, one transaction, one prepared statement.
// `update` rewrites rows 1..N instead of inserting them.
double raw_rows(const std::string& file, const memory_delegate_t& entries, bool update) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL;");
    exec(db, "PRAGMA synchronous=NORMAL;");
    exec(db, "PRAGMA foreign_keys=ON;");
    const auto start = std::chrono::steady_clock::now();
    exec(db, "BEGIN IMMEDIATE TRANSACTION;");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       update ? "UPDATE file SET quarantine_id=?, uuid=?, dev=?, ino=?, original_path=?, entry=? "
                                "WHERE file_id=?;"
                              : "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (?, ?, "
                                "?, ?, ?, ?);",
                       -1, &s, nullptr);
    std::int64_t row = 0;
    for (const std::string& uuid : entries.ids()) {
        const vx::QEntry& e = entries.entry(uuid);
        const std::string bytes = e.SerializeAsString();
        sqlite3_bind_int64(s, 1, 1);
        sqlite3_bind_blob(s, 2, uuid.data(), static_cast<int>(uuid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(e.stat().dev()));
        sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(e.stat().ino()));
        sqlite3_bind_blob(s, 5, e.report().object().data(), static_cast<int>(e.report().object().size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 6, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        if (update) sqlite3_bind_int64(s, 7, ++row);
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    exec(db, "COMMIT;");
    const double seconds = seconds_since(start);
    sqlite3_close(db);
    return entry_count / seconds;
}

void BM_FirstSubscribeAgainstRawInserts(benchmark::State& state) {
    memory_delegate_t delegate;
    std::vector<double> sync, raw, resync, raw_update;
    for (auto _ : state) {
        tw_test::quarantine_index_files_t cache_files, raw_files;
        {
            auto db = raw_files.open_index();
            db->insert_persistent("/q", 1);
            db->insert_quarantine("/q", tw_test::dir_stat(1, 2));
        }
        raw.push_back(raw_rows(raw_files.file(), delegate, false));
        raw_update.push_back(raw_rows(raw_files.file(), delegate, true));

        auto db = cache_files.open_index();
        db->insert_persistent("/q", 1);
        tw_quarantine_cache_t cache(db);
        auto start = std::chrono::steady_clock::now();
        cache.subscribe(delegate);
        sync.push_back(entry_count / seconds_since(start));
        cache.unsubscribe();
        start = std::chrono::steady_clock::now();
        cache.subscribe(delegate);
        resync.push_back(entry_count / seconds_since(start));
    }
    const double ratio = median(sync) / median(raw);
    state.counters["sync_rows_per_s"] = median(sync);
    state.counters["raw_rows_per_s"] = median(raw);
    state.counters["ratio"] = ratio;
    std::printf("first subscribe of %u entries: %.0f rows/s, raw inserts %.0f rows/s, ratio %.2f (goal >= 0.5)\n",
                entry_count, median(sync), median(raw), ratio);
    std::printf("re-sync of the same entries: %.0f rows/s, raw updates %.0f rows/s, ratio %.2f\n", median(resync),
                median(raw_update), median(resync) / median(raw_update));
}
BENCHMARK(BM_FirstSubscribeAgainstRawInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

// The longest step a sync of a user's directory puts on the quarantine
// thread, on a real directory of 4,096 entries (the names a listing of a
// user's directory reads) and a real index: the sync in one go, against the
// same sync in steps of tw_quarantine_sync_step_records records, first into
// an empty index and again over rows that did not change; and beside them
// what a step of tw_quarantine_discovery_step_elements path elements costs a
// walk, the share a step is meant to take. The index holds besides the rows
// of other users' directories (tw_quarantine_bench_other_rows), which the
// step that takes the directory's rows and its owner's share must not read.
class disk_delegate_t : public tw_quarantine_cache_t::delegate_t {
public:
    explicit disk_delegate_t(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        dir_ = std::make_shared<tw_quarantine_dir_t>(path, st);
        stat_ = tw_test::dir_stat(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
        stat_.set_uid(static_cast<std::uint32_t>(st.st_uid));
    }
    const vx::FileStat& stat() const { return stat_; }
    vx::FileStat select_qdir(const path_t&) override { return stat_; }
    vx::FileStat adopt_qdir(const path_t&, const std::optional<tw_file_key_t>&) override { return stat_; }
    vx::FileStat find_qdir(const path_t& written, std::uint32_t, path_t& canonical, std::size_t&) override {
        canonical = written;
        return stat_;
    }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& id) override { return dir_->read_qentry(id); }
    std::vector<std::string> list_uuids() override { return dir_->list_uuids(); }
    std::unique_ptr<tw_qdir_entries_t> hold_entries() override { return tw_hold_entries(dir_); }
    void home_quarantines(paths_t&) override {}
    void volume_quarantines(paths_t&) override {}
    bool is_vmon_quarantine() override { return false; }
    void add_changed_id(const tw::QEntryId& id) override { benchmark::DoNotOptimize(id.file_id()); }

private:
    std::shared_ptr<tw_quarantine_dir_t> dir_;
    vx::FileStat stat_;
};

double ms_since(std::chrono::steady_clock::time_point start) { return 1000 * seconds_since(start); }

// Rows of other directories, of another owner, in the index a sync meets.
constexpr unsigned tw_quarantine_bench_other_rows = 8192;

void BM_LongestSyncStep(benchmark::State& state) {
    constexpr unsigned records = tw_quarantine_user_dir_names / 2;
    constexpr std::uint32_t owner = 1000;
    const bool root = ::geteuid() == 0;
    tw_test::temp_dir_t tree;
    const std::string qdir = tree.path() + "/.vorlo.quarantine";
    std::filesystem::create_directory(qdir);
    if (root && ::chown(qdir.c_str(), owner, owner) != 0) std::abort();
    for (unsigned i = 0; i < records; ++i) {
        const std::string uuid = tw_test::uuid_of(i + 1);
        const std::string object = "/home/user/downloads/file-" + std::to_string(i) + ".bin";
        tw_write_info_file(tw_test::make_entry(uuid, object, i, qdir), qdir + "/" + uuid + ".i2", root ? owner : 0);
        const std::string data = qdir + "/" + uuid + ".d2";
        std::FILE* f = std::fopen(data.c_str(), "w");
        std::fclose(f);
        if (root && ::chown(data.c_str(), owner, owner) != 0) std::abort();
    }
    // A path of the elements one step walks, as a walk goes (one openat each).
    std::string deep = tree.path();
    for (std::size_t i = 0; i < tw_quarantine_discovery_step_elements; ++i) deep += "/d";
    std::filesystem::create_directories(deep);

    disk_delegate_t delegate(qdir);
    std::vector<double> walk, whole_first, whole_again, step_first, step_again, begin_first, begin_again, listing,
        rows_taken;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        tw_walk_options_t options;
        options.follow_links = false;
        tw_dir_walk_t walker(deep, options);
        boost::system::error_code ec;
        std::size_t budget = std::numeric_limits<std::size_t>::max();
        while (!walker.go(budget, ec)) {
        }
        walk.push_back(ms_since(start));

        for (const bool in_steps : {false, true}) {
            tw_test::quarantine_index_files_t files;
            auto db = files.open_index();
            tw_quarantine_cache_t cache(db);
            cache.subscribe(delegate);  // counted; nothing synced yet
            db->begin();
            for (unsigned dir = 0; dir < 64; ++dir) {
                const std::string other = "/home/other" + std::to_string(dir) + "/.vorlo.quarantine";
                db->insert_persistent(other, 1);
                vx::FileStat stat = tw_test::dir_stat(7, 1000 + dir);
                stat.set_uid(2000 + dir);
                const std::int64_t other_id = db->insert_quarantine(other, stat);
                for (unsigned i = 0; i < tw_quarantine_bench_other_rows / 64; ++i) {
                    db->insert_file(other_id, tw_test::make_entry(tw_test::uuid_of(dir * 100000 + i + 1),
                                                                  "/home/other/file-" + std::to_string(i), i, other));
                }
            }
            db->commit();
            db->insert_persistent(qdir, 1);
            const std::int64_t id = db->insert_quarantine(qdir, delegate.stat());
            for (int pass = 0; pass < 2; ++pass) {
                double longest = 0;
                start = std::chrono::steady_clock::now();
                cache.begin();
                if (!in_steps) {
                    cache.sync(qdir, delegate.stat(), id, delegate);
                    cache.commit();
                    longest = ms_since(start);
                } else {
                    auto run = cache.sync_begin(qdir, delegate.stat(), id, delegate);
                    (pass == 0 ? begin_first : begin_again).push_back(ms_since(start));
                    {
                        // The listing alone, as the directory's first step takes it.
                        const auto listed = std::chrono::steady_clock::now();
                        benchmark::DoNotOptimize(delegate.list_uuids());
                        listing.push_back(ms_since(listed));
                    }
                    start = std::chrono::steady_clock::now();
                    for (bool ended = false; !ended;) {
                        std::size_t share = tw_quarantine_sync_step_records;
                        const bool listed = run.listed;
                        ended = cache.sync_step(run, delegate, share);
                        cache.commit();
                        longest = std::max(longest, ms_since(start));
                        if (!listed && run.listed) rows_taken.push_back(ms_since(start));
                        start = std::chrono::steady_clock::now();
                        cache.begin();
                    }
                    cache.commit();
                }
                (in_steps ? (pass == 0 ? step_first : step_again) : (pass == 0 ? whole_first : whole_again))
                    .push_back(longest);
            }
        }
    }
    std::printf("%zu path elements walked: %.3f ms (the share a step is meant to take)\n",
                tw_quarantine_discovery_step_elements, median(walk));
    std::printf("sync of a user's directory of %u records, longest step: in one go %.1f ms first, %.1f ms again; "
                "in steps of %zu records %.3f ms first, %.3f ms again; its beginning (listing, rows and share "
                "taken) %.3f ms first, %.3f ms again, of which the listing %.3f ms; the step that takes the "
                "directory's rows and its owner's share, beside %u rows of others, %.3f ms\n",
                records, median(whole_first), median(whole_again), tw_quarantine_sync_step_records,
                median(step_first), median(step_again), median(begin_first), median(begin_again), median(listing),
                tw_quarantine_bench_other_rows, median(rows_taken));
    state.counters["longest_step_ms"] = std::max(median(step_first), median(step_again));
    state.counters["one_go_ms"] = median(whole_first);
}
BENCHMARK(BM_LongestSyncStep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
