// The result cache: following the configuration and the engine's core
// fingerprint, validity, shared entries, refusal by limits, and the bound.
#include "scan/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "cf/fd.h"
#include "core/inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

// A configuration that keeps the installed (capturing) log sink.
std::unique_ptr<vx::TarnwickConfig> config_keeping_the_log(const std::string& dir, std::uint32_t size,
                                                           bool debug) {
    // The debug level is needed because the cache's lines are logged at that level. With a higher
    // threshold the tests that look for "Debug: Cache: " lines would find none, whatever the
    // cache's own switch says.
    auto config = tw_test::test_config(dir, vx::LOG_LEVEL_DEBUG);
    config->mutable_actual_log()->set_type(vx::Log::AUTO);
    // A size of 0 turns storing off, so a test that expects hits has to pass a bound that holds
    // its entries.
    config->set_max_cache_size(size);
    config->set_debug_cache(debug);
    return config;
}

// The cache and the signals that feed it live inside the inventory's loop.
template <class Fn>
auto in_loop(tw_inventory_t& inventory, Fn fn) {
    // Passes back whatever `fn` returns, so a test can read the cache's state inside the loop and
    // check it outside.
    return tw_test::in_loop(inventory.io_context(), std::move(fn));
}

TEST(Cache, FollowsTheConfiguration) {
    tw_test::temp_dir_t tmp;
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_test_inventory();
    tw_cache_t cache(*inventory);
    in_loop(*inventory, [&] {
        EXPECT_FALSE(cache.debug());
        // A bound of 0 holds until a configuration arrives, which is why a cache built before that
        // point stores nothing.
        EXPECT_EQ(cache.max_size(), 0u);

        // The first of three configurations, and the one that gives the single log line checked
        // below. The line appears although debug was off until now, so the switch of a
        // configuration must be in force before its bound is logged.
        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, true));
        EXPECT_TRUE(cache.debug());
        EXPECT_EQ(cache.max_size(), 1000u);
        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, false));
        EXPECT_FALSE(cache.debug());
        // The bound does change here, from 1000 to 0, but the debug switch is off, so no second
        // line is logged.
        inventory->set_config(config_keeping_the_log(tmp.path(), 0, false));
        EXPECT_EQ(cache.max_size(), 0u);
    });

    // The bound is logged when it changes, not on every configuration, and
    // like every line of the cache only while its debug lines are asked for.
    EXPECT_TRUE(log->lines_starting("Info: using MaxCacheSize").empty());
    const auto lines = log->lines_starting("Debug: Cache: using MaxCacheSize = ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Debug: Cache: using MaxCacheSize = 1000");
}

TEST(Cache, StartsWithTheKnownFingerprintAndFollowsItsChanges) {
    tw_test::temp_dir_t tmp;
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_test_inventory();
    // Set before the cache exists, so its change signal has already gone by. The cache has to read
    // the current value when it is built, or it would start with an empty fingerprint.
    inventory->set_core_fingerprint("abc");
    tw_cache_t cache(*inventory);
    in_loop(*inventory, [&] {
        EXPECT_EQ(cache.core_fingerprint(), "abc");

        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, false));
        // Fingerprints are raw bytes, not text. The log shows them as upper-case hex, so these two
        // bytes would read 02CD.
        inventory->set_core_fingerprint(std::string("\x02\xcd", 2));
        EXPECT_EQ(cache.core_fingerprint(), std::string("\x02\xcd", 2));
        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, true));
        inventory->set_core_fingerprint(std::string("\x01\xab", 2));
        EXPECT_EQ(cache.core_fingerprint(), std::string("\x01\xab", 2));
    });
    // Said only while the cache's debug lines are asked for.
    EXPECT_FALSE(log->has("Debug: Cache: core fingerprint changed to (02CD)"));
    // The switch was turned on between the two changes, so the second fingerprint, bytes 01 and
    // ab, is the one that is logged.
    EXPECT_TRUE(log->has("Debug: Cache: core fingerprint changed to (01AB)"));
    EXPECT_TRUE(log->lines_starting("Info: core fingerprint").empty());
}

TEST(Cache, DestructionDisconnectsFromTheInventory) {
    auto inventory = tw_test::make_test_inventory();
    // The inventory may have slots of its own, so the counts are compared with this starting point
    // and not with zero.
    const auto config_slots = inventory->config_signal.num_slots();
    const auto fingerprint_slots = inventory->fingerprint_signal.num_slots();
    {
        tw_cache_t cache(*inventory);
        EXPECT_EQ(inventory->config_signal.num_slots(), config_slots + 1);
        EXPECT_EQ(inventory->fingerprint_signal.num_slots(), fingerprint_slots + 1);
    }
    // A slot left connected would call into a destroyed cache at the next signal, so both counts
    // must be back where they began.
    EXPECT_EQ(inventory->config_signal.num_slots(), config_slots);
    EXPECT_EQ(inventory->fingerprint_signal.num_slots(), fingerprint_slots);
    inventory->set_core_fingerprint("x");  // reaches no destroyed cache
}


// A cache with a configured bound, and helpers that run inside the loop.
class CacheTest : public ::testing::Test {
protected:
    // Without a bound above 0 the cache would refuse every store and each test would see only
    // misses. This one is far larger than the few small entries most tests make, so nothing is
    // evicted unless a test lowers it.
    void SetUp() override { configure(100000); }

    void configure(std::uint32_t size, bool debug = true) {
        // Setting the configuration signals the cache, which applies the new bound and purges at
        // once. That has to happen inside the loop, like every other operation on the cache.
        in_loop(*inventory_, [&] { inventory_->set_config(config_keeping_the_log(tmp_.path(), size, debug)); });
    }
    template <class Fn>
    auto loop(Fn fn) {
        return in_loop(*inventory_, std::move(fn));
    }
    std::uint64_t usage() {
        return loop([&] { return cache_.memory_usage(); });
    }
    std::uint64_t count() {
        return loop([&] { return cache_.entry_count(); });
    }
    void put_report(tw_file_key_t key, std::int64_t ctime, std::int64_t time, const vx::ScanReport& r) {
        loop([&] { cache_.put_report(key, ctime, time, r); });
    }
    void put_sha1(tw_file_key_t key, std::int64_t ctime, std::int64_t time, const std::string& sha1) {
        loop([&] { cache_.put_sha1(key, ctime, time, sha1); });
    }
    tw_cache_t::report_t get_report(tw_file_key_t key, std::int64_t ctime) {
        // The null argument asks without options, so no limit check is made and a report stopped
        // at a limit is still a hit. Tests use this to see whether an entry is present, and
        // `report` to see whether it is good enough for given options. A hit also moves the entry
        // to the front, so a check can change which entry is evicted next.
        return loop([&] { return cache_.get_report(key, ctime, nullptr); });
    }
    template <class T>
    tw_cache_t::report_t report(tw_file_key_t key, std::int64_t ctime, const T& options) {
        return loop([&] { return cache_.report(key, ctime, options); });
    }
    tw_cache_t::sha1_lookup_t get_sha1(tw_file_key_t key, std::int64_t ctime) {
        return loop([&] { return cache_.get_sha1(key, ctime); });
    }

    tw_test::temp_dir_t tmp_;
    tw_test::scoped_capture_log_t log_;
    // The order of these members matters. `cache_` is built from `*inventory_`, so the inventory
    // must be declared first, and members are destroyed in reverse, so the cache disconnects from
    // signals that still exist.
    std::unique_ptr<tw_inventory_t> inventory_ = tw_test::make_test_inventory();
    tw_cache_t cache_{*inventory_};
};

// A clean report as the engine sends it: path, heuristics on.
vx::ScanReport clean_report(const std::string& path = "/srv/a") {
    vx::ScanReport r;
    r.set_object(path);
    r.set_size(10);
    // A report made without heuristics is refused to options that ask for them. With the flag on,
    // this report is refused to nobody until a test adds a limit error.
    r.set_heuristic_analysis(true);
    return r;
}

// A report whose serialized form (without `object`) is `length` bytes, or the
// next length that padding reaches when not `exact`.
vx::ScanReport report_of_length(std::size_t length, bool exact = true) {
    vx::ScanReport r = clean_report();
    // Grows one string field a byte at a time and measures a copy without `object`, as that is the
    // size the cache accounts for. The caller gets the report with its `object` still set.
    for (std::size_t pad = 0;; ++pad) {
        r.set_se_version(std::string(pad, 'v'));
        vx::ScanReport stored = r;
        stored.clear_object();
        // Some lengths cannot be reached. Protobuf writes a string's length as a varint, so going
        // from 127 to 128 padding bytes adds two bytes, one for the text and one for the longer
        // prefix. Without `exact` the first size past the gap is returned, and a `length` below
        // the smallest report gives that smallest report.
        if (stored.ByteSizeLong() == length || (!exact && stored.ByteSizeLong() > length)) return r;
        if (stored.ByteSizeLong() > length) throw std::logic_error("length not reachable");
    }
}

// Twenty bytes, the size of a SHA-1 digest. An entry holding just this is accounted as 20 + 97 =
// 117 bytes, the number seen in the expected log lines, where 97 is `entry_overhead`.
const std::string sha1_a(20, '\xab');
const std::string sha1_b(20, '\x01');
const std::string hex_a = "ABABABABABABABABABABABABABABABABABABABAB";

TEST(Cache, BeforeTheFirstConfigurationNothingIsStored) {
    auto inventory = tw_test::make_test_inventory();
    tw_cache_t cache(*inventory);
    in_loop(*inventory, [&] {
        cache.put_report({1, 2}, 100, 50, clean_report());
        cache.put_sha1({1, 2}, 100, 50, sha1_a);
        EXPECT_EQ(cache.get_report({1, 2}, 100, nullptr).status, tw_cache_t::none);
        EXPECT_EQ(cache.get_sha1({1, 2}, 100).status, tw_cache_t::none);
        EXPECT_EQ(cache.entry_count(), 0u);
    });
}

// A change stamped on a file is never in a later second than the cache's
// clock read after it: else a file changed twice in one second, scanned in
// between, would be trusted after the second change. The file is asked
// before each change, so the kernel may stamp the change from its fine clock;
// the loop crosses two second boundaries, where a coarse clock lags.
TEST(Cache, TheClockIsNeverBehindAChangeJustStamped) {
    tw_test::temp_dir_t dir;
    const cf_fd_t fd(::open((dir / "changing").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // At least one second boundary would pass within any run longer than a second; a target two
    // seconds ahead makes the loop cross two. `now` starts at 0, so the body runs at least once.
    const std::int64_t until = tw_cache_seconds() + 2;
    std::uint64_t changes = 0, behind = 0;
    for (std::int64_t now = 0; now < until; ++changes) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        // Writes the same byte at the same place, so the file does not grow however many rounds
        // the loop makes, yet each write still stamps a new change time.
        ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        // The clock must be read after the change was stamped. Read before it, a second boundary
        // falling in between would count as a clock that is behind although it is right.
        now = tw_cache_seconds();
        // Counted and not checked here, so a failure gives one message with the share of changes
        // affected and not one message for each round.
        if (st.st_ctim.tv_sec > now) ++behind;
    }
    EXPECT_EQ(behind, 0u) << "of " << changes << " changes";
}

TEST_F(CacheTest, EachHalfIsValidOnlyWhileTheChangeTimeHoldsAndDiffersFromItsStamp) {
    struct case_t {
        const char* name;
        std::int64_t stored_ctime;
        std::int64_t stamp;  // report time, and SHA-1 time
        std::int64_t asked_ctime;
        std::uint32_t status;
    };
    // A half is a hit when the asked change time equals the stored one and the stamp differs from
    // it. Stored 100, stamp 150, asked 100 is a hit. With stamp 100 it is not, because the file
    // could change again within second 100 and keep the same change time. A stamp below the change
    // time is accepted: the rule tests for a difference, not for an order.
    const case_t cases[] = {
        {"unchanged file, scanned after the change", 100, 150, 100, tw_cache_t::hit},
        {"unchanged file, stamp before the change", 100, 90, 100, tw_cache_t::hit},
        {"changed in the second the work began", 100, 100, 100, tw_cache_t::changed},
        {"changed since", 100, 150, 101, tw_cache_t::changed},
        {"changed since, stamp equals the new time", 100, 101, 101, tw_cache_t::changed},
    };
    std::uint64_t ino = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own inode, so no case can be answered from the entry of the one
        // before.
        const tw_file_key_t key(7, ino++);
        put_report(key, c.stored_ctime, c.stamp, clean_report());
        put_sha1(key, c.stored_ctime, c.stamp, sha1_a);

        const auto r = get_report(key, c.asked_ctime);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.report.has_value(), c.status == tw_cache_t::hit);
        // The report time goes out on a change too: flows time their rescan by it.
        EXPECT_EQ(r.time, c.stamp);

        // The digest half tells less than the report half. On a change both its bytes and its time
        // come back empty, while the report's stamp was still given out above.
        const auto s = get_sha1(key, c.asked_ctime);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.sha1, c.status == tw_cache_t::hit ? sha1_a : "");
        EXPECT_EQ(s.time, c.status == tw_cache_t::hit ? c.stamp : 0);
    }
    // A key never stored answers `none` and not `changed`, so callers can tell an unknown file
    // from one that has moved on.
    EXPECT_EQ(get_report({7, 99}, 100).status, tw_cache_t::none);
    EXPECT_EQ(get_sha1({7, 99}, 100).status, tw_cache_t::none);
}

TEST_F(CacheTest, AHitGivesTheReportWithoutItsObject) {
    vx::ScanReport r = clean_report("/srv/found");
    r.add_virus()->set_type(vx::VirusType(1));
    r.mutable_virus(0)->set_name("Test.File");
    put_report({1, 1}, 100, 150, r);
    const auto hit = get_report({1, 1}, 100);
    ASSERT_EQ(hit.status, tw_cache_t::hit);
    // The path is not part of the stored report, so it does not count towards the usage either.
    // That is why the tests clear `object` on a copy before they compute an expected size.
    EXPECT_FALSE(hit.report->has_object());
    ASSERT_EQ(hit.report->virus_size(), 1);
    EXPECT_EQ(hit.report->virus(0).name(), "Test.File");
    EXPECT_EQ(hit.time, 150);
}

TEST_F(CacheTest, AReportAndADigestShareOneEntryAndANewChangeTimeDropsTheOtherHalf) {
    const tw_file_key_t key(3, 4);
    put_report(key, 100, 150, clean_report());
    put_sha1(key, 100, 160, sha1_a);
    EXPECT_EQ(count(), 1u);
    // One report, one 20-byte digest and a single overhead, since both halves sit in the same
    // entry.
    const std::uint64_t both = usage();
    EXPECT_EQ(get_report(key, 100).status, tw_cache_t::hit);
    EXPECT_EQ(get_sha1(key, 100).status, tw_cache_t::hit);

    // A report for a new change time: the old digest is gone.
    put_report(key, 200, 250, clean_report());
    EXPECT_EQ(count(), 1u);
    // The new report has the same length as the old one, so the fall is exactly the 20 bytes of
    // the dropped digest. The overhead stays, as the entry itself does.
    EXPECT_EQ(usage(), both - 20);
    EXPECT_EQ(get_sha1(key, 200).status, tw_cache_t::none);
    EXPECT_EQ(get_report(key, 200).status, tw_cache_t::hit);

    // A digest for a new change time: the old report is gone.
    put_sha1(key, 300, 350, sha1_b);
    EXPECT_EQ(count(), 1u);
    // Now the report's bytes are gone and 20 + 97 = 117 remain.
    EXPECT_EQ(usage(), 20 + tw_cache_t::entry_overhead);
    EXPECT_EQ(get_report(key, 300).status, tw_cache_t::none);
    EXPECT_EQ(get_sha1(key, 300).sha1, sha1_b);
}

TEST_F(CacheTest, StoringTheIdenticalDataAgainDoesNotRefreshTheEntry) {
    vx::ScanReport stored = clean_report();
    stored.clear_object();
    const std::uint64_t one = stored.ByteSizeLong() + tw_cache_t::entry_overhead;
    for (const bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "digest" : "report");
        // Drops to 0 to clear the entries of the previous round, which would otherwise make the
        // first stores of this round identical ones.
        configure(0);
        // Room for two entries with both halves. In the round without digests this leaves 40 bytes
        // spare, less than the overhead of a third entry, so storing `c` evicts exactly one entry
        // in either round.
        configure(static_cast<std::uint32_t>(2 * (one + 20)));
        const tw_file_key_t a(1, 1), b(1, 2), c(1, 3);
        auto put = [&](tw_file_key_t key) {
            put_report(key, 100, 150, clean_report());
            if (digest) put_sha1(key, 100, 150, sha1_a);
        };
        put(a);
        put(b);
        // The order stays `b`, `a` from front to back, so `c` pushes out `a`. If an identical
        // store moved the entry to the front, `b` would go instead and the checks below would be
        // reversed.
        put(a);  // identical: `a` stays the least recently used
        put(c);
        EXPECT_EQ(get_report(a, 100).status, tw_cache_t::none);
        EXPECT_EQ(get_report(b, 100).status, tw_cache_t::hit);
        EXPECT_EQ(get_report(c, 100).status, tw_cache_t::hit);
    }
}

TEST_F(CacheTest, AHitMovesTheEntryToTheFront) {
    vx::ScanReport stored = clean_report();
    stored.clear_object();
    configure(static_cast<std::uint32_t>(2 * (stored.ByteSizeLong() + tw_cache_t::entry_overhead)));
    put_report({1, 1}, 100, 150, clean_report());
    // Given the same length as the stored report, so both entries are accounted alike and fill the
    // bound exactly. The next store of that size then has to evict exactly one.
    put_sha1({1, 2}, 100, 150, std::string(stored.ByteSizeLong(), 'x'));
    // This lookup is the point of the test: it makes the older entry the more recent one, so the
    // store that follows evicts {1, 2}.
    EXPECT_EQ(get_report({1, 1}, 100).status, tw_cache_t::hit);
    put_report({1, 3}, 100, 150, clean_report());
    EXPECT_EQ(get_report({1, 1}, 100).status, tw_cache_t::hit);
    EXPECT_EQ(get_sha1({1, 2}, 100).status, tw_cache_t::none);
}

// Options of any kind, from defaults; a field left empty keeps its default.
struct options_t {
    std::optional<std::uint32_t> timeout = {};
    std::optional<std::uint32_t> packer = {};
    std::optional<std::uint32_t> archive = {};
    std::optional<std::uint32_t> mail = {};
    std::optional<std::uint32_t> container = {};
    std::optional<std::uint32_t> ratio = {};
    std::optional<bool> heuristic = {};
    std::optional<std::uint64_t> extract = {};  // requests of client scans only
};

template <class T>
T make_options(const options_t& o) {
    T t;
    if (o.timeout) t.set_scan_timeout_ms(*o.timeout);
    if (o.heuristic) t.set_heuristic_analysis(*o.heuristic);
    if (o.packer) t.set_packer_max_level(*o.packer);
    if (o.archive) t.set_archive_max_level(*o.archive);
    if (o.mail) t.set_mail_max_level(*o.mail);
    if (o.container) t.set_container_max_level(*o.container);
    if (o.ratio) t.set_max_compression_ratio(*o.ratio);
    // With `if constexpr` the call is not compiled for the other option types, so they need no
    // such setter. For them `extract` has no effect and they behave as if extraction were
    // unlimited, which is why one row of the table differs between the kinds.
    if constexpr (std::is_same_v<T, tw::ScanRequest>) {
        if (o.extract) t.set_max_size_to_extract(*o.extract);
    }
    return t;
}

// A root with one item that hit `error`, nested two levels deep in archives
// of `nesting` type when it is a level limit.
vx::ScanReport limited_report(vx::ScanError error, vx::ArchiveType nesting = vx::SE_ARCHIVE) {
    vx::ScanReport root = clean_report();
    root.mutable_archive()->set_type(nesting);
    root.mutable_archive()->set_name("outer");
    vx::ScanReport* mid = root.add_item();
    mid->set_object("inner");
    mid->mutable_archive()->set_type(nesting);
    mid->mutable_archive()->set_name("inner");
    // The leaf carries a value for every kind of limit at once, so one builder serves all errors.
    // The check must pick the value that belongs to `error` and ignore the others.
    vx::ScanReport* leaf = mid->add_item();
    leaf->set_object("leaf");
    leaf->set_error(error);
    leaf->mutable_archive()->set_type(nesting);  // its own archive does not count
    leaf->mutable_archive()->set_name("leaf");
    // Three packers count as level 2 in the table: a maximum of 3 would go further, a maximum of 2
    // would not.
    leaf->add_packer("p1");
    leaf->add_packer("p2");
    leaf->add_packer("p3");
    leaf->set_compression_ratio(100);
    leaf->set_size(1000);
    leaf->set_scan_timeout_ms(30000);
    return root;
}

TEST_F(CacheTest, AReportStoppedAtALimitIsRefusedToOptionsThatGoFurther) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        options_t options;
        bool scan, flow, proxy;  // refused to each kind
    };
    vx::ScanReport no_heuristic = clean_report();
    no_heuristic.set_heuristic_analysis(false);
    // A report is refused when the options allow more than the value at which it stopped.
    // Compression 100 is refused to a maximum of 500 and given to a maximum of 100, since equal
    // options would stop at the same place. Zero is not the same everywhere: an archive maximum of
    // 0 is below depth 2 and is served, while a time-out of 0 means no time-out and is refused.
    // Levels count parents of the matching type only, so a mail limit under two archives has depth
    // 0 and even a maximum of 1 goes further.
    const std::vector<case_t> cases = {
        {"no limit hit", clean_report(), {}, false, false, false},
        {"packer level 2, max 3", limited_report(vx::SE_PACKER_LEVEL_LIMIT), {.packer = 3}, true, true, true},
        {"packer level 2, max 2", limited_report(vx::SE_PACKER_LEVEL_LIMIT), {.packer = 2}, false, false, false},
        {"archive depth 2, max 3", limited_report(vx::SE_ARCHIVE_LEVEL_LIMIT), {.archive = 3}, true, true, true},
        {"archive depth 2, max 2", limited_report(vx::SE_ARCHIVE_LEVEL_LIMIT), {.archive = 2}, false, false, false},
        {"archive depth 2, max 0", limited_report(vx::SE_ARCHIVE_LEVEL_LIMIT), {.archive = 0}, false, false, false},
        {"mail depth 2, max 3", limited_report(vx::SE_MAIL_LEVEL_LIMIT, vx::SE_MAIL), {.mail = 3}, true, true, true},
        {"mail depth 2, max 2", limited_report(vx::SE_MAIL_LEVEL_LIMIT, vx::SE_MAIL), {.mail = 2}, false, false,
         false},
        {"mail limit under archives is depth 0", limited_report(vx::SE_MAIL_LEVEL_LIMIT), {.mail = 1}, true, true,
         true},
        {"container depth 2, max 3", limited_report(vx::SE_CONTAINER_LEVEL_LIMIT, vx::SE_CONTAINER),
         {.container = 3}, true, true, true},
        {"container depth 2, max 2", limited_report(vx::SE_CONTAINER_LEVEL_LIMIT, vx::SE_CONTAINER),
         {.container = 2}, false, false, false},
        {"compression 100, max 500", limited_report(vx::SE_COMPRESSION_LIMIT), {.ratio = 500}, true, true, true},
        {"compression 100, max 100", limited_report(vx::SE_COMPRESSION_LIMIT), {.ratio = 100}, false, false, false},
        {"object size 1000, extract unlimited", limited_report(vx::SE_OBJECT_SIZE_LIMIT), {}, true, true, true},
        {"object size 1000, extract 2000", limited_report(vx::SE_OBJECT_SIZE_LIMIT), {.extract = 2000}, true, true,
         true},
        {"object size 1000, extract 1000", limited_report(vx::SE_OBJECT_SIZE_LIMIT), {.extract = 1000}, false, true,
         true},
        {"time-out 30000, options 0", limited_report(vx::SE_SCAN_TIMEOUT), {.timeout = 0}, true, true, true},
        {"time-out 30000, options 60000", limited_report(vx::SE_SCAN_TIMEOUT), {.timeout = 60000}, true, true, true},
        {"time-out 30000, options 30000", limited_report(vx::SE_SCAN_TIMEOUT), {.timeout = 30000}, false, false,
         false},
        {"time-out 30000, options 10000", limited_report(vx::SE_SCAN_TIMEOUT), {.timeout = 10000}, false, false,
         false},
        {"made without heuristics, asked with", no_heuristic, {.heuristic = true}, true, true, true},
        {"made without heuristics, asked without", no_heuristic, {.heuristic = false}, false, false, false},
    };
    std::uint64_t ino = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_file_key_t key(9, ino++);
        put_report(key, 100, 150, c.report);
        // A refusal looks like a miss and not like a change, so the caller cannot tell it from a
        // file never scanned.
        auto status = [](bool refused) { return refused ? tw_cache_t::none : tw_cache_t::hit; };
        EXPECT_EQ(report(key, 100, make_options<tw::ScanRequest>(c.options)).status, status(c.scan)) << "scan";
        EXPECT_EQ(report(key, 100, make_options<tw::FlowOptions>(c.options)).status, status(c.flow)) << "flow";
        EXPECT_EQ(report(key, 100, make_options<tw::ProxyOptions>(c.options)).status, status(c.proxy)) << "proxy";
        // A refusal leaves the entry in place.
        EXPECT_EQ(get_report(key, 100).status, tw_cache_t::hit);
    }
}

TEST_F(CacheTest, AReportWithARealErrorIsNotStored) {
    vx::ScanReport without_report;  // what arrives for a result that carried none
    without_report.set_error(vx::ScanError(44));
    vx::ScanReport nested = limited_report(vx::SE_ARCHIVE_LEVEL_LIMIT);
    // Adds a second item beside the leaf that hit the limit. The search for errors must go on past
    // an error that may be cached, as one real error anywhere in the tree keeps the whole report
    // out.
    nested.mutable_item(0)->add_item()->set_error(vx::ScanError(35));
    for (const auto& [name, r] : {std::pair{"engine error without object", without_report},
                                  std::pair{"35 below a limit", nested}}) {
        SCOPED_TRACE(name);
        put_report({5, 5}, 100, 150, r);
        EXPECT_EQ(get_report({5, 5}, 100).status, tw_cache_t::none);
        // No empty entry is left behind either, which would use up the overhead for nothing.
        EXPECT_EQ(count(), 0u);
    }
    EXPECT_TRUE(log_->has("Debug: Cache: skip caching error 5:5 100"));
    put_report({5, 5}, 100, 150, limited_report(vx::SE_ARCHIVE_LEVEL_LIMIT));  // limits alone are stored
    EXPECT_EQ(get_report({5, 5}, 100).status, tw_cache_t::hit);
}

TEST_F(CacheTest, AReportTooLargeForTheBoundIsRefusedAndEvictsNothing) {
    // Two digests take 234 of these 1000 bytes. A report of 950 comes to 950 + 97 = 1047, which
    // would not fit even in an empty cache, so evicting for it would lose entries in vain.
    configure(1000);
    put_sha1({1, 1}, 100, 150, sha1_a);
    put_sha1({1, 2}, 100, 150, sha1_b);
    const std::uint64_t before = usage();
    // The first key is new, the second already holds a digest for the same change time. In both
    // cases the refused store must leave the existing entries, and the usage, as they were.
    for (const tw_file_key_t key : {tw_file_key_t(1, 3), tw_file_key_t(1, 1)}) {
        SCOPED_TRACE(key.to_string());
        put_report(key, 100, 150, report_of_length(950));
        EXPECT_EQ(get_report(key, 100).status, tw_cache_t::none);
        EXPECT_EQ(count(), 2u);
        EXPECT_EQ(usage(), before);
        EXPECT_EQ(get_sha1({1, 1}, 100).sha1, sha1_a);
        EXPECT_EQ(get_sha1({1, 2}, 100).sha1, sha1_b);
    }
    EXPECT_EQ(log_->lines_starting("Debug: Cache: too large 3:1 100 - 150 1047").size(), 1u);
    // The largest entry that fits is stored.
    put_report({1, 4}, 100, 150, report_of_length(1000 - tw_cache_t::entry_overhead));
    EXPECT_EQ(get_report({1, 4}, 100).status, tw_cache_t::hit);
    // The report of 903 bytes plus 97 fills the bound of 1000 exactly, so both digests had to be
    // evicted.
    EXPECT_EQ(count(), 1u);
}

TEST_F(CacheTest, AReportOfAnotherCoreIsDroppedAndTheDigestKept) {
    in_loop(*inventory_, [&] { inventory_->set_core_fingerprint("A"); });
    vx::ScanReport of_b = clean_report();
    of_b.set_core_fingerprint("B");
    vx::ScanReport of_a = clean_report();
    of_a.set_core_fingerprint("A");

    // A report of another core is accepted when it is stored and dropped when it is looked up. The
    // log line checked below already shows the digest, which is stored after this report.
    put_report({2, 1}, 100, 150, of_b);
    put_sha1({2, 1}, 100, 150, sha1_a);
    put_report({2, 2}, 100, 150, of_b);
    put_report({2, 3}, 100, 150, of_a);
    EXPECT_EQ(get_report({2, 1}, 100).status, tw_cache_t::none);
    EXPECT_EQ(get_report({2, 2}, 100).status, tw_cache_t::none);
    EXPECT_EQ(get_report({2, 3}, 100).status, tw_cache_t::hit);

    // A digest depends on the file's bytes and not on the engine, so it outlives the report it
    // shared an entry with.
    EXPECT_EQ(get_sha1({2, 1}, 100).sha1, sha1_a);
    // {2, 2} held nothing but its report, so its whole entry is gone. {2, 1} stays with its digest
    // and {2, 3} with its report, which makes the two overheads in the sum below.
    EXPECT_EQ(count(), 2u);
    vx::ScanReport stored = of_a;
    stored.clear_object();
    EXPECT_EQ(usage(), 20 + stored.ByteSizeLong() + 2 * tw_cache_t::entry_overhead);
    EXPECT_EQ(log_->lines_starting("Debug: Cache: bogus fingerprint 1:2 100 ABABABAB").size(), 1u);
    // The size logged is the one before the drop. It can be computed from the report of A because
    // both fingerprints are one byte long.
    EXPECT_TRUE(log_->has("Debug: Cache: bogus fingerprint 2:2 100 - 150 " +
                          std::to_string(stored.ByteSizeLong() + tw_cache_t::entry_overhead)));

    // Without a known fingerprint every report is accepted.
    in_loop(*inventory_, [&] { inventory_->set_core_fingerprint(""); });
    put_report({2, 4}, 100, 150, of_b);
    EXPECT_EQ(get_report({2, 4}, 100).status, tw_cache_t::hit);
}

TEST_F(CacheTest, LoweringTheBoundPurgesFromTheLeastRecentlyUsedEnd) {
    const std::uint64_t one = 20 + tw_cache_t::entry_overhead;
    for (std::uint64_t ino = 1; ino <= 4; ++ino) put_sha1({8, ino}, 100, 150, sha1_a);
    // After the four stores the order from front to back is 4, 3, 2, 1. This hit makes it 1, 4, 3,
    // 2, so a purge has to take 2 first and then 3.
    EXPECT_EQ(get_sha1({8, 1}, 100).status, tw_cache_t::hit);  // 1 is now the most recent

    // From 4 * 117 = 468 down to 234 bytes. Purging stops as soon as the usage is equal to the
    // bound, so exactly two entries go.
    configure(static_cast<std::uint32_t>(2 * one));
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(usage(), 2 * one);
    EXPECT_EQ(get_sha1({8, 2}, 100).status, tw_cache_t::none);
    EXPECT_EQ(get_sha1({8, 3}, 100).status, tw_cache_t::none);
    EXPECT_EQ(get_sha1({8, 4}, 100).status, tw_cache_t::hit);
    EXPECT_EQ(get_sha1({8, 1}, 100).status, tw_cache_t::hit);
    const auto purged = log_->lines_starting("Debug: Cache: purged ");
    ASSERT_EQ(purged.size(), 2u);
    // Keys are logged with the second number first, so {8, 2} reads 2:8. The dash stands where a
    // report's time would be, as this entry has no report.
    EXPECT_EQ(purged[0], "Debug: Cache: purged 2:8 100 " + hex_a + " - 117");
    EXPECT_TRUE(log_->has("Debug: Cache: size 2 mem usage 234 of 234"));

    configure(0);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(usage(), 0u);
    put_sha1({8, 5}, 100, 150, sha1_a);  // storing is off
    EXPECT_EQ(count(), 0u);
    configure(1000);
    configure(0);  // nothing stored: nothing to clear
    // Of the two drops to 0 in this test the first found two entries and the second none, so the
    // line appears once.
    EXPECT_EQ(log_->lines_starting("Debug: Cache: cache cleared").size(), 1u);
}

TEST_F(CacheTest, DebugLinesNeedTheSwitchAndTheDebugLevel) {
    auto cache_lines = [&] { return log_->lines_starting("Debug: Cache: ").size(); };
    configure(100000, false);
    // SetUp has already logged lines of its own, so what is compared is the growth of the count.
    std::size_t before = cache_lines();
    put_sha1({1, 1}, 100, 150, sha1_a);
    EXPECT_EQ(cache_lines(), before);

    in_loop(*inventory_, [&] {
        auto config = config_keeping_the_log(tmp_.path(), 100000, true);
        // Now the cache's switch is on and the log level is too high, the reverse of the case
        // above. Each alone must be enough to keep the lines out.
        config->set_log_level(vx::LOG_LEVEL_INFO);
        inventory_->set_config(std::move(config));
    });
    // Counted again, since the change of configuration may itself have logged something.
    before = cache_lines();
    put_sha1({1, 2}, 100, 150, sha1_a);
    EXPECT_EQ(cache_lines(), before);

    configure(100000, true);
    put_sha1({1, 3}, 100, 150, sha1_a);
    EXPECT_TRUE(log_->has("Debug: Cache: cached 3:1 100 " + hex_a + " - 117"));
}

// Random stores and lookups over a few keys; after every step the usage is
// the sum of the accounted sizes and within the bound.
// TW_CACHE_LOOP_SEED replays a run, TW_CACHE_LOOP_STEPS lengthens it.
TEST_F(CacheTest, RandomOperationsKeepTheUsageExactAndWithinTheBound) {
    const unsigned seed = static_cast<unsigned>(tw_test::env_number("TW_CACHE_LOOP_SEED", std::random_device{}()));
    const unsigned steps = static_cast<unsigned>(tw_test::env_number("TW_CACHE_LOOP_STEPS", 2000));
    // Printed on every run, so that a failure under a random seed can be repeated with the same
    // seed and number of steps.
    std::printf("cache loop: TW_CACHE_LOOP_SEED=%u TW_CACHE_LOOP_STEPS=%u\n", seed, steps);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. The slight bias of the remainder does not matter for choosing test cases.
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    configure(0, false);
    configure(2000, false);

    for (unsigned step = 0; step < steps; ++step) {
        // Just 24 keys, so most steps meet an entry that earlier steps have made and do not merely
        // add new ones.
        const tw_file_key_t key(pick(2), pick(12));
        // Change times run from 100 to 102 and stamps from 99 to 102. The overlap makes hits,
        // changed files, stamps equal to the change time and stores that replace the other half
        // all turn up.
        const std::int64_t ctime = 100 + pick(3);
        const std::int64_t stamp = 99 + pick(4);
        switch (pick(7)) {
        case 0:
        // Lengths reach about 610 bytes, or some 707 with the overhead. Against bounds that may be
        // as low as 500 this gives evictions as well as reports too large to store.
        case 1: put_report(key, ctime, stamp, report_of_length(10 + pick(600), false)); break;
        case 2: {
            vx::ScanReport r = clean_report();
            r.set_error(vx::ScanError(pick(2) ? 44 : 31));
            put_report(key, ctime, stamp, r);
            break;
        }
        // Three possible digests, so the same one is often stored again for a key and the path for
        // identical data is taken too.
        case 3: put_sha1(key, ctime, stamp, std::string(20, static_cast<char>(pick(3)))); break;
        case 4: get_report(key, ctime); break;
        case 5: get_sha1(key, ctime); break;
        case 6:
            // Happens in about one step in 70, some 28 times in 2000 steps. A quarter of these
            // turn storing off until the next change, the rest choose a bound from 500 to 3499, so
            // purges by configuration are mixed with evictions by stores.
            if (pick(10) == 0) configure(pick(4) == 0 ? 0 : 500 + pick(3000), false);
            break;
        }
        // All three numbers are read in one visit to the loop, so they describe the same state of
        // the cache.
        const auto [used, recounted, bound] = loop([&] {
            return std::tuple{cache_.memory_usage(), cache_.recount_usage(), cache_.max_size()};
        });
        // Compares the total the cache keeps with one counted afresh from its entries. A store,
        // replacement or eviction that gets the accounting wrong shows at the step that caused it,
        // and the assertion ends the run there.
        ASSERT_EQ(used, recounted) << "step " << step;
        // With a bound of 0 this also demands that the cache is completely empty.
        ASSERT_LE(used, bound) << "step " << step;
    }
}

}  // namespace
