// The action table of flows over every threat class, with the downgrade
// for archive and mailbox roots.
#include "scan/internal/flow_action.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

// Each row builds a report with a single virus on a nested item and compares the operation
// returned for it with the expected one. The virus is never on the root itself, so the search for
// the worst virus has to reach the items, while the archive type is set on the root.
TEST(FlowThreatOp, TheActionTableWithTheArchiveAndMailDowngrade) {
    struct case_t {
        vx::VirusType type;
        const char* actions;  // ActionSet in text format
        int root;             // 0 none, else the archive type
        vx::ThreatOp op;
    };
    // For example, a known virus with cure, and delete when incurable, expects
    // THREAT_OP_CURE_OR_DELETE with root 0 but THREAT_OP_QUARANTINE with SE_ARCHIVE, because the
    // downgrade works on the operation already chosen. The hacktool row also sets on_known_virus,
    // to show that the action of another type is not picked up.
    const case_t cases[] = {
        {vx::SE_KNOWN_VIRUS, "", 0, vx::THREAT_OP_REPORT},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE", 0, vx::THREAT_OP_CURE},
        {vx::SE_VIRUS_VARIANT, "on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_QUARANTINE", 0,
         vx::THREAT_OP_CURE_OR_QUARANTINE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_DELETE", 0,
         vx::THREAT_OP_CURE_OR_DELETE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_QUARANTINE on_incurable: FILE_ACTION_DELETE", 0,
         vx::THREAT_OP_QUARANTINE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_DELETE", 0, vx::THREAT_OP_DELETE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_IGNORE", 0, vx::THREAT_OP_IGNORE},
        // Only known viruses and variants look at the incurable action.
        {vx::SE_UNKNOWN_VIRUS, "on_suspicious: FILE_ACTION_CURE on_incurable: FILE_ACTION_DELETE", 0,
         vx::THREAT_OP_CURE},
        {vx::SE_ADWARE, "on_adware: FILE_ACTION_DELETE", 0, vx::THREAT_OP_DELETE},
        {vx::SE_DIALER, "on_dialers: FILE_ACTION_QUARANTINE", 0, vx::THREAT_OP_QUARANTINE},
        {vx::SE_JOKE, "on_jokes: FILE_ACTION_IGNORE", 0, vx::THREAT_OP_IGNORE},
        {vx::SE_RISKWARE, "on_riskware: FILE_ACTION_CURE", 0, vx::THREAT_OP_CURE},
        {vx::SE_HACKTOOL, "on_hacktools: FILE_ACTION_DELETE on_known_virus: FILE_ACTION_CURE", 0,
         vx::THREAT_OP_DELETE},
        // Archive and mailbox roots.
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE", vx::SE_ARCHIVE, vx::THREAT_OP_REPORT},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_QUARANTINE", vx::SE_MAIL,
         vx::THREAT_OP_QUARANTINE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_DELETE", vx::SE_ARCHIVE,
         vx::THREAT_OP_QUARANTINE},
        {vx::SE_ADWARE, "on_adware: FILE_ACTION_DELETE", vx::SE_MAIL, vx::THREAT_OP_QUARANTINE},
        {vx::SE_ADWARE, "on_adware: FILE_ACTION_IGNORE", vx::SE_ARCHIVE, vx::THREAT_OP_IGNORE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_QUARANTINE", vx::SE_ARCHIVE, vx::THREAT_OP_QUARANTINE},
        // A container keeps its operation.
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_CURE", vx::SE_CONTAINER, vx::THREAT_OP_CURE},
        {vx::SE_KNOWN_VIRUS, "on_known_virus: FILE_ACTION_DELETE", vx::SE_CONTAINER, vx::THREAT_OP_DELETE},
    };
    for (const case_t& c : cases) {
        // A failed EXPECT_EQ does not end the loop, so this trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(std::string(vx::VirusType_Name(c.type)) + " / " + c.actions + " / root " +
                     std::to_string(c.root));
        tw::ActionSet actions;
        // A misspelt field or value in a row ends the test here, instead of letting the row run on
        // default actions.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.actions, &actions));
        // Made anew for each row, so that an archive set by one row cannot carry over to a later
        // row with root 0.
        vx::ScanReport report;
        report.set_object("/f");
        // mutable_archive creates the submessage when called, so rows with root 0 must not reach
        // it or the report would have an archive.
        if (c.root != 0) {
            report.mutable_archive()->set_type(static_cast<vx::ArchiveType>(c.root));
            report.mutable_archive()->set_name("x");
        }
        // add_item returns an element owned by the report, so filling it through the reference
        // changes the report itself.
        vx::ScanReport& item = *report.add_item();
        item.set_object("member");
        vx::Virus& virus = *item.add_virus();
        virus.set_type(c.type);
        virus.set_name("T");
        EXPECT_EQ(tw_flow_threat_op(actions, report), c.op);
    }
}

}  // namespace
