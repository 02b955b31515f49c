// Component extensions of the run-time information record, read from hubd's
// bytes through the envelope the way the hubd link reads the engine's core
// fingerprint.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <optional>
#include <string>

#include "gridd_appinfo.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "se_appinfo.pb.h"
#include "tarnwick_appinfo.pb.h"
#include "tarnwick_appstat.pb.h"
#include "tarnwick_config.pb.h"
#include "tests/support/wire.h"

namespace gp = google::protobuf;
using tw_test::len;
using tw_test::num;

namespace {

std::string app_info_bytes(uint64_t app, uint64_t pid, const std::string& extensions) {
    return extensions + num(1000, app) + num(1001, pid);
}

std::string se_info_bytes(const std::string& fingerprint) {
    return len(1, "7.0") + len(5, fingerprint);
}

// The fingerprint an entry contributes, as the hubd link takes it.
std::optional<std::string> fingerprint_of(const vx::AppInfo& a) {
    const vx::SEAppInfo* se = nullptr;
    if (a.app() == vx::APP_ENGINE_DAEMON && a.HasExtension(vx::se_info))
        se = &a.GetExtension(vx::se_info);
    else if (a.app() == vx::APP_GRIDD && a.HasExtension(vx::gridd_info))
        se = &a.GetExtension(vx::gridd_info).se_adaptor_info();
    if (se == nullptr || !se->has_core_fingerprint()) return std::nullopt;
    return se->core_fingerprint();
}

TEST(Extensions, EngineFingerprintsFromAppinfoNotification) {
    const std::string bytes =
        num(1, vx::Hubd2TarnwickMessage::APPINFO_NOTIFICATION) +
        len(6, app_info_bytes(1, 100, "")) +
        len(6, app_info_bytes(2, 200, len(2, se_info_bytes("engine-core")))) +
        // An extension number this program does not know is skipped; the entry stays.
        len(6, app_info_bytes(40, 300, len(40, "foreign"))) +
        len(6, app_info_bytes(52, 400, len(52, len(1, se_info_bytes("grid-core")) + len(2, "c1")))) +
        len(6, app_info_bytes(52, 401, len(52, len(2, "c2")))) +
        len(6, app_info_bytes(2, 201, ""));

    vx::Hubd2TarnwickMessage m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    ASSERT_EQ(m.appinfo_size(), 6);

    EXPECT_EQ(fingerprint_of(m.appinfo(0)), std::nullopt);
    EXPECT_EQ(fingerprint_of(m.appinfo(1)), "engine-core");
    EXPECT_TRUE(m.appinfo(1).unknown_fields().empty());
    EXPECT_EQ(m.appinfo(1).GetExtension(vx::se_info).core_engine_version(), "7.0");

    EXPECT_EQ(m.appinfo(2).pid(), 300);
    EXPECT_FALSE(m.appinfo(2).unknown_fields().empty());

    EXPECT_EQ(fingerprint_of(m.appinfo(3)), "grid-core");
    EXPECT_EQ(m.appinfo(3).GetExtension(vx::gridd_info).engine_central_id(), "c1");
    // Grid entry without engine information reads as the empty information.
    ASSERT_TRUE(m.appinfo(4).HasExtension(vx::gridd_info));
    EXPECT_EQ(fingerprint_of(m.appinfo(4)), std::nullopt);
    // Engine entry without its extension contributes nothing.
    EXPECT_EQ(fingerprint_of(m.appinfo(5)), std::nullopt);
}

TEST(Extensions, PresentEmptyFingerprintIsAValue) {
    vx::Hubd2TarnwickMessage m;
    ASSERT_TRUE(m.ParseFromString(num(1, 4) + len(6, app_info_bytes(2, 1, len(2, len(5, ""))))));
    EXPECT_EQ(fingerprint_of(m.appinfo(0)), "");
}

// An extension is part of the record's tree: an incomplete virus base entry in
// it makes the whole notification fail, like any other missing required field.
TEST(Extensions, IncompleteExtensionFailsTheWholeNotification) {
    const std::string base_without_load_result =
        len(1, "/var/db/a.vdb") + num(2, 10) + num(3, 1) + num(4, 5) + len(5, "md5");
    const struct {
        const char* name;
        std::string entry;
        bool parses;
    } rows[] = {
        {"engine info with complete base",
         app_info_bytes(2, 1, len(2, len(2, base_without_load_result + num(6, 0)))), true},
        {"engine info with base lacking load_result",
         app_info_bytes(2, 1, len(2, len(2, base_without_load_result))), false},
        {"grid info with base lacking load_result",
         app_info_bytes(52, 1, len(52, len(1, len(2, base_without_load_result)))), false},
        {"engine base whose load_result is undefined",
         app_info_bytes(2, 1, len(2, len(2, base_without_load_result + num(6, 14)))), false},
    };
    gp::LogSilencer quiet;  // refused parses are expected here
    for (const auto& r : rows) {
        vx::Hubd2TarnwickMessage m;
        EXPECT_EQ(m.ParseFromString(num(1, 4) + len(6, r.entry)), r.parses) << r.name;
    }
}

// This program's own parts of the common envelopes, which hubd may build.
TEST(Extensions, ProgramPartsOfTheEnvelopes) {
    vx::AppInfo info;
    ASSERT_TRUE(info.ParseFromString(len(3, "") + num(1000, 3) + num(1001, 9)));
    EXPECT_TRUE(info.HasExtension(vx::tarnwick_info));

    vx::AppConfig conf;
    ASSERT_TRUE(conf.ParseFromString(len(3, num(11, 1) + len(1001, "/run")) + num(1000, 3)));
    ASSERT_TRUE(conf.HasExtension(vx::tarnwick_config));
    EXPECT_TRUE(conf.GetExtension(vx::tarnwick_config).debug_scan());
    EXPECT_EQ(conf.GetExtension(vx::tarnwick_config).run_dir(), "/run");

    // The statistics part needs its client counters.
    vx::AppStat stat;
    gp::LogSilencer quiet;
    EXPECT_FALSE(stat.ParseFromString(len(3, "") + num(1000, 3) + num(1001, 9)));
    ASSERT_TRUE(stat.ParseFromString(len(3, len(2, num(1, 0) + num(2, 1) + num(3, 0))) + num(1000, 3) +
                                     num(1001, 9)));
    EXPECT_EQ(stat.GetExtension(vx::tarnwick_stat).clients().in(), 1u);
}

}  // namespace
