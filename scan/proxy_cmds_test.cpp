// The proxy's commands and its way to the engine: serials and options,
// requests that never reach it, the in-flight limit, file keys across
// owners, engine failures, out-of-turn commands, and the user's rights.
#include "core/client_limits.h"
#include "tests/support/proxy_fixture.h"

namespace {

using namespace tw_proxy_test;
using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

// The options go in while the engine link is still coming up, and the two files differ only in
// verdict, so one run shows that options are kept until the link exists and that each answer
// carries the serial, path and key of its own request.
TEST_F(ProxyCmds, EachRequestIsAnsweredWithItsSerialAndTheEngineGetsTheProxysNumbersAndTheOptions) {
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
    // The wait above is met as soon as two answers are there. Settling gives a surplus answer the
    // chance to show up before the exact count is checked.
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
    // The engine sees the proxy's own numbers, never the client's.
    const std::vector<se::ClientMessage> sent = engine.requests();
    ASSERT_EQ(sent.size(), 2u);
    // Client serials 5 and 9 leave as 0 and 1: the proxy counts from 0 in the order it passes
    // requests on.
    EXPECT_EQ(sent[0].serial(), 0u);
    EXPECT_EQ(sent[1].serial(), 1u);
    for (const se::ClientMessage& m : sent) {
        EXPECT_FALSE(m.has_priority()) << "the engine's default priority";
        EXPECT_EQ(m.scan_file_request().scan_timeout_ms(), 1234u);
        EXPECT_FALSE(m.scan_file_request().heuristic_analysis());
    }
    EXPECT_TRUE(rec.alarms.empty());
}

// Every path here must be refused by the check that comes before hashing and the engine. The
// engine is up and ready all the while, so an empty request list at the end is the proxy's doing
// and not that of a missing link.
TEST_F(ProxyCmds, RequestsForWhatIsNoRegularFileOrNoAbsolutePathNeverReachTheEngine) {
    const std::string target = file("target", "content");
    const std::string link = dir / "link", fifo = dir / "fifo", sock = dir / "sock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tw_fd_t listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero from the initialiser in
    // place, so the path stays terminated.
    std::strncpy(address.sun_path, sock.c_str(), sizeof(address.sun_path) - 1);
    // Binding is what creates the name in the file system. Nothing has to listen, since only the
    // type of the file matters to the check.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::filesystem::create_directories(dir / ".vorlo.quarantine/u1000");
    // An ordinary readable file with content: only its place under the quarantine directory can
    // earn it EC_QUARANTINED_FILE.
    const std::string quarantined = file(".vorlo.quarantine/u1000/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.d2", "q");
    struct case_t {
        std::string path;
        boost::system::error_code expected;
    };
    // The link points to a regular file, so its refusal shows that the check looks at the link
    // itself and does not follow it. A missing file is answered with the system's own error, not
    // with one of the proxy's codes.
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
        // Counting up first gives "relative/name" serial 101 and "/dev/null" 108. With a serial
        // for each case, the lookup below finds that case's answer alone.
        ++serial;
        EXPECT_TRUE(ask(proxy, serial, c.path));
        // There is no wait between asking and looking: the answer has to be recorded by the time
        // the call returns.
        const auto found = rec.of(serial);
        ASSERT_EQ(found.size(), 1u) << "answered at once";
        EXPECT_EQ(found[0]->error, c.expected);
    }
    tw_test::settle(io());
    EXPECT_TRUE(engine.requests().empty());
    // The proxy's log lines carry the address of its engine object, so the expected text has to be
    // built at run time from the object that is open now.
    const auto address_of_impl = static_cast<const void*>(proxy.impl().get());
    std::ostringstream prefix;
    prefix << "ProxyScan " << address_of_impl << ": ";
    EXPECT_TRUE(log->has("Warning: " + prefix.str() + "Path must be absolute: \"relative/name\""));
    EXPECT_TRUE(log->has("Debug: " + prefix.str() + "Quarantine detected \"" + quarantined + "\""));
    EXPECT_TRUE(log->has("Warning: " + prefix.str() + "lstat: \"" + dir / "missing" +
                         "\": No such file or directory"));
}

// A stalled engine answers nothing, so requests pile up until the proxy's own bound stops them;
// resuming then shows that the held ones move up as places come free.
TEST_F(ProxyCmds, The33rdRequestWaitsUntilOneOfTheFirst32Finishes) {
    std::vector<std::string> paths;
    // Forty separate files have forty different keys, so what holds back the last eight is the
    // bound of 32 and not the lock on a file's key.
    for (int i = 0; i < 40; ++i) paths.push_back(file("f" + std::to_string(i), "file " + std::to_string(i)));
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < paths.size(); ++i) ask(proxy, static_cast<std::uint32_t>(i), paths[i]);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    // The 32 are reached already; settling gives a 33rd request time to slip through if the bound
    // did not hold.
    tw_test::settle(io());
    EXPECT_EQ(engine.requests().size(), 32u);
    EXPECT_TRUE(rec.answers.empty());
    engine.control("resume");
    ASSERT_TRUE(answered(rec, paths.size()));
    tw_test::settle(io());
    EXPECT_EQ(rec.answers.size(), paths.size());
    EXPECT_EQ(engine.requests().size(), paths.size());
    // The peak covers the whole run, so it also shows that after the resume a waiting request left
    // only when an earlier one had finished.
    EXPECT_EQ(engine.counters().most_outstanding, 32u);
}

// Names of one file ("/d//f", "/d///f", ...) are requests of their own:
// past the pending bound a request is answered at once with "Resource limit
// reached" and nothing else changes; those pending are answered as usual and
// room opens again once they are.
TEST_F(ProxyCmds, RequestsOverThePendingBoundAreRefusedAtOnceAndTheOthersAnswered) {
    const std::string path = file("aliased", "one file, many names");
    // The directory is kept without its final slash, because the loop below supplies all the
    // slashes itself.
    const std::string dir_part = path.substr(0, path.rfind('/'));
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t rec;
    ASSERT_TRUE(open_ready(rec));
    tw_proxy_cmds_t& proxy = *proxies.back();
    const auto n = static_cast<std::uint32_t>(tw_proxy_pending_files + 3);
    // Serial 1 asks for "/d/aliased", serial 2 for "/d//aliased", and so on. The strings all
    // differ, but the system treats a run of slashes as one, so every request is for the same
    // file.
    for (std::uint32_t serial = 1; serial <= n; ++serial)
        ask(proxy, serial, dir_part + std::string(serial, '/') + "aliased");
    tw_test::settle(io());
    ASSERT_EQ(rec.answers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.answers[i].serial, tw_proxy_pending_files + 1 + i);
        EXPECT_EQ(rec.answers[i].error, code(vx::EC_LIMIT_REACHED));
    }
    // All the pending names share one key, so only the request that holds it has gone to the
    // stalled engine; the others wait in the proxy and still count as pending.
    EXPECT_EQ(engine.requests().size(), 1u);

    engine.control("resume");
    // The count of n includes the three refusals recorded before the resume.
    ASSERT_TRUE(answered(rec, n, 30s));
    for (std::uint32_t serial = 1; serial <= tw_proxy_pending_files; ++serial) {
        const auto got = rec.of(serial);
        ASSERT_EQ(got.size(), 1u) << serial;
        EXPECT_FALSE(got[0]->error) << serial << ": " << got[0]->error.message();
    }
    ask(proxy, n + 1, path);
    // All earlier answers are in by now, so the last one recorded can only be the one for the new
    // request.
    ASSERT_TRUE(answered(rec, n + 1));
    EXPECT_FALSE(rec.answers.back().error) << "room again once they are answered";
}

// Two proxies and a client scan, each asking about every name of one file:
// the file is at the engine under one name at a time, and a request for a
// name waits for the key of whichever request holds it.
TEST_F(ProxyCmds, NamesOfOneFileAreNeverAtTheEngineTogetherAcrossProxiesAndAScan) {
    const std::string a = file("a", "shared content"), b = dir / "b", c = dir / "c";
    // Hard links share the inode, so the three paths lead to one key. Symbolic links would not do,
    // as the proxy refuses them.
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
    engine.start();
    // The delay keeps each scan at the engine for a while, so the requests of the three owners
    // overlap and have to compete for the key.
    engine.control("delay 100");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1 && second.ready == 1; }));

    tw_test::file_scan_run_t owner(*inventory, sockets / "se");

    std::uint32_t serial = 0;
    for (const std::string& path : {a, b, c}) {
        // The serial is raised here and used again for the second proxy, so both ask with 1, 2 and
        // 3; equal serials on different proxies must not get mixed up.
        ask(p1, ++serial, path);
        ask(p2, serial, path);
        in_loop(io(), [&] { owner.submit(path); });
    }
    ASSERT_TRUE(run_until(io(), [&] {
        return first.answers.size() == 3 && second.answers.size() == 3 && owner.reports.size() == 3;
    }));
    const auto counters = engine.counters();
    // Nine requests, three names from each of three owners, concern one file, so the engine may
    // never have had more than one in hand.
    EXPECT_EQ(counters.most_outstanding, 1u);
    EXPECT_EQ(counters.same_file_across_connections, 0u);
    for (const recorder_t* rec : {&first, &second})
        for (const recorder_t::answer_t& answer : rec->answers) EXPECT_FALSE(answer.error) << answer.report.object();
    for (const vx::ScanReport& report : owner.reports) EXPECT_FALSE(report.has_error()) << report.object();
    std::ostringstream locked;
    locked << "ProxyScan " << static_cast<const void*>(p2.impl().get()) << ": Locked ";
    EXPECT_TRUE(log->has_part(locked.str()));
}

// The link is lost in two ways, by a closed connection and by a frame that cannot be read, each
// while a request is at the engine. Both must end in the same state, differing only in the error
// the alarm carries.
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
        // A new file for each round means that a verdict from the round before cannot answer the
        // request, which has to be at the engine when the link goes.
        const std::string path = file("held" + std::to_string(round), "held " + std::to_string(round));
        engine.control("stall");
        recorder_t rec;
        tw_proxy_cmds_t& proxy = open(rec);
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        ask(proxy, 1, path);
        ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
        engine.control(c.directive);
        ASSERT_TRUE(run_until(io(), [&] { return !rec.alarms.empty(); }));
        tw_test::settle(io());
        ASSERT_EQ(rec.alarms.size(), 1u);
        EXPECT_EQ(rec.alarms[0], c.alarm);
        EXPECT_TRUE(rec.answers.empty()) << "the request in flight gets no answer";
        EXPECT_FALSE(ask(proxy, 2, path));
        EXPECT_FALSE(in_loop(io(), [&] { return proxy.set_options(tw::ProxyOptions()); }));

        // The same session opens again; the lost request's key was given back.
        engine.control("resume");
        in_loop(io(), [&] { proxy.open(&rec, vx::APP_LINUX_UI, 77, 0); });
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        EXPECT_TRUE(ask(proxy, 3, path));
        // One answer in all, with serial 3: request 1 was lost with the link and request 2 was
        // refused. Had the lost request kept the file's key, this one would wait for it.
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
    // The cases fail at successive steps: hubd gives no path, the path has no listener, and a path
    // of 120 characters does not fit the 108 bytes Linux allows in a socket address.
    const case_t cases[] = {
        {"hubd has no engine", {"", vx::EC_NO_ENGINE_DAEMON}, code(vx::EC_NO_ENGINE_DAEMON)},
        {"nobody listens", {sockets / "nobody"}, code(vx::EC_UNEXPECTED_ERROR)},
        {"the path is too long for a socket", {"/tmp/" + std::string(115, 'x')}, code(vx::EC_UNEXPECTED_ERROR)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the proxy opens, because opening is what asks hubd for the engine's socket.
        in_loop(io(), [&] { inventory.peer().set_se_answer(c.answer); });
        recorder_t rec;
        tw_proxy_cmds_t& proxy = open(rec);
        ASSERT_TRUE(run_until(io(), [&] { return !rec.alarms.empty(); }));
        EXPECT_EQ(rec.alarms[0], c.alarm);
        EXPECT_EQ(rec.ready, 0);
        EXPECT_FALSE(ask(proxy, 1, "/etc/hostname"));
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
    tw_proxy_cmds_t& proxy = *in_loop(io(), [&] { return proxies.emplace_back(make_proxy()).get(); });
    // All of this runs in one turn of the I/O thread, so hubd's answer cannot be handled between
    // open and close. It arrives for a proxy that is closed already.
    in_loop(io(), [&] {
        EXPECT_EQ(thrown([&] { proxy.scan(1, path); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.set_options({}); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.close(); }), code(vx::EC_NOT_READY));
        proxy.open(&rec, vx::APP_LINUX_UI, 77, 0);
        EXPECT_EQ(thrown([&] { proxy.open(&rec, vx::APP_LINUX_UI, 77, 0); }),
                  code(vx::EC_ALREADY_IN_PROGRESS));
        proxy.close();
        EXPECT_EQ(thrown([&] { proxy.scan(1, path); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.set_options({}); }), code(vx::EC_NOT_READY));
        EXPECT_EQ(thrown([&] { proxy.close(); }), code(vx::EC_NOT_READY));
    });
    tw_test::settle(io());
    EXPECT_EQ(rec.ready, 0) << "a closed proxy's engine answer does nothing";
    in_loop(io(), [&] { proxy.open(&rec, vx::APP_LINUX_UI, 77, 0); });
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
    // The delay is far longer than the 5 s allowed for the second proxy's answer, so that answer
    // cannot come from waiting until the first scan ends.
    engine.control("delay " + path + " 60000");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1; }));
    ask(p1, 1, path);
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
    in_loop(io(), [&] { p1.close(); });
    engine.control("delay " + path + " 0");
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return second.ready == 1; }));
    ask(p2, 2, path);
    ASSERT_TRUE(answered(second, 1, 5s));
    EXPECT_FALSE(second.answers[0].error);
    EXPECT_TRUE(first.answers.empty());
}

// A request whose path is swapped for a FIFO or another file while it waits
// behind 32 slow ones is answered as a changed file when its turn comes.
TEST_F(ProxyCmds, APathSwappedWhileItWaitsIsCheckedAgainBeforeTheEngine) {
    std::vector<std::string> slow;
    for (int i = 0; i < 32; ++i) slow.push_back(file("slow" + std::to_string(i), "slow " + std::to_string(i)));
    const std::string swapped = file("swapped", "content"), replaced = file("replaced", "content");
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < slow.size(); ++i) ask(proxy, static_cast<std::uint32_t>(i), slow[i]);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    ask(proxy, 100, swapped);
    ask(proxy, 101, replaced);
    // Both requests must pass their first check while the original files are in place. Otherwise
    // the FIFO would be answered as no regular file, and the replacement would simply be scanned.
    tw_test::settle(io());
    ASSERT_EQ(::unlink(swapped.c_str()), 0);
    ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
    // Made before the old one goes, so that it cannot take over its inode.
    tw_test::write_file(dir / "other", "another file");
    ASSERT_EQ(::rename((dir / "other").c_str(), replaced.c_str()), 0);
    engine.control("resume");
    // The 32 slow files and the two swapped ones.
    ASSERT_TRUE(answered(rec, 34));
    ASSERT_EQ(rec.of(100).size(), 1u);
    EXPECT_EQ(rec.of(100)[0]->error, code(vx::EC_FILE_WAS_CHANGED));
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
    // Others may now search the test directory, so a refusal below comes from the file or from the
    // private directory, and the user's own file stays within reach.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = file("secret", "root's own");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    const std::string hidden = file("private/open", "readable but hidden");
    // The mode lets everyone read the file, so only the closed directory above it can cause the
    // refusal.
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
    const std::size_t before = engine.requests().size();

    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec, nobody);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 10, secret);
    ask(proxy, 11, hidden);
    ask(proxy, 12, own);
    ASSERT_TRUE(answered(rec, 3));
    tw_test::settle(io());
    EXPECT_EQ(rec.of(10).at(0)->error, code(vx::EC_PERMISSION_DENIED));
    EXPECT_EQ(rec.of(11).at(0)->error, code(vx::EC_PERMISSION_DENIED));
    EXPECT_FALSE(rec.of(12).at(0)->error);
    EXPECT_EQ(rec.of(12).at(0)->report.object(), own);
    // Only the user's own file adds a request; the two refused ones never reach the engine.
    EXPECT_EQ(engine.requests().size(), before + 1);
    EXPECT_EQ(requests_for(own), 1u);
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
        // Whichever file is answered first closes the proxy, while the other request may still be
        // under way.
        if (rec.answers.size() == 1) proxy.close();
    };
    ask(proxy, 1, first);
    ask(proxy, 2, second);
    ASSERT_TRUE(answered(rec, 1));
    // The condition is never true, so this runs the loop for the full 200 ms, in which a late
    // second answer would be recorded.
    run_until(io(), [] { return false; }, 200ms);
    EXPECT_EQ(rec.answers.size(), 1u);
    EXPECT_TRUE(rec.alarms.empty());
}

}  // namespace
