// Severities, the worst threat of a tree and the log texts of a report.
#include "scan/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using threats_t = std::vector<std::pair<vx::VirusType, std::string>>;

// Builds one node of a report tree. Arguments are taken by value so that nested calls read like
// the tree itself, with the items built first and then moved into their parent. Archive, error and
// boot fields stay unset until one of the wrappers below sets them.
vx::ScanReport node(std::string object, threats_t threats = {}, std::vector<vx::ScanReport> items = {}) {
    vx::ScanReport r;
    r.set_object(std::move(object));
    for (auto& [type, name] : threats) {
        vx::Virus* v = r.add_virus();
        v->set_type(type);
        v->set_name(name);
    }
    // The order of the items is kept, which the cases on equal threats and on the first error
    // depend on.
    for (auto& i : items) *r.add_item() = std::move(i);
    return r;
}

// Marks only the node it wraps, so a case can place an error at a chosen depth by wrapping that
// node inside the tree.
vx::ScanReport with_error(vx::ScanReport r, vx::ScanError error) {
    r.set_error(error);
    return r;
}

// Setting the type creates the archive message, which is what makes has_archive() true. The name
// "fmt" appears in no expected text, so a summary that used the name instead of the type would
// fail.
vx::ScanReport with_archive(vx::ScanReport r, vx::ArchiveType type) {
    r.mutable_archive()->set_type(type);
    r.mutable_archive()->set_name("fmt");
    return r;
}

// Applied to roots only: the prefix is read from the report handed to the text functions, and the
// items below carry no flag of their own.
vx::ScanReport as_boot(vx::ScanReport r) {
    r.set_boot(true);
    return r;
}

// Runs one table of trees through the worst threat, the status line, the threat lines and the
// threat test, so that the four answers are checked against each other as well as against the
// expected text.
TEST(ReportText, StatusAndThreatLinesDescribeTheTree) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        std::string worst;  // "": none
        std::string status;
        std::vector<std::string> lines;
    };
    // In the nested archive the ranks are 900, 200 and 100, so Var.B is the worst, while the lines
    // keep walk order and end with the summary. The suspicion ranks 10 and gives way to the
    // hacktool's 100 although it is found first. With two dialers at 400 the second is not
    // strictly greater, so Dial.First stays. In the error case node j lies deeper than k but is
    // visited before it, so its limit is the text written. The escaping case shows the joined
    // chain being quoted once, as a whole.
    const std::vector<case_t> cases = {
        {"a clean file", node("/tmp/clean"), "", R"("/tmp/clean" - ok)", {R"("/tmp/clean" - ok)"}},
        {"a mailbox with two threats",
         with_archive(node("/var/mail/u", {}, {node("part1", {{vx::SE_KNOWN_VIRUS, "Test.A"}}),
                                               node("part2", {{vx::SE_ADWARE, "Ad.B"}})}),
                      vx::SE_MAIL),
         "Test.A",
         R"("/var/mail/u" - infected mail file, threats found: 2)",
         {R"("/var/mail/u//part1" - infected with Test.A)", R"("/var/mail/u//part2" - an adware program Ad.B)",
          R"("/var/mail/u" - infected mail file, threats found: 2)"}},
        {"an archive with three threats, one archive inside another",
         with_archive(node("/tmp/a.zip", {},
                           {node("dir/b.exe", {{vx::SE_VIRUS_VARIANT, "Var.B"}}),
                            with_archive(node("c.zip", {},
                                              {node("d.com", {{vx::SE_RISKWARE, "Risk.D"},
                                                              {vx::SE_HACKTOOL, "Hack.D"}})}),
                                         vx::SE_ARCHIVE)}),
                      vx::SE_ARCHIVE),
         "Var.B",
         R"("/tmp/a.zip" - infected archive file, threats found: 3)",
         {R"("/tmp/a.zip//dir/b.exe" - infected with a variant of Var.B)",
          R"("/tmp/a.zip//c.zip//d.com" - a riskware program Risk.D)",
          R"("/tmp/a.zip//c.zip//d.com" - a hacktool program Hack.D)",
          R"("/tmp/a.zip" - infected archive file, threats found: 3)"}},
        {"a container root is summarized by its type",
         with_archive(node("/img", {}, {node("layer", {{vx::SE_JOKE, "Joke.C"}})}), vx::SE_CONTAINER),
         "Joke.C",
         R"("/img" - infected container file, threats found: 1)",
         {R"("/img//layer" - a joke program Joke.C)", R"("/img" - infected container file, threats found: 1)"}},
        {"a suspicion in the root ranks below a hacktool in an item",
         node("/bin/x", {{vx::SE_UNKNOWN_VIRUS, "Heur.Y"}}, {node("layer", {{vx::SE_HACKTOOL, "Hack.Z"}})}),
         "Hack.Z",
         R"("/bin/x" - Hack.Z)",
         {R"("/bin/x" - possibly infected with Heur.Y)", R"("/bin/x//layer" - a hacktool program Hack.Z)"}},
        {"of equal threats the first in depth-first order is the worst",
         node("/f", {}, {node("i1", {}, {node("deep", {{vx::SE_DIALER, "Dial.First"}})}),
                         node("i2", {{vx::SE_DIALER, "Dial.Second"}, {vx::SE_JOKE, "Joke.Third"}})}),
         "Dial.First",
         R"("/f" - Dial.First)",
         {R"("/f//i1//deep" - a dialer program Dial.First)", R"("/f//i2" - a dialer program Dial.Second)",
          R"("/f//i2" - a joke program Joke.Third)"}},
        {"a threat wins over an error",
         with_error(node("/v", {{vx::SE_JOKE, "Joke.J"}}), vx::SE_READ_ERROR),
         "Joke.J",
         R"("/v" - Joke.J)",
         {R"("/v" - a joke program Joke.J)"}},
        {"without threats the first error of any kind is written, a limit two levels down included",
         node("/f", {}, {node("i", {}, {with_error(node("j"), vx::SE_ARCHIVE_LEVEL_LIMIT)}),
                         with_error(node("k"), vx::SE_READ_ERROR)}),
         "",
         R"("/f" - Archive nesting level limit reached)",
         {R"("/f" - Archive nesting level limit reached)"}},
        {"an archive without threats falls through to its error",
         with_error(with_archive(node("/p.zip"), vx::SE_ARCHIVE), vx::SE_ARCHIVE_SIZE_LIMIT),
         "",
         R"("/p.zip" - Archive size limit reached)",
         {R"("/p.zip" - Archive size limit reached)"}},
        {"double quotes and ampersands in the object are escaped with an ampersand",
         node("/tmp/say \"hi\" & bye", {}, {node("a&b", {{vx::SE_KNOWN_VIRUS, "Test.Q"}})}),
         "Test.Q",
         R"("/tmp/say &"hi&" && bye" - Test.Q)",
         {R"("/tmp/say &"hi&" && bye//a&&b" - infected with Test.Q)"}},
        {"a clean boot record", as_boot(node("/dev/sdb")), "", R"((boot) "/dev/sdb" - ok)",
         {R"((boot) "/dev/sdb" - ok)"}},
        {"every line of a boot record is marked",
         as_boot(with_archive(node("/dev/sdc", {{vx::SE_KNOWN_VIRUS, "Boot.V"}},
                                   {node("mbr", {{vx::SE_VIRUS_VARIANT, "Boot.W"}})}),
                              vx::SE_CONTAINER)),
         "Boot.V",
         R"((boot) "/dev/sdc" - infected container file, threats found: 2)",
         {R"((boot) "/dev/sdc" - infected with Boot.V)", R"((boot) "/dev/sdc//mbr" - infected with a variant of Boot.W)",
          R"((boot) "/dev/sdc" - infected container file, threats found: 2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vx::Virus* worst = tw_report_worst_virus(c.report);
        // An empty string stands for a null result, which works because no threat in the table has
        // an empty name.
        EXPECT_EQ(worst ? worst->name() : "", c.worst);
        EXPECT_EQ(tw_report_status_line(c.report), c.status);
        EXPECT_EQ(tw_report_threat_lines(c.report), c.lines);
        // Holds because each threat in the table has a ranked class. A tree whose threats were all
        // of unknown class would have a threat but no worst one, and would need its own
        // expectation.
        EXPECT_EQ(tw_report_has_virus(c.report), !c.worst.empty());
    }
}

// Pins the exact rank of each class, so a reordered or shifted severity table fails here even
// where the order between two threats would still come out right.
TEST(ReportText, SeveritiesRankTheThreatClasses) {
    const std::vector<std::pair<vx::VirusType, int>> table = {
        {vx::SE_KNOWN_VIRUS, 1000}, {vx::SE_VIRUS_VARIANT, 900}, {vx::SE_UNKNOWN_VIRUS, 10},
        {vx::SE_ADWARE, 500},       {vx::SE_DIALER, 400},        {vx::SE_JOKE, 300},
        {vx::SE_RISKWARE, 200},     {vx::SE_HACKTOOL, 100},
    };
    for (const auto& [type, severity] : table) {
        // A fresh threat with only its type set shows that the rank depends on nothing else.
        vx::Virus v;
        v.set_type(type);
        EXPECT_EQ(tw_virus_severity(&v), severity) << type;
    }
    // The search for the worst threat starts from null and relies on this 0 as its lowest rank.
    EXPECT_EQ(tw_virus_severity(nullptr), 0);
}

// Separates the functions that walk the whole tree from those that look at the root alone.
TEST(ReportText, CountsAndRootKindsReadTheWholeTreeAndTheRoot) {
    // The root and the item are containers of different kinds, and threats sit at depths 0 and 2
    // with none at depth 1: 1 + 0 + 2 gives the count of 3.
    const vx::ScanReport mail = with_archive(
        node("/m", {{vx::SE_JOKE, "J"}},
             {with_archive(node("inner.zip", {}, {node("x", {{vx::SE_ADWARE, "A"}, {vx::SE_DIALER, "D"}})}),
                           vx::SE_ARCHIVE)}),
        vx::SE_MAIL);
    EXPECT_EQ(tw_report_virus_count(mail), 3u);
    EXPECT_TRUE(tw_report_is_mail(mail));
    // The archive inside the mailbox must not count, since only the root's type is read.
    EXPECT_FALSE(tw_report_is_archive(mail));
    EXPECT_TRUE(tw_report_has_virus(mail));

    // Has an item but no threat and no archive message, so having items alone makes a root neither
    // an archive nor a mailbox.
    const vx::ScanReport plain = node("/p", {}, {node("i")});
    EXPECT_EQ(tw_report_virus_count(plain), 0u);
    EXPECT_FALSE(tw_report_is_mail(plain));
    EXPECT_FALSE(tw_report_is_archive(plain));
    EXPECT_FALSE(tw_report_has_virus(plain));
    EXPECT_TRUE(tw_report_is_archive(with_archive(node("/a"), vx::SE_ARCHIVE)));
    // A container root has an archive message too, so this checks that the type is compared and
    // not just its presence.
    EXPECT_FALSE(tw_report_is_archive(with_archive(node("/c"), vx::SE_CONTAINER)));
}

}  // namespace
