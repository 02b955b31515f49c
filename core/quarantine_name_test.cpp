// The quarantine's names as a rule of their own: data files and UUID stems.
#include "core/quarantine_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Accepted rows vary what may vary: the text before the directory, the case of the digits, one
// extra directory, and a suffix on the quarantine's name. Rejected ones include two directories in
// between, an empty one, and a quarantine name that does not directly follow a slash.
TEST(QuarantineName, RecognizesQuarantineDataFilesOnly) {
    const std::string uuid = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";
    const std::string upper = "0F1E2D3C-4B5A-6978-8A9B-ACBDCEDF0011";
    struct case_t {
        std::string path;
        bool expected;
    };
    // The row with a misplaced dash still has a 36-character stem, as the dash missing after the
    // eighth digit returns at the end; it passes the length check and fails on position 8. The row
    // ending in "g" likewise has the right length and fails only on its last digit.
    const std::vector<case_t> cases = {
        {"/home/u/.vorlo.quarantine/" + uuid + ".d2", true},
        {"/.vorlo.quarantine/" + upper + ".d2", true},
        {"/v/.vorlo.quarantine/abc123/" + uuid + ".d2", true},
        {"/with\nnewline/.vorlo.quarantine/" + uuid + ".d2", true},
        {"/home/u/.vorlo.quarantine/" + uuid + ".i2", false},
        {"/home/u/.vorlo.quarantine/" + uuid + ".d2x", false},
        {"/home/u/.vorlo.quarantine/" + uuid + ".d2/", false},
        {"/home/u/.vorlo.quarantine/0f1e2d3c-4b5a-6978-8a9b-acbdcedf001g.d2", false},
        {"/home/u/.vorlo.quarantine/0f1e2d3c4b5a-6978-8a9b-acbdcedf0011-.d2", false},
        {"/home/u/.vorlo.quarantine/a/b/" + uuid + ".d2", false},
        {"/home/u/.vorlo.quarantine/a-b/" + uuid + ".d2", false},
        {"/home/u/.vorlo.quarantine//" + uuid + ".d2", false},
        {"/home/u/x.vorlo.quarantine/" + uuid + ".d2", false},
        {".vorlo.quarantine/" + uuid + ".d2", false},
        // The daemon's own directory beside a foreign one at a volume's top.
        {"/.vorlo.quarantine.3f9a0c1d2b7e4f60/" + uuid + ".d2", true},
        {"/v/.vorlo.quarantine.3f9a/abc123/" + uuid + ".d2", true},
        {"/.vorlo.quarantine./" + uuid + ".d2", false},
        {"/.vorlo.quarantine.a-b/" + uuid + ".d2", false},
        {"/.vorlo.quarantine.a.b/" + uuid + ".d2", false},
        {"/x.vorlo.quarantine.a/" + uuid + ".d2", false},
        {"/home/u/" + uuid + ".d2", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Names the failing path, since all rows share one expectation.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tw_is_quarantine_file(c.path), c.expected);
    }
    // Long client paths are matched in linear time, without deep recursion.
    EXPECT_TRUE(tw_is_quarantine_file(std::string(1 << 20, 'a') + "/.vorlo.quarantine/" + uuid + ".d2"));
}

}  // namespace
