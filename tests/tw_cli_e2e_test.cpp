// tw-cli against the daemon process: the daemon runs under the stand-in hubd
// with the stand-in scan engine (a file holding the test signature is a
// threat), and tw-cli runs as a program; each test checks what it writes and
// its exit status.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/passports.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using tw_test::child_result_t;
using tw_test::stand_in_hubd_t;

// The uid and also the gid that the tests of an ordinary user switch to. The token test looks its
// account name up with account_name, because the passport hubd hands back has to name that same
// user.
constexpr std::uint32_t nobody = 65534;

// Splits at line feeds alone, so a carriage return stays in its line. "a\n\nb\n" gives "a", "" and
// "b": an empty line counts, the final line end adds nothing. Empty text gives an empty vector, so
// callers check for that before they use back().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Streamed into the assertions so that a failure in a separate process shows its status and both
// of its streams. When the program did not exit by itself the status is marked with "(signal)".
std::string describe(const child_result_t& r) {
    return "status " + std::to_string(r.status) + (r.exited ? "" : " (signal)") + "\nstdout:\n" + r.out +
           "stderr:\n" + r.err;
}

// Runs without a daemon: the command line and the link's first failure.
child_result_t run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Adds no --socket and blocks the calling thread until the program ends, so it suits only runs
    // for which nobody has to play hubd meanwhile; tests with a daemon go through TwCli::cli.
    return tw_test::run_program(TW_CLI_PATH, args, env);
}

// Runs a daemon for each test and plays hubd for it from the test's own thread. The daemon's
// requests are answered only while serve_hubd runs, so a test must not simply block on tw-cli: the
// program runs on another thread or as a background process, and the test thread keeps serving
// until it ends. The root socket, the engine and the hubd answers are shared by the helpers, and
// the file tree is new for each test.
class TwCli : public ::testing::Test {
protected:
    // The engine starts before the daemon, so that it is already there when the daemon is told its
    // path. A failed assertion here makes GoogleTest skip the test body but still call TearDown.
    void SetUp() override {
        engine.start();
        hubd = tw_test::start_configured_daemon(TW_DAEMON_PATH);
        ASSERT_TRUE(hubd);
        // The socket of uid 0, which cli and cli_with_input put on every command line. Tests of
        // another user create a second socket and leave this one to root.
        socket = create_socket(0);
        ASSERT_FALSE(socket.empty());
        // Quarantined files of the tree stay in the tree.
        ASSERT_EQ(::mkdir((tree / ".vorlo.quarantine").c_str(), 0700), 0);
    }

    void TearDown() override {
        // Runs after failed tests too, so what the daemon wrote to its stderr is checked whatever
        // the test did. hubd is null when the daemon did not start.
        if (hubd) tw_test::expect_clean_stderr(*hubd);
    }

    std::string create_socket(std::uint32_t uid) { return tw_test::create_client_socket(*hubd, uid); }

    // Answers the engine path requests that arrived meanwhile.
    void serve_hubd(std::chrono::milliseconds window) { tw_test::answer_requests(*hubd, answers, window); }

    // Serves hubd until `done` is ready.
    template <class T>
    T serve_until(std::future<T>& done) {
        while (done.wait_for(0ms) != std::future_status::ready) serve_hubd(20ms);
        // The loop above only polls the future; the waiting happens inside the 20 ms windows of
        // serve_hubd. get() does not block at this point, rethrows what the worker threw, and
        // leaves the future unusable for a second call.
        return done.get();
    }

    // tw-cli with `args` on the root socket, hubd served meanwhile.
    child_result_t cli(std::vector<std::string> args) {
        // Options stand before the command: {"scan", p} becomes {"--socket", socket, "scan", p}.
        // The vector is taken by value, so the caller's list does not change.
        args.insert(args.begin(), {"--socket", socket});
        // launch::async is required. With a deferred task wait_for would report "deferred" each
        // time and never "ready", and serve_until would loop for ever.
        auto done = std::async(std::launch::async, [args] { return tw_test::run_program(TW_CLI_PATH, args); });
        return serve_until(done);
    }

    // The same with standard input read from `input`.
    child_result_t cli_with_input(const std::vector<std::string>& args, const std::string& input) {
        // The input file lies in the test's tree, so a scan of the whole tree after this call
        // would count it as one more file.
        const std::string input_path = tree / "input.txt";
        tw_test::write_file(input_path, input);
        // The shell takes the first argument after the script as $0 and the rest as "$@", so paths
        // need no quoting. exec replaces the shell with tw-cli, which makes the status and any
        // signal seen by the test those of tw-cli itself.
        std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" < \"$TW_CLI_INPUT\"", TW_CLI_PATH, "--socket",
                                         socket};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        // The input path travels in the environment because the positional arguments all belong to
        // tw-cli. Both captures are copies, so the task does not depend on this function's locals.
        auto done = std::async(std::launch::async, [sh_args, input_path] {
            return tw_test::run_program("/bin/sh", sh_args, {"TW_CLI_INPUT=" + input_path});
        });
        return serve_until(done);
    }

    void write_infected(const std::string& path) {
        // The signature stands between other text, so the engine has to find it inside the content
        // and cannot compare whole files.
        tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
    }

    // The threat id of `path`'s line in a scan's output.
    static std::optional<std::int64_t> threat_id_of(const std::string& out, const std::string& path) {
        // The path goes into the expression as it is: a dot in "bad.exe" matches any character,
        // and a name with brackets or a plus would change the pattern. The id group takes digits
        // only, so a line with a negative id does not match and the result is nullopt.
        const std::regex line("^" + path + R"(: INFECTED Test\.Standin \(Known virus\) \[threat (\d+)\]$)");
        for (const auto& l : lines_of(out)) {
            std::smatch m;
            if (std::regex_match(l, m, line)) return std::stoll(m[1]);
        }
        return std::nullopt;
    }

    // A Unix socket address has room for only about a hundred bytes of path, so this directory
    // sits directly under /tmp, however long the path of the tree is.
    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::temp_dir_t tree;
    // Members are initialised in the order of their declaration: this path needs sockets above it,
    // and answers and engine below need this path. Moving it would make them read an object not
    // yet built.
    const std::string engine_path = sockets / "se";
    // Passed to answer_requests on each call of serve_hubd, so a test that changes it, as the
    // token test does with tokens, affects the requests answered from then on.
    tw_test::stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    tw_test::stand_in_se_t engine{{engine_path, 20, "fp", "", nullptr}};
    // Declared after the engine and the directories and therefore destroyed before them, so the
    // daemon's side goes while the engine and the files still exist.
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string socket;
};

TEST_F(TwCli, AScanOfATreeWithSignatureFilesNamesEachThreatStoresItAndExits1) {
    tw_test::write_file(tree / "clean-a", "nothing here");
    tw_test::write_file(tree / "clean-b", "nor here");
    write_infected(tree / "bad-1");
    write_infected(tree / "bad-2");

    const child_result_t scan = cli({"scan", tree.path()});
    ASSERT_TRUE(scan.exited) << describe(scan);
    // Status 1 tells that threats were found. It is separate from the scan's own final status,
    // which is still EC_OK in the summary below because the scan ran to its end.
    EXPECT_EQ(scan.status, 1) << describe(scan);
    const auto first = threat_id_of(scan.out, tree / "bad-1");
    const auto second = threat_id_of(scan.out, tree / "bad-2");
    ASSERT_TRUE(first && second) << describe(scan);
    EXPECT_GT(*first, 0) << "the stored id, not the session's temporary one";
    EXPECT_NE(*first, *second);
    EXPECT_EQ(scan.out.find("clean-a"), std::string::npos) << "clean files only with -v";
    // The output is captured and not shown on a terminal, and only a progress line would contain a
    // carriage return.
    EXPECT_EQ(scan.out.find('\r'), std::string::npos) << "no progress line off a terminal";
    const auto lines = lines_of(scan.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "scanned 4 files: 2 threats, 0 not scanned; final status EC_OK (0) Success");
    EXPECT_EQ(scan.err, "");

    // Each was synced and acknowledged: stored with its detection.
    const child_result_t list = cli({"threats", "list"});
    ASSERT_TRUE(list.exited && list.status == 0) << describe(list);
    const auto rows = lines_of(list.out);
    // The header and one row for each of the two infected files; the clean files leave no row.
    ASSERT_EQ(rows.size(), 3u) << list.out;
    EXPECT_EQ(rows[0], "ID\tPATH\tTHREAT\tLAST EVENT\tNEUTRALIZED");
    // The rows are searched for and not compared by position, since the order in which two files
    // of one scan get stored is not part of what is checked.
    for (const auto& [id, name] : {std::pair{*first, "bad-1"}, std::pair{*second, "bad-2"}}) {
        const std::string row = std::to_string(id) + "\t" + (tree / name) + "\tTest.Standin\tDetection\tno";
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << "\n" << list.out;
    }
}

TEST_F(TwCli, ACleanTreeExits0AndVerboseNamesEveryCleanFile) {
    tw_test::write_file(tree / "one", "1");
    tw_test::write_file(tree / "two", "2");
    const child_result_t quiet = cli({"scan", tree.path()});
    ASSERT_TRUE(quiet.exited) << describe(quiet);
    EXPECT_EQ(quiet.status, 0) << describe(quiet);
    // The whole output is compared: without -v a clean scan writes its summary and not one line
    // more.
    EXPECT_EQ(lines_of(quiet.out),
              std::vector<std::string>{"scanned 2 files: 0 threats, 0 not scanned; final status EC_OK (0) Success"});

    // The paths are given one by one here, so the scan takes a list of files as well as a
    // directory.
    const child_result_t verbose = cli({"-v", "scan", tree / "one", tree / "two"});
    ASSERT_TRUE(verbose.exited) << describe(verbose);
    EXPECT_EQ(verbose.status, 0) << describe(verbose);
    const auto lines = lines_of(verbose.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), (tree / "one") + ": clean"), lines.end()) << verbose.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), (tree / "two") + ": clean"), lines.end()) << verbose.out;
}

TEST_F(TwCli, AFileThatCannotBeScannedIsNamedWithItsErrorAndExits5) {
    // The rule's pattern ends in "broken", so the engine fails for that file alone and still
    // answers normally for "fine".
    engine.control("rule *broken\nerror: SE_UNEXPECTED_ERROR\nend\n");
    tw_test::write_file(tree / "fine", "1");
    tw_test::write_file(tree / "broken", "2");
    const child_result_t scan = cli({"scan", tree.path()});
    ASSERT_TRUE(scan.exited) << describe(scan);
    // A file that could not be scanned has a status of its own, distinct from 0 for a clean scan
    // and 1 for threats, so a script cannot take an incomplete scan for a clean one.
    EXPECT_EQ(scan.status, 5) << describe(scan);
    const auto lines = lines_of(scan.out);
    ASSERT_EQ(lines.size(), 2u) << scan.out;
    // The engine's SE_UNEXPECTED_ERROR reaches the user as the daemon's EC code. The failed file
    // still counts among the 2 scanned files in the summary, and one file's failure leaves the
    // final status at EC_OK.
    EXPECT_EQ(lines[0], (tree / "broken") + ": not scanned: EC_UNEXPECTED_ERROR (125) Unexpected error");
    EXPECT_EQ(lines[1], "scanned 2 files: 0 threats, 1 not scanned; final status EC_OK (0) Success");
}

TEST_F(TwCli, AProxyGivesOneVerdictPerPathInOrder) {
    tw_test::write_file(tree / "fine", "1");
    write_infected(tree / "bad");
    const child_result_t proxy = cli({"-v", "proxy", tree / "fine", tree / "bad"});
    ASSERT_TRUE(proxy.exited) << describe(proxy);
    EXPECT_EQ(proxy.status, 1) << describe(proxy);
    // Compared as a whole and in order: unlike a scan, a proxy prints no threat id and no summary,
    // and the verdicts follow the order of the paths on the command line.
    EXPECT_EQ(lines_of(proxy.out), (std::vector<std::string>{(tree / "fine") + ": clean",
                                                             (tree / "bad") + ": INFECTED Test.Standin (Known virus)"}));
}

TEST_F(TwCli, AFlowFromStandardInputDeniesTheSignatureFilesAndAllowsTheRest) {
    tw_test::write_file(tree / "fine", "1");
    write_infected(tree / "bad-1");
    write_infected(tree / "bad-2");
    // Five input lines, one of them empty and one naming a file that does not exist. Four verdicts
    // are expected: the empty line gives none, and the missing file is allowed.
    const std::string input = (tree / "fine") + "\n" + (tree / "bad-1") + "\n\n" + (tree / "missing") + "\n" +
                              (tree / "bad-2") + "\n";
    const child_result_t flow = cli_with_input({"flow"}, input);
    ASSERT_TRUE(flow.exited) << describe(flow);
    EXPECT_EQ(flow.status, 1) << describe(flow);
    auto lines = lines_of(flow.out);
    // Answers of a flow may arrive in another order than the input, so both sides are compared
    // sorted. For the same reason the expected list has the "bad" files first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{(tree / "bad-1") + ": deny", (tree / "bad-2") + ": deny",
                                               (tree / "fine") + ": allow", (tree / "missing") + ": allow"}));

    // This input has no line end at all, so it also checks that a last line without one is still
    // read as a path.
    const child_result_t clean = cli_with_input({"flow", "--action", "known_virus=quarantine"}, tree / "fine");
    ASSERT_TRUE(clean.exited) << describe(clean);
    EXPECT_EQ(clean.status, 0) << describe(clean);
    EXPECT_EQ(clean.out, (tree / "fine") + ": allow\n");
}

TEST_F(TwCli, AThreatQuarantinedByItsIdIsRestoredByItsUuid) {
    const std::string bad = tree / "bad";
    write_infected(bad);
    // Kept before the quarantine takes the file away, to show at the end that restore brings back
    // the same bytes and not merely a file of that name.
    const std::string content = tw_test::read_file(bad);
    const child_result_t scan = cli({"scan", bad});
    const auto id = threat_id_of(scan.out, bad);
    ASSERT_TRUE(id) << describe(scan);

    const child_result_t op = cli({"threat", "op", std::to_string(*id), "quarantine"});
    ASSERT_TRUE(op.exited) << describe(op);
    ASSERT_EQ(op.status, 0) << describe(op);
    EXPECT_EQ(op.out, "threat " + std::to_string(*id) + ": Quarantine applied\n");
    EXPECT_FALSE(std::filesystem::exists(bad));

    const child_result_t list = cli({"quarantine", "list"});
    ASSERT_TRUE(list.exited && list.status == 0) << describe(list);
    const auto rows = lines_of(list.out);
    ASSERT_EQ(rows.size(), 2u) << list.out;
    EXPECT_EQ(rows[0], "UUID\tORIGINAL PATH\tTHREAT\tTIME");
    // The UUID is captured from the listing because the restore below needs it, and it cannot be
    // known beforehand. The time is checked for its form only.
    const std::regex row("^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\t" + bad +
                         R"(\tTest\.Standin\t\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[1], m, row)) << rows[1];
    const std::string uuid = m[1];

    // Tried while the quarantine holds an entry, so the refusal comes from the unknown UUID and
    // not from an empty quarantine. Status 3 marks an error reported by the daemon.
    const child_result_t unknown = cli({"quarantine", "restore", "00000000-0000-0000-0000-000000000000"});
    ASSERT_TRUE(unknown.exited) << describe(unknown);
    EXPECT_EQ(unknown.status, 3) << describe(unknown);
    EXPECT_NE(unknown.err.find("EC_RECORD_NOT_FOUND (80)"), std::string::npos) << unknown.err;

    const child_result_t restore = cli({"quarantine", "restore", uuid});
    ASSERT_TRUE(restore.exited) << describe(restore);
    ASSERT_EQ(restore.status, 0) << describe(restore);
    EXPECT_EQ(restore.out, uuid + ": restored\n");
    // Restoring puts the content back under the original path, which was gone after the
    // quarantine.
    EXPECT_EQ(tw_test::read_file(bad), content);
}

// A UUID is no name of an entry: anyone may copy a record into another
// quarantine directory. restore never picks one of several for the user; it
// names them with their directories, and a file id restores exactly one.
TEST_F(TwCli, AUuidInTwoQuarantineDirectoriesIsRefusedNamingBothAndAFileIdRestoresOne) {
    const std::string bad = tree / "bad.exe";
    write_infected(bad);
    const auto id = threat_id_of(cli({"scan", bad}).out, bad);
    ASSERT_TRUE(id);
    ASSERT_EQ(cli({"threat", "op", std::to_string(*id), "quarantine"}).status, 0);
    const auto list = lines_of(cli({"quarantine", "list"}).out);
    ASSERT_EQ(list.size(), 2u);
    // The UUID is the first column of the row: 8+4+4+4+12 hex digits and 4 hyphens make 36
    // characters. Row 0 is the header.
    const std::string uuid = list[1].substr(0, 36);

    // The same record and data in a second directory the index knows.
    const std::string first = tree / ".vorlo.quarantine", second = tree / "other/.vorlo.quarantine";
    // Creates "other" and the quarantine directory inside it. The resulting mode depends on the
    // umask, so it is set to 0700 afterwards, the mode SetUp gives the first directory.
    std::filesystem::create_directories(second);
    ::chmod(second.c_str(), 0700);
    // An entry consists of both files under the same UUID, so both are copied; the name stays the
    // same, which is what makes the UUID ambiguous.
    for (const char* ext : {".i2", ".d2"})
        std::filesystem::copy_file(first + "/" + uuid + ext, second + "/" + uuid + ext);
    {
        tw_test::sqlite_file_t index(hubd->var_dir() + "/vorlo.quarantine.db");
        // The path is stored as a blob because SQLite does not treat a text value as equal to a
        // blob with the same bytes. The block around this ends the test's own use of the index
        // before the daemon is asked again.
        index.exec("INSERT INTO persistent (path, last_seen) VALUES (CAST('" + second + "' AS BLOB), 1);");
    }

    const child_result_t ambiguous = cli({"quarantine", "restore", uuid});
    ASSERT_TRUE(ambiguous.exited) << describe(ambiguous);
    EXPECT_EQ(ambiguous.status, 2) << describe(ambiguous);
    // Both groups capture file ids, the first for the original directory and the second for the
    // copy, so the match also fixes the order in which the directories are named.
    const std::regex refusal("^tw-cli: quarantine restore " + uuid +
                             ": EC_INVALID_ARGUMENT \\(60\\): this UUID names 2 quarantined files; restore one by "
                             "its file id: (\\d+) in \"" + first + "\", (\\d+) in \"" + second + "\"\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ambiguous.err, m, refusal)) << ambiguous.err;
    // The refusal must come before anything is restored: neither place where an entry could have
    // gone may hold a file.
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_FALSE(std::filesystem::exists(tree / "other/bad.exe"));

    // The second id is taken, so that a restore which ignored the id and used the first entry
    // would be noticed.
    const std::string second_id = m[2];
    const child_result_t restore = cli({"quarantine", "restore", second_id});
    ASSERT_TRUE(restore.exited) << describe(restore);
    ASSERT_EQ(restore.status, 0) << describe(restore);
    EXPECT_EQ(restore.out, second_id + ": restored\n");
    // A restored file goes beside the quarantine directory that held it: the copy in
    // tree/other/.vorlo.quarantine comes back as tree/other/bad.exe, though its record was made
    // for tree/bad.exe.
    EXPECT_TRUE(std::filesystem::exists(tree / "other/bad.exe")) << "the entry of the second directory";
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_TRUE(std::filesystem::exists(first + "/" + uuid + ".d2"));

    // One left: the UUID names it alone again.
    const child_result_t by_uuid = cli({"quarantine", "restore", uuid});
    EXPECT_EQ(by_uuid.status, 0) << describe(by_uuid);
    EXPECT_TRUE(std::filesystem::exists(bad));
}

TEST_F(TwCli, AnUnknownThreatIdExits3NamingRecordNotFound) {
    // Nothing has been scanned in this test, so the daemon's database has no threat and any id is
    // unknown.
    const child_result_t op = cli({"threat", "op", "987654", "cure"});
    ASSERT_TRUE(op.exited) << describe(op);
    EXPECT_EQ(op.status, 3) << describe(op);
    EXPECT_EQ(op.out, "");
    const auto lines = lines_of(op.err);
    ASSERT_EQ(lines.size(), 1u) << op.err;
    // rfind with position 0 tests for a prefix: it gives 0 only when the line starts with this
    // text. The wording after the code is left open.
    EXPECT_EQ(lines[0].rfind("tw-cli: threat 987654: EC_RECORD_NOT_FOUND (80): ", 0), 0u) << lines[0];
}

TEST_F(TwCli, OnATerminalOneProgressLineIsRewrittenInPlace) {
    // Slow answers, so that progress is reported while files are at the engine.
    engine.control("delay 800\n");
    for (int i = 0; i < 2; ++i) tw_test::write_file(tree / ("f" + std::to_string(i)), "x");
    const std::string cli_path = TW_CLI_PATH;
    std::vector<std::string> args{cli_path, "--socket", socket, "scan", tree.path()};
    // The pointers lead into the strings of args, which must not change until execv has run. The
    // array is built before the fork, so the child only has to call execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error, which is what makes
    // tw-cli show progress. Both of its streams therefore arrive mixed in one descriptor here.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(cli_path.c_str(), argv.data());
        // Reached only when execv failed. _Exit ends the child without the exit handlers and
        // buffered output it inherited from the test process.
        std::_Exit(127);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        // One thread does both jobs here: it waits at most 10 ms for output, then answers hubd
        // requests without waiting. Reading matters too, because a full terminal buffer would
        // block tw-cli.
        pollfd pfd{terminal, POLLIN, 0};
        if (::poll(&pfd, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = ::read(terminal, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the program and its terminal are gone
            out.append(buf, static_cast<std::size_t>(n));
        }
        serve_hubd(0ms);
        // A program that hangs is killed, and the WIFEXITED check below then fails and prints what
        // was written so far.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Carriage return and ESC [ K go back to the start of the line and erase it, so each progress
    // report replaces the one before.
    EXPECT_NE(out.find("\r\x1b[Kscanned "), std::string::npos) << "a progress line: " << out;
    EXPECT_NE(out.find("\r\x1b[Kscanned 2 files: 0 threats, 0 not scanned; final status EC_OK (0) Success"),
              std::string::npos)
        << "the progress line is cleared before the summary: " << out;
}

TEST_F(TwCli, SigintInterruptsTheScanWhichEndsOnceFinishedWith130) {
    // Slow answers: the scan is still at the engine when the signal comes.
    engine.control("delay 60000\n");
    for (int i = 0; i < 3; ++i) tw_test::write_file(tree / ("f" + std::to_string(i)), "x");
    const std::string out_path = tree / "out.txt";
    // Started in the background with its output in a file, because the test needs the pid to send
    // the signal and has to serve hubd in the meantime.
    const pid_t pid = tw_test::start_program(TW_CLI_PATH, {"--socket", socket, "scan", tree.path()}, out_path);
    serve_hubd(500ms);
    // The signal is sent only once a file has reached the engine. Sent earlier, it could hit
    // tw-cli before it is ready to handle it, and would not show a running scan being interrupted.
    EXPECT_TRUE(tw_test::eventually([&] {
        serve_hubd(10ms);
        return !engine.requests().empty();
    }));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    pid_t ended = 0;
    // With WNOHANG waitpid gives 0 while the program still runs, so each round can serve hubd. The
    // deadline lets the test fail instead of waiting for the slow engine.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        serve_hubd(20ms);
    // The child is killed and reaped before FAIL, which returns from the test at once and would
    // leave the process running.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "tw-cli did not end after SIGINT";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. The program has to exit with
    // it by itself: a death by the signal already failed the WIFEXITED check above.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const auto lines = lines_of(tw_test::read_file(out_path));
    ASSERT_FALSE(lines.empty());
    // The interrupted scan still writes its summary as the last line, which shows that tw-cli
    // waited for the daemon's final answer.
    EXPECT_NE(lines.back().find("final status EC_INTERRUPTED_BY_USER (4) Interrupted by user"), std::string::npos)
        << lines.back();
}

TEST_F(TwCli, ASubscriberSeesTheStoredThreatsThenEachNewOneUntilSigint) {
    write_infected(tree / "old");
    ASSERT_EQ(cli({"scan", tree / "old"}).status, 1);
    const std::string out_path = tree / "subscribed.txt";
    const pid_t pid = tw_test::start_program(TW_CLI_PATH, {"--socket", socket, "threats", "subscribe"}, out_path);
    // Reads the file again at each call, since the subscriber is still writing to it. The search
    // starts at the tab after the id, which is not known here, and runs to the end of the row.
    const auto has_line_for = [&](const std::string& name) {
        const auto lines = lines_of(tw_test::read_file(out_path));
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("\t" + (tree / name) + "\tTest.Standin\tDetection\tno") != std::string::npos;
        });
    };
    // The old threat has to appear before the new file is even written, so it can only come from
    // the threats stored before the subscription.
    EXPECT_TRUE(tw_test::eventually([&] { return has_line_for("old"); })) << tw_test::read_file(out_path);

    write_infected(tree / "new");
    // The new threat is found by a separate tw-cli process, so the subscriber hears of it only
    // through the daemon.
    ASSERT_EQ(cli({"scan", tree / "new"}).status, 1);
    EXPECT_TRUE(tw_test::eventually([&] { return has_line_for("new"); })) << tw_test::read_file(out_path);

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    // The call that returns the pid also reaps the child and fills status; eventually stops at
    // that one, as a further waitpid would find no child.
    ASSERT_TRUE(tw_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(lines_of(tw_test::read_file(out_path)).at(0), "ID\tPATH\tTHREAT\tLAST EVENT\tNEUTRALIZED");
}

TEST_F(TwCli, ThreatsListAsANonRootUserWhileTheDaemonWritesTheDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The user reaches its socket and the database through the stand-in's tree.
    for (const std::string& dir : {hubd->dir(), hubd->run_dir(), hubd->var_dir()})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    // A socket made for this uid, so that the daemon treats the listing as this user's session and
    // not as root's.
    const std::string user_socket = create_socket(nobody);
    ASSERT_FALSE(user_socket.empty());
    for (int i = 0; i < 20; ++i) write_infected(tree / ("bad-" + std::to_string(i)));

    // Root's scan stores the threats one by one while the user lists them.
    std::vector<std::string> args{"--socket", socket, "scan", tree.path()};
    // Runs beside the listings. Its requests to hubd are answered by serve_until inside
    // list_as_user, so the scan moves on only while the loop below keeps listing.
    auto scan = std::async(std::launch::async, [args] { return tw_test::run_program(TW_CLI_PATH, args); });
    const auto list_as_user = [&] {
        auto listing = std::async(std::launch::async, [&] {
            // Only the child takes the user's uid and gid; the test process stays root. The
            // captured references are good because serve_until returns only after the child has
            // ended.
            return tw_test::run_in_child_as(nobody, nobody, [&] {
                const char* argv[] = {TW_CLI_PATH, "--socket", user_socket.c_str(), "threats", "list", nullptr};
                ::execv(TW_CLI_PATH, const_cast<char* const*>(argv));
                // Written only if execv fails, with a status that none of these tests expects from
                // tw-cli.
                std::_Exit(126);
            });
        });
        return serve_until(listing);
    };
    std::vector<child_result_t> listings;
    while (scan.wait_for(0ms) != std::future_status::ready) listings.push_back(list_as_user());
    const child_result_t scanned = scan.get();
    ASSERT_TRUE(scanned.exited && scanned.status == 1) << describe(scanned);
    // One more listing after the scan has ended. The earlier ones may show any number of threats,
    // this one has to show them all.
    listings.push_back(list_as_user());

    for (const auto& l : listings) {
        ASSERT_TRUE(l.exited) << describe(l);
        // Each listing made during the writes must succeed too: a database in use by the daemon
        // may not surface as an error to the user.
        ASSERT_EQ(l.status, 0) << describe(l);
        EXPECT_EQ(lines_of(l.out).at(0), "ID\tPATH\tTHREAT\tLAST EVENT\tNEUTRALIZED");
    }
    // The header and one row for each of the 20 infected files.
    EXPECT_EQ(lines_of(listings.back().out).size(), 21u) << listings.back().out;
}

// A token comes from TW_TOKEN or a file only its owner may read, never from
// the command line; the daemon lets it raise the request only for the user
// it was issued to.
TEST_F(TwCli, AUsersTokenFromTheEnvironmentOrAPrivateFileRaisesItsScan) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    for (const std::string& dir : {hubd->dir(), hubd->run_dir(), hubd->var_dir()})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    // Opens the tree itself, so that the user reaches home, while closed stays shut by its own
    // mode.
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    const std::string user_socket = create_socket(nobody);
    ASSERT_FALSE(user_socket.empty());
    // hubd answers each token with the passport of its account. A token that is not listed here,
    // such as the one in the last but one case, gets none.
    answers.tokens = {{"users-token", tw_test::user_passport(tw_test::account_name(nobody))},
                      {"roots-token", tw_test::user_passport("root")}};
    // Root's closed directory, with a threat inside.
    const std::string closed = tree / "closed";
    // Owned by root with mode 0700, so the scan finds the threat only when the token has raised
    // its rights. Without one the same command ends with 0 files and status 0.
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    write_infected(closed + "/bad");
    // The user's token files: private, and one its group may read.
    const std::string home = tree / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
    // The two files have the same content and owner and differ only in the group's read bit, so
    // the mode alone decides between status 1 and status 2.
    for (const auto& [name, mode] : {std::pair{"private", 0600}, std::pair{"shared", 0640}}) {
        const std::string path = home + "/" + name;
        tw_test::write_file(path, "users-token\n");
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    const auto cli_as_user = [&](std::vector<std::string> args, const std::vector<std::string>& env) {
        args.insert(args.begin(), {TW_CLI_PATH, "--socket", user_socket});
        // No second thread here: the parent calls the last argument while the child runs, and hubd
        // is served from there.
        return tw_test::run_in_child_as(
            nobody, nobody,
            [&] {
                std::vector<char*> argv;
                for (auto& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                // putenv keeps the pointer and makes no copy, so the strings must live until
                // execv; env belongs to the caller, which waits for the child.
                for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
                ::execv(TW_CLI_PATH, argv.data());
                std::_Exit(126);
            },
            20000, [&] { serve_hubd(0ms); });
    };
    struct case_t {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* says;  // in the output or the error
    };
    // Status 2 means tw-cli itself refused the token's source, 3 that the daemon rejected the
    // token, 1 that the threat was reached. Root's token is valid but belongs to another account,
    // so it fails just like an unknown one.
    const case_t cases[] = {
        {"no token: nothing it may read", {"scan", closed}, {}, 0, "scanned 0 files: 0 threats"},
        {"the user's token in TW_TOKEN", {"scan", closed}, {"TW_TOKEN=users-token"}, 1, "bad: INFECTED"},
        {"the user's token in a private file", {"--token-file", home + "/private", "scan", closed}, {}, 1,
         "bad: INFECTED"},
        {"a token file the group may read", {"--token-file", home + "/shared", "scan", closed}, {}, 2,
         "group or others may use it (mode 0640)"},
        {"root's token", {"scan", closed}, {"TW_TOKEN=roots-token"}, 3, "EC_NOT_AUTHORIZED"},
        {"a token hubd refuses", {"scan", closed}, {"TW_TOKEN=nobody-issued-this"}, 3, "EC_NOT_AUTHORIZED"},
        {"the token on the command line", {"--token", "users-token", "scan", closed}, {}, 2,
         "give the token in the environment (TW_TOKEN) or in a file only you can read (--token-file PATH)"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const child_result_t r = cli_as_user(c.args, c.env);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, c.status) << describe(r);
        // Both streams are searched together, because detections go to the output and refusals to
        // the error stream.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << describe(r);
    }
}

// ---- Without a daemon ----

TEST(TwCliAlone, NoSocketExits4WithOneReadableLine) {
    tw_test::temp_dir_t dir;
    const std::string missing = dir / "no-such-socket";
    // The socket can be named by the option or by TW_SOCKET. Both runs must give the same message,
    // with the path in it.
    for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{"--socket", missing, "threats", "list"}, {}},
             {{"threats", "list"}, {"TW_SOCKET=" + missing}},
         }) {
        SCOPED_TRACE(env.empty() ? "--socket" : "TW_SOCKET");
        const child_result_t r = run_cli(args, env);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tw-cli: connect " + missing +
                             ": EC_NO_TARNWICK (120): No such file or directory\n");
    }
}

TEST(TwCliAlone, ASessionThatClosesOrStaysSilentExits4) {
    struct case_t {
        bool close;
        const char* says;
    };
    const case_t cases[] = {
        {true, "tw-cli: SUBSCRIBE_TO_THREATS: EC_LINK_DISCONNECTED (6): the daemon closed the session\n"},
        {false, "tw-cli: SUBSCRIBE_TO_THREATS: EC_NO_TARNWICK (120): no answer within 0.3 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        tw_test::temp_dir_t dir{"/tmp"};
        const std::string path = dir / "socket";
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the terminating zero as well, hence size() + 1. The path has to fit into
        // sun_path, which is why the directory is made under /tmp.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Listening before tw-cli starts lets its connect succeed in both cases, so what fails is
        // the first request and not the connection.
        ASSERT_EQ(::listen(listener, 4), 0);
        auto done = std::async(std::launch::async, [&] {
            return run_cli({"--socket", path, "--timeout", "0.3", "threats", "list"});
        });
        // A silent peer never accepts: the connection waits in the backlog.
        if (c.close) {
            // Blocks until tw-cli has connected, so the program has to be running on the other
            // thread by now.
            const int accepted = ::accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0);
            ::close(accepted);
        }
        // The listener stays open until tw-cli has ended. Closing it earlier would break the
        // waiting connection and turn the silent case into the closed one.
        const child_result_t r = done.get();
        ::close(listener);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_EQ(r.err, c.says);
    }
}

TEST(TwCliAlone, AWrongCommandLineExits2WithOneLine) {
    struct case_t {
        std::vector<std::string> args;
        const char* says;
    };
    const case_t cases[] = {
        {{}, "a command is expected"},
        {{"bogus"}, "unknown command bogus"},
        {{"scan"}, "usage: tw-cli scan PATH..."},
        {{"threats"}, "usage: tw-cli threats list|subscribe"},
        {{"threat", "op", "x1", "cure"}, "threat op: ID: not a number: x1"},
        {{"threat", "op", "1", "explode"}, "threat op: unknown operation explode"},
        {{"quarantine", "restore"}, "usage: tw-cli quarantine list"},
        {{"--timeout", "0", "threats", "list"}, "--timeout: seconds above 0"},
        {{"--timeout"}, "--timeout: a value is expected"},
        {{"--bogus", "threats", "list"}, "unknown option --bogus"},
        {{"--action", "quarantine", "scan", "/x"}, "--action belongs to the flow command"},
        {{"--action", "viruses=cure", "flow"}, "--action: unknown threat class viruses"},
        {{"--to", "/x", "threats", "list"}, "--to belongs to quarantine restore"},
        {{"flow", "extra"}, "usage: tw-cli flow"},
        {{"--token", "secret", "threats", "list"}, "--token is not accepted"},
        {{"--token=secret", "threats", "list"}, "(TW_TOKEN) or in a file only you can read (--token-file PATH)"},
        {{"--token-file", "", "threats", "list"}, "--token-file: a path is expected"},
    };
    for (const auto& c : cases) {
        // No daemon listens at this path. A command line accepted by mistake would fail to connect
        // with status 4, so status 2 shows that it was refused before any connection.
        std::vector<std::string> args{"--socket", "/nonexistent"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const child_result_t r = run_cli(args);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, 2) << describe(r);
        const auto lines = lines_of(r.err);
        // One line even for usage errors: no help text follows the message.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("tw-cli: usage: EC_INVALID_ARGUMENT (60): ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    }
    // Without --socket and TW_SOCKET.
    const child_result_t r = tw_test::run_in_child([] {
        ::unsetenv("TW_SOCKET");
        const char* argv[] = {TW_CLI_PATH, "threats", "list", nullptr};
        ::execv(TW_CLI_PATH, const_cast<char* const*>(argv));
        std::_Exit(126);
    });
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("no socket: give --socket PATH or set TW_SOCKET"), std::string::npos) << r.err;
}

// The token file is read before anything is sent: one that others may use,
// or that holds no token, ends tw-cli with a usage error naming it; a good one
// lets it go on to the socket (here none: no daemon).
TEST(TwCliAlone, ATokenFileOthersMayUseOrThatHoldsNoTokenIsRefused) {
    tw_test::temp_dir_t dir;
    struct case_t {
        const char* name;
        std::string content;
        mode_t mode;
        int status;
        const char* says;
    };
    // Status 4 with "connect" means that the file was accepted and tw-cli went on to the missing
    // socket; status 2 means that the file was refused. The largest token is followed by "\r\n",
    // two bytes beyond the limit, and still passes: the limit holds for the token without its line
    // end.
    const case_t cases[] = {
        {"private", "token\n", 0600, 4, "connect"},
        {"read-only for its owner", "token", 0400, 4, "connect"},
        {"group may read", "token", 0640, 2, "group or others may use it (mode 0640)"},
        {"others may read", "token", 0604, 2, "group or others may use it (mode 0604)"},
        {"others may write", "token", 0602, 2, "group or others may use it (mode 0602)"},
        {"empty", "", 0600, 2, ": empty"},
        {"only a line end", "\n", 0600, 2, ": empty"},
        {"the largest token the daemon forwards", std::string(tw_client_token_size, 't') + "\r\n", 0600, 4,
         "connect"},
        {"one byte more than the daemon forwards", std::string(tw_client_token_size + 1, 't'), 0600, 2,
         "too large for a token"},
        {"far too large", std::string(70000, 't'), 0600, 2, "too large for a token"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name serves as the file name, so each case has a file of its own and a name
        // may not contain a slash.
        const std::string path = dir / c.name;
        tw_test::write_file(path, c.content);
        // The mode is set after writing, so the content is in place before the file becomes
        // read-only.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const child_result_t r = run_cli({"--socket", dir / "no-daemon", "--token-file", path, "threats", "list"});
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A path with no file and a path that is a directory: neither can give a token, and the error
    // has to name the option and the path.
    for (const std::string& path : {dir / "missing", dir.path()}) {
        SCOPED_TRACE(path);
        const child_result_t r = run_cli({"--socket", dir / "no-daemon", "--token-file", path, "threats", "list"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.find("--token-file " + path + ": "), std::string::npos) << r.err;
    }
}

}  // namespace
