// The stand-in scan engine seen from a raw client socket: its control
// language, rule templates, delays, stalls, closes, fingerprints, zero-cost
// mode, the JSON line per request and the outstanding counters; and the
// program itself.
#include "tests/support/stand_in_se.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/frames.h"
#include "tests/support/local_socket.h"
#include "tests/support/test_util.h"

// POSIX leaves this declaration to the program; the last test passes it to posix_spawn so that the
// spawned engine inherits the environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tw_test::stand_in_se_directive_t;
using kind_t = stand_in_se_directive_t::kind_t;

// A client of the engine on a blocking socket.
class client_t {
public:
    // A failed connect leaves the descriptor negative, which connected() reports and the
    // destructor respects. The reader is given the same descriptor.
    explicit client_t(const std::string& path) : fd_(tw_test::connect_local(path)), reader_(fd_) {}
    ~client_t() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // ASSERT_EQ needs a function returning void and on failure leaves only this function, so the
    // calling test goes on. One write must take the whole frame; a short count is a failure and is
    // not retried.
    void send(const se::ClientMessage& message) {
        const std::string bytes = tw_test::frame(message.SerializeAsString());
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Empty when the reader has no message to give, as after the engine has closed the connection;
    // closed() then tells why.
    std::optional<se::ServerMessage> read(std::chrono::milliseconds timeout = 5000ms) {
        return reader_.read_message<se::ServerMessage>(timeout);
    }
    // The next answer that is no progress note.
    std::optional<se::ServerMessage> result(std::chrono::milliseconds timeout = 5000ms) {
        // The timeout counts for each read and not for the whole wait: with notes every 10 ms and
        // no answer, a timeout of 200 ms would not end this loop.
        for (;;) {
            auto message = read(timeout);
            if (!message || message->tag() != se::ServerMessage::SCAN_FILE_INFO) return message;
        }
    }
    bool closed() const { return reader_.closed(); }

private:
    // Declared before reader_, which is built from it: members are initialised in the order they
    // are declared.
    int fd_;
    tw_test::frame_reader_t reader_;
};

// The timeout of 777 and the heuristics switched off are marks that tests look for again in the
// report and in the request log. An info_ms of 0 leaves the interval out of the message.
se::ClientMessage file_request(std::uint32_t serial, const std::string& path, std::uint32_t info_ms = 0) {
    se::ClientMessage request;
    request.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
    request.set_serial(serial);
    request.mutable_scan_file_request()->set_path(path);
    request.mutable_scan_file_request()->set_scan_timeout_ms(777);
    request.mutable_scan_file_request()->set_heuristic_analysis(false);
    if (info_ms) request.mutable_scan_file_request()->set_info_interval_ms(info_ms);
    return request;
}

// A test starts its engine through start(), or fills engine_ directly when it needs a log or a
// staging directory; engine() may be used only after that, since the pointer is null before. The
// engine is declared after the directory and so is destroyed first, while the directory of its
// socket still exists.
class StandInSe : public ::testing::Test {
protected:
    void start(std::string script = "", std::uint32_t delay_ms = 0) {
        engine_ = std::make_unique<tw_test::stand_in_se_t>(
            tw_test::stand_in_se_t::options_t{dir / "se", delay_ms, "fp-1", std::move(script), nullptr});
        engine_->start();
    }
    tw_test::stand_in_se_t& engine() { return *engine_; }
    std::string file(const std::string& name, const std::string& content) {
        tw_test::write_file(dir / name, content);
        return dir / name;
    }

    tw_test::temp_dir_t dir{"/tmp"};
    std::unique_ptr<tw_test::stand_in_se_t> engine_;
};

// Each script holds a single directive. Those that parse must give back the kind and number
// listed; for the refused ones these two columns are not looked at.
TEST(StandInSeScript, TakesEveryDirectiveAndNamesTheLineItRefuses) {
    struct case_t {
        const char* text;
        bool parses;
        kind_t kind;
        // The numeric operand of the directive, with on and off read as 1 and 0. It is 0 where
        // there is none, and for a delay with a glob it is the number after the glob.
        std::uint64_t number;
    };
    // The refusals cover a missing operand, an extra word, text in place of a number, a negative
    // number, one too large (99999999999 is beyond the 4294967295 that 32 bits hold), an unknown
    // word, and rule templates that are not valid or have no end line.
    const case_t cases[] = {
        {"delay 250", true, kind_t::delay, 250},
        {"delay */slow* 900", true, kind_t::delay, 900},
        {"stall", true, kind_t::stall, 0},
        {"resume", true, kind_t::resume, 0},
        {"close", true, kind_t::close_now, 0},
        {"close-after 3", true, kind_t::close_after, 3},
        {"bad-frame", true, kind_t::bad_frame, 0},
        {"no-report 5", true, kind_t::no_report, 5},
        {"unknown-serial 9", true, kind_t::unknown_serial, 9},
        {"notices", true, kind_t::notices, 0},
        {"fingerprint fp-2", true, kind_t::fingerprint, 0},
        {"zero-cost on", true, kind_t::zero_cost, 1},
        {"zero-cost off", true, kind_t::zero_cost, 0},
        {"counters", true, kind_t::counters, 0},
        {"hold-open */f*", true, kind_t::hold_open, 0},
        {"open-held", true, kind_t::open_held, 0},
        {"answer-held", true, kind_t::answer_held, 0},
        {"hold-open", false, kind_t::hold_open, 0},
        {"open-held now", false, kind_t::open_held, 0},
        {"rule */a\nvirus { type: SE_ADWARE name: \"T\" }\nend", true, kind_t::rule, 0},
        {"delay", false, kind_t::delay, 0},
        {"delay soon", false, kind_t::delay, 0},
        {"delay 99999999999", false, kind_t::delay, 0},
        {"delay -5", false, kind_t::delay, 0},
        {"close-after", false, kind_t::close_after, 0},
        {"stall now", false, kind_t::stall, 0},
        {"zero-cost maybe", false, kind_t::zero_cost, 0},
        {"fingerprint", false, kind_t::fingerprint, 0},
        {"frobnicate", false, kind_t::counters, 0},
        {"rule", false, kind_t::rule, 0},
        {"rule */a\nvirus { type: SE_NOT_A_TYPE name: \"T\" }\nend", false, kind_t::rule, 0},
        {"rule */a\nvirus { type: SE_ADWARE }\nend", false, kind_t::rule, 0},  // name is required
        {"rule */a\nsize: 5", false, kind_t::rule, 0},                        // never ended
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.parses) {
            // Refusal is an exception for the script as a whole; no partial list of directives
            // comes back.
            EXPECT_THROW(tw_test::parse_stand_in_se_script(c.text), std::runtime_error);
            continue;
        }
        // The leading comment line must add no directive, and the several lines of a rule must
        // make just one, so the count is 1 for every case.
        const auto directives = tw_test::parse_stand_in_se_script(std::string("# a comment\n") + c.text);
        ASSERT_EQ(directives.size(), 1u);
        EXPECT_EQ(directives[0].kind, c.kind);
        EXPECT_EQ(directives[0].number, c.number);
    }
}

// The template supplies the archive, item and virus parts. The engine fills in the object, size,
// fingerprint, timeout and heuristics flag from the file, its own options and the request.
TEST_F(StandInSe, ARuleAnswersWithItsTemplateAndTheRequestsOwnFields) {
    start(
        "rule */deep.zip\n"
        "archive { type: SE_ARCHIVE name: \"zip\" }\n"
        "item { object: \"inner.zip\" archive { type: SE_ARCHIVE name: \"zip\" }\n"
        "       item { object: \"core.zip\" error: SE_ARCHIVE_LEVEL_LIMIT } }\n"
        "item { object: \"doc.exe\" virus { type: SE_ADWARE name: \"Test.Adware\" } }\n"
        "end\n");
    const std::string path = file("deep.zip", "0123456789");
    const std::string plain = file("plain", "abc");
    client_t client(dir / "se");
    client.send(file_request(1, path));
    client.send(file_request(2, plain));
    // The two answers may come in either order, so they are filed by serial before anything is
    // compared.
    std::map<std::uint32_t, vx::ScanReport> reports;
    for (int i = 0; i < 2; ++i) {
        const auto answer = client.result();
        ASSERT_TRUE(answer);
        reports[answer->serial()] = answer->scan_report();
    }

    const vx::ScanReport& deep = reports[1];
    EXPECT_EQ(deep.object(), path);
    // Ten bytes were written, 0123456789. The template names no size, so this one was taken from
    // the file.
    EXPECT_EQ(deep.size(), 10u);
    EXPECT_EQ(deep.core_fingerprint(), "fp-1");
    EXPECT_FALSE(deep.heuristic_analysis());
    EXPECT_EQ(deep.scan_timeout_ms(), 777u);
    EXPECT_EQ(deep.archive().type(), vx::SE_ARCHIVE);
    ASSERT_EQ(deep.item_size(), 2);
    // Nesting is kept: inner.zip and doc.exe stand side by side, and core.zip with its level-limit
    // error sits inside inner.zip.
    ASSERT_EQ(deep.item(0).item_size(), 1);
    EXPECT_EQ(deep.item(0).item(0).object(), "core.zip");
    EXPECT_EQ(deep.item(0).item(0).error(), vx::SE_ARCHIVE_LEVEL_LIMIT);
    EXPECT_EQ(deep.item(1).virus(0).type(), vx::SE_ADWARE);

    EXPECT_EQ(reports[2].object(), plain);  // no rule: scanned as usual
    EXPECT_EQ(reports[2].size(), 3u);
    EXPECT_EQ(reports[2].item_size(), 0);
}

TEST_F(StandInSe, APathsOwnDelayOrdersItsAnswerBehindQuickerOnes) {
    start("delay */slow* 300\n");
    const std::string slow = file("slow", "");
    const std::string quick = file("quick", "");
    client_t client(dir / "se");
    client.send(file_request(1, slow));
    client.send(file_request(2, quick));
    const auto first = client.result();
    const auto second = client.result();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->serial(), 2u);
    EXPECT_EQ(second->serial(), 1u);
}

// What a user's files take of the engine, whoever sent them, shows in the
// count by owner.
TEST_F(StandInSe, RequestsOutstandingAreCountedByTheOwnerOfTheFileNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file of another user";
    // Stalled, so that no request is answered and all four stay outstanding together until the
    // counts have been read.
    start("stall\n");
    const std::string roots = file("roots", "x"), users = file("users", "y");
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    client_t client(dir / "se");
    client.send(file_request(1, roots));
    client.send(file_request(2, roots));
    client.send(file_request(3, users));
    client.send(file_request(4, dir / "missing"));
    ASSERT_TRUE(tw_test::eventually([&] { return engine().requests().size() == 4; }));
    // Serials 1 and 2 name the same file of root and still count as two, serial 3 counts for
    // 65534, and serial 4 names no file and appears under nobody: four requests, three counted.
    EXPECT_EQ(engine().counters().most_outstanding_by_owner,
              (std::map<std::uint32_t, std::size_t>{{0, 2}, {65534, 1}}));
    engine().control("resume");
    // The missing file gets an answer as well, so four come once the stall ends.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(client.result());
}

TEST_F(StandInSe, AStallHoldsEveryAnswerWhileNotesGoOnUntilResume) {
    start("stall\n");
    const std::string path = file("f", "x");
    client_t client(dir / "se");
    // Only serial 1 asks for notes, one every 10 ms; serial 2 leaves the interval out.
    client.send(file_request(1, path, 10));
    client.send(file_request(2, path));
    // While held, only progress notes come.
    for (int i = 0; i < 3; ++i) {
        // Uses read() because result() would skip the very notes looked for here.
        const auto note = client.read();
        ASSERT_TRUE(note);
        EXPECT_EQ(note->tag(), se::ServerMessage::SCAN_FILE_INFO);
    }
    EXPECT_EQ(engine().counters().most_outstanding, 2u);
    engine().control("resume");
    std::vector<std::uint32_t> serials;
    for (int i = 0; i < 2; ++i) {
        const auto answer = client.result();
        ASSERT_TRUE(answer);
        serials.push_back(answer->serial());
    }
    // Held answers are let go in the order in which their requests came.
    EXPECT_EQ(serials, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(StandInSe, CloseAfterEndsTheConnectionOnceTheNthRequestCame) {
    start();
    const std::string path = file("f", "x");
    client_t client(dir / "se");
    // A connect on a local socket can succeed before the engine has accepted it; waiting for the
    // count makes sure that the directive finds the connection there.
    ASSERT_TRUE(tw_test::eventually([&] { return engine().connections() == 1; }));
    engine().control("close-after 2");
    client.send(file_request(1, path));
    ASSERT_TRUE(client.result());
    client.send(file_request(2, path));
    // The second request reaches the limit: it is recorded, as the size of 2 below shows, but the
    // connection ends before an answer to it is sent.
    EXPECT_FALSE(client.result());
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(engine().requests().size(), 2u);
}

TEST_F(StandInSe, ANewFingerprintMarksLaterReports) {
    start();
    const std::string path = file("f", "x");
    client_t client(dir / "se");
    client.send(file_request(1, path));
    // Reading the first answer before the change matters, as a request still under way might
    // otherwise carry either fingerprint.
    ASSERT_EQ(client.result()->scan_report().core_fingerprint(), "fp-1");
    engine().control("fingerprint fp-2");
    client.send(file_request(2, path));
    EXPECT_EQ(client.result()->scan_report().core_fingerprint(), "fp-2");
}

TEST_F(StandInSe, ZeroCostAnswersCleanWithoutReadingTheFile) {
    start("zero-cost on\n");
    // Five bytes stand before the signature and five after it, which is where the 10 in the size
    // check comes from.
    const std::string infected = file("infected", "head " + tw_test::stand_in_se_signature() + " tail");
    client_t client(dir / "se");
    client.send(file_request(1, infected));
    const auto clean = client.result();
    ASSERT_TRUE(clean);
    // The signature is in the file, yet no virus is reported, while the size is still the true
    // one.
    EXPECT_EQ(clean->scan_report().virus_size(), 0);
    EXPECT_EQ(clean->scan_report().size(), 10 + tw_test::stand_in_se_signature().size());
    // Skipping the contents does not hide a missing file; the error is reported all the same.
    client.send(file_request(2, dir / "missing"));
    EXPECT_EQ(client.result()->scan_report().error(), vx::SE_FILE_NOT_FOUND);

    engine().control("zero-cost off");
    // The same file, now read, gives one virus, which shows that the clean answer above came from
    // the mode and not from the contents.
    client.send(file_request(3, infected));
    EXPECT_EQ(client.result()->scan_report().virus_size(), 1);
}

TEST_F(StandInSe, AFileTheEngineMayNotReadIsNoAccessAndAMissingOneNotFound) {
    // The engine runs in a child; as root the child takes another user's
    // ids, so the owner-only file is closed to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string closed = file("closed", "x");
    ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
    const std::string sockets = dir / "s";
    ASSERT_EQ(::mkdir(sockets.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir, so chmod sets it again; a child under other ids has
    // to create its socket in here.
    ASSERT_EQ(::chmod(sockets.c_str(), 0777), 0);
    const bool root = ::geteuid() == 0;
    if (!root) {
        // Without root the child stays the same user, whom 0600 would let in; mode 0 shuts out the
        // owner too.
        ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    }
    const std::string missing = dir / "missing";

    const auto child = tw_test::run_in_child([&] {
        // The group ids go first: once the user ids are given up, the process lacks the right to
        // change its groups. Exit status 3 means that this change failed, 4 that the closed file
        // did not give SE_NO_ACCESS, 5 that the missing one did not give SE_FILE_NOT_FOUND.
        if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(3);
        // Created after the change of ids, so that its socket and its file opens fall under the
        // rights of the new user.
        tw_test::stand_in_se_t engine({sockets + "/se", 0, "fp", "", nullptr});
        engine.start();
        client_t client(sockets + "/se");
        client.send(file_request(1, closed));
        const auto refused = client.result();
        client.send(file_request(2, missing));
        const auto absent = client.result();
        if (!refused || refused->scan_report().error() != vx::SE_NO_ACCESS) _exit(4);
        if (!absent || absent->scan_report().error() != vx::SE_FILE_NOT_FOUND) _exit(5);
    });
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.status, 0) << child.err;
}

TEST_F(StandInSe, EveryRequestIsOneJsonLineAndCountersFollowOneFileAcrossConnections) {
    // The file has no name to clean up and goes away when it is closed or the program exits
    // normally.
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // Built directly because start() passes no log.
    engine_ = std::make_unique<tw_test::stand_in_se_t>(
        tw_test::stand_in_se_t::options_t{dir / "se", 0, "fp-1", "stall\n", log});
    engine_->start();
    // The name holds a quote, a line feed and the byte 0xff, so the log must escape all three for
    // the request to stay one line.
    const std::string odd = file(std::string("q\"uote\nnl\xff"), "x");
    struct stat st {};
    ASSERT_EQ(::stat(odd.c_str(), &st), 0);

    // The log numbers connections in the order they come: first is 1 and second is 2 in the lines
    // expected below.
    client_t first(dir / "se");
    client_t second(dir / "se");
    se::ClientMessage with_priority = file_request(7, odd);
    with_priority.set_priority(se::LOW);
    first.send(with_priority);
    first.send(file_request(8, dir / "missing"));
    // Requests on two connections have no order between them, so the third is sent only once the
    // first two are recorded; otherwise the log lines could change places.
    ASSERT_TRUE(tw_test::eventually([&] { return engine().requests().size() == 2; }));
    second.send(file_request(1, odd));
    ASSERT_TRUE(tw_test::eventually([&] { return engine().requests().size() == 3; }));
    // This adds the fourth line, after the three request lines. It gives peaks: 3 requests
    // outstanding at once, 2 of them on connection 1 and 1 on connection 2.
    engine().control("counters");
    engine().control("resume");
    ASSERT_TRUE(first.result() && first.result() && second.result());
    // Stopped before the log is read back, so that the engine no longer writes to the same stream.
    engine_->stop();

    std::rewind(log);
    std::vector<std::string> lines;
    // fgets splits a line longer than 4095 bytes, which would upset the count below; these lines
    // are far shorter.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, log)) lines.push_back(buffer);
    std::fclose(log);
    ASSERT_EQ(lines.size(), 4u);
    // The device and inode end a request line, hence the brace. Serial 7 and the request on the
    // other connection must show the same pair.
    const std::string id = ",\"dev\":" + std::to_string(st.st_dev) + ",\"ino\":" + std::to_string(st.st_ino) + "}";
    // The quote gets a backslash, while the line feed and the byte 0xff become four-digit
    // hexadecimal escapes. The priority LOW is written as its number, 3.
    EXPECT_NE(lines[0].find("\"connection\":1,\"tag\":\"SCAN_FILE_REQUEST\",\"serial\":7,\"priority_set\":true,"
                            "\"priority\":3,\"path\":\"" + dir.path() + "/q\\\"uote\\u000anl\\u00ff\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(",\"scan_timeout_ms\":777,\"cure\":false,\"heuristic_analysis\":false,"), std::string::npos);
    EXPECT_NE(lines[0].find(id), std::string::npos);
    EXPECT_NE(lines[1].find("\"priority_set\":false"), std::string::npos);
    // A path with no file behind it has no device or inode, so both are null and not 0.
    EXPECT_NE(lines[1].find("\"dev\":null,\"ino\":null}"), std::string::npos);
    EXPECT_NE(lines[2].find("\"connection\":2,"), std::string::npos);
    EXPECT_NE(lines[2].find(id), std::string::npos);
    // The missing file has no owner; the other two requests name one file.
    EXPECT_EQ(lines[3],
              "{\"counters\":{\"most_outstanding\":3,\"most_outstanding_by_connection\":{\"1\":2,\"2\":1},"
              "\"most_outstanding_by_owner\":{\"" + std::to_string(st.st_uid) + "\":2},"
              "\"same_file_across_connections\":1,\"waiting_to_open\":0,\"answers_waiting\":0}}\n");
}

// Handed a link (as the daemon hands a descriptor path), the engine opens it
// as given and speaks of the name it resolves to: its globs, hold-open and
// the request log use that name; the report's object is the path given.
TEST_F(StandInSe, ALinkGivenAsThePathIsOpenedAsGivenAndKnownByItsTarget) {
    // The contents hold the signature, while the rule reports a virus called ByName; the name in
    // the report thus tells the rule from a scan of the contents.
    const std::string real = file("real", "head " + tw_test::stand_in_se_signature());
    const std::string given = dir / "given";
    ASSERT_EQ(::symlink(real.c_str(), given.c_str()), 0);
    // The hold and the rule spell out the target, while the client will send the link; they match
    // only if the engine resolves the link first.
    start("hold-open " + real + "\nrule " + real + "\nvirus { type: SE_ADWARE name: \"ByName\" }\nend\n");
    client_t client(dir / "se");
    client.send(file_request(3, given));
    // At this point the name is resolved but the file is not open yet, and this is the gap in
    // which the file is swapped.
    ASSERT_TRUE(tw_test::eventually([&] { return engine().counters().waiting_to_open == 1; }));
    EXPECT_EQ(engine().requested_names(), std::vector<std::string>{real});
    // Swapped under the engine before it opens: it opens what the path names then.
    ASSERT_EQ(::rename(real.c_str(), (dir / "away").c_str()), 0);
    // Eleven bytes without a signature, under the old name: a size of 11 in the report shows that
    // the open came after the swap, and the virus can then come only from the rule.
    tw_test::write_file(real, "replacement");
    // This lets the open go ahead but not the answer, which needs answer-held. Each stage is
    // awaited through its counter before the next directive is given.
    engine().control("open-held");
    ASSERT_TRUE(tw_test::eventually([&] { return engine().counters().answers_waiting == 1; }));
    EXPECT_FALSE(client.result(200ms)) << "answers wait for answer-held";
    engine().control("answer-held");
    const auto answer = client.result();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->scan_report().object(), given);
    ASSERT_EQ(answer->scan_report().virus_size(), 1);
    EXPECT_EQ(answer->scan_report().virus(0).name(), "ByName");
    EXPECT_EQ(answer->scan_report().size(), std::string("replacement").size());
    EXPECT_EQ(engine().counters().answers_waiting, 0u);
}

// A cure template never removes or renames anything by name: cured by
// deletion is only reported, and a cleaned copy goes to the staging
// directory, named after the file's own name.
TEST_F(StandInSe, ACureReportsDeletionAndWritesCleanedCopiesIntoTheStagingDirectory) {
    const std::string real = file("infected", "head " + tw_test::stand_in_se_signature() + " tail");
    const std::string given = dir / "given";
    ASSERT_EQ(::symlink(real.c_str(), given.c_str()), 0);
    std::filesystem::create_directories(dir / "staging");
    // Built directly, as start() passes no staging directory, the last of these options.
    engine_ = std::make_unique<tw_test::stand_in_se_t>(tw_test::stand_in_se_t::options_t{
        dir / "se", 0, "fp-1",
        "rule *infected\ncured_by_deletion: true\nnew_path: \"+.cured\"\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }"
        "\nend\n",
        nullptr, dir / "staging"});
    engine_->start();
    client_t client(dir / "se");
    se::ClientMessage cure = file_request(1, given);
    cure.mutable_scan_file_request()->set_cure(true);
    client.send(cure);
    const auto answer = client.result();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->scan_report().cured_by_deletion());
    // The plus sign in new_path stands for the file's own name, taken from the target of the link:
    // infected, and not given, gets the suffix .cured.
    EXPECT_EQ(answer->scan_report().new_path(), dir / "staging/infected.cured");
    // Two spaces remain, one from before the signature and one from after it, as only the
    // signature itself was cut out.
    EXPECT_EQ(tw_test::read_file(dir / "staging/infected.cured"), "head  tail");
    EXPECT_EQ(tw_test::read_file(real), "head " + tw_test::stand_in_se_signature() + " tail") << "left in place";
}

TEST_F(StandInSe, TheProgramTakesRulesAndPrintsItsCountersWhenStopped) {
    const std::string rules = file("rules", "rule */bad\nerror: SE_READ_ERROR\nend\n");
    const std::string target = file("bad", "x");
    const std::string out = dir / "out";
    const std::string socket = dir / "p";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input ends at once, yet the program has to go on serving until the signal below.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = TW_STANDIN_SE_PATH;
    std::vector<std::string> args = {program, "--socket", socket, "--rules", rules, "--delay-ms", "0"};
    // posix_spawn wants writable pointers with a null one at the end. They point into args, which
    // therefore must not change or go away before the call.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number and does not report through errno, so 0 means success.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);

    // The socket appears some time after the spawn, so the test keeps trying until a connection is
    // accepted.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::accepts_connections(socket); }));
    {
        // The inner block closes the client before the signal is sent.
        client_t client(socket);
        client.send(file_request(4, target));
        const auto answer = client.result();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->scan_report().error(), vx::SE_READ_ERROR);
    }
    // A normal exit with status 0 is required, not death by the signal, so the program has to
    // catch SIGTERM and print its counters on the way out.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    // Waiting for the program to end makes sure that its output is complete before the file is
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string text = tw_test::read_file(out);
    EXPECT_NE(text.find("\"serial\":4,"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"counters\":{\"most_outstanding\":1,"), std::string::npos) << text;
}

}  // namespace
