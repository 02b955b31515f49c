// tw-flow-demo as a program: paths on its standard input, against the
// stand-in engine over a real socket, answers and neutralizations on its
// standard output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

// Feeds the demo its commands through a shell pipe; the end of input closes the flow, so no close
// command is sent.
TEST(FlowDemo, StreamsPathsAndPrintsEachAnswerAndNeutralization) {
    tw_test::temp_dir_t dir;
    // A Unix socket address holds only about a hundred bytes of path, hence a short directory for
    // the socket.
    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::stand_in_se_t engine{{sockets / "se", 10, "fp", "", nullptr}};
    engine.start();
    const std::string clean = dir / "clean", bad = dir / "bad file";
    tw_test::write_file(clean, "content");
    tw_test::write_file(bad, "x" + tw_test::stand_in_se_signature());
    // Trailing numbers are peeled off from the right, so "bad file 1 2" keeps its space and gets
    // set 1, ask id 2.
    const std::string input = "options option_set: 1 actions { on_known_virus: FILE_ACTION_QUARANTINE }\n" + clean +
                              " 0 1\n" + bad + " 1 2\n" + "relative 0 3\n" + clean + "\n";
    // The pipeline's exit status is the demo's, its last command.
    const std::string script = "printf '%s' \"$1\" | \"$2\" --se \"$3\" --auto-retry";
    const tw_test::child_result_t run =
        tw_test::run_program("/bin/sh", {"-c", script, "sh", input, TW_FLOW_DEMO_PATH, sockets / "se"});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    // Each line must appear, in whatever order.
    for (const std::string& line : std::vector<std::string>{"ready\n", "allow 1\n", "deny 2\n", "allow 3\n",
                                    "neutralize THREAT_OP_QUARANTINE " + bad + "\n", "closed\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in:\n" << run.out;
    }
    // "closed\n" is 7 bytes, so its last occurrence must start 7 before the end.
    EXPECT_EQ(run.out.rfind("closed\n"), run.out.size() - 7) << "closed comes last:\n" << run.out;
}

}  // namespace
