// The proxy commands over real files, driven as the client session drives
// them, against the stand-in engine over a real socket that the scripted
// hubd peer names and, for the cloud cases, the stand-in nimbusd; the result
// cache, lock registry and hash worker are the real ones of a scanning
// inventory. A recording delegate stands for the session.
#include "session/proxy_cmds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/config.h"
#include "core/fd.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/hash.h"
#include "scan/nimbusd.h"
#include "scan/file_scanner.h"
#include "scan/report_text.h"
#include "scan/scan_log.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using clock_t_ = std::chrono::steady_clock;

// The session's part: records every call with the moment it came.
struct recorder_t : tw_proxy_cmds_t::delegate_t {
    // Holds either outcome: a verdict has an empty error, a failure has an empty report and a
    // default key.
    struct answer_t {
        std::uint32_t serial;
        vx::ScanReport report;
        tw_file_key_t key;
        boost::system::error_code error;  // set for a failed request
        clock_t_::time_point at;
    };
    void proxy_alarm(const boost::system::error_code& error) override { alarms.push_back(error); }
    void proxy_ready() override { ++ready; }
    void proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report, std::uint64_t device,
                             std::uint64_t inode) override {
        answers.push_back({serial, report, tw_file_key_t(device, inode), {}, clock_t_::now()});
        // Runs after the answer is stored, so a hook that looks at answers.size() already counts
        // the current one.
        if (on_answer) on_answer();
    }
    void proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) override {
        answers.push_back({serial, {}, {}, error, clock_t_::now()});
        if (on_answer) on_answer();
    }
    // The pointers lead into answers, so a later push_back may leave them dangling. Use them
    // before the loop runs again, or call this anew.
    std::vector<const answer_t*> of(std::uint32_t serial) const {
        std::vector<const answer_t*> found;
        for (const answer_t& a : answers)
            if (a.serial == serial) found.push_back(&a);
        return found;
    }

    std::vector<boost::system::error_code> alarms;
    int ready = 0;
    std::vector<answer_t> answers;
    std::function<void()> on_answer;
};

void wait_next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(10ms);
}

// Uses lstat, so a symlink gives its own key and not its target's. A failing lstat fails the test
// but still returns a key, made from the zeroed stat.
tw_file_key_t key_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return tw_file_key_t::from_stat(st);
}

boost::system::error_code code(vx::ErrorCode value) { return vx::make_error_code(value); }

// The error code a command throws, or success when it returns.
template <class Fn>
boost::system::error_code thrown(Fn&& fn) {
    // Only system_error is turned into a code; another exception passes through and fails the
    // test.
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

class ProxyCmds : public ::testing::Test {
protected:
    ProxyCmds() {
        set_config(false);
        // Only scripts what hubd will answer; a proxy asks for the path when it opens, so a test
        // may replace the answer before that.
        in_loop(io(), [&] { inventory.peer().set_se_answer({sockets / "se"}); });
    }
    ~ProxyCmds() override {
        // The proxies go away inside the loop, which is then settled while the inventory, the
        // engine and the log still exist.
        in_loop(io(), [&] { proxies.clear(); });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    // Replaces the whole config, not just the cloud switch. The level is debug because several
    // tests look for Debug lines in the log.
    void set_config(bool cloud) {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_proxy_scan(true);
        config->set_use_cloud(cloud);
        config->set_max_cache_size(1 << 22);
        in_loop(io(), [&] { inventory->set_config(std::move(config)); });
    }

    void start_cloud(const std::string& table, const std::string& fallback = "unknown",
                     tw_test::stand_in_nimbusd_t::faults_t faults = {}) {
        nimbusd = std::make_unique<tw_test::stand_in_nimbusd_t>(tw_test::stand_in_nimbusd_t::options_t{
            sockets / "nb", tw_test::parse_nimbusd_table(table), tw_test::parse_nimbusd_verdict(fallback), "", faults});
        nimbusd->start();
        in_loop(io(), [&] { inventory.peer().set_nimbusd_answer({sockets / "nb"}); });
        set_config(true);
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir / name;
        tw_test::write_file(path, content);
        return path;
    }
    // The salt gives otherwise equal infected files different hashes, so each can have its own
    // line in the cloud table.
    std::string infected(const std::string& name, const std::string& salt = "") {
        return file(name, "x" + tw_test::stand_in_se_signature() + salt);
    }
    // The key of the file's line in the cloud table. It is made from the content at the time of
    // the call, so write the file first.
    static std::string hex_sha1(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return tw_nimbusd_hex(tw_hash_file(tw_file_t(path, st)).sha1);
    }

    // A new proxy of its own session (recorder), opened for `uid`.
    tw_proxy_cmds_t& open(recorder_t& rec, std::uint32_t uid = 0) {
        in_loop(io(), [&] {
            // Held by unique_ptr, so the references that open() returns stay valid while later
            // calls grow the vector.
            proxies.push_back(std::make_unique<tw_proxy_cmds_t>());
            proxies.back()->open(&rec, *inventory, vx::APP_LINUX_UI, 77, uid);
        });
        return *proxies.back();
    }
    bool open_ready(recorder_t& rec, std::uint32_t uid = 0) {
        open(rec, uid);
        return run_until(io(), [&] { return rec.ready == 1; });
    }
    // True means that the proxy took the request, not that it is answered; a cached or refused
    // file may have its answer in the recorder already. False means that the request was ignored.
    // On a proxy that is not open, scan() throws instead.
    bool ask(tw_proxy_cmds_t& proxy, std::uint32_t serial, const std::string& path) {
        return in_loop(io(), [&] { return proxy.scan(serial, path); });
    }
    // Waits for at least n answers and gives false when the limit runs out. A test that wants
    // exactly n lets the loop run on afterwards and compares the size.
    bool answered(const recorder_t& rec, std::size_t n, std::chrono::milliseconds limit = 10s) {
        return run_until(io(), [&] { return rec.answers.size() >= n; }, limit);
    }
    // Compares the path as it was sent, so hard links to one file are counted separately, and
    // requests from different proxies for one path are added together.
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const se::ClientMessage& m : engine.requests())
            if (m.scan_file_request().path() == path) ++n;
        return n;
    }
    // Asks with the key and ctime that the file has now, so a report stored before a later change
    // to the file does not count as a hit. The options matter too: a report made under narrower
    // ones is no hit for wider ones.
    bool cached(const std::string& path, const tw::ProxyOptions& options = {}) {
        return in_loop(io(), [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            return inventory->cache().report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, options).status ==
                   tw_cache_t::hit;
        });
    }

    tw_test::temp_dir_t dir;
    // Kept directly under /tmp because the path of a Unix socket must fit into the 108 bytes of
    // sun_path, which a longer temporary directory could exceed.
    tw_test::temp_dir_t sockets{"/tmp"};
    // Declared before the inventory and so destroyed after it: the capture is still there for what
    // the inventory logs on its way out.
    tw_test::scoped_capture_log_t log;
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    // Takes its socket path from sockets, so it has to be declared after it.
    tw_test::stand_in_se_t engine{{sockets / "se", 20, "fp", "", nullptr}};
    std::unique_ptr<tw_test::stand_in_nimbusd_t> nimbusd;
    std::vector<std::unique_ptr<tw_proxy_cmds_t>> proxies;
};

TEST_F(ProxyCmds, EachRequestIsAnsweredWithItsSerialTheEngineSeesTheSameSerialAndTheOptions) {
    const std::string clean = file("clean", "content"), bad = infected("bad");
    engine.start();
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    tw::ProxyOptions options;
    options.set_scan_timeout_ms(1234);
    options.set_heuristic_analysis(false);
    // Set before the engine link exists: it still travels with the requests.
    EXPECT_TRUE(in_loop(io(), [&] { return proxy.set_options(options); }));
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    EXPECT_TRUE(ask(proxy, 5, clean));
    EXPECT_TRUE(ask(proxy, 9, bad));
    ASSERT_TRUE(answered(rec, 2));
    // Both answers are in. The loop goes on so that a surplus third answer would show in the exact
    // count below.
    tw_test::settle(io());
    ASSERT_EQ(rec.answers.size(), 2u);
    for (const auto& [serial, path, virus] : {std::tuple{5u, clean, false}, std::tuple{9u, bad, true}}) {
        SCOPED_TRACE(path);
        const auto found = rec.of(serial);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(found[0]->error);
        EXPECT_EQ(found[0]->report.object(), path);
        EXPECT_EQ(found[0]->key, key_of(path));
        EXPECT_EQ(tw_report_has_virus(found[0]->report), virus);
    }
    // Two requests stay below the 32 that may be at the engine at once and concern different
    // files, so neither waits and they arrive in the order asked, 5 before 9.
    const std::vector<se::ClientMessage> sent = engine.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].serial(), 5u);
    EXPECT_EQ(sent[1].serial(), 9u);
    for (const se::ClientMessage& m : sent) {
        EXPECT_FALSE(m.has_priority()) << "the engine's default priority";
        EXPECT_EQ(m.scan_file_request().scan_timeout_ms(), 1234u);
        EXPECT_FALSE(m.scan_file_request().heuristic_analysis());
    }
    EXPECT_TRUE(rec.alarms.empty());
}

TEST_F(ProxyCmds, RequestsForWhatIsNoRegularFileOrNoAbsolutePathNeverReachTheEngine) {
    const std::string target = file("target", "content");
    const std::string link = dir / "link", fifo = dir / "fifo", sock = dir / "sock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Binding is enough to create a socket file. Nobody listens on it, since the proxy only has to
    // see its type.
    tw_fd_t listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, sock.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::filesystem::create_directories(dir / ".vorlo.quarantine/u1000");
    // The file really exists, so the expected error comes from its place in the quarantine and not
    // from a failing lstat.
    const std::string quarantined = file(".vorlo.quarantine/u1000/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.d2", "q");
    struct case_t {
        std::string path;
        boost::system::error_code expected;
    };
    // The link points to a regular file and is still refused: the check looks at the name itself
    // and does not follow it. The error of the missing file is the plain errno of lstat.
    const case_t cases[] = {
        {"relative/name", code(vx::EC_NOT_ABSOLUTE_PATH)},
        {quarantined, code(vx::EC_QUARANTINED_FILE)},
        {dir / "missing", cf_errno_code(ENOENT)},
        {link, code(vx::EC_NOT_A_REGULAR_FILE)},
        {fifo, code(vx::EC_NOT_A_REGULAR_FILE)},
        {sock, code(vx::EC_NOT_A_REGULAR_FILE)},
        {dir.path(), code(vx::EC_NOT_A_REGULAR_FILE)},
        {"/dev/null", code(vx::EC_NOT_A_REGULAR_FILE)},
    };
    engine.start();
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    std::uint32_t serial = 100;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        // Counted up before use, so the eight cases get the serials 101 to 108 and each finds only
        // its own answer.
        ++serial;
        EXPECT_TRUE(ask(proxy, serial, c.path));
        const auto found = rec.of(serial);
        ASSERT_EQ(found.size(), 1u) << "answered at once";
        EXPECT_EQ(found[0]->error, c.expected);
    }
    tw_test::settle(io());
    EXPECT_TRUE(engine.requests().empty());
    // The log prefix carries the address of the proxy's implementation, which ties the expected
    // lines to this proxy.
    const auto address_of_impl = static_cast<const void*>(proxy.impl().get());
    std::ostringstream prefix;
    prefix << "ProxyScan " << address_of_impl << ": ";
    EXPECT_TRUE(log->has("Warning: " + prefix.str() + "Path must be absolute: \"relative/name\""));
    EXPECT_TRUE(log->has("Debug: " + prefix.str() + "Quarantine detected \"" + quarantined + "\""));
    EXPECT_TRUE(log->has("Warning: " + prefix.str() + "lstat: \"" + dir / "missing" +
                         "\": No such file or directory"));
}

TEST_F(ProxyCmds, ACachedAnswerNeedsNoEngine) {
    const std::string path = file("clean", "content");
    wait_next_second();
    in_loop(io(), [&] {
        // No engine socket ever comes: the proxy never connects.
        inventory.peer().hold_path_requests(true);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        vx::ScanReport clean;
        clean.set_object("/stored/elsewhere");
        clean.set_size(7);
        // Stored as made with heuristics, so it is wide enough for the proxy below, which sets no
        // options of its own.
        clean.set_heuristic_analysis(true);
        // The ctime has to lie in an earlier second than the time of the scan, hence the wait
        // above. The stored object differs from the path on purpose: the answer must carry the
        // name that was asked for.
        inventory->cache().put_report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, std::time(nullptr), clean);
    });
    // Started although nobody should connect. Zero connections at the end then speaks about the
    // proxy and not about an absent engine.
    engine.start();
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    // Asked without waiting for ready, which cannot come while hubd holds back the path.
    EXPECT_TRUE(ask(proxy, 3, path));
    ASSERT_EQ(rec.answers.size(), 1u) << "answered inside the request";
    EXPECT_FALSE(rec.answers[0].error);
    EXPECT_EQ(rec.answers[0].report.object(), path) << "the requested path";
    EXPECT_EQ(rec.answers[0].key, key_of(path));
    tw_test::settle(io());
    EXPECT_EQ(rec.ready, 0);
    EXPECT_EQ(engine.connections(), 0u);
}

TEST_F(ProxyCmds, The33rdRequestWaitsUntilOneOfTheFirst32Finishes) {
    std::vector<std::string> paths;
    // Forty files with keys of their own, so no request waits for another's key and only the limit
    // of 32 holds anything back: 32 go out and 8 wait.
    for (int i = 0; i < 40; ++i) paths.push_back(file("f" + std::to_string(i), "file " + std::to_string(i)));
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < paths.size(); ++i) ask(proxy, static_cast<std::uint32_t>(i), paths[i]);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    // Reaching 32 is not enough; a 33rd request that slipped through needs time to arrive.
    tw_test::settle(io());
    EXPECT_EQ(engine.requests().size(), 32u);
    EXPECT_TRUE(rec.answers.empty());
    engine.control("resume");
    ASSERT_TRUE(answered(rec, paths.size()));
    tw_test::settle(io());
    EXPECT_EQ(rec.answers.size(), paths.size());
    EXPECT_EQ(engine.requests().size(), paths.size());
    // Also covers the time after resume: each finished request may let one more out, so the number
    // at the engine never rose above 32 while the last 8 went through.
    EXPECT_EQ(engine.counters().most_outstanding, 32u);
}

// Two proxies and a client scan, each asking about every name of one file:
// the file is at the engine under one name at a time, and a request for a
// name waits for the key of whichever request holds it.
TEST_F(ProxyCmds, NamesOfOneFileAreNeverAtTheEngineTogetherAcrossProxiesAndAScan) {
    const std::string a = file("a", "shared content"), b = dir / "b", c = dir / "c";
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
    engine.start();
    // Keeps each request at the engine for 100 ms, long enough for requests sent one after another
    // to overlap if nothing held them apart.
    engine.control("delay 100");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1 && second.ready == 1; }));

    struct scan_owner_t : tw_file_scanner_t::delegate {
        void on_file_report(const tw_file_key_t&, const vx::ScanReport& report) override { reports.push_back(report); }
        void on_scanner_failed(const boost::system::error_code&) override { ADD_FAILURE() << "engine lost"; }
        void on_scanner_idle() override {}
        std::vector<vx::ScanReport> reports;
    } owner;
    tw::ScanRequest request;
    std::unique_ptr<tw_scan_log_t> scan_log;
    std::unique_ptr<tw_file_scanner_t> scanner;
    in_loop(io(), [&] {
        scan_log = std::make_unique<tw_scan_log_t>(*inventory, 1);
        // The scanner keeps working with the log and the owner it is given here, so both have to
        // outlive it; the end of the test destroys it before the log.
        scanner = std::make_unique<tw_file_scanner_t>(*inventory, *scan_log, 4, request, sockets / "se", &owner);
    });

    std::uint32_t serial = 0;
    for (const std::string& path : {a, b, c}) {
        // p1 asks first in each round, so p2 meets a key that is already held. Both use the same
        // serial, which is fine since each proxy answers to its own recorder.
        ask(p1, ++serial, path);
        ask(p2, serial, path);
        in_loop(io(), [&] { scanner->submit(path); });
    }
    ASSERT_TRUE(run_until(io(), [&] {
        return first.answers.size() == 3 && second.answers.size() == 3 && owner.reports.size() == 3;
    }));
    const auto counters = engine.counters();
    // Nine requests, three from each asker, fall on one key. Two of them at the engine together,
    // under whatever names, would make this 2.
    EXPECT_EQ(counters.most_outstanding, 1u);
    EXPECT_EQ(counters.same_file_across_connections, 0u);
    for (const recorder_t* rec : {&first, &second})
        for (const recorder_t::answer_t& answer : rec->answers) EXPECT_FALSE(answer.error) << answer.report.object();
    for (const vx::ScanReport& report : owner.reports) EXPECT_FALSE(report.has_error()) << report.object();
    std::ostringstream locked;
    // The line is looked up for p2 because it asks after p1 and so has to wait.
    locked << "ProxyScan " << static_cast<const void*>(p2.impl().get()) << ": Locked ";
    EXPECT_TRUE(log->has_part(locked.str()));
    // Destroyed inside the loop they work on, the scanner before the log it refers to.
    in_loop(io(), [&] {
        scanner.reset();
        scan_log.reset();
    });
}

TEST_F(ProxyCmds, TheEngineLostAlarmsOnceThenRequestsAreIgnoredAndANewOpenWorks) {
    struct case_t {
        const char* directive;
        boost::system::error_code alarm;
    };
    const case_t cases[] = {{"close", code(vx::EC_LINK_DISCONNECTED)}, {"bad-frame", code(vx::EC_BAD_MESSAGE_FORMAT)}};
    engine.start();
    int round = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.directive);
        ++round;
        // A new file in each round, so neither a cached report nor a key from the round before can
        // influence this one.
        const std::string path = file("held" + std::to_string(round), "held " + std::to_string(round));
        // Holds the request at the engine, so that it is certainly in flight when the link breaks.
        engine.control("stall");
        recorder_t rec;
        tw_proxy_cmds_t& proxy = open(rec);
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        ask(proxy, 1, path);
        ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
        engine.control(c.directive);
        ASSERT_TRUE(run_until(io(), [&] { return !rec.alarms.empty(); }));
        // Gives a second alarm, or a late answer to request 1, the chance to show before both are
        // ruled out.
        tw_test::settle(io());
        ASSERT_EQ(rec.alarms.size(), 1u);
        EXPECT_EQ(rec.alarms[0], c.alarm);
        EXPECT_TRUE(rec.answers.empty()) << "the request in flight gets no answer";
        // Ignored, not thrown: after losing its engine a proxy still counts as opened, whereas one
        // that was never opened, or was closed, throws EC_NOT_READY.
        EXPECT_FALSE(ask(proxy, 2, path));
        EXPECT_FALSE(in_loop(io(), [&] { return proxy.set_options(tw::ProxyOptions()); }));

        // The same session opens again; the lost request's key was given back.
        engine.control("resume");
        // No close() is needed first. On a proxy whose engine is still there, the same call throws
        // EC_ALREADY_IN_PROGRESS.
        in_loop(io(), [&] { proxy.open(&rec, *inventory, vx::APP_LINUX_UI, 77, 0); });
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        EXPECT_TRUE(ask(proxy, 3, path));
        // Request 3 is for the file that request 1 held, so it could not be answered if the loss
        // had left the key locked.
        ASSERT_TRUE(answered(rec, 1));
        EXPECT_EQ(rec.answers[0].serial, 3u);
        EXPECT_FALSE(rec.answers[0].error);
        EXPECT_EQ(rec.alarms.size(), 1u);
    }
}

TEST_F(ProxyCmds, AnEngineThatCannotBeReachedAlarmsAndTheDaemonGoesOn) {
    struct case_t {
        const char* name;
        tw_test::hubd_peer_t::path_answer_t answer;
        boost::system::error_code alarm;
    };
    // The opening fails at three different points: hubd reports an error instead of a path, the
    // connect finds no listener, and the address cannot be built. In the last case the path has 5
    // + 115 = 120 characters, more than the 108 bytes of sun_path.
    const case_t cases[] = {
        {"hubd has no engine", {"", vx::EC_NO_ENGINE_DAEMON}, code(vx::EC_NO_ENGINE_DAEMON)},
        {"nobody listens", {sockets / "nobody"}, code(vx::EC_UNEXPECTED_ERROR)},
        {"the path is too long for a socket", {"/tmp/" + std::string(115, 'x')}, code(vx::EC_UNEXPECTED_ERROR)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_loop(io(), [&] { inventory.peer().set_se_answer(c.answer); });
        recorder_t rec;
        // open() itself does not throw in these cases; the failure arrives later as an alarm.
        tw_proxy_cmds_t& proxy = open(rec);
        ASSERT_TRUE(run_until(io(), [&] { return !rec.alarms.empty(); }));
        EXPECT_EQ(rec.alarms[0], c.alarm);
        EXPECT_EQ(rec.ready, 0);
        EXPECT_FALSE(ask(proxy, 1, "/etc/hostname"));
        // Shows that the ignored request brought no second alarm.
        tw_test::settle(io());
        EXPECT_EQ(rec.alarms.size(), 1u);
    }
    EXPECT_TRUE(log->has_part("Cannot get ScanEngine: "));
    EXPECT_TRUE(log->has_part("Cannot connect to ScanEngine: "));
}

TEST_F(ProxyCmds, CommandsOutOfTurnThrowAndCloseLetsANewOpenIn) {
    const std::string path = file("f", "content");
    engine.start();
    recorder_t rec;
    // Made by hand and not by open(), because the first checks need a proxy that was not opened
    // yet.
    tw_proxy_cmds_t& proxy = *in_loop(io(), [&] { return proxies.emplace_back(std::make_unique<tw_proxy_cmds_t>()).get(); });
    // All of this runs in one callback, so no answer from hubd or the engine can come in between:
    // the first close() meets a proxy that is still waiting for its engine.
    in_loop(io(), [&] {
        EXPECT_EQ(thrown([&] { proxy.scan(1, path); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.set_options({}); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.close(); }), code(vx::EC_NOT_READY));
        proxy.open(&rec, *inventory, vx::APP_LINUX_UI, 77, 0);
        EXPECT_EQ(thrown([&] { proxy.open(&rec, *inventory, vx::APP_LINUX_UI, 77, 0); }),
                  code(vx::EC_ALREADY_IN_PROGRESS));
        proxy.close();
        EXPECT_EQ(thrown([&] { proxy.scan(1, path); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.set_options({}); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.close(); }), code(vx::EC_NOT_READY));
    });
    tw_test::settle(io());
    EXPECT_EQ(rec.ready, 0) << "a closed proxy's engine answer does nothing";
    in_loop(io(), [&] { proxy.open(&rec, *inventory, vx::APP_LINUX_UI, 77, 0); });
    // Because the closed opening left ready at 0, the value 1 can only come from the second one.
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 2, path);
    ASSERT_TRUE(answered(rec, 1));
    EXPECT_EQ(rec.answers[0].serial, 2u);
    EXPECT_FALSE(rec.answers[0].error);
}

// A proxy closed while its file is at the engine gives the key back at once:
// another proxy's request for the file goes to the engine without waiting.
TEST_F(ProxyCmds, ClosingAProxyGivesBackItsKeysAtOnce) {
    const std::string path = file("f", "content");
    engine.start();
    // Sixty seconds is far beyond the 5 s granted to the second proxy, so its answer cannot be
    // owed to the first request finishing.
    engine.control("delay " + path + " 60000");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1; }));
    ask(p1, 1, path);
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
    in_loop(io(), [&] { p1.close(); });
    // Only the second request is to be quick; without this it would be held for 60 s as well.
    engine.control("delay " + path + " 0");
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return second.ready == 1; }));
    ask(p2, 2, path);
    ASSERT_TRUE(answered(second, 1, 5s));
    EXPECT_FALSE(second.answers[0].error);
    // The request of the closed proxy is dropped without an answer, not failed.
    EXPECT_TRUE(first.answers.empty());
}

// A request whose path is swapped for a FIFO while it waits behind 32 slow
// ones is answered as no regular file when its turn comes.
TEST_F(ProxyCmds, APathSwappedWhileItWaitsIsCheckedAgainBeforeTheEngine) {
    std::vector<std::string> slow;
    // Exactly as many as may be at the engine at once, so the two requests after them have to
    // wait.
    for (int i = 0; i < 32; ++i) slow.push_back(file("slow" + std::to_string(i), "slow " + std::to_string(i)));
    const std::string swapped = file("swapped", "content"), replaced = file("replaced", "content");
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < slow.size(); ++i) ask(proxy, static_cast<std::uint32_t>(i), slow[i]);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    // Both paths are regular files at this moment and pass the first check. What is tested is the
    // second look when their turn comes.
    ask(proxy, 100, swapped);
    ask(proxy, 101, replaced);
    tw_test::settle(io());
    ASSERT_EQ(::unlink(swapped.c_str()), 0);
    ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
    // Made before the old one goes, so that it cannot take over its inode.
    tw_test::write_file(dir / "other", "another file");
    // The path is a regular file again but with another inode, so its type alone would pass. The
    // changed key gives EC_FILE_WAS_CHANGED, while the FIFO above fails on its type.
    ASSERT_EQ(::rename((dir / "other").c_str(), replaced.c_str()), 0);
    engine.control("resume");
    // The 32 slow files and the two that were swapped.
    ASSERT_TRUE(answered(rec, 34));
    ASSERT_EQ(rec.of(100).size(), 1u);
    EXPECT_EQ(rec.of(100)[0]->error, code(vx::EC_NOT_A_REGULAR_FILE));
    ASSERT_EQ(rec.of(101).size(), 1u);
    EXPECT_EQ(rec.of(101)[0]->error, code(vx::EC_FILE_WAS_CHANGED));
    EXPECT_EQ(requests_for(swapped), 0u);
    EXPECT_EQ(requests_for(replaced), 0u);
}

// A user other than root learns nothing about a file it could not read
// itself: not from the engine, not from the cache.
TEST_F(ProxyCmds, AUserIsToldNothingAboutAFileItCannotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
    constexpr std::uint32_t nobody = 65534;
    // The user must be able to pass through the directory. Otherwise its own file would be refused
    // too, and the refusals below would say nothing about the other two.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = file("secret", "root's own");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    const std::string hidden = file("private/open", "readable but hidden");
    // The file's mode lets everybody read it; only the 0700 directory above it keeps the user out.
    // A check of the file's mode alone would let this one through.
    ASSERT_EQ(::chmod(hidden.c_str(), 0644), 0);
    const std::string own = file("own", "nobody's own");
    ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    wait_next_second();
    // Root asks first: the verdicts of both are in the cache now.
    engine.start();
    recorder_t root;
    tw_proxy_cmds_t& as_root = open(root);
    ask(as_root, 1, secret);
    ask(as_root, 2, hidden);
    ASSERT_TRUE(answered(root, 2));
    // Taken once root is answered, so that root's requests do not count against the user's.
    const std::size_t before = engine.requests().size();

    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec, nobody);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 10, secret);
    ask(proxy, 11, hidden);
    ask(proxy, 12, own);
    ASSERT_TRUE(answered(rec, 3));
    tw_test::settle(io());
    // at(0) throws when an answer is absent, which fails the test instead of reading past an empty
    // vector.
    EXPECT_EQ(rec.of(10).at(0)->error, code(vx::EC_PERMISSION_DENIED));
    EXPECT_EQ(rec.of(11).at(0)->error, code(vx::EC_PERMISSION_DENIED));
    EXPECT_FALSE(rec.of(12).at(0)->error);
    EXPECT_EQ(rec.of(12).at(0)->report.object(), own);
    // Of the user's three requests only the one for its own file goes out. The other two are
    // refused although their reports are cached.
    EXPECT_EQ(engine.requests().size(), before + 1);
    EXPECT_EQ(requests_for(own), 1u);
}

// The engine and the cloud on one file, in either order.
TEST_F(ProxyCmds, TheCloudAndTheEngineAnswersAreReconciled) {
    struct case_t {
        const char* name;
        bool infected;
        const char* verdict;  // the stand-in nimbusd's word and delay
        unsigned engine_ms;
        // Answers in order: "engine virus", "cloud virus", or "clean" (either side's).
        std::vector<std::string> answers;
        bool held;  // the engine threat waited out the 2 s
        bool cached;
    };
    // Row two: the engine finds the virus after 50 ms, the threat is held for the cloud, and the
    // cloud's "unknown" at 400 ms releases it, well under 2 s. Row three: the cloud says clean at
    // once and is answered; the engine's virus at 600 ms is neither sent nor cached. Row six: the
    // cloud's virus at 300 ms is answered, and the engine's clean report at 800 ms neither follows
    // it nor enters the cache.
    const case_t cases[] = {
        {"silent cloud holds the threat for 2 s", true, "silent", 50, {"engine virus"}, true, true},
        {"unknown releases it at once", true, "unknown 400", 50, {"engine virus"}, false, true},
        {"clean first: the engine's threat is dropped", true, "clean", 600, {"clean"}, false, false},
        {"clean first: the engine's clean report is only cached", false, "clean", 600, {"clean"}, false, true},
        {"virus first, then an engine virus: two answers", true, "virus:SE_KNOWN_VIRUS:Cloud.Test", 600,
         {"cloud virus", "engine virus"}, false, true},
        {"virus first stands over a clean engine report", false, "virus:SE_KNOWN_VIRUS:Cloud.Test 300", 800,
         {"cloud virus"}, false, false},
    };
    engine.start();
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "c" + std::to_string(i);
        // The number in the name or salt makes each content, and so each hash, unique; the cases
        // would otherwise share one line of the table.
        const std::string path = cases[i].infected ? infected(name, std::to_string(i)) : file(name, "clean " + name);
        paths.push_back(path);
        table += hex_sha1(path) + " " + cases[i].verdict + "\n";
        engine.control("delay " + path + " " + std::to_string(cases[i].engine_ms));
    }
    // The files have to be older than the current second, or no case could end up cached.
    wait_next_second();
    start_cloud(table);
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto serial = static_cast<std::uint32_t>(10 + i);
        const auto asked = clock_t_::now();
        ask(proxy, serial, paths[i]);
        // Waits for the engine's request as well as the answers, since the cloud can answer before
        // the engine has the file.
        ASSERT_TRUE(run_until(io(), [&] { return requests_for(paths[i]) == 1 && rec.of(serial).size() >= c.answers.size(); }));
        // Long enough for an answer too many to show.
        run_until(io(), [] { return false; }, std::chrono::milliseconds(c.engine_ms + 300));
        std::vector<std::string> got;
        for (const recorder_t::answer_t* a : rec.of(serial)) {
            EXPECT_FALSE(a->error);
            EXPECT_EQ(a->report.object(), paths[i]);
            // The cloud flag of the report tells whose virus it is. A clean report counts as
            // "clean" from either side, so the order in the table is the order in which the
            // answers came.
            got.push_back(!tw_report_has_virus(a->report) ? "clean"
                          : a->report.cloud()             ? "cloud virus"
                                                          : "engine virus");
        }
        EXPECT_EQ(got, c.answers);
        ASSERT_FALSE(rec.of(serial).empty());
        // Measured from the request to the last answer. A held threat waits the full 2 s for the
        // cloud; the other cases must finish sooner, the slowest with its last answer at about 600
        // ms.
        if (c.held)
            EXPECT_GE(rec.of(serial).back()->at - asked, 2s);
        else
            EXPECT_LT(rec.of(serial).back()->at - asked, 2s);
        wait_next_second();
        EXPECT_EQ(cached(paths[i]), c.cached);
    }
    EXPECT_TRUE(nimbusd->violations().empty());
}

// The session may close the proxy from inside an answer; nothing of the
// closed proxy reaches it afterwards.
TEST_F(ProxyCmds, TheSessionMayCloseTheProxyFromInsideAnAnswer) {
    const std::string first = file("first", "first"), second = file("second", "second");
    engine.start();
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    rec.on_answer = [&] {
        // Closes on the first answer only: a second close() would throw EC_NOT_READY.
        if (rec.answers.size() == 1) proxy.close();
    };
    ask(proxy, 1, first);
    ask(proxy, 2, second);
    ASSERT_TRUE(answered(rec, 1));
    // The condition is never true, so this just runs the loop for 200 ms, in which an answer for
    // the second file could still arrive.
    run_until(io(), [] { return false; }, 200ms);
    EXPECT_EQ(rec.answers.size(), 1u);
    EXPECT_TRUE(rec.alarms.empty());
}

TEST_F(ProxyCmds, AResultWithoutReportIsAnEngineErrorAndIsNotCached) {
    const std::string path = file("f", "content");
    // Without the wait the file would be too fresh for the cache, and its absence there would
    // prove nothing about the missing report.
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 4, path);
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
    // The engine's ordinary answer to serial 4 is still stalled, so this result without a report
    // comes first and finishes the request.
    engine.command(tw_test::stand_in_se_t::command_t::no_report, 4);
    ASSERT_TRUE(answered(rec, 1));
    EXPECT_EQ(rec.answers[0].serial, 4u);
    EXPECT_EQ(rec.answers[0].report.object(), path);
    // The failure arrives as a report with an error in it, through proxy_scan_response, and not as
    // a failed request.
    EXPECT_EQ(rec.answers[0].report.error(), vx::SE_ENGINE_ERROR);
    // Now the stalled answer to serial 4 goes out as well, after the request is done.
    engine.control("resume");
    tw_test::settle(io());
    wait_next_second();
    EXPECT_FALSE(cached(path));
    EXPECT_EQ(rec.answers.size(), 1u) << "the held engine answer finds nothing in flight";
}

// A report made without heuristics is no answer for a proxy that asks for
// them; it still is for one that does not.
TEST_F(ProxyCmds, AReportCachedUnderNarrowerOptionsIsNotServedToWiderOnes) {
    const std::string path = file("f", "content");
    wait_next_second();
    engine.start();
    tw::ProxyOptions narrow;
    narrow.set_heuristic_analysis(false);
    struct case_t {
        const char* name;
        bool heuristic;
        std::size_t requests_after;
    };
    // The counts add up over the rounds: 1 after the narrow scan, 2 after the wider one, and still
    // 2 when the narrow proxy returns, because the wider report serves it.
    const case_t cases[] = {
        {"first scan, without heuristics", false, 1},
        {"with heuristics: scanned again", true, 2},
        {"without heuristics again: from the cache", false, 2},
    };
    std::uint32_t serial = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder and proxy in each round; only the cache carries anything from one round
        // to the next.
        recorder_t rec;
        tw_proxy_cmds_t& proxy = open(rec);
        tw::ProxyOptions options;
        options.set_heuristic_analysis(c.heuristic);
        in_loop(io(), [&] { proxy.set_options(options); });
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        ask(proxy, ++serial, path);
        ASSERT_TRUE(answered(rec, 1));
        EXPECT_FALSE(rec.answers[0].error);
        EXPECT_EQ(requests_for(path), c.requests_after);
        // The proxy object stays in proxies until the fixture ends, but its recorder goes away
        // with this round, so it must not stay open and call it.
        in_loop(io(), [&] { proxy.close(); });
        wait_next_second();
    }
}

TEST_F(ProxyCmds, DuringACloudBackOffAnEngineThreatIsAnsweredAtOnce) {
    const std::string path = infected("bad");
    engine.start();
    // Half a second gives the link to nimbusd time to break before the engine reports the threat.
    engine.control("delay " + path + " 500");
    // nimbusd drops the link after its first question and never answers it.
    tw_test::stand_in_nimbusd_t::faults_t faults;
    faults.close_after = 1;
    start_cloud(hex_sha1(path) + " silent\n", "unknown", faults);
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    const auto asked = clock_t_::now();
    ask(proxy, 1, path);
    ASSERT_TRUE(answered(rec, 1));
    // A silent cloud on a working link would hold the threat for 2 s. With the link gone there is
    // nothing to wait for, and the missing log line below confirms that no wait began.
    EXPECT_LT(rec.answers[0].at - asked, 2s);
    EXPECT_TRUE(tw_report_has_virus(rec.answers[0].report));
    EXPECT_FALSE(log->has_part("Threat detected: wait cloud answer for"));
}

// Two sessions ask about one file while the cloud is on; the first closes
// its proxy while the file is still being hashed. The second is answered.
TEST_F(ProxyCmds, ClosingOneProxyWhileItsFileHashesFailsNoOtherAsker) {
    // Eight MiB keeps the hash worker busy long enough for the close to come while the file is
    // being hashed.
    const std::string path = file("big", std::string(8 << 20, 'b'));
    engine.start();
    start_cloud("", "unknown");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1 && second.ready == 1; }));
    // One callback for all three steps: no result can reach the loop in between, so both proxies
    // are asking about the file when the first one closes.
    in_loop(io(), [&] {
        p1.scan(1, path);
        p2.scan(2, path);
        p1.close();
    });
    ASSERT_TRUE(answered(second, 1));
    EXPECT_FALSE(second.answers[0].error);
    EXPECT_EQ(second.answers[0].report.object(), path);
    // The closed proxy stays silent: its request ends with neither a verdict nor an error.
    EXPECT_TRUE(first.answers.empty());
}

}  // namespace
