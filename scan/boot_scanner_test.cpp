// The boot scanner against the stand-in engine over a real socket, with real
// files as boot targets handed in through the platform hooks.
#include "scan/internal/boot_scanner.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/inventory.h"
#include "core/stat_collector.h"
#include "scan/scan_log.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// What the scanner hands the scan task, with the number of requests the
// engine had seen when each report came: a scanner that sent ahead would
// show more requests than reports.
struct owner_t : tw_boot_scanner_t::delegate {
    struct report_t {
        tw_file_key_t key;
        vx::ScanReport report;
        std::size_t requests_seen;
    };
    explicit owner_t(const tw_test::stand_in_se_t& engine) : engine(engine) {}
    void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) override {
        // A report that arrives once the idle count is above zero fails the running test.
        EXPECT_EQ(idle, 0) << "report after idle";
        reports.push_back({key, report, engine.requests().size()});
    }
    // Counted rather than flagged, so that a second idle call shows; several tests check for
    // exactly 1 again after the loop has run on.
    void on_scanner_idle() override { ++idle; }

    const tw_test::stand_in_se_t& engine;
    std::vector<report_t> reports;
    int idle = 0;
};

// Stats the path itself, so that a report's key is compared with the file's real identity and not
// with a value taken from the scanner.
tw_file_key_t key_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return tw_file_key_t::from_stat(st);
}

// Builds the scanner's surroundings in one temporary directory, which holds both the target files
// and the engine's socket. A typical test fills `devices` and `disks`, starts the engine, calls
// start(), runs the loop until the owner is idle, and compares what the engine received with what
// the owner was told. The hooks capture the fixture, so it must outlive the scanner.
class BootScanner : public ::testing::Test {
protected:
    BootScanner() {
        auto config = tw_test::test_config(dir.path(), vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);  // keeps the capturing sink
        config->set_debug_scan(true);
        // The configuration and the scan log are set up inside the inventory's loop, where the
        // scanner is built too. The 9 is the scan number that expected log lines show as Scan #9.
        in_loop(io(), [&] {
            inventory->set_config(std::move(config));
            scan_log = std::make_unique<tw_scan_log_t>(*inventory, 9);
        });
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(4321);
    }

    ~BootScanner() override {
        // The scanner was given a reference to the scan log, so it goes first. The settle
        // afterwards lets handlers still queued run while the other members exist.
        in_loop(io(), [&] {
            scanner.reset();
            scan_log.reset();
        });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    // A regular file that stands for a device: the stand-in answers it as no
    // block device, which is a report like any other.
    std::string device(const std::string& name) {
        const std::string path = dir / name;
        tw_test::write_file(path, "boot record");
        return path;
    }

    // Entries map to devices through `devices`; an entry it lacks has none.
    tw_boot_hooks_t hooks() {
        tw_boot_hooks_t h;
        h.list_disks = [this](bool boot) {
            EXPECT_TRUE(boot);
            return disks;
        };
        // An empty string tells the scanner that the entry has no boot device; such an entry ends
        // as an SE_NON_SUPPORTED_DISK report.
        h.boot_device = [this](const std::string& entry) {
            const auto it = devices.find(entry);
            return it == devices.end() ? std::string() : it->second;
        };
        return h;
    }

    // Entries are added to the fixture's one request, so a second call would scan the first call's
    // entries too. The engine must be listening already, because the constructor throws when it
    // cannot connect.
    void start(const std::vector<std::string>& entries, const tw_boot_hooks_t& with) {
        for (const std::string& entry : entries) request.add_boot_dev_path(entry);
        in_loop(io(), [&] {
            scanner = std::make_unique<tw_boot_scanner_t>(io(), inventory->stats(),
                                                          *scan_log, request, dir / "se", &owner, with);
        });
    }
    void start(const std::vector<std::string>& entries) { start(entries, hooks()); }

    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        // Paths come in the order of arrival. A message of another kind would show as an empty
        // path, since protobuf accessors return a default for an unset submessage.
        for (const se::ClientMessage& m : engine.requests()) paths.push_back(m.scan_boot_request().path());
        return paths;
    }

    // Files the statistics counted for the request's origin, over every
    // period up to the next one to end.
    std::uint64_t counted_files() {
        // Files scanned just now may sit in the period still running, so one more period must end
        // before the sum is taken. Adding up all periods keeps files that fell into an earlier
        // one: 2 in one and 4 in the next give 6.
        const std::size_t before = periods.size();
        EXPECT_TRUE(run_until(io(), [&] { return periods.size() > before; }));
        std::uint64_t files = 0;
        for (const vx::TarnwickAppStat& period : periods)
            for (const vx::TarnwickScanStat& scan : period.scan())
                if (scan.origin() == request.origin() && scan.pid() == request.origin_pid())
                    files += scan.scanned_files();
        return files;
    }

    // Member order matters, as destruction runs in reverse: the directory outlives the engine
    // whose socket path lies in it, `periods` outlives the inventory whose callback appends to it,
    // and the engine outlives the owner that refers to it.
    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
    std::vector<vx::TarnwickAppStat> periods;
    std::unique_ptr<tw_inventory_t> inventory =
        tw_test::make_scan_inventory([this](const vx::TarnwickAppStat& stat) { periods.push_back(stat); });
    std::unique_ptr<tw_scan_log_t> scan_log;
    tw::ScanRequest request;
    tw_test::stand_in_se_t engine{{dir / "se", 30, "fp", "", nullptr}};
    owner_t owner{engine};
    std::map<std::string, std::string> devices;
    std::vector<vx::Disk> disks;
    std::unique_ptr<tw_boot_scanner_t> scanner;
};

// Default-made hooks offer no disks, so `*` expands to an empty list. The idle call then comes
// from within the constructor, before `scanner` has been assigned, so a delegate must not reach
// for its scanner there.
TEST_F(BootScanner, StarOnAPlatformWithoutDisksGoesIdleInTheConstructorAndSendsNothing) {
    engine.start();
    start({"*"}, tw_boot_hooks_t());
    // Already idle when the constructor returns.
    EXPECT_EQ(owner.idle, 1);
    EXPECT_TRUE(owner.reports.empty());
    in_loop(io(), [&] {
        EXPECT_TRUE(scanner->is_done());
        EXPECT_EQ(scanner->target_count(), 0u);
        EXPECT_FALSE(scanner->current_target());
    });
    EXPECT_TRUE(log->has("Debug: Scan #9: Boot scan list: "));
    tw_test::settle(io());
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(owner.idle, 1);
}

TEST_F(BootScanner, TargetsGoInByteOrderOnceEachWithOneRequestOutstanding) {
    // Upper case sorts before lower case, a byte above 0x7f after both.
    const std::string upper = device("Zdev"), lower = device("adev"), high = device("\xc3\xa9" "dev");
    // All files share one directory, so the first byte of the name decides: Z is 0x5a, a is 0x61,
    // d is 0x64, and the last name starts with 0xc3, which a signed comparison would put first.
    // disk0 precedes disk0p1 because it is its prefix.
    const std::string disk = device("disk0"), part1 = device("disk0p1"), part2 = device("disk0p2");
    // Seven entries give six targets: /home/u and / both lead to adev, /mnt leads to a partition
    // that `*` also finds, and the second `*` adds nothing. Duplicates therefore have to be
    // removed after entries are resolved to devices, not before.
    devices = {{"/home/u", lower}, {"/", lower}, {"/boot", high}, {"/srv", upper}, {"/mnt", part1}};
    disks.resize(1);
    disks[0].set_dev_path(disk);
    // Partitions are listed in reverse, so the expected order can only come from sorting.
    disks[0].add_partitions()->set_dev_path(part2);
    disks[0].add_partitions()->set_dev_path(part1);
    request.set_scan_timeout_ms(1234);
    // Set to false explicitly: the message to the engine must carry the field, which the has_
    // check below tells apart from one left out.
    request.set_heuristic_analysis(false);
    request.set_shell_trace(true);
    engine.start();

    start({"/home/u", "/boot", "*", "/srv", "/", "/mnt", "*"});
    const std::vector<std::string> sorted = {upper, lower, disk, part1, part2, high};
    in_loop(io(), [&] {
        EXPECT_EQ(scanner->target_count(), sorted.size());
        EXPECT_EQ(scanner->current_target(), sorted[0]);
    });
    ASSERT_TRUE(run_until(io(), [&] { return owner.idle == 1; }));

    EXPECT_EQ(requested_paths(), sorted);
    ASSERT_EQ(owner.reports.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        SCOPED_TRACE(sorted[i]);
        const owner_t::report_t& got = owner.reports[i];
        EXPECT_EQ(got.report.object(), sorted[i]);
        EXPECT_TRUE(got.report.boot());
        EXPECT_EQ(got.key, key_of(sorted[i]));
        // The i-th report came while the engine had seen exactly i+1 requests.
        EXPECT_EQ(got.requests_seen, i + 1);
    }
    for (const se::ClientMessage& sent : engine.requests()) {
        ASSERT_EQ(sent.tag(), se::ClientMessage::SCAN_BOOT_REQUEST);
        EXPECT_FALSE(sent.has_priority());
        const se::ScanBootRequest& boot = sent.scan_boot_request();
        EXPECT_EQ(boot.scan_timeout_ms(), 1234u);
        EXPECT_TRUE(boot.has_heuristic_analysis());
        EXPECT_FALSE(boot.heuristic_analysis());
        EXPECT_TRUE(boot.shell_trace());
        EXPECT_FALSE(boot.cure());
        // The disks found through `*` reach the engine only as single target paths.
        EXPECT_EQ(boot.disks_size(), 0);
    }
    EXPECT_EQ(counted_files(), sorted.size());
    in_loop(io(), [&] {
        EXPECT_TRUE(scanner->is_done());
        EXPECT_FALSE(scanner->current_target());
    });
    EXPECT_TRUE(log->has("Debug: Scan #9: Boot scan list: " + upper + ", " + lower + ", " + disk + ", " + part1 +
                         ", " + part2 + ", " + high));
    EXPECT_TRUE(log->has("Debug: Scan #9: Submit boot scan: " + high));
    EXPECT_FALSE(log->lines_starting("Debug: Scan #9: Scanned: ").empty());
    tw_test::settle(io());
    EXPECT_EQ(owner.idle, 1);
}

// A result that carries no report still names the target it answers, as a
// boot record, and the next target follows.
TEST_F(BootScanner, AResultWithoutReportIsAnErrorReportForTheTarget) {
    const std::string first = device("a"), second = device("b");
    devices = {{"/1", first}, {"/2", second}};
    engine.start();
    // The engine's own answer for the first target comes only long after.
    engine.control("delay " + first + " 60000");

    start({"/1", "/2"});
    // The serial can be read only once the request has arrived. The long delay keeps the first
    // target unanswered, so the empty result sent under that serial is the answer the scanner gets
    // for it.
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    engine.command(tw_test::stand_in_se_t::command_t::no_report, engine.requests()[0].serial());
    ASSERT_TRUE(run_until(io(), [&] { return owner.idle == 1; }));

    ASSERT_EQ(owner.reports.size(), 2u);
    const vx::ScanReport& lost = owner.reports[0].report;
    EXPECT_EQ(lost.object(), first);
    EXPECT_TRUE(lost.boot());
    EXPECT_EQ(lost.error(), vx::SE_ENGINE_ERROR);
    EXPECT_EQ(owner.reports[1].report.object(), second);
    EXPECT_TRUE(owner.reports[1].report.boot());
}

// Covers two ways in which stat fails: a missing path gives ENOENT, a path below a regular file
// gives ENOTDIR. Both become SE_FILE_NOT_FOUND in the report, and only the log keeps them apart.
// Neither reaches the engine, so four targets cause two requests.
TEST_F(BootScanner, ATargetThatCannotBeStatedIsAnErrorReportAndTheNextFollows) {
    const std::string first = device("a"), last = device("c");
    const std::string missing = dir / "b-missing";
    const std::string under_file = first + "/below";
    // Sorted by path the targets run a, a/below, b-missing, c, which is not the order of the
    // entries.
    devices = {{"/1", first}, {"/2", missing}, {"/3", last}, {"/4", under_file}};
    engine.start();

    start({"/1", "/2", "/3", "/4"});
    ASSERT_TRUE(run_until(io(), [&] { return owner.idle == 1; }));

    EXPECT_EQ(requested_paths(), (std::vector<std::string>{first, last}));
    struct expected_t {
        std::string object;
        bool from_engine;
        vx::ScanError error;
    };
    const std::vector<expected_t> expected = {
        {first, true, vx::SE_FILE_NOT_BLOCK_DEVICE},
        {under_file, false, vx::SE_FILE_NOT_FOUND},
        {missing, false, vx::SE_FILE_NOT_FOUND},
        {last, true, vx::SE_FILE_NOT_BLOCK_DEVICE},
    };
    ASSERT_EQ(owner.reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].object);
        const owner_t::report_t& got = owner.reports[i];
        EXPECT_EQ(got.report.object(), expected[i].object);
        EXPECT_TRUE(got.report.boot());
        EXPECT_EQ(got.report.error(), expected[i].error);
        EXPECT_EQ(got.key, expected[i].from_engine ? key_of(expected[i].object) : tw_file_key_t(0, 0));
    }
    // Only what the engine scanned is counted.
    EXPECT_EQ(counted_files(), 2u);
    EXPECT_TRUE(log->has("Warning: Scan #9: Boot scan: stat: No such file or directory: " + missing));
    EXPECT_TRUE(log->has("Warning: Scan #9: Boot scan: stat: Not a directory: " + under_file));
}

// An entry without a device has no device path to show, so its report carries the entry's own text
// as object. Such entries take their turn in the sorted list like the devices, but cause no
// request.
TEST_F(BootScanner, AnEntryWithoutABootDeviceIsReportedAsWrittenAndNeverSent) {
    const std::string known = device("dev");
    const std::string odd = "/odd \"name\"\nline";
    devices = {{"/known", known}};
    engine.start();

    start({"/unknown", "/known", odd, "/unknown"});
    ASSERT_TRUE(run_until(io(), [&] { return owner.idle == 1; }));

    EXPECT_EQ(requested_paths(), std::vector<std::string>{known});
    // The order checked below needs a temporary directory whose path sorts between /odd and
    // /unknown, as one under /tmp does.
    std::vector<std::string> objects;
    for (const owner_t::report_t& got : owner.reports) {
        objects.push_back(got.report.object());
        if (got.report.object() == known) continue;
        SCOPED_TRACE(got.report.object());
        EXPECT_TRUE(got.report.boot());
        EXPECT_EQ(got.report.error(), vx::SE_NON_SUPPORTED_DISK);
        EXPECT_EQ(got.key, tw_file_key_t(0, 0));
    }
    // Sorted with the devices, the same entry named twice reported once.
    EXPECT_EQ(objects, (std::vector<std::string>{odd, known, "/unknown"}));
    EXPECT_EQ(counted_files(), 1u);
    // The client's bytes reach the log quoted.
    EXPECT_TRUE(log->has("Warning: Scan #9: Boot scan: Non-supported disk: \"/odd &\"name&\"\nline\""));
    // In the list, entries without a device are quoted and device paths are not. A quote inside an
    // entry becomes &" while the line break stays as it is.
    EXPECT_TRUE(log->has("Debug: Scan #9: Boot scan list: \"/odd &\"name&\"\nline\", " + known + ", \"/unknown\""));
}

// Each target is in a different state when the link breaks: a is answered, b is outstanding, c is
// not yet sent, and z-no-device could never be sent. Each must still be reported once, in list
// order, before the scanner goes idle.
TEST_F(BootScanner, AnEngineLostMidListTurnsEveryRemainingTargetIntoAnErrorReport) {
    const std::string a = device("a"), b = device("b"), c = device("c");
    const std::string no_device = dir / "z-no-device";
    devices = {{"/a", a}, {"/b", b}, {"/c", c}};
    // The second answer would come long after the close.
    tw_test::stand_in_se_t slow({dir / "slow", 400, "fp", "", nullptr});
    slow.start();
    for (const char* entry : {"/c", "/b", "/a"}) request.add_boot_dev_path(entry);
    request.add_boot_dev_path(no_device);
    owner_t watcher(slow);
    in_loop(io(), [&] {
        scanner = std::make_unique<tw_boot_scanner_t>(io(), inventory->stats(),
                                                      *scan_log, request, dir / "slow", &watcher, hooks());
    });
    // One report and two requests together mean that a is finished and b is outstanding, which is
    // the moment to close the link.
    ASSERT_TRUE(run_until(io(), [&] { return watcher.reports.size() == 1 && slow.requests().size() == 2; }));
    slow.command(tw_test::stand_in_se_t::command_t::close_now);
    ASSERT_TRUE(run_until(io(), [&] { return watcher.idle == 1; }));

    ASSERT_EQ(watcher.reports.size(), 4u);
    EXPECT_EQ(watcher.reports[0].report.object(), a);
    EXPECT_EQ(watcher.reports[0].key, key_of(a));
    EXPECT_EQ(watcher.reports[0].report.error(), vx::SE_FILE_NOT_BLOCK_DEVICE);
    struct expected_t {
        std::string object;
        vx::ScanError error;
    };
    // The lost link's EC_LINK_DISCONNECTED has no scan error of its own; the
    // entry without a device keeps the reason it was never sent.
    const std::vector<expected_t> rest = {
        {b, vx::SE_UNEXPECTED_ERROR},
        {c, vx::SE_UNEXPECTED_ERROR},
        {no_device, vx::SE_NON_SUPPORTED_DISK},
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        SCOPED_TRACE(rest[i].object);
        const owner_t::report_t& got = watcher.reports[i + 1];
        EXPECT_EQ(got.report.object(), rest[i].object);
        EXPECT_TRUE(got.report.boot());
        EXPECT_EQ(got.report.error(), rest[i].error);
        // The zero key goes to b as well, although its request had been sent.
        EXPECT_EQ(got.key, tw_file_key_t(0, 0));
    }
    const auto warnings = log->lines_starting("Warning: ScanEngine 0x");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with(": " + vx::make_error_code(vx::EC_LINK_DISCONNECTED).message()));
    // Nothing is retried: no new connection, no new request.
    run_until(io(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(slow.connections(), 1u);
    EXPECT_EQ(slow.requests().size(), 2u);
    EXPECT_EQ(watcher.idle, 1);
    // The scanner points to the local `watcher`, so it has to go before that leaves scope; the
    // fixture's destructor would be too late.
    in_loop(io(), [&] { scanner.reset(); });
}

// Stopping and destroying look alike to the delegate: no report and no idle call, so whoever ends
// a scan this way must not wait for on_scanner_idle().
TEST_F(BootScanner, StopAndDestructionMidRequestEndTheScanSilently) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        tw_test::stand_in_se_t quiet({dir / "quiet", 100, "fp", "", nullptr});
        quiet.start();
        devices = {{"/a", device("a")}, {"/b", device("b")}};
        // Each round has a request of its own, as the fixture's would collect the entries of both.
        tw::ScanRequest two;
        two.add_boot_dev_path("/a");
        two.add_boot_dev_path("/b");
        owner_t watcher(quiet);
        in_loop(io(), [&] {
            scanner = std::make_unique<tw_boot_scanner_t>(io(), inventory->stats(),
                                                          *scan_log, two, dir / "quiet", &watcher, hooks());
        });
        ASSERT_TRUE(run_until(io(), [&] { return quiet.requests().size() == 1; }));
        in_loop(io(), [&] {
            if (destroy)
                scanner.reset();
            else
                scanner->stop();
        });
        // Past the answer's time: it is neither delivered nor reported.
        run_until(io(), [] { return false; }, std::chrono::milliseconds(250));
        EXPECT_TRUE(watcher.reports.empty());
        EXPECT_EQ(watcher.idle, 0);
        EXPECT_TRUE(log->lines_starting("Warning:").empty());
        if (!destroy) {
            in_loop(io(), [&] {
                // A stopped scan does not count as done, since its target list was not worked
                // through.
                EXPECT_FALSE(scanner->is_done());
                scanner.reset();
            });
        }
        // The loop has to keep running until the engine object is gone as well. Only the last such
        // line is looked at, because the log holds the lines of both rounds.
        EXPECT_TRUE(run_until(io(), [&] {
            const auto lines = log->lines_starting("Debug: ScanEngine 0x");
            return !lines.empty() && lines.back().ends_with(": Destroyed");
        }));
    }
}

// The entry has a device, so the missing socket is what makes this fail. The error must leave the
// constructor as an exception that names the socket path, with the delegate told nothing.
TEST_F(BootScanner, AnEngineNobodyListensOnFailsTheConstructorBeforeAnyReport) {
    devices = {{"/a", device("a")}};
    request.add_boot_dev_path("/a");
    try {
        in_loop(io(), [&] {
            scanner = std::make_unique<tw_boot_scanner_t>(io(), inventory->stats(),
                                                          *scan_log, request, dir / "none", &owner, hooks());
        });
        ADD_FAILURE() << "constructed";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.path1().string(), dir / "none");
    }
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(owner.idle, 0);
}

}  // namespace
