// The quarantine cache over a real index file, with a scripted delegate in
// place of the file system: directories and entries are in-memory tables (one
// directory may stand at several paths), every call is recorded, and a call can
// be made to throw.
#include "quarantine/internal/quarantine_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/error_category.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_index.h"
#include "tests/support/shm_write_lock.h"

namespace {

using tw_test::make_entry;
using tw_test::uuid_of;
using path_t = tw_quarantine_cache_t::path_t;
using paths_t = tw_quarantine_cache_t::paths_t;

// One directory: its stat (its uid: the owner), whether vmon owns it, and its
// entries (an entry without a value cannot be read).
struct dir_t {
    vx::FileStat stat;
    bool vmon = false;
    std::map<std::string, std::optional<vx::QEntry>> entries;
};

tw_file_key_t key_of(const vx::FileStat& stat) { return tw_file_key_t(stat.dev(), stat.ino()); }

class scripted_delegate_t : public tw_quarantine_cache_t::delegate_t {
public:
    // Directories by path; two paths may share one.
    std::map<std::string, std::shared_ptr<dir_t>> at;
    paths_t volume, home, added;
    // Rewrites the entry of an operation; returns whether it stays.
    std::function<bool(vx::QEntry&)> op = [](vx::QEntry&) { return true; };
    // Called with each recorded call; may throw.
    std::function<void(const std::string&)> fail = [](const std::string&) {};

    std::vector<std::string> calls;
    std::vector<tw::QEntryId> changed;

    std::shared_ptr<dir_t> add_dir(const std::string& path, vx::FileStat stat) {
        auto dir = std::make_shared<dir_t>();
        dir->stat = stat;
        at[path] = dir;
        return dir;
    }
    std::vector<std::int64_t> changed_files() const {
        std::vector<std::int64_t> ids;
        for (const auto& id : changed) ids.push_back(id.file_id());
        return ids;
    }
    std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

    // Paths whose records may go when their directory is found gone.
    std::set<std::string> forgettable_paths;
    std::optional<std::size_t> walk_elements;
    // When set, every look of a discovery (a find, an adoption) costs that
    // many elements, walked a budget at a time; each step's share is noted.
    std::optional<std::size_t> look_elements;
    std::vector<std::size_t> shares;

    std::unique_ptr<tw_qdir_look_t> find_qdir_in_steps(const path_t& written, std::uint32_t asker) override {
        return slowed(delegate_t::find_qdir_in_steps(written, asker));
    }
    std::unique_ptr<tw_qdir_look_t> adopt_qdir_in_steps(const path_t& path,
                                                        const std::optional<tw_file_key_t>& expected) override {
        return slowed(delegate_t::adopt_qdir_in_steps(path, expected));
    }

    // A directory is selected only by the identity taken for its path.
    vx::FileStat select_qdir(const path_t& path) override {
        record("select_qdir " + path.string());
        const auto it = at.find(path.string());
        const auto known = known_.find(path.string());
        const bool same = it != at.end() && known != known_.end() && known->second == key_of(it->second->stat);
        current_ = same ? it->second : nullptr;
        return current_ ? current_->stat : vx::FileStat();
    }
    vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) override {
        record("adopt_qdir " + path.string());
        return take(path, [&](const dir_t& dir) { return !expected || *expected == key_of(dir.stat); });
    }
    // A user finds its own directories and root's; root finds every one. A
    // walk steps through the path's elements, or `walk_elements` when set.
    vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical,
                           std::size_t& elements) override {
        record("find_qdir " + written.string() + " uid=" + std::to_string(asker));
        elements += walk_elements ? *walk_elements : static_cast<std::size_t>(std::distance(written.begin(), written.end()));
        const auto it = at.find(written.string());
        const bool usable =
            it != at.end() && (asker == 0 || it->second->stat.uid() == 0 || it->second->stat.uid() == asker);
        if (asker == 0 || usable) canonical = written;
        return usable ? it->second->stat : vx::FileStat();
    }
    bool forgettable(const path_t& path) override { return forgettable_paths.count(path.string()) > 0; }
    bool apply_op(vx::QEntry& entry) override {
        record("apply_op");
        return op(entry);
    }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override {
        return read_from(*current_, entry_id);
    }
    std::vector<std::string> list_uuids() override { return list_of(*current_); }
    // The current directory held as a descriptor holds it: its entries are
    // read from it whatever stands at its path later.
    std::unique_ptr<tw_qdir_entries_t> hold_entries() override {
        class held_t : public tw_qdir_entries_t {
        public:
            held_t(scripted_delegate_t& d, std::shared_ptr<dir_t> dir) : d_(d), dir_(std::move(dir)) {}
            bool list(std::size_t&, std::vector<std::string>& ids) override {
                ids = d_.list_of(*dir_);
                return true;
            }
            std::shared_ptr<vx::QEntry> read_entry(const std::string& id) override { return d_.read_from(*dir_, id); }

        private:
            scripted_delegate_t& d_;
            std::shared_ptr<dir_t> dir_;
        };
        return std::make_unique<held_t>(*this, current_);
    }
    std::shared_ptr<vx::QEntry> read_from(const dir_t& dir, const std::string& entry_id) {
        record("read_entry " + entry_id);
        const auto it = dir.entries.find(entry_id);
        if (it == dir.entries.end() || !it->second)
            throw boost::system::system_error(boost::system::error_code(vx::EC_DATA_CORRUPTED), "read " + entry_id);
        return std::make_shared<vx::QEntry>(*it->second);
    }
    std::vector<std::string> list_of(const dir_t& dir) {
        record("list_uuids");
        std::vector<std::string> ids;
        for (const auto& [id, entry] : dir.entries) ids.push_back(id);
        return ids;
    }
    void home_quarantines(paths_t& list) override { list.insert(list.end(), home.begin(), home.end()); }
    void volume_quarantines(paths_t& list) override { list.insert(list.end(), volume.begin(), volume.end()); }
    bool is_vmon_quarantine() override { return current_->vmon; }
    void candidate_quarantines(paths_t& list) override { list.insert(list.end(), added.begin(), added.end()); }
    void scan_complete() override { record("scan_complete"); }
    void forward_to_vmon(const vx::QEntry& entry, const path_t&) override {
        record("forward_to_vmon " + entry.entry_id());
    }
    void add_changed_id(const tw::QEntryId& id) override { changed.push_back(id); }
    void quarantine_found(const path_t& path) override { record("quarantine_found " + path.string()); }
    void quarantine_removed(const path_t& path) override { record("quarantine_removed " + path.string()); }
    bool held(const vx::FileStat&, const std::string& uuid) override { return held_uuids.count(uuid) != 0; }
    // Entries an operation in flight holds.
    std::set<std::string> held_uuids;
    void resync_later(const path_t& path, const std::optional<tw_file_key_t>& identity) override {
        record("resync_later " + path.string());
        stale.emplace_back(path, identity);
    }
    std::vector<std::pair<path_t, std::optional<tw_file_key_t>>> stale;

private:
    // A look that walks `cost` elements before the one it wraps decides.
    class slow_look_t : public tw_qdir_look_t {
    public:
        slow_look_t(std::unique_ptr<tw_qdir_look_t> inner, std::size_t cost, std::vector<std::size_t>& shares)
            : inner_(std::move(inner)), left_(cost), shares_(shares) {}
        bool go(std::size_t& budget) override {
            const std::size_t share = std::min(budget, left_);
            budget -= share;
            left_ -= share;
            shares_.push_back(share);
            if (left_ > 0) return false;
            std::size_t unbounded = SIZE_MAX;
            inner_->go(unbounded);
            canonical = inner_->canonical;
            elements = inner_->elements;
            return true;
        }
        vx::FileStat take() override { return inner_->take(); }

    private:
        std::unique_ptr<tw_qdir_look_t> inner_;
        std::size_t left_;
        std::vector<std::size_t>& shares_;
    };
    std::unique_ptr<tw_qdir_look_t> slowed(std::unique_ptr<tw_qdir_look_t> look) {
        if (!look_elements) return look;
        return std::make_unique<slow_look_t>(std::move(look), *look_elements, shares);
    }

    void record(const std::string& call) {
        calls.push_back(call);
        fail(call);
    }
    template <class Usable>
    vx::FileStat take(const path_t& path, Usable usable) {
        const auto it = at.find(path.string());
        current_ = it != at.end() && usable(*it->second) ? it->second : nullptr;
        if (!current_) return {};
        known_[path.string()] = key_of(current_->stat);
        return current_->stat;
    }
    std::shared_ptr<dir_t> current_;
    std::map<std::string, tw_file_key_t> known_;
};

class QuarantineCache : public ::testing::Test, protected tw_test::quarantine_index_files_t {
protected:
    void SetUp() override {
        db_ = open_index();
        cache_ = std::make_unique<tw_quarantine_cache_t>(db_);
    }
    // Every row of the three tables, as text, from a connection of its own.
    std::string dump() {
        auto raw_db = raw();
        return raw_db->scalar("SELECT IFNULL(group_concat(CAST(path AS TEXT), ','), '') FROM persistent;") + "|" +
               raw_db->scalar("SELECT IFNULL(group_concat(quarantine_id || ':' || CAST(path AS TEXT) || ':' || dev || "
                              "':' || ino, ','), '') FROM quarantine;") +
               "|" +
               raw_db->scalar("SELECT IFNULL(group_concat(file_id || ':' || quarantine_id || ':' || CAST(uuid AS TEXT), "
                              "','), '') FROM file;");
    }
    std::string files() {
        return raw()->scalar("SELECT group_concat(CAST(uuid AS TEXT), ',') FROM (SELECT uuid FROM file ORDER BY "
                             "uuid);");
    }
    // What the service does with an index it opened.
    void initial_discovery() {
        if (cache_->created()) cache_->discovery({}, 0, d_);
    }
    // Directories of uid 1000, one more than its bound, at "/u000" and on
    // (sorted as numbered: a discovery of all refuses the last); their
    // paths, the quarantine directory's name not appended.
    std::vector<std::string> one_past_the_bound() {
        vx::FileStat stat = tw_test::dir_stat(1, 1);
        stat.set_uid(1000);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i <= tw_quarantine_dirs_per_user; ++i) {
            stat.set_ino(100 + i);
            char name[16];
            std::snprintf(name, sizeof name, "/u%03zu", i);
            paths.push_back(name);
            d_.add_dir(paths.back() + "/.vorlo.quarantine", stat);
        }
        return paths;
    }
    // A subscriber that has been served; the record of calls starts afresh.
    void subscribe_one() {
        cache_->subscribe(d_);
        d_.calls.clear();
        d_.changed.clear();
    }

    std::shared_ptr<tw_quarantine_data_base_sqlite_t> db_;
    std::unique_ptr<tw_quarantine_cache_t> cache_;
    scripted_delegate_t d_;
};

void expect_refused(const std::function<void()>& call, const boost::system::error_code& code, const char* text) {
    try {
        call();
        ADD_FAILURE() << "not refused";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
}

// Rows are removed last, once every entry was read.
TEST_F(QuarantineCache, ASyncRewritesRowsOnDiskAddsNewOnesAndDeletesRowsGoneInThatOrder) {
    auto dir = d_.add_dir("/q", tw_test::dir_stat(1, 2));
    dir->entries[uuid_of(1)] = make_entry(uuid_of(1), "/home/u/a");  // a: new
    dir->entries[uuid_of(2)] = make_entry(uuid_of(2), "/home/u/b2");  // b: both, rewritten
    db_->insert_persistent("/q", 1);
    const std::int64_t q = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
    const std::int64_t b = db_->insert_file(q, make_entry(uuid_of(2), "/home/u/b1"));
    const std::int64_t c = db_->insert_file(q, make_entry(uuid_of(3)));  // c: gone

    cache_->subscribe(d_);
    ASSERT_EQ(d_.changed.size(), 3u);
    EXPECT_EQ(d_.changed[0].file_id(), b);
    EXPECT_EQ(d_.changed[0].entry_id(), uuid_of(2));
    EXPECT_EQ(d_.changed[0].chunk_id(), "1:2");
    EXPECT_GT(d_.changed[1].file_id(), c);
    EXPECT_EQ(d_.changed[1].entry_id(), uuid_of(1));
    EXPECT_EQ(d_.changed[2].file_id(), c);
    EXPECT_EQ(d_.changed[2].entry_id(), uuid_of(3));
    EXPECT_EQ(d_.count("list_uuids"), 1u);
    EXPECT_EQ(raw()->scalar("SELECT CAST(original_path AS TEXT) FROM file WHERE file_id=" + std::to_string(b) + ";"),
              "/home/u/b2");
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2));
    EXPECT_EQ(cache_->subscribers(), 1);
}

// Info files anyone can write: one that cannot be read, or reads as an entry
// the index must not hold, is dropped from the index (or never enters it)
// while the valid ones land and the database stays usable.
TEST_F(QuarantineCache, UnreadableOrInvalidInfoFilesAreDroppedAndTheRestLands) {
    struct case_t {
        const char* name;
        std::function<std::optional<vx::QEntry>(const std::string& uuid)> make;
    };
    const std::vector<case_t> cases = {
        {"unparsable", [](const std::string&) { return std::nullopt; }},
        {"relative original path", [](const std::string& u) { return make_entry(u, "home/u/x"); }},
        {"empty original path", [](const std::string& u) { return make_entry(u, ""); }},
        {"entry id no uuid",
         [](const std::string& u) {
             auto e = make_entry(u);
             e.set_entry_id("not-a-uuid");
             return e;
         }},
        {"entry id of another file", [](const std::string&) { return make_entry(uuid_of(99)); }},
        {"stat without dev",
         [](const std::string& u) {
             auto e = make_entry(u);
             e.mutable_stat()->clear_dev();
             return e;
         }},
        {"incomplete record",
         [](const std::string& u) {
             auto e = make_entry(u);
             e.clear_creation_time();
             return e;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_.reset();
        db_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file() + suffix);
        SetUp();
        scripted_delegate_t d;
        auto dir = d.add_dir("/q", tw_test::dir_stat(1, 2));
        dir->entries[uuid_of(1)] = make_entry(uuid_of(1));   // valid, new
        dir->entries[uuid_of(2)] = c.make(uuid_of(2));        // bad, has a row
        dir->entries[uuid_of(3)] = c.make(uuid_of(3));        // bad, no row
        dir->entries[uuid_of(4)] = make_entry(uuid_of(4));   // valid, has a row
        db_->insert_persistent("/q", 1);
        const std::int64_t q = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
        const std::int64_t row2 = db_->insert_file(q, make_entry(uuid_of(2)));
        const std::int64_t row4 = db_->insert_file(q, make_entry(uuid_of(4)));

        tw_test::scoped_capture_log_t log;
        cache_->subscribe(d);
        EXPECT_EQ(log->lines_starting("Warning: Quarantine: ").size(), 2u);
        // Both first (4), then new (1), then gone (2, unreadable); 3 skipped.
        ASSERT_EQ(d.changed.size(), 3u);
        EXPECT_EQ(d.changed[0].file_id(), row4);
        EXPECT_EQ(d.changed[1].entry_id(), uuid_of(1));
        EXPECT_EQ(d.changed[2].file_id(), row2);
        EXPECT_EQ(d.changed[2].entry_id(), uuid_of(2));
        EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(4));

        // A new entry of the same kind from the store fails as bad data, not
        // as a database error, and the index goes on.
        vx::QEntry bad = c.make(uuid_of(5)).value_or(make_entry(uuid_of(5), "rel"));
        bad.set_quarantine_dir("/q");
        if (std::string(c.name) == "unparsable" || std::string(c.name) == "entry id of another file")
            bad.mutable_report()->set_object("rel");
        expect_refused([&] { cache_->quarantine(bad, d); }, vx::EC_DATA_CORRUPTED, "Invalid quarantine entry");
        vx::QEntry good = make_entry(uuid_of(6));
        cache_->quarantine(good, d);
        EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(4) + "," + uuid_of(6));
        EXPECT_EQ(db_->depth(), 0);
    }
}

TEST_F(QuarantineCache, SubscribersAreCountedAndOnlyTheFirstRereadsUnchangedDirectories) {
    expect_refused([&] { cache_->unsubscribe(); }, vx::EC_PROTOCOL_VIOLATION, "unsubscribe");
    EXPECT_EQ(cache_->subscribers(), 0);

    // An empty index still completes the scan.
    cache_->subscribe(d_);
    EXPECT_EQ(d_.calls, std::vector<std::string>{"scan_complete"});
    cache_->unsubscribe();

    auto dir = d_.add_dir("/q", tw_test::dir_stat(1, 2));
    dir->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    const struct {
        const char* step;
        int subscribers_before;
        std::size_t listings;
    } steps[] = {{"first", 0, 1}, {"second", 1, 0}, {"after all left", 0, 1}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        while (cache_->subscribers() > s.subscribers_before) cache_->unsubscribe();
        d_.calls.clear();
        cache_->subscribe(d_);
        EXPECT_EQ(d_.count("list_uuids"), s.listings);
        EXPECT_EQ(d_.calls.back(), "scan_complete");
        EXPECT_EQ(cache_->subscribers(), s.subscribers_before + 1);
    }
    cache_->unsubscribe();
    expect_refused([&] { cache_->unsubscribe(); }, vx::EC_PROTOCOL_VIOLATION, "unsubscribe");
    EXPECT_EQ(cache_->subscribers(), 0);
}

TEST_F(QuarantineCache, ADirectoryUnderTwoPathsIsSyncedOnceAndDirectoriesDifferingAboveBit31AreTwo) {
    const std::uint64_t high = 1ULL << 32;
    auto shared = d_.add_dir("/a", tw_test::dir_stat(1, 2));
    d_.at["/b"] = shared;
    shared->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.add_dir("/c", tw_test::dir_stat(1 + high, 2))->entries[uuid_of(2)] = make_entry(uuid_of(2));
    d_.add_dir("/d", tw_test::dir_stat(1, 2 + high))->entries[uuid_of(3)] = make_entry(uuid_of(3));
    for (const char* path : {"/a", "/b", "/c", "/d"}) db_->insert_persistent(path, 1);

    cache_->subscribe(d_);
    EXPECT_EQ(d_.count("list_uuids"), 3u);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM quarantine;"), "4");
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2) + "," + uuid_of(3));
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1, 2)).size(), 1u);
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1 + high, 2)).count(uuid_of(2)), 1u);
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1, 2 + high)).count(uuid_of(3)), 1u);
}

TEST_F(QuarantineCache, AVanishedPersistentPathIsForgottenEvenWithoutSubscribers) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    cache_->subscribe(d_);
    cache_->unsubscribe();
    d_.at.clear();
    d_.changed.clear();
    cache_->subscribe(d_);
    EXPECT_EQ(d_.changed_files(), std::vector<std::int64_t>{1});
    EXPECT_EQ(dump(), "/q||");
}

// vmon writes the same file: its bad row under a vanished path fails neither
// the subscription nor a discovery for the other directories.
TEST_F(QuarantineCache, ABadStoredEntryUnderAVanishedPathSkipsOnlyThatPath) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    for (const char* path : {"/gone", "/q"}) db_->insert_persistent(path, 1);
    const std::int64_t gone = db_->insert_quarantine("/gone", tw_test::dir_stat(8, 9));
    raw()->exec("INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry, director) VALUES (" +
                std::to_string(gone) + ", 'v', 1, 2, X'2F66', X'FFFF', 202);");
    tw_test::scoped_capture_log_t log;
    cache_->subscribe(d_);
    EXPECT_TRUE(log->has("Warning: Quarantine: Cannot parse QEntry: \"/gone\""));
    EXPECT_EQ(files(), "v," + uuid_of(1));
    EXPECT_EQ(cache_->subscribers(), 1);

    log->clear();
    d_.at["/.vorlo.quarantine"] = d_.at["/q"];
    d_.volume = {"/.vorlo.quarantine", "/gone"};
    cache_->discovery({}, 0, d_);
    EXPECT_TRUE(log->has("Warning: Quarantine: Cannot parse QEntry: \"/gone\""));
    EXPECT_EQ(db_->depth(), 0);
}

// A row gone from disk whose stored entry does not parse still goes, reported
// under the uuid the index holds for it.
TEST_F(QuarantineCache, ABadStoredEntryOfAGoneRowIsDeletedAndReported) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    const std::int64_t q = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
    raw()->exec("INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (" + std::to_string(q) +
                ", '" + uuid_of(2) + "', 1, 2, X'2F66', X'FFFF');");
    tw_test::scoped_capture_log_t log;
    cache_->subscribe(d_);
    EXPECT_TRUE(log->has("Warning: Quarantine: Cannot parse QEntry"));
    ASSERT_EQ(d_.changed.size(), 2u);
    EXPECT_EQ(d_.changed[0].entry_id(), uuid_of(1));
    EXPECT_EQ(d_.changed[1].entry_id(), uuid_of(2));
    EXPECT_EQ(files(), uuid_of(1));
}

TEST_F(QuarantineCache, DiscoveryChecksPathsFirstAndReportsVmonDirectoriesWithoutReadingThem) {
    subscribe_one();
    const std::string before = dump();
    expect_refused([&] { cache_->discovery({"/home/u", "rel"}, 0, d_); }, vx::EC_NOT_ABSOLUTE_PATH, "discovery");
    EXPECT_TRUE(d_.calls.empty());
    EXPECT_EQ(dump(), before);

    d_.add_dir("/home/u/.vorlo.quarantine", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    auto vmon = d_.add_dir("/v/.vorlo.quarantine", tw_test::dir_stat(3, 4));
    vmon->vmon = true;
    vmon->entries[uuid_of(2)] = make_entry(uuid_of(2));
    d_.added = {"relative/.vorlo.quarantine", "/home/u/.vorlo.quarantine"};
    tw_test::scoped_capture_log_t log;
    cache_->discovery({"/v", "/home/u/", "/gone"}, 0, d_);
    EXPECT_TRUE(log->has("Warning: Quarantine: relative path dropped \"relative/.vorlo.quarantine\""));
    EXPECT_EQ(d_.calls, (std::vector<std::string>{
                            "find_qdir /v/.vorlo.quarantine uid=0",
                            "find_qdir /home/u/.vorlo.quarantine uid=0",
                            "find_qdir /gone/.vorlo.quarantine uid=0",
                            "adopt_qdir /gone/.vorlo.quarantine",
                            "adopt_qdir /home/u/.vorlo.quarantine",
                            "quarantine_found /home/u/.vorlo.quarantine",
                            "list_uuids",
                            "read_entry " + uuid_of(1),
                            "adopt_qdir /v/.vorlo.quarantine",
                            "quarantine_found /v/.vorlo.quarantine",
                            "scan_complete",
                        }));
    EXPECT_EQ(raw()->scalar("SELECT group_concat(CAST(path AS TEXT)) FROM (SELECT path FROM persistent ORDER BY "
                            "path);"),
              "/home/u/.vorlo.quarantine,/v/.vorlo.quarantine");
    EXPECT_EQ(files(), uuid_of(1));
}

// A user's discovery names any paths it likes: those it may not use leave no
// trace (nothing selected, recorded or forgotten), the answer lists only its
// own and root's.
TEST_F(QuarantineCache, AUsersDiscoveryTouchesOnlyDirectoriesTheUserMayUse) {
    subscribe_one();
    vx::FileStat mine = tw_test::dir_stat(1, 2), theirs = tw_test::dir_stat(3, 4), roots = tw_test::dir_stat(5, 6);
    mine.set_uid(1000);
    theirs.set_uid(2000);
    d_.add_dir("/mine/.vorlo.quarantine", mine)->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.add_dir("/theirs/.vorlo.quarantine", theirs)->entries[uuid_of(2)] = make_entry(uuid_of(2));
    d_.add_dir("/roots/.vorlo.quarantine", roots);
    // A row of a directory the user cannot see stays, though it is not found.
    db_->insert_persistent("/gone/.vorlo.quarantine", 1);
    const std::int64_t gone = db_->insert_quarantine("/gone/.vorlo.quarantine", tw_test::dir_stat(8, 9));
    db_->insert_file(gone, make_entry(uuid_of(3)));
    const std::string gone_rows = raw()->scalar("SELECT COUNT(*) FROM file;");

    cache_->discovery({"/mine", "/theirs", "/roots", "/gone"}, 1000, d_);
    for (const char* refused : {"/theirs/.vorlo.quarantine", "/gone/.vorlo.quarantine"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(d_.count("select_qdir " + std::string(refused)), 0u);
        EXPECT_EQ(d_.count("adopt_qdir " + std::string(refused)), 0u);
        EXPECT_EQ(d_.count("quarantine_found " + std::string(refused)), 0u);
    }
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 1u);
    EXPECT_EQ(d_.count("quarantine_found /roots/.vorlo.quarantine"), 1u);
    EXPECT_EQ(raw()->scalar("SELECT group_concat(CAST(path AS TEXT)) FROM (SELECT path FROM persistent ORDER BY "
                            "path);"),
              "/gone/.vorlo.quarantine,/mine/.vorlo.quarantine,/roots/.vorlo.quarantine");
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(3));

    // Everywhere: every home's directory is indexed, the user is told of its own.
    d_.home = {"/mine/.vorlo.quarantine", "/theirs/.vorlo.quarantine"};
    d_.calls.clear();
    cache_->discovery({}, 1000, d_);
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 1u);
    EXPECT_EQ(d_.count("quarantine_found /theirs/.vorlo.quarantine"), 0u);
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2) + "," + uuid_of(3));
}

// What the user's check saw is what is indexed: another directory put at the
// path after the check (another user's, swapped in by rename) is not taken.
TEST_F(QuarantineCache, ADirectorySwappedInAfterTheUsersCheckIsNotIndexed) {
    subscribe_one();
    vx::FileStat mine = tw_test::dir_stat(1, 2), theirs = tw_test::dir_stat(3, 4);
    mine.set_uid(1000);
    theirs.set_uid(2000);
    d_.add_dir("/mine/.vorlo.quarantine", mine)->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.fail = [&](const std::string& call) {
        if (call != "adopt_qdir /mine/.vorlo.quarantine") return;
        d_.add_dir("/mine/.vorlo.quarantine", theirs)->entries[uuid_of(2)] = make_entry(uuid_of(2));
    };
    cache_->discovery({"/mine"}, 1000, d_);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM file;"), "0");
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM quarantine;"), "0");
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 0u);
}

// Each path of a discovery costs a walk on the one quarantine thread: a user's
// request that names more than the bound is refused before any is looked at.
TEST_F(QuarantineCache, AUsersDiscoveryOfMorePathsThanTheBoundIsRefusedUnlooked) {
    paths_t many;
    for (std::size_t i = 0; i <= tw_quarantine_discovery_paths; ++i) many.push_back("/nowhere" + std::to_string(i));
    const auto walks = [&](std::uint32_t asker) {
        return static_cast<std::size_t>(std::count_if(d_.calls.begin(), d_.calls.end(), [&](const std::string& call) {
            return call.rfind("find_qdir /nowhere", 0) == 0 &&
                   call.find(" uid=" + std::to_string(asker)) != std::string::npos;
        }));
    };
    expect_refused([&] { cache_->discovery(many, 1000, d_); }, vx::EC_LIMIT_REACHED, "discovery");
    EXPECT_TRUE(d_.calls.empty());

    cache_->discovery(paths_t(many.begin(), many.end() - 1), 1000, d_);
    EXPECT_EQ(walks(1000), tw_quarantine_discovery_paths);
    cache_->discovery(many, 0, d_);
    EXPECT_EQ(walks(0), many.size());
}

// Every element a user's walks step through costs the one quarantine thread:
// past the bound the request is refused, and nothing of it is recorded, not
// even what its first walks found. Root's discoveries have no such bound.
TEST_F(QuarantineCache, AUsersDiscoveryPastTheElementBoundIsRefusedWithNothingRecorded) {
    subscribe_one();
    vx::FileStat mine = tw_test::dir_stat(1, 2);
    mine.set_uid(1000);
    d_.add_dir("/mine/.vorlo.quarantine", mine)->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.walk_elements = 512;
    const std::size_t within = tw_quarantine_discovery_elements / 512;
    paths_t paths{"/mine"};
    for (std::size_t i = 1; i < within; ++i) paths.push_back("/deep" + std::to_string(i));
    const paths_t at_bound = paths;
    paths.push_back("/one/more");
    const std::string before = dump();
    tw_test::scoped_capture_log_t log;
    expect_refused([&] { cache_->discovery(paths, 1000, d_); }, vx::EC_LIMIT_REACHED, "discovery");
    EXPECT_EQ(d_.count("find_qdir /one/more/.vorlo.quarantine uid=1000"), 1u) << "refused at the walk past it";
    EXPECT_EQ(d_.count("adopt_qdir /mine/.vorlo.quarantine"), 0u);
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 0u);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(log->has("Warning: Quarantine: a discovery of uid 1000 walked more than " +
                         std::to_string(tw_quarantine_discovery_elements) + " path elements, refused"));

    cache_->discovery(at_bound, 1000, d_);
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 1u) << "up to the bound";
    d_.calls.clear();
    cache_->discovery(paths, 0, d_);
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 1u) << "root's walks are not bounded";
}

// A path named again, however it is written, is walked once; a directory
// reached through two paths is recorded under both and synced once.
TEST_F(QuarantineCache, PathsWrittenAlikeAreWalkedOnceAndADirectoryReachedTwiceIsSyncedOnce) {
    subscribe_one();
    vx::FileStat mine = tw_test::dir_stat(1, 2);
    mine.set_uid(1000);
    auto dir = d_.add_dir("/mine/.vorlo.quarantine", mine);
    dir->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.at["/link/.vorlo.quarantine"] = dir;
    cache_->discovery({"/mine", "//mine/", "/mine/.", "/./mine//", "/link"}, 1000, d_);
    EXPECT_EQ(d_.count("find_qdir /mine/.vorlo.quarantine uid=1000"), 1u);
    EXPECT_EQ(std::count_if(d_.calls.begin(), d_.calls.end(),
                            [](const std::string& call) { return call.starts_with("find_qdir"); }),
              2);
    EXPECT_EQ(d_.count("list_uuids"), 1u) << "one directory, synced once";
    EXPECT_EQ(d_.count("quarantine_found /mine/.vorlo.quarantine"), 1u);
    EXPECT_EQ(d_.count("quarantine_found /link/.vorlo.quarantine"), 1u);
    EXPECT_EQ(files(), uuid_of(1));
}

// A discovery in steps: each walk step takes its share of elements (here one
// path a step), each record step one directory; nothing is recorded before
// the walks are done, and the caller's candidates join in between.
TEST_F(QuarantineCache, ADiscoveryWalksAShareOfElementsPerStepAndRecordsOneDirectoryPerStep) {
    subscribe_one();
    for (const char* path : {"/a/.vorlo.quarantine", "/b/.vorlo.quarantine", "/c/.vorlo.quarantine"})
        d_.add_dir(path, tw_test::dir_stat(1, static_cast<std::uint64_t>(d_.at.size() + 10)));
    d_.add_dir("/handed", tw_test::dir_stat(1, 99));
    d_.walk_elements = tw_quarantine_discovery_step_elements;
    const auto count = [&](const char* prefix) {
        return std::count_if(d_.calls.begin(), d_.calls.end(),
                             [&](const std::string& call) { return call.starts_with(prefix); });
    };
    auto run = cache_->discovery_begin({"/a", "/b", "/c"}, 1000, d_);
    EXPECT_TRUE(d_.calls.empty());
    for (int walked = 1; walked <= 3; ++walked) {
        EXPECT_EQ(cache_->discovery_walk(run, d_), walked == 3);
        EXPECT_EQ(count("find_qdir"), walked);
    }
    EXPECT_EQ(count("adopt_qdir"), 0);
    EXPECT_EQ(dump(), "||");
    cache_->discovery_add(run, {"/handed", "relative"});
    for (int recorded = 1; recorded <= 4; ++recorded) {
        EXPECT_EQ(cache_->discovery_record(run, d_), recorded == 4);
        EXPECT_EQ(count("adopt_qdir"), recorded);
        EXPECT_EQ(db_->depth(), 0) << "each step commits its own";
    }
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), "4");
}

// A look that costs more than a step's share stops when the share is spent
// and goes on in the discovery's next step, walks and recordings alike:
// no step walks more than its share, and nothing is recorded before the look
// at it ended.
TEST_F(QuarantineCache, ALookLongerThanAStepsShareGoesOnInTheNextSteps) {
    subscribe_one();
    vx::FileStat mine = tw_test::dir_stat(1, 2);
    mine.set_uid(1000);
    d_.add_dir("/a/.vorlo.quarantine", mine);
    mine.set_ino(3);
    d_.add_dir("/b/.vorlo.quarantine", mine);
    const std::size_t share = tw_quarantine_discovery_step_elements;
    const std::size_t cost = 2 * share + share / 2;  // three steps' shares each
    d_.look_elements = cost;
    auto run = cache_->discovery_begin({"/a", "/b"}, 1000, d_);
    const auto walk_steps = [&](auto step) {
        int steps = 0;
        for (bool done = false; !done && steps < 100; ++steps) {
            d_.shares.clear();
            done = step();
            std::size_t spent = 0;
            for (const std::size_t s : d_.shares) spent += s;
            EXPECT_LE(spent, share);
        }
        return steps;
    };
    EXPECT_EQ(walk_steps([&] { return cache_->discovery_walk(run, d_); }), 5) << "two looks of 2.5 shares";
    EXPECT_EQ(d_.count("find_qdir /a/.vorlo.quarantine uid=1000"), 1u);
    EXPECT_EQ(d_.count("find_qdir /b/.vorlo.quarantine uid=1000"), 1u);

    const std::string before = raw()->scalar("SELECT COUNT(*) FROM persistent;");
    EXPECT_FALSE(cache_->discovery_record(run, d_));
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), before) << "nothing recorded while the look walks";
    EXPECT_EQ(walk_steps([&] { return cache_->discovery_record(run, d_); }), 5);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), std::to_string(std::stoi(before) + 2));
    EXPECT_EQ(d_.count("quarantine_found /a/.vorlo.quarantine"), 1u);
    EXPECT_EQ(d_.count("quarantine_found /b/.vorlo.quarantine"), 1u);
}

// An entry an operation holds is in the middle of it: a sync neither reads
// its files (nor takes it for a leftover) nor touches its row, whether the
// entry is on disk, gone from it or new there.
TEST_F(QuarantineCache, ASyncLeavesTheEntriesOperationsHoldAsTheyAre) {
    auto dir = d_.add_dir("/q", tw_test::dir_stat(1, 2));
    for (int i : {1, 3, 4}) dir->entries[uuid_of(i)] = make_entry(uuid_of(i));
    db_->insert_persistent("/q", 1);
    const std::int64_t q = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
    db_->insert_file(q, make_entry(uuid_of(1), "/stale"));  // held, on disk
    db_->insert_file(q, make_entry(uuid_of(2)));             // held, gone from disk
    d_.held_uuids = {uuid_of(1), uuid_of(2), uuid_of(3)};    // 3: held, new on disk
    const std::string rows_before = raw()->scalar("SELECT group_concat(file_id || hex(entry)) FROM file;");
    cache_->subscribe(d_);
    for (int i : {1, 2, 3}) EXPECT_EQ(d_.count("read_entry " + uuid_of(i)), 0u) << i;
    EXPECT_EQ(d_.count("read_entry " + uuid_of(4)), 1u);
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2) + "," + uuid_of(4));
    EXPECT_EQ(raw()->scalar("SELECT group_concat(file_id || hex(entry)) FROM file WHERE file_id <= 2;"), rows_before);
}

// A directory of many records synced in steps of any size ends with the rows
// a sync in one go gives: records rewritten, matching, new, unreadable and
// gone alike; each step reads at most its share.
class QuarantineCacheSteps : public QuarantineCache {
protected:
    static constexpr unsigned records = 60;
    // A directory "/q" of `records` entries on disk (each fifth unreadable)
    // and rows as an earlier sync left them: every other one indexed (each
    // third of those with a stale path), and rows of entries gone.
    void plant() {
        raw()->exec("DELETE FROM file; DELETE FROM quarantine;");
        dir_ = d_.add_dir("/q", tw_test::dir_stat(1, 2));
        for (unsigned n = 1; n <= records; ++n) {
            if (n % 5 == 0)
                dir_->entries[uuid_of(n)] = std::nullopt;
            else
                dir_->entries[uuid_of(n)] = make_entry(uuid_of(n), "/home/u/" + std::to_string(n));
        }
        if (!db_->persistent_exists("/q")) db_->insert_persistent("/q", 1);
        q_ = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
        for (unsigned n = 1; n <= records + 10; n += 2)
            db_->insert_file(q_, make_entry(uuid_of(n), n % 3 == 0 ? "/stale" : "/home/u/" + std::to_string(n)));
        d_.adopt_qdir("/q", std::nullopt);
        d_.calls.clear();
        d_.changed.clear();
    }
    // The rows by content, and the entries told changed.
    std::string rows() {
        return raw()->scalar(
            "SELECT group_concat(CAST(uuid AS TEXT) || ':' || CAST(original_path AS TEXT) || ':' || hex(entry), ',') "
            "FROM (SELECT * FROM file ORDER BY uuid);");
    }
    std::set<std::string> told() const {
        std::set<std::string> ids;
        for (const auto& id : d_.changed) ids.insert(id.entry_id());
        return ids;
    }
    // Steps of `share` records until the sync ends; the records read in each.
    std::vector<std::size_t> in_steps(tw_quarantine_cache_t::sync_t& run, std::size_t share,
                                      const std::function<void(int step)>& between = [](int) {}) {
        std::vector<std::size_t> reads;
        for (int step = 0;; ++step) {
            const std::size_t before = d_.calls.size();
            std::size_t budget = share;
            const bool ended = cache_->sync_step(run, d_, budget);
            reads.push_back(static_cast<std::size_t>(
                std::count_if(d_.calls.begin() + static_cast<std::ptrdiff_t>(before), d_.calls.end(),
                              [](const std::string& call) { return call.rfind("read_entry ", 0) == 0; })));
            if (ended) return reads;
            between(step);
        }
    }

    std::shared_ptr<dir_t> dir_;
    std::int64_t q_ = 0;
};

TEST_F(QuarantineCacheSteps, ASyncInStepsOfAnySizeGivesTheRowsOfASyncInOneGo) {
    subscribe_one();
    plant();
    cache_->sync("/q", dir_->stat, q_, d_);
    const std::string whole = rows();
    const std::set<std::string> whole_told = told();
    ASSERT_FALSE(whole.empty());

    for (const std::size_t share : {std::size_t{1}, std::size_t{2}, std::size_t{7}, tw_quarantine_sync_step_records,
                                    std::size_t{1000}}) {
        SCOPED_TRACE("share " + std::to_string(share));
        plant();
        auto run = cache_->sync_begin("/q", dir_->stat, q_, d_);
        const std::vector<std::size_t> reads = in_steps(run, share);
        EXPECT_EQ(rows(), whole);
        EXPECT_EQ(told(), whole_told);
        EXPECT_EQ(d_.count("list_uuids"), 1u);
        for (const std::size_t read : reads) EXPECT_LE(read, share);
        // Every record read, and every row of an entry gone removed, takes
        // a share: at least as many steps as that needs.
        EXPECT_GE(reads.size() * share, records + 5) << reads.size();
    }
}

// What changes between two steps of a sync: the entries listed when it began
// are read from the directory it holds; a row made meanwhile is taken, not
// doubled, nor removed as unseen; an entry an operation began to hold
// meanwhile is left as it is; a directory forgotten or replaced in the index
// ends the sync with nothing more written; rows are removed only once every
// entry was read.
TEST_F(QuarantineCacheSteps, WhatChangesBetweenStepsIsTakenAsItStandsWhenReached) {
    const unsigned late = records - 1;  // listed, read in the last steps
    const unsigned added = records + 100;
    struct case_t {
        const char* name;
        std::function<void()> change;
        std::function<void()> check;
    };
    const auto rows_of = [&](unsigned n) {
        return raw()->scalar("SELECT COUNT(*) FROM file WHERE CAST(uuid AS TEXT) = '" + uuid_of(n) + "';");
    };
    const std::vector<case_t> cases = {
        {"entry removed from disk",
         [&] { dir_->entries.erase(uuid_of(late)); },
         [&] { EXPECT_EQ(rows_of(late), "0"); }},
        {"entry added on disk and stored",
         [&] {
             dir_->entries[uuid_of(added)] = make_entry(uuid_of(added));
             db_->insert_file(q_, make_entry(uuid_of(added)));
         },
         [&] { EXPECT_EQ(rows_of(added), "1"); }},
        {"new entry's row made meanwhile",
         [&] { db_->insert_file(q_, make_entry(uuid_of(records - 2), "/x")); },
         [&] {
             EXPECT_EQ(rows_of(records - 2), "1");
             EXPECT_EQ(raw()->scalar("SELECT CAST(original_path AS TEXT) FROM file WHERE CAST(uuid AS TEXT) = '" +
                                       uuid_of(records - 2) + "';"),
                       "/home/u/" + std::to_string(records - 2));
         }},
        {"entry held by an operation",
         [&] { d_.held_uuids = {uuid_of(late), uuid_of(records + 3)}; },
         [&] {
             EXPECT_EQ(d_.count("read_entry " + uuid_of(late)), 0u);
             EXPECT_EQ(rows_of(records + 3), "1") << "a held row of an entry gone stays";
         }},
        {"directory swapped at its path",
         [&] {
             auto other = d_.add_dir("/q", tw_test::dir_stat(1, 2));
             other->entries[uuid_of(added)] = make_entry(uuid_of(added));
         },
         [&] {
             EXPECT_EQ(rows_of(added), "0") << "the directory held is read, never the path";
             EXPECT_EQ(rows_of(late), "1");
         }},
    };
    subscribe_one();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        plant();
        auto run = cache_->sync_begin("/q", dir_->stat, q_, d_);
        in_steps(run, 4, [&](int step) {
            if (step == 0) c.change();
            if (run.read < run.to_read.size()) {
                EXPECT_EQ(rows_of(records + 1), "1") << "removed only once every entry was read";
            }
        });
        EXPECT_EQ(rows_of(records + 1), "0");
        c.check();
        d_.held_uuids.clear();
    }

    // A directory forgotten, or replaced at its path, in the index: the sync
    // ends at its next step with nothing more written.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "row replaced" : "row forgotten");
        plant();
        auto run = cache_->sync_begin("/q", dir_->stat, q_, d_);
        std::size_t budget = 4;
        ASSERT_FALSE(cache_->sync_step(run, d_, budget));
        db_->merge_quarantines("/q");
        if (replaced) db_->insert_quarantine("/q", tw_test::dir_stat(1, 3));
        const std::string before = dump();
        d_.calls.clear();
        budget = 4;
        EXPECT_TRUE(cache_->sync_step(run, d_, budget));
        EXPECT_EQ(dump(), before);
        EXPECT_EQ(d_.count("read_entry " + uuid_of(records)), 0u);
    }

    // The index switched: the new one gets the directory by a resync.
    plant();
    auto run = cache_->sync_begin("/q", dir_->stat, q_, d_);
    std::size_t budget = 4;
    ASSERT_FALSE(cache_->sync_step(run, d_, budget));
    tw_quarantine_cache_t other(db_);
    other.subscribe(d_);
    d_.stale.clear();
    budget = 4;
    EXPECT_TRUE(other.sync_step(run, d_, budget));
    ASSERT_EQ(d_.stale.size(), 1u);
    EXPECT_EQ(d_.stale[0].first, "/q");
    EXPECT_EQ(d_.stale[0].second, tw_file_key_t(1, 2));
}

// A subscription's pass and a discovery go on with a directory's sync in
// their next steps, as with a walk stopped mid-path, and write what a sync
// in one go writes; a step that may not write hands the directory whose
// rows would change to resync and goes on with the pass.
TEST_F(QuarantineCacheSteps, PassesSyncALargeDirectoryAShareOfRecordsPerStep) {
    subscribe_one();
    plant();
    cache_->sync("/q", dir_->stat, q_, d_);
    const std::string whole = rows();
    cache_->unsubscribe();
    d_.volume = {"/q"};
    const auto reads_so_far = [&] {
        return static_cast<std::size_t>(std::count_if(d_.calls.begin(), d_.calls.end(), [](const std::string& c) {
            return c.rfind("read_entry ", 0) == 0;
        }));
    };
    const auto share_of_reads = [&](const std::function<bool()>& step) {
        std::vector<std::size_t> reads;
        for (;;) {
            const std::size_t before = reads_so_far();
            const bool done = step();
            reads.push_back(reads_so_far() - before);
            if (done) return reads;
        }
    };
    {
        SCOPED_TRACE("subscription");
        plant();
        auto pass = cache_->subscribe_begin();
        const auto reads = share_of_reads([&] { return cache_->subscribe_step(pass, d_); });
        EXPECT_EQ(rows(), whole);
        EXPECT_GE(reads.size(), records / tw_quarantine_sync_step_records);
        for (const std::size_t read : reads) EXPECT_LE(read, tw_quarantine_sync_step_records);
        EXPECT_EQ(d_.calls.back(), "scan_complete");
    }
    {
        SCOPED_TRACE("discovery");
        plant();
        auto run = cache_->discovery_begin({}, 0, d_);
        while (!cache_->discovery_walk(run, d_)) {
        }
        const auto reads = share_of_reads([&] { return cache_->discovery_record(run, d_); });
        EXPECT_EQ(rows(), whole);
        EXPECT_GE(reads.size(), records / tw_quarantine_sync_step_records);
        for (const std::size_t read : reads) EXPECT_LE(read, tw_quarantine_sync_step_records);
    }
}

TEST_F(QuarantineCache, AUserGetsAtMostTheBoundOfDirectoriesRecordedAndGoneOnesLoseTheirRecords) {
    const std::vector<std::string> paths = one_past_the_bound();
    tw_test::scoped_capture_log_t log;
    cache_->discovery(paths_t(paths.begin(), paths.end()), 1000, d_);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), std::to_string(tw_quarantine_dirs_per_user));
    EXPECT_EQ(log->lines_starting("Warning: Quarantine: too many quarantine directories of uid 1000").size(), 1u);
    // Root's discovery is not bounded; nor is the daemon's own placement.
    cache_->discovery({paths.back()}, 0, d_);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), std::to_string(tw_quarantine_dirs_per_user + 1));

    // Those gone for good lose their records at the next subscription; one
    // whose volume may come back keeps it.
    d_.at.erase(paths[0] + "/.vorlo.quarantine");
    d_.at.erase(paths[1] + "/.vorlo.quarantine");
    d_.forgettable_paths = {paths[0] + "/.vorlo.quarantine"};
    cache_->subscribe(d_);
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent;"), std::to_string(tw_quarantine_dirs_per_user));
    EXPECT_EQ(raw()->scalar("SELECT COUNT(*) FROM persistent WHERE CAST(path AS TEXT) = '" + paths[0] +
                            "/.vorlo.quarantine';"),
              "0");
}

// Records are read from files their owner writes and copied into root's
// index: one owner's records stop entering it at that owner's budget, summed
// over all of the owner's directories and held from one sync to the next,
// while another user's and root's own go on. Each record here costs a third
// of the budget and a little more, so two fit and a third does not.
TEST_F(QuarantineCache, AnOwnersRecordsPastTheIndexBudgetAreLeftOutWhileOthersAreIndexed) {
    const std::size_t third = static_cast<std::size_t>(tw_quarantine_index_bytes_per_user / 3);
    const auto big = [&](unsigned n) {
        vx::QEntry entry = make_entry(uuid_of(n));
        entry.mutable_report()->add_log(std::string(third, 'x'));
        return entry;
    };
    const auto owned = [](std::uint64_t ino, std::uint32_t uid) {
        vx::FileStat stat = tw_test::dir_stat(1, ino);
        stat.set_uid(uid);
        return stat;
    };
    struct dir_spec_t {
        const char* top;
        std::uint32_t owner;
        std::vector<unsigned> entries;
    };
    const dir_spec_t dirs[] = {
        {"/a", 1000, {1}},
        {"/b", 1000, {2, 3, 11}},
        {"/c", 2000, {4, 5}},  // small: another owner is never held back
        {"/r", 0, {6, 7, 8}},
    };
    std::map<std::string, std::shared_ptr<dir_t>> made;
    std::uint64_t ino = 10;
    for (const dir_spec_t& spec : dirs) {
        const std::string path = std::string(spec.top) + "/.vorlo.quarantine";
        auto dir = d_.add_dir(path, owned(ino++, spec.owner));
        for (unsigned n : spec.entries) dir->entries[uuid_of(n)] = spec.owner == 2000 ? make_entry(uuid_of(n)) : big(n);
        made[spec.top] = dir;
    }
    const auto indexed = [&](std::initializer_list<unsigned> numbers) {
        std::string list;
        for (unsigned n : numbers) list += (list.empty() ? "" : ",") + uuid_of(n);
        return list;
    };
    const auto past_budget = [](const tw_test::capture_log_t& lines, std::uint32_t uid) {
        return lines.lines_starting("Warning: Quarantine: records of uid " + std::to_string(uid) +
                                    " reached the bound of " + std::to_string(tw_quarantine_index_bytes_per_user) +
                                    " bytes in the index")
            .size();
    };
    // Subscribed first, so that each discovery syncs in path order.
    subscribe_one();
    tw_test::scoped_capture_log_t log;
    cache_->discovery({"/a", "/b", "/c", "/r"}, 0, d_);
    EXPECT_EQ(files(), indexed({1, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(past_budget(*log, 1000), 1u);
    EXPECT_EQ(past_budget(*log, 2000), 0u);
    EXPECT_EQ(d_.count("read_entry " + uuid_of(3)), 1u);
    EXPECT_EQ(d_.count("read_entry " + uuid_of(11)), 0u) << "what comes after the first left out is not read";

    // The next syncs count what the index holds: a record already indexed
    // that grew past the budget leaves it, and what it held lets others in.
    log->clear();
    made["/a"]->entries[uuid_of(1)] = big(1);
    made["/a"]->entries[uuid_of(1)]->mutable_report()->add_log(std::string(third, 'x'));
    made["/b"]->entries[uuid_of(9)] = big(9);
    cache_->discovery({"/a", "/b"}, 1000, d_);
    EXPECT_EQ(files(), indexed({2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(past_budget(*log, 1000), 2u);

    // What the owner takes away frees room for a record left out before.
    made["/b"]->entries.erase(uuid_of(2));
    cache_->discovery({"/b"}, 1000, d_);
    EXPECT_EQ(files(), indexed({3, 4, 5, 6, 7, 8, 9}));
}

// The ledger that the syncs in progress of one owner's directories share
// counts what the index holds of that owner's records: a record added
// counts its cost, one rewritten its new cost in place of its old one, one
// removed nothing any more, whichever sync wrote it.
TEST_F(QuarantineCache, AnOwnersLedgerCountsWhatTheIndexHoldsOfItsRecords) {
    const auto owned = [](std::uint64_t ino) {
        vx::FileStat stat = tw_test::dir_stat(1, ino);
        stat.set_uid(1000);
        return stat;
    };
    const std::string held_path = "/a/.vorlo.quarantine", synced_path = "/b/.vorlo.quarantine";
    auto held = d_.add_dir(held_path, owned(10));
    auto synced = d_.add_dir(synced_path, owned(11));
    for (unsigned n = 1; n <= 3; ++n) held->entries[uuid_of(n)] = make_entry(uuid_of(n));
    for (unsigned n = 11; n <= 13; ++n) synced->entries[uuid_of(n)] = make_entry(uuid_of(n));
    subscribe_one();
    cache_->discovery({"/a", "/b"}, 0, d_);
    // What the index holds of a directory's records, as another connection
    // reads it.
    const auto indexed_bytes = [&](const std::string& path) {
        return std::stoll(raw()->scalar(
            "SELECT IFNULL(SUM(LENGTH(entry) + LENGTH(original_path)), 0) FROM file f JOIN quarantine q ON "
            "f.quarantine_id = q.quarantine_id WHERE CAST(q.path AS TEXT) = '" +
            path + "';"));
    };
    const auto row_of = [&](const std::string& path) {
        std::int64_t id = 0;
        vx::FileStat row;
        EXPECT_TRUE(db_->find_quarantine(path, id, row));
        return id;
    };
    // A sync of the owner's other directory in progress keeps the ledger.
    d_.select_qdir(held_path);
    tw_quarantine_cache_t::sync_t in_progress = cache_->sync_begin(held_path, held->stat, row_of(held_path), d_);
    std::size_t one = 1;
    ASSERT_FALSE(cache_->sync_step(in_progress, d_, one));
    ASSERT_TRUE(in_progress.ledger);
    const std::int64_t at_start = indexed_bytes(synced_path);

    const auto grown = [](unsigned n, std::size_t bytes) {
        vx::QEntry entry = make_entry(uuid_of(n));
        entry.mutable_report()->add_log(std::string(bytes, 'x'));
        return entry;
    };
    struct case_t {
        const char* what;
        std::function<void()> change;
    };
    const case_t cases[] = {
        {"a record added", [&] { synced->entries[uuid_of(14)] = make_entry(uuid_of(14)); }},
        {"a record rewritten larger", [&] { synced->entries[uuid_of(14)] = grown(14, 5000); }},
        {"a record rewritten smaller", [&] { synced->entries[uuid_of(14)] = grown(14, 100); }},
        {"a record removed", [&] { synced->entries.erase(uuid_of(14)); }},
        {"a record indexed before the ledger removed", [&] { synced->entries.erase(uuid_of(11)); }},
        {"one rewritten, one added and one removed at once",
         [&] {
             synced->entries[uuid_of(12)] = grown(12, 3000);
             synced->entries[uuid_of(15)] = grown(15, 700);
             synced->entries.erase(uuid_of(13));
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        d_.select_qdir(synced_path);
        cache_->sync(synced_path, synced->stat, row_of(synced_path), d_);
        const std::int64_t change = indexed_bytes(synced_path) - at_start;
        EXPECT_EQ(in_progress.ledger->by_dir[key_of(synced->stat)], change);
        EXPECT_EQ(in_progress.ledger->total, change) << "the sync in progress wrote nothing";
    }
}

// A look decided at once takes from its step's share the elements its path
// costs a walk: "/" and separators alone cost nothing, "." nothing, ".."
// one (core/path_walk.h counts them).
TEST(QdirLook, AnAdoptionAtOnceTakesThePathsOwnElementsAsAWalkCountsThem) {
    for (const auto& [path, own] : std::vector<std::pair<std::string, std::size_t>>{
             {"/", 0}, {"/a", 1}, {"//a/./b/", 2}, {"/a/../b/.vorlo.quarantine", 4}}) {
        SCOPED_TRACE(path);
        auto look = tw_qdir_adopt_at_once(path, [](tw_qdir_look_t&) { return vx::FileStat(); });
        std::size_t budget = 10;
        EXPECT_TRUE(look->go(budget));
        EXPECT_EQ(budget, 10 - own);
    }
}

// The index of a failed file is replaced by a new one: the directories it
// knew are taken over (under the same checks), and a user's records beyond
// the bound are not.
TEST_F(QuarantineCache, ANewIndexTakesOverTheDirectoriesTheFailedOneKnew) {
    d_.add_dir("/.vorlo.quarantine", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    d_.add_dir("/tree/.vorlo.quarantine", tw_test::dir_stat(3, 4))->entries[uuid_of(2)] = make_entry(uuid_of(2));
    cache_->take_over({"/.vorlo.quarantine", "/tree/.vorlo.quarantine", "/vanished/.vorlo.quarantine", "relative"},
                      d_);
    EXPECT_EQ(raw()->scalar("SELECT group_concat(CAST(path AS TEXT)) FROM (SELECT path FROM persistent ORDER BY "
                            "path);"),
              "/.vorlo.quarantine,/tree/.vorlo.quarantine");
    cache_->subscribe(d_);
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2));
    EXPECT_EQ(cache_->known_paths().size(), 2u);
}

// Another directory at a recorded path (made anew, or swapped by its owner)
// never inherits the rows, and so the file ids, of the one before.
TEST_F(QuarantineCache, ADirectoryMadeAnewAtAPathReplacesTheRowsOfTheOldOne) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    subscribe_one();
    const std::int64_t old_row = db_->find_file(1, uuid_of(1));
    ASSERT_GT(old_row, 0);
    // The same uuid in the new directory is another entry.
    d_.add_dir("/q", tw_test::dir_stat(1, 3))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    cache_->subscribe(d_);
    vx::QEntry entry;
    std::int64_t q = 0;
    std::string path;
    EXPECT_FALSE(db_->get_entry(old_row, entry, q, path)) << "the old file id leads nowhere";
    EXPECT_EQ(files(), uuid_of(1));
    EXPECT_EQ(raw()->scalar("SELECT dev || ':' || ino FROM quarantine;"), "1:3");
    EXPECT_EQ(d_.changed_files().front(), old_row);
}

TEST_F(QuarantineCache, DiscoveryWithoutSubscribersRecordsPathsOnlyAndInitialDiscoveryRunsOnANewIndexOnly) {
    d_.volume = {"/.vorlo.quarantine"};
    d_.home = {"/home/u/.vorlo.quarantine"};
    d_.add_dir("/.vorlo.quarantine", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    initial_discovery();
    EXPECT_EQ(dump(), "/.vorlo.quarantine||");
    EXPECT_EQ(d_.count("quarantine_found /.vorlo.quarantine"), 1u);

    db_.reset();
    cache_.reset();
    SetUp();
    ASSERT_FALSE(db_->created());
    d_.calls.clear();
    initial_discovery();
    EXPECT_TRUE(d_.calls.empty());
}

// A subscription in steps takes a share of path elements per step, and
// counts its subscriber from its first: an entry stored into a directory it
// already passed is indexed at once. A pass begun with no subscriber syncs
// every directory, and so does one begun while such a pass still runs (the
// index may lack what was stored before); a later one syncs none unchanged.
TEST_F(QuarantineCache, ASubscriptionInStepsCountsFromItsFirstStepAndSyncsAllWhileAFullPassRuns) {
    auto a = d_.add_dir("/a", tw_test::dir_stat(1, 2));
    a->entries[uuid_of(1)] = make_entry(uuid_of(1), "/home/u/x", 1, "/a");
    auto b = d_.add_dir("/b", tw_test::dir_stat(1, 3));
    b->entries[uuid_of(2)] = make_entry(uuid_of(2), "/home/u/y", 1, "/b");
    db_->insert_persistent("/a", 1);
    db_->insert_persistent("/b", 1);
    const std::size_t share = tw_quarantine_discovery_step_elements;
    d_.look_elements = share + 1;  // two directories: three steps' shares

    auto first = cache_->subscribe_begin();
    EXPECT_EQ(cache_->subscribers(), 1) << "counted from the start";
    EXPECT_FALSE(cache_->subscribe_step(first, d_));
    EXPECT_FALSE(cache_->subscribe_step(first, d_));  // "/a" taken, "/b" begun
    EXPECT_EQ(d_.count("list_uuids"), 1u);
    a->entries[uuid_of(3)] = make_entry(uuid_of(3), "/home/u/z", 1, "/a");
    cache_->quarantine(*a->entries[uuid_of(3)], d_);
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(3)) << "stored beside the pass: indexed at once";

    // Begun while the first pass runs: it syncs every directory too.
    d_.calls.clear();
    auto second = cache_->subscribe_begin();
    int steps = 1;
    while (!cache_->subscribe_step(second, d_)) ++steps;
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(d_.count("list_uuids"), 2u);
    EXPECT_EQ(d_.calls.back(), "scan_complete");
    while (!cache_->subscribe_step(first, d_)) {
    }
    EXPECT_EQ(cache_->subscribers(), 2);
    EXPECT_EQ(files(), uuid_of(1) + "," + uuid_of(2) + "," + uuid_of(3));

    d_.calls.clear();
    auto third = cache_->subscribe_begin();
    while (!cache_->subscribe_step(third, d_)) {
    }
    EXPECT_EQ(d_.count("list_uuids"), 0u) << "no full pass runs any more";
    EXPECT_EQ(cache_->subscribers(), 3);

    // One that fails part-way, in one go, counts nothing.
    d_.fail = [](const std::string& call) {
        if (call == "adopt_qdir /b")
            throw boost::system::system_error(boost::system::error_code(vx::EC_PERMISSION_DENIED));
    };
    EXPECT_THROW(cache_->subscribe(d_), boost::system::system_error);
    EXPECT_EQ(cache_->subscribers(), 3);
}

TEST_F(QuarantineCache, AQuarantinedEntryWritesOnlyItsPathWithoutSubscribers) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2));
    const vx::QEntry entry = make_entry(uuid_of(1));
    cache_->quarantine(entry, d_);
    EXPECT_EQ(dump(), "/q||");
    EXPECT_TRUE(d_.changed.empty());

    subscribe_one();
    cache_->quarantine(entry, d_);
    cache_->quarantine(entry, d_);  // a second time: the same row
    EXPECT_EQ(d_.changed_files(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(dump(), "/q|1:/q:1:2|1:1:" + uuid_of(1));

    vx::QEntry elsewhere = make_entry(uuid_of(2), "/home/u/x", 5, "/nowhere");
    expect_refused([&] { cache_->quarantine(elsewhere, d_); }, vx::EC_NO_SUCH_ENTRY, "quarantine");
    EXPECT_EQ(d_.calls.back(), "quarantine_removed /nowhere");
}

// vmon writes the same file.
TEST_F(QuarantineCache, AnotherWritersLockIsWaitedOutAndAStopEndsTheWait) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    tw_test::scoped_capture_log_t log;
    {
        tw_test::lock_holder_t other(file(), std::chrono::milliseconds(150));
        cache_->subscribe(d_);
        EXPECT_TRUE(other.releasing()) << "subscribed while the lock was held";
    }
    EXPECT_TRUE(log->has("Debug: Quarantine database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_EQ(files(), uuid_of(1));

    cache_->unsubscribe();
    log->clear();
    tw_test::lock_holder_t holder(file());
    const std::string outcome = tw_test::interrupt_while(
        [&] { cache_->subscribe(d_); },
        [&] { return !log->lines_starting("Debug: Quarantine database: BUSY").empty(); },
        [&] { holder.release(); });
    EXPECT_EQ(outcome, "interrupted");
    EXPECT_EQ(db_->depth(), 0);
    EXPECT_EQ(cache_->subscribers(), 0);
    cache_->subscribe(d_);
    EXPECT_EQ(cache_->subscribers(), 1);
}

// A resync reads a large directory a share of records per step, as a sync
// does, and its rows are those a sync in one go writes; one that is not
// allowed a sync yet takes the directory and waits with the sync wanted.
TEST_F(QuarantineCacheSteps, AResyncReadsALargeDirectoryAShareOfRecordsPerStep) {
    subscribe_one();
    plant();
    cache_->sync("/q", dir_->stat, q_, d_);
    const std::string whole = rows();
    plant();
    tw_quarantine_cache_t::resync_t run = cache_->resync_begin("/q", key_of(dir_->stat));
    run.may_sync = false;
    EXPECT_FALSE(cache_->resync_step(run, d_));
    ASSERT_TRUE(run.wanted);
    EXPECT_FALSE(run.syncing);
    EXPECT_EQ(d_.count("adopt_qdir /q"), 1u);
    run.may_sync = true;
    std::vector<std::size_t> reads;
    for (bool ended = false; !ended;) {
        const std::size_t before = d_.calls.size();
        ended = cache_->resync_step(run, d_);
        reads.push_back(static_cast<std::size_t>(
            std::count_if(d_.calls.begin() + static_cast<std::ptrdiff_t>(before), d_.calls.end(),
                          [](const std::string& call) { return call.rfind("read_entry ", 0) == 0; })));
        ASSERT_LT(reads.size(), 100u);
    }
    EXPECT_GE(reads.size(), records / tw_quarantine_sync_step_records);
    for (const std::size_t n : reads) EXPECT_LE(n, tw_quarantine_sync_step_records);
    EXPECT_EQ(rows(), whole);
}

// A directory to resync that is another one by now (swapped in after the
// check that took it) is not indexed: its path's rows are forgotten.
TEST_F(QuarantineCache, AResyncOfADirectoryReplacedMeanwhileForgetsItsRows) {
    d_.add_dir("/q", tw_test::dir_stat(1, 2))->entries[uuid_of(1)] = make_entry(uuid_of(1));
    db_->insert_persistent("/q", 1);
    subscribe_one();
    ASSERT_EQ(files(), uuid_of(1));
    d_.add_dir("/q", tw_test::dir_stat(1, 3))->entries[uuid_of(2)] = make_entry(uuid_of(2));
    cache_->resync("/q", tw_file_key_t(1, 2), d_);
    EXPECT_EQ(dump(), "/q||");
    EXPECT_EQ(d_.changed_files().size(), 1u);
}

class QuarantineCacheOp : public QuarantineCache {
protected:
    // /q and /twin are one directory holding entry 1; /lone holds entry 2.
    void SetUp() override {
        QuarantineCache::SetUp();
        auto dir = d_.add_dir("/q", tw_test::dir_stat(1, 2));
        d_.at["/twin"] = dir;
        dir->entries[uuid_of(1)] = make_entry(uuid_of(1));
        d_.add_dir("/lone", tw_test::dir_stat(5, 6))->entries[uuid_of(2)] = make_entry(uuid_of(2));
        for (const char* path : {"/q", "/twin", "/lone"}) db_->insert_persistent(path, 1);
        subscribe_one();
        entry1_ = db_->find_file(quarantine_id("/q"), uuid_of(1));
        entry2_ = db_->find_file(quarantine_id("/lone"), uuid_of(2));
        ASSERT_GT(entry1_, 0);
        ASSERT_GT(entry2_, 0);
        d_.calls.clear();
    }
    std::int64_t quarantine_id(const std::string& path) {
        std::int64_t id = 0;
        vx::FileStat stat;
        db_->find_quarantine(path, id, stat);
        return id;
    }
    std::int64_t entry1_ = 0, entry2_ = 0;
};

TEST_F(QuarantineCacheOp, AnOperationRewritesOrDeletesTheRow) {
    d_.op = [](vx::QEntry& e) {
        e.add_history()->set_action(vx::QENTRY_ACTION_RESTORE);
        e.mutable_history(0)->set_action_time(5);
        e.mutable_history(0)->set_result(vx::EC_OK);
        return true;
    };
    cache_->op_request(entry1_, d_);
    EXPECT_EQ(d_.calls, (std::vector<std::string>{"select_qdir /q", "apply_op"}));
    vx::QEntry stored;
    std::int64_t q = 0;
    std::string path;
    ASSERT_TRUE(db_->get_entry(entry1_, stored, q, path));
    EXPECT_EQ(stored.history_size(), 1);

    d_.op = [](vx::QEntry&) { return false; };
    cache_->op_request(entry1_, d_);
    EXPECT_FALSE(db_->get_entry(entry1_, stored, q, path));
    EXPECT_EQ(d_.changed_files(), (std::vector<std::int64_t>{entry1_, entry1_}));

    expect_refused([&] { cache_->op_request(entry1_, d_); }, vx::EC_RECORD_NOT_FOUND, "op_request");
    expect_refused([&] { cache_->quarantine_file_path(entry1_); }, vx::EC_RECORD_NOT_FOUND, "quarantine_file_path");
    EXPECT_EQ(cache_->quarantine_file_path(entry2_), "/lone/" + uuid_of(2) + ".d2");
}

// The files of an operation are done in steps that may outlast the index:
// its end finds the row again by the directory and the entry id, and writes
// what the operation left: the row rewritten, made anew while there are
// subscribers, or deleted; nothing when its directory's row names another
// directory.
TEST_F(QuarantineCacheOp, AnOperationEndingAfterItsRowMovedWritesTheRowItFindsAgain) {
    const tw_quarantine_cache_t::op_target_t target = cache_->op_begin(entry1_, d_);
    EXPECT_EQ(target.path, "/q");
    EXPECT_EQ(target.entry.entry_id(), uuid_of(1));
    vx::QEntry done = target.entry;
    done.add_history()->set_action(vx::QENTRY_ACTION_CURE);
    done.mutable_history(0)->set_action_time(5);
    done.mutable_history(0)->set_result(vx::EC_OK);
    const auto history_of = [&](std::int64_t row) {
        vx::QEntry stored;
        std::int64_t q = 0;
        std::string path;
        return db_->get_entry(row, stored, q, path) ? stored.history_size() : -1;
    };

    // Rebuilt meanwhile under another row id.
    db_->delete_file(entry1_);
    const std::int64_t again = db_->insert_file(quarantine_id("/q"), target.entry);
    cache_->op_end(target, done, true, d_);
    EXPECT_EQ(history_of(again), 1);
    EXPECT_EQ(d_.changed_files().back(), again);

    // Gone meanwhile: made anew.
    db_->delete_file(again);
    cache_->op_end(target, done, true, d_);
    const std::int64_t anew = db_->find_file(quarantine_id("/q"), uuid_of(1));
    EXPECT_GT(anew, again);
    EXPECT_EQ(history_of(anew), 1);

    // The entry went: its row goes.
    cache_->op_end(target, done, false, d_);
    EXPECT_EQ(db_->find_file(quarantine_id("/q"), uuid_of(1)), 0);
    EXPECT_EQ(d_.changed_files().back(), anew);

    // Another directory recorded at the path: nothing written.
    db_->update_quarantine(quarantine_id("/q"), tw_test::dir_stat(1, 3));
    const std::string before = dump();
    cache_->op_end(target, done, true, d_);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(db_->depth(), 0);
}

// A handler's answer is checked like an info file before it is written.
TEST_F(QuarantineCacheOp, AnInvalidEntryFromTheOperationIsRefusedAndNothingIsWritten) {
    d_.op = [](vx::QEntry& e) {
        e.mutable_report()->set_object("relative");
        return true;
    };
    const std::string before = dump();
    expect_refused([&] { cache_->op_request(entry1_, d_); }, vx::EC_DATA_CORRUPTED, "Invalid quarantine entry");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(db_->depth(), 0);
}

// The entry goes along, for the requester's right to it to be judged; a
// refusal there writes nothing either.
TEST_F(QuarantineCacheOp, AVmonEntryIsOnlyForwarded) {
    raw()->exec("UPDATE file SET director=202 WHERE file_id=" + std::to_string(entry1_) + ";");
    const std::string before = dump();
    cache_->op_request(entry1_, d_);
    EXPECT_EQ(d_.calls, std::vector<std::string>{"forward_to_vmon " + uuid_of(1)});
    EXPECT_EQ(dump(), before);

    d_.fail = [](const std::string& call) {
        if (call.starts_with("forward_to_vmon"))
            throw boost::system::system_error(boost::system::error_code(vx::EC_PERMISSION_DENIED));
    };
    EXPECT_THROW(cache_->op_request(entry1_, d_), boost::system::system_error);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(db_->depth(), 0);
}

// An operation acts only in the directory its row was indexed from, while it
// is still the one recorded: a vanished directory, another directory at the
// path, or the same directory reached through its twin path do not answer.
TEST_F(QuarantineCacheOp, ADirectoryNotTheRecordedOneFailsTheOperationAndLeavesTheRows) {
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"vanished", [&] { d_.at.erase("/q"); }},
        {"another directory at the path", [&] { d_.add_dir("/q", tw_test::dir_stat(1, 3)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = d_.at["/twin"];
        c.change();
        d_.calls.clear();
        const std::string before = dump();
        expect_refused([&] { cache_->op_request(entry1_, d_); }, vx::EC_FILE_WAS_CHANGED, "op_request");
        EXPECT_EQ(d_.calls, (std::vector<std::string>{"select_qdir /q"}));
        EXPECT_EQ(dump(), before);
        EXPECT_EQ(db_->depth(), 0);
        d_.at["/q"] = kept;
    }
    // Back in place, the entry is acted on again.
    cache_->op_request(entry1_, d_);
    EXPECT_EQ(d_.calls.back(), "apply_op");
}

TEST_F(QuarantineCacheOp, ADatabaseErrorMidwayLeavesTheIndexAsBeforeTheOperation) {
    auto dir = d_.at["/lone"];
    dir->entries[uuid_of(3)] = make_entry(uuid_of(3));
    dir->entries[uuid_of(4)] = make_entry(uuid_of(4));
    d_.at["/.vorlo.quarantine"] = dir;
    const std::string before = dump();
    d_.fail = [](const std::string& call) {
        if (call == "read_entry " + uuid_of(4)) throw tw_db_error_t("injected");
    };
    // The new path is recorded, its row made, entry 2 rewritten and entry 3
    // added before the failure.
    db_->begin();  // the caller's batch
    EXPECT_THROW(cache_->discovery({"/"}, 0, d_), tw_db_error_t);
    EXPECT_EQ(db_->depth(), 1);
    db_->commit();
    EXPECT_EQ(dump(), before);
}

TEST_F(QuarantineCacheOp, RemovingADirectoryActsOnlyWhenItIsGone) {
    const std::string before = dump();
    cache_->remove("/lone", d_);
    EXPECT_EQ(dump(), before);
    d_.at.erase("/lone");
    cache_->remove("/lone", d_);
    EXPECT_EQ(d_.changed_files(), std::vector<std::int64_t>{entry2_});
    EXPECT_EQ(files(), uuid_of(1));
    cache_->unsubscribe();
    d_.at.erase("/q");
    d_.calls.clear();
    cache_->remove("/q", d_);
    EXPECT_TRUE(d_.calls.empty());
}

}  // namespace
