// Display texts of enum values and the other custom options, read through the
// descriptors at run time the way the framework's enum-text helpers read them.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

#include "action.pb.h"
#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "gridd_channel.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "log.pb.h"
#include "scan_report.pb.h"
#include "tarnwick_config.pb.h"
#include "url_category.pb.h"

namespace gp = google::protobuf;

namespace {

// The text a user sees for a value: its lex option, else its name.
std::string display_text(const gp::EnumValueDescriptor* v) {
    const gp::EnumValueOptions& o = v->options();
    return o.HasExtension(vx::lex) ? o.GetExtension(vx::lex) : v->name();
}

struct lex_row_t {
    const gp::EnumDescriptor* en;
    int number;
    const char* text;
};

TEST(EnumLex, TextOfOneValuePerEnum) {
    const lex_row_t rows[] = {
        {vx::ErrorCode_descriptor(), 0, "Success"},
        {vx::ErrorCode_descriptor(), 107, "Process terminated by signal"},
        {vx::ErrorCode_descriptor(), 125, "Unexpected error"},
        {vx::FileAction_descriptor(), 4, "Report"},
        {vx::ThreatOp_descriptor(), 3, "Cure or quarantine"},
        {vx::QEntryAction_descriptor(), 2, "Restore"},
        {vx::Application_descriptor(), 202, "VMON"},
        {vx::Application_descriptor(), 206, "Session"},
        {vx::Log_LogType_descriptor(), 3, "Stderr"},
        {vx::Log_LogFacility_descriptor(), 17, "Local7"},
        {vx::LogLevel_descriptor(), 4, "Warning"},
        {vx::ArchiveType_descriptor(), 2, "Mail"},
        {vx::VirusType_descriptor(), 6, "Prank program"},
        {vx::ScanError_descriptor(), 24, "Not enough memory to process archive"},
        {vx::UrlCategory_descriptor(), 13, "Rights-holder takedown request"},
        // Values without lex fall back to their names.
        {vx::Application_descriptor(), 99, "APP_OTHER"},
        {vx::LexHint_descriptor(), 16, "HINT_OPTTIME"},
        {vx::Hubd2TarnwickMessage_MessageTag_descriptor(), 4, "APPINFO_NOTIFICATION"},
    };
    for (const auto& r : rows) {
        const gp::EnumValueDescriptor* v = r.en->FindValueByNumber(r.number);
        ASSERT_NE(v, nullptr) << r.en->full_name() << " " << r.number;
        EXPECT_EQ(display_text(v), r.text) << r.en->full_name() << " " << r.number;
    }
}

// Every value of the annotated enums is shown by a text of its own: a dropped
// lex would surface as a bare name in logs and replies.
TEST(EnumLex, AnnotatedEnumsLabelEveryValue) {
    struct row_t {
        const gp::EnumDescriptor* en;
        std::set<std::string> unlabelled;
    };
    const row_t rows[] = {
        {vx::ErrorCode_descriptor(), {}},
        {vx::FileAction_descriptor(), {}},
        {vx::ThreatOp_descriptor(), {}},
        {vx::QEntryAction_descriptor(), {}},
        {vx::Application_descriptor(), {"APP_OTHER"}},
        {vx::Log_LogType_descriptor(), {}},
        {vx::Log_LogFacility_descriptor(), {}},
        {vx::LogLevel_descriptor(), {}},
        {vx::ArchiveType_descriptor(), {}},
        {vx::VirusType_descriptor(), {}},
        {vx::ScanError_descriptor(), {}},
        {vx::GridChannel_descriptor(), {}},
        {vx::UrlCategory_descriptor(), {}},
    };
    for (const auto& r : rows) {
        std::set<std::string> unlabelled, texts;
        for (int i = 0; i < r.en->value_count(); ++i) {
            const gp::EnumValueDescriptor* v = r.en->value(i);
            if (!v->options().HasExtension(vx::lex))
                unlabelled.insert(v->name());
            else
                EXPECT_TRUE(texts.insert(v->options().GetExtension(vx::lex)).second)
                    << r.en->full_name() << ": text of " << v->name() << " is not distinct";
        }
        EXPECT_EQ(unlabelled, r.unlabelled) << r.en->full_name();
    }
}

// Listings follow declaration order; the numbers are what travels.
TEST(EnumLex, ThreatOpKeepsDeclarationOrder) {
    const gp::EnumDescriptor* en = vx::ThreatOp_descriptor();
    const int want[] = {1, 3, 4, 2, 5, 6, 7};
    ASSERT_EQ(en->value_count(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(en->value(i)->number(), want[i]) << "position " << i;
    EXPECT_EQ(en->value(3)->name(), "THREAT_OP_QUARANTINE");
    // The first declared value is what an absent ThreatOp field reads.
    EXPECT_EQ(en->value(0)->number(), vx::THREAT_OP_CURE);
}

TEST(SchemaOptions, ConfigurationCarriesSectionAndHints) {
    const gp::Descriptor* d = vx::TarnwickConfig::descriptor();
    EXPECT_EQ(d->options().GetExtension(vx::app), vx::APP_TARNWICK);
    EXPECT_EQ(d->options().GetExtension(vx::ini_section), "Tarnwick");

    struct row_t {
        const char* field;
        int hint;  // -1: no hint
    };
    const row_t rows[] = {
        {"exe_path", vx::HINT_ABSPATH},      {"idle_time_limit", vx::HINT_OPTTIME},
        {"max_cache_size", vx::HINT_SIZE},   {"rescan_interval", vx::HINT_TIME},
        {"log_level", -1},                   {"actual_log", -1},
        {"run_dir", -1},
    };
    for (const auto& r : rows) {
        const gp::FieldDescriptor* f = d->FindFieldByName(r.field);
        ASSERT_NE(f, nullptr) << r.field;
        if (r.hint < 0)
            EXPECT_FALSE(f->options().HasExtension(vx::hint)) << r.field;
        else
            EXPECT_EQ(f->options().GetExtension(vx::hint), r.hint) << r.field;
    }
}

TEST(SchemaOptions, UndefinedHintNumberIsNotAHint) {
    // Option number 50001 holding 7, which LexHint does not define.
    gp::FieldOptions o;
    ASSERT_TRUE(o.ParseFromString(std::string("\x88\xb5\x18\x07", 4)));
    EXPECT_FALSE(o.HasExtension(vx::hint));
    EXPECT_FALSE(o.unknown_fields().empty());

    ASSERT_TRUE(o.ParseFromString(std::string("\x88\xb5\x18\x0d", 4)));
    ASSERT_TRUE(o.HasExtension(vx::hint));
    EXPECT_EQ(o.GetExtension(vx::hint), vx::HINT_SIZE);
}

}  // namespace
