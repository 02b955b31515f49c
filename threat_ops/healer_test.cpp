// The healer against the stand-in scan engine on a real local socket, hubd's
// answers from the scripted peer, handlers from the real registry and file
// flags from an in-memory backend, or the file system's own where the kernel
// must see them.
#include "threat_ops/healer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/file.h"
#include "core/inventory.h"
#include "tests/support/acl.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/op_session.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

using fake_flags_t = tw_test::fake_flags_t;

// A cure handler client that keeps the requests for the test to answer.
using handler_client_t = tw_test::cure_keeping_session_t;

struct Healer : ::testing::Test {
    // With `real_flags`, the file-flag manager is the system's, and files
    // carry the kernel's own flags.
    explicit Healer(bool real_flags = false) : real_flags_(real_flags) {
        engine.start();
        set_engine_path(engine_path());
        // Users' cures walk to their files with their own credentials.
        ::chmod(tmp.path().c_str(), 0755);
    }
    ~Healer() override {
        if (healer) in_loop(io(), [&] { healer.reset(); });
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    std::string engine_path() const { return tmp.path() + "/se.sock"; }
    void set_engine_path(const std::string& path, int error = 0) {
        in_loop(io(), [&] { inventory.peer().set_se_answer({path, error}); });
    }
    std::string file(const std::string& name) {
        const std::string path = tmp.path() + "/" + name;
        tw_test::write_file(path, "content");
        return path;
    }
    // Queues a cure in the turn of `uid` with the rights of `user` (null:
    // root's, as a token raises a user to); the report lands in
    // `reports[path]`, and every report in `answered`.
    void cure(const std::string& path, std::uint32_t uid = 0, tw_credentials_ptr user = nullptr) {
        in_loop(io(), [&] { start_cure(path, uid, user); });
    }
    // The same inside the loop.
    void start_cure(const std::string& path, std::uint32_t uid, tw_credentials_ptr user = nullptr) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        healer->cure(path, tw_file_key_t::from_stat(st), std::move(user), uid, keep_report(path));
    }
    // A user's credentials, with no supplementary group.
    static tw_credentials_ptr as_user(std::uint32_t uid) {
        return std::make_shared<const tw_credentials_t>(uid, uid, std::vector<std::uint32_t>{});
    }
    // An engine that writes cleaned copies into the staging directory,
    // which a configuration makes; it takes the fixture's place.
    void use_staging_engine() {
        in_loop(io(), [&] { inventory->set_config(tw_test::test_config(tmp / "cfg")); });
        ASSERT_TRUE(inventory->staging_dir());
        staging_engine = std::make_unique<tw_test::stand_in_se_t>(tw_test::stand_in_se_t::options_t{
            tmp / "curing.sock", 1, "fp", "", nullptr, inventory->staging_dir()->path().string()});
        staging_engine->start();
        set_engine_path(tmp / "curing.sock");
    }
    void cure_quarantined(const std::string& path, std::uint32_t uid) {
        in_loop(io(), [&] { healer->cure_quarantined_file(path, uid, keep_report(path)); });
    }
    tw_healer_t::callback_t keep_report(const std::string& path) {
        return [this, path](const vx::ScanReport& r) {
            reports.emplace(path, r);
            answered.emplace_back(path, r);
        };
    }
    // A healer with these time limits in place of the fixture's.
    void use_time_limits(std::chrono::milliseconds engine, std::chrono::milliseconds handler) {
        in_loop(io(), [&] {
            healer = std::make_unique<tw_healer_t>(*inventory, inventory->peer_paths(), inventory->attribute_manager(),
                                                   inventory->op_handlers(),
                                                   tw_healer_t::time_limits_t{engine, handler});
        });
    }
    bool wait_report(const std::string& path) {
        return run_until(io(), [&] { return reports.count(path) != 0; });
    }
    std::vector<se::ClientMessage> file_requests() const {
        std::vector<se::ClientMessage> out;
        for (const auto& r : engine.requests())
            if (r.has_scan_file_request() || r.has_scan_boot_request()) out.push_back(r);
        return out;
    }

    const bool real_flags_;
    tw_test::temp_dir_t tmp{"/tmp"};
    tw_test::scoped_capture_log_t log;
    fake_flags_t flags;
    tw_test::stand_in_se_t engine{{engine_path(), 1, "fp",
                                   "rule */cured*\ncured: true\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n"
                                   "rule */stuck*\nerror: SE_CAN_NOT_BE_CURED\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n",
                                   nullptr}};
    tw_test::hubd_inventory_t inventory{[this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.attribute_manager = real_flags_ ? tw_make_service<tw_attribute_manager_t>()
                                          : tw_make_service<tw_attribute_manager_t>(flags);
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
    }};
    std::unique_ptr<tw_healer_t> healer = std::make_unique<tw_healer_t>(
        *inventory, inventory->peer_paths(), inventory->attribute_manager(), inventory->op_handlers());
    std::unique_ptr<tw_test::stand_in_se_t> staging_engine;
    std::map<std::string, vx::ScanReport> reports;
    std::vector<std::pair<std::string, vx::ScanReport>> answered;
};

// The healer with the file system's own flags and ACLs, which only root can
// set and which the kernel itself enforces.
struct HealerOnRealRights : Healer {
    HealerOnRealRights() : Healer(true) {}
    void SetUp() override {
        const std::string why = tw_test::rights_unavailable(tmp.path());
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // A child at `uid` (its own group) runs `fn`, which prints what it saw.
    std::string as(std::uint32_t uid, const std::function<void()>& fn) {
        const tw_test::child_result_t child = tw_test::run_in_child_as(uid, uid, [&] {
            fn();
            std::fflush(stdout);
            std::_Exit(0);
        });
        EXPECT_TRUE(child.exited && child.status == 0) << child.err;
        return child.out;
    }
};

TEST_F(Healer, ACureGoesToTheEngineWithCuringOptionsAtMediumPriority) {
    const std::string path = file("cured-a");
    cure(path);
    ASSERT_TRUE(wait_report(path));
    EXPECT_TRUE(reports[path].cured());
    EXPECT_EQ(reports[path].object(), path);
    const auto requests = file_requests();
    ASSERT_EQ(requests.size(), 1u);
    const se::ScanFileRequest& r = requests[0].scan_file_request();
    // The engine is handed the file the healer holds open, by its descriptor.
    EXPECT_EQ(r.path().rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << r.path();
    EXPECT_TRUE(r.has_cure() && r.cure());
    struct option_t {
        const char* name;
        bool present;
        std::uint64_t value;
        std::uint64_t expected;
    };
    const option_t options[] = {
        {"scan_timeout_ms", r.has_scan_timeout_ms(), r.scan_timeout_ms(), 600000},
        {"heuristic_analysis", r.has_heuristic_analysis(), r.heuristic_analysis(), 1},
        {"packer_max_level", r.has_packer_max_level(), r.packer_max_level(), 8},
        {"archive_max_level", r.has_archive_max_level(), r.archive_max_level(), 0},
        {"mail_max_level", r.has_mail_max_level(), r.mail_max_level(), 0},
        {"container_max_level", r.has_container_max_level(), r.container_max_level(), 0},
        {"max_compression_ratio", r.has_max_compression_ratio(), r.max_compression_ratio(), 3000},
    };
    for (const option_t& o : options) {
        SCOPED_TRACE(o.name);
        EXPECT_TRUE(o.present);
        EXPECT_EQ(o.value, o.expected);
    }
    // Left unset in the options, so the connector sends its default: no limit.
    EXPECT_EQ(r.max_size_to_extract(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(requests[0].priority(), se::MEDIUM);
}

TEST_F(Healer, AnInfectedFileIsCuredOnDiskAndABootRecordCureIsAnswered) {
    const std::string path = tmp.path() + "/infected";
    tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
    cure(path);
    vx::ScanReport boot;
    bool boot_done = false;
    in_loop(io(), [&] {
        healer->cure_boot("/dev/cured-boot", true, [&](const vx::ScanReport& r) {
            boot = r;
            boot_done = true;
        });
    });
    ASSERT_TRUE(run_until(io(), [&] { return boot_done; }));
    ASSERT_EQ(reports.count(path), 1u);
    EXPECT_TRUE(reports[path].cured());
    EXPECT_EQ(tw_test::read_file(path), "head  tail");
    EXPECT_TRUE(boot.cured());
    EXPECT_TRUE(boot.boot());
    const auto requests = file_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].scan_boot_request().cure());
    EXPECT_TRUE(requests[1].scan_boot_request().shell_trace());
}

// A cure in place changes the one file every name shares: a file with other
// links is cured so, as any other.
TEST_F(Healer, AFileWithAnotherLinkIsCuredInPlace) {
    const std::string path = tmp.path() + "/linked", other = tmp.path() + "/linked-elsewhere";
    tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    cure(path);
    ASSERT_TRUE(wait_report(path));
    EXPECT_TRUE(reports[path].cured());
    EXPECT_FALSE(reports[path].has_error());
    EXPECT_EQ(tw_test::read_file(other), "head  tail");
}

TEST_F(Healer, QueuedCuresReachTheEngineOneAtATimeAndTheConnectionClosesAfterTheLast) {
    const std::string a = file("cured-1"), b = file("stuck-2");
    cure(a);
    cure(b);
    ASSERT_TRUE(wait_report(b));
    EXPECT_TRUE(reports[a].cured());
    EXPECT_EQ(reports[b].error(), vx::SE_CAN_NOT_BE_CURED);
    EXPECT_EQ(engine.counters().most_outstanding, 1u);
    EXPECT_EQ(engine.connections(), 1u);
    // The connection was closed: the next cure asks hubd and connects again.
    const std::string c = file("cured-3");
    cure(c);
    ASSERT_TRUE(wait_report(c));
    EXPECT_EQ(engine.connections(), 2u);
    EXPECT_EQ(inventory.peer().count(vx::Tarnwick2HubdMessage::GET_SE_REQUEST), 2);
}

TEST_F(Healer, ACureUnderARegisteredHandlerNeverReachesTheEngine) {
    handler_client_t client;
    google::protobuf::RepeatedPtrField<std::string> prefixes;
    *prefixes.Add() = tmp.path();
    tw::Handlers handlers;
    handlers.set_cure(true);
    auto handler = in_loop(io(), [&] { return inventory->op_handlers().register_handlers(&client, handlers, prefixes); });
    const std::string a = file("a"), b = file("b"), c = file("c");
    cure(a);
    cure(b);
    cure(c);
    ASSERT_TRUE(run_until(io(), [&] { return client.cures.size() == 1; }));
    vx::ScanReport answer;
    answer.set_object("as the handler wrote it");
    answer.set_cured(true);
    in_loop(io(), [&] { EXPECT_FALSE(handler->handle_cure_response(client.cures[0].first, answer)); });
    ASSERT_TRUE(wait_report(a));
    EXPECT_EQ(reports[a].SerializeAsString(), answer.SerializeAsString()) << "passed on unchanged";
    // The client goes away with the second cure pending: it fails, the third
    // finds no handler and goes to the engine.
    ASSERT_TRUE(run_until(io(), [&] { return client.cures.size() == 2; }));
    in_loop(io(), [&] {
        inventory->op_handlers().unregister_handlers(handler, vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    });
    ASSERT_TRUE(wait_report(c));
    EXPECT_EQ(reports[b].object(), b);
    EXPECT_EQ(reports[b].error(), vx::SE_UNEXPECTED_ERROR);
    EXPECT_EQ(file_requests().size(), 1u);
    EXPECT_EQ(engine.requested_names()[0], c);
    EXPECT_TRUE(log->has("Warning: Cure: " + vx::make_error_code(vx::EC_LINK_DISCONNECTED).message()));
}

TEST_F(Healer, ALostEngineLinkDoesNotSendAHandlersCureAgain) {
    handler_client_t client;
    google::protobuf::RepeatedPtrField<std::string> prefixes;
    *prefixes.Add() = tmp.path() + "/handled";
    tw::Handlers handlers;
    handlers.set_cure(true);
    auto handler = in_loop(io(), [&] { return inventory->op_handlers().register_handlers(&client, handlers, prefixes); });
    const std::string engine_file = file("cured-e");
    std::filesystem::create_directories(tmp.path() + "/handled");
    const std::string handled = file("handled/f");
    cure(engine_file);
    cure(handled);
    ASSERT_TRUE(run_until(io(), [&] { return client.cures.size() == 1; }));
    // The engine connection is still open (the queue is not empty) and drops now.
    engine.control("close\n");
    tw_test::settle(io());
    ASSERT_TRUE(run_until(io(), [&] { return log->has("Debug: Cure: ScanEngine disconnected: " +
                                                       vx::make_error_code(vx::EC_LINK_DISCONNECTED).message()); }));
    tw_test::settle(io());
    EXPECT_EQ(client.cures.size(), 1u);
    in_loop(io(), [&] { EXPECT_FALSE(handler->handle_cure_response(client.cures[0].first, vx::ScanReport())); });
    EXPECT_EQ(reports.count(handled), 1u);
    EXPECT_EQ(healer->queued(), 0u);
}

TEST_F(Healer, WhenTheEngineCannotBeReachedEachCureFailsWithAReportAndTheNextIsServed) {
    struct case_t {
        const char* name;
        std::string path;
        int error;
        std::string line;
    };
    const std::vector<case_t> cases = {
        {"no path from hubd", "", vx::EC_NO_ENGINE_DAEMON,
         "Warning: Cure: Cannot get ScanEngine: " + vx::make_error_code(vx::EC_NO_ENGINE_DAEMON).message()},
        {"refused", tmp.path() + "/nobody.sock", 0, "Warning: Cure: Cannot connect to ScanEngine: "},
        {"over-long path", "/tmp/" + std::string(200, 'x'), 0, "Warning: Cure: Cannot connect to ScanEngine: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        set_engine_path(c.path, c.error);
        reports.clear();
        log->clear();
        const std::string plain = file("x"), boot = "/dev/boot-disk";
        cure(plain);
        vx::ScanReport boot_report;
        bool boot_done = false;
        in_loop(io(), [&] {
            healer->cure_boot(boot, false, [&](const vx::ScanReport& r) {
                boot_report = r;
                boot_done = true;
            });
        });
        ASSERT_TRUE(run_until(io(), [&] { return boot_done; }));
        ASSERT_EQ(reports.count(plain), 1u);
        EXPECT_EQ(reports[plain].object(), plain);
        EXPECT_EQ(reports[plain].error(), vx::SE_UNEXPECTED_ERROR);
        EXPECT_FALSE(reports[plain].boot());
        EXPECT_EQ(boot_report.object(), boot);
        EXPECT_EQ(boot_report.error(), vx::SE_UNEXPECTED_ERROR);
        EXPECT_TRUE(boot_report.boot());
        bool logged = false;
        for (const std::string& line : log->lines()) logged |= line.rfind(c.line, 0) == 0;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(engine.connections(), 0u);
}

TEST_F(Healer, AFileThatBreaksTheEngineLinkIsResentThreeTimesThenFailsAndTheNextCureGoesOn) {
    engine.control("delay */breaks* 600000\n");
    const std::string bad = file("breaks"), good = file("cured-after");
    cure(bad);
    cure(good);
    for (std::size_t sent = 1; sent <= 4; ++sent) {
        SCOPED_TRACE(sent);
        ASSERT_TRUE(run_until(io(), [&] { return file_requests().size() == sent; }));
        engine.control("close\n");
    }
    ASSERT_TRUE(wait_report(good));
    EXPECT_EQ(reports[bad].object(), bad);
    EXPECT_EQ(reports[bad].error(), vx::SE_UNEXPECTED_ERROR);
    EXPECT_TRUE(reports[good].cured());
    const auto requests = file_requests();
    ASSERT_EQ(requests.size(), 5u);
    const auto names = engine.requested_names();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(names[i], bad);
    EXPECT_EQ(names[4], good);
}

// Nothing is lifted across the engine's wait for a file the engine can
// write: neither the file's flags nor its directory's, which only an act of
// the daemon's own in the directory needs. A healer destroyed meanwhile calls
// nobody back.
TEST_F(Healer, NoFlagIsLiftedWhileTheEngineCuresAndDestructionCallsNobodyBack) {
    engine.control("stall\n");
    const std::string path = file("held");
    flags.put(path, tw_ff_user_nounlink);
    flags.put(tmp.path(), tw_ff_user_nounlink);
    cure(path);
    cure(file("other"));
    ASSERT_TRUE(run_until(io(), [&] { return file_requests().size() == 1; }));
    EXPECT_EQ(flags.of(path), tw_ff_user_nounlink);
    EXPECT_EQ(flags.of(tmp.path()), tw_ff_user_nounlink);
    EXPECT_EQ(flags.sets(), 0);
    in_loop(io(), [&] { healer.reset(); });
    tw_test::settle(io());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(flags.sets(), 0);
}

// What the engine reports beyond a cure in place the healer carries out
// itself, through the directory it holds: a cure by deletion removes the
// file, a cleaned copy becomes a new file beside it with the file's owner and
// mode. A copy from outside the staging directory, or a change of names that
// the asking user could not make itself (the kernel decides: classes, ACLs,
// the sticky rule), is refused and the file stays as it was.
TEST_F(Healer, WhatACureChangesBesideTheFileIsCarriedOutThroughTheDirectoryHeld) {
    const bool root = ::geteuid() == 0;
    in_loop(io(), [&] { inventory->set_config(tw_test::test_config(tmp / "cfg")); });
    ASSERT_TRUE(inventory->staging_dir());
    tw_test::stand_in_se_t curing{{tmp / "curing.sock", 1, "fp", "", nullptr, inventory->staging_dir()->path().string()}};
    curing.start();
    set_engine_path(tmp / "curing.sock");
    const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
    const std::string elsewhere = tmp / "elsewhere";
    constexpr std::uint32_t user = 65534;
    // Root's directory that others may search but not change; one that an
    // ACL lets the user change; a sticky one that everybody may change.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    for (const auto& [dir, mode] : {std::pair{"roots", 0755}, {"shared", 0755}, {"sticky", 01777}}) {
        std::filesystem::create_directory(tmp / dir);
        ASSERT_EQ(::chmod((tmp / dir).c_str(), mode), 0);
    }
    const bool acls = root && tw_test::rights_unavailable(tmp.path()).empty();
    if (acls) tw_test::set_acl(tmp / "shared", {{tw_test::acl_entry_t::user, user, 7}});
    struct case_t {
        const char* name;
        std::string rule;
        std::uint32_t uid;
        bool file_kept;
        const char* copy;  // the new file's content; null: none
        int refusal;  // the report's error; 0: none
        bool other_link = false;  // the file has a second name beside it
        mode_t mode = 0;          // 0: 0666 for a user's cure, 0640 for root's
        const char* dir = "roots";
    };
    const case_t cases[] = {
        {"cured by deletion", "cured_by_deletion: true", 0, false, nullptr, 0},
        {"cured into a new file", "cured: true\nnew_path: \"+.cured\"", 0, true, "head  tail", 0},
        {"cured by deletion into a new file", "cured_by_deletion: true\nnew_path: \"+.cured\"", 0, false,
         "head  tail", 0},
        {"a new file from outside the staging directory", "cured: true\nnew_path: \"" + elsewhere + "\"",
         0, true, nullptr, vx::SE_WRITE_ERROR},
        {"cured by deletion for a user who may not change the directory", "cured_by_deletion: true", user, true,
         nullptr, vx::SE_WRITE_ERROR},
        {"cured into a new file for a user who may not change the directory", "cured: true\nnew_path: \"+.cured\"",
         user, true, nullptr, vx::SE_WRITE_ERROR},
        // The other name would keep the infected bytes: only a cure in place.
        {"a file with another link is not cured by deletion", "cured_by_deletion: true", 0, true, nullptr,
         vx::SE_NO_ACCESS, true},
        {"a file with another link gets no new file beside it", "cured: true\nnew_path: \"+.cured\"", 0, true,
         nullptr, vx::SE_NO_ACCESS, true},
        {"a set-user-id file's new file has no special bit", "cured: true\nnew_path: \"+.cured\"", 0, true,
         "head  tail", 0, false, 06750},
        {"cured by deletion for a user whom an ACL lets change the directory", "cured_by_deletion: true", user,
         false, nullptr, 0, false, 0, "shared"},
        {"cured into a new file for a user whom an ACL lets change the directory",
         "cured: true\nnew_path: \"+.cured\"", user, true, "head  tail", 0, false, 0, "shared"},
        {"cured by deletion of another's file in a sticky directory, for a user", "cured_by_deletion: true", user,
         true, nullptr, vx::SE_WRITE_ERROR, false, 0, "sticky"},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uid != 0 && !root) continue;
        if (std::string(c.dir) == "shared" && !acls) continue;
        const std::string name = "f" + std::to_string(++n);
        const std::string path = tmp / c.dir + "/" + name;
        tw_test::write_file(path, infected);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 0, 12), 0);
        }
        const mode_t mode = c.mode ? c.mode : c.uid != 0 ? 0666 : 0640;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const std::string other = tmp / c.dir + "/other-" + name;
        if (c.other_link) {
            ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
        }
        curing.control("rule */" + name + "\n" + c.rule + "\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
        cure(path, c.uid, c.uid != 0 ? as_user(c.uid) : nullptr);
        ASSERT_TRUE(wait_report(path));
        const vx::ScanReport& report = reports[path];
        EXPECT_EQ(report.object(), path);
        EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
        if (c.file_kept) {
            EXPECT_EQ(tw_test::read_file(path), infected) << "the file itself is not rewritten";
        }
        EXPECT_EQ(report.has_error() ? int(report.error()) : 0, c.refusal) << vx::ScanError_Name(report.error());
        if (c.refusal != 0) {
            EXPECT_FALSE(report.cured() || report.cured_by_deletion() || report.has_new_path());
        }
        if (c.other_link) {
            EXPECT_EQ(tw_test::read_file(other), infected);
        }
        const std::string copy = path + ".cured";
        EXPECT_EQ(std::filesystem::exists(copy), c.copy != nullptr);
        if (c.copy) {
            EXPECT_EQ(report.new_path(), copy);
            EXPECT_EQ(tw_test::read_file(copy), c.copy);
            struct stat st {};
            ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode & 0777);
            if (root) {
                EXPECT_EQ(st.st_uid, 0u) << "the file's owner's, whoever made it";
                EXPECT_EQ(st.st_gid, 12u);
            }
        }
    }
    // Nothing of the engine's is left in the staging directory.
    EXPECT_TRUE(std::filesystem::is_empty(inventory->staging_dir()->path().string()));
}

TEST_F(Healer, AQuarantinedFileCureIsAnsweredOnceEvenOnFailure) {
    std::vector<vx::ScanReport> cured, failed;
    const std::string path = file("cured-q");
    in_loop(io(), [&] { healer->cure_quarantined_file(path, 0, [&](const vx::ScanReport& r) { cured.push_back(r); }); });
    ASSERT_TRUE(run_until(io(), [&] { return !cured.empty(); }));
    EXPECT_TRUE(cured.front().cured());
    set_engine_path("", vx::EC_NO_ENGINE_DAEMON);
    in_loop(io(), [&] {
        healer->cure_quarantined_file(tmp.path() + "/gone", 0, [&](const vx::ScanReport& r) { failed.push_back(r); });
    });
    ASSERT_TRUE(run_until(io(), [&] { return !failed.empty(); }));
    EXPECT_EQ(failed.front().error(), vx::SE_UNEXPECTED_ERROR);
    io().poll();
    EXPECT_EQ(cured.size(), 1u);
    EXPECT_EQ(failed.size(), 1u);
}

// A user's cure held at the engine, and another user's cure of a
// quarantined file, delay neither of root's cures; each completes once the
// engine answers it.
TEST_F(Healer, AUsersCureHeldAtTheEngineDelaysNoOtherUsersCure) {
    engine.control("hold-open */held-*\n");
    const std::string users = file("held-user"), users_quarantined = file("held-quarantined");
    cure(users, 1000);
    cure_quarantined(users_quarantined, 1001);
    ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 2; }));
    const std::string roots = file("cured-root"), roots_quarantined = file("cured-root-quarantined");
    cure(roots, 0);
    cure_quarantined(roots_quarantined, 0);
    ASSERT_TRUE(wait_report(roots));
    ASSERT_TRUE(wait_report(roots_quarantined));
    EXPECT_TRUE(reports[roots].cured());
    EXPECT_TRUE(reports[roots_quarantined].cured());
    EXPECT_EQ(reports.count(users) + reports.count(users_quarantined), 0u);
    engine.control("open-held\nanswer-held\n");
    ASSERT_TRUE(wait_report(users));
    ASSERT_TRUE(wait_report(users_quarantined));
    EXPECT_FALSE(reports[users].has_error()) << vx::ScanError_Name(reports[users].error());
    EXPECT_FALSE(reports[users_quarantined].has_error());
    EXPECT_EQ(answered.size(), 4u);
}

// Four cures are at the engine at once, no two of one uid, and a free place
// goes to the next uid in turn: root, which asked after a user had queued
// three cures, waits behind one of them, not all.
TEST_F(Healer, FourCuresAreInWorkAtOnceOnePerUidAndUidsTakeTurns) {
    static_assert(tw_healer_t::max_in_work == 4);
    engine.control("hold-open */busy-*\n");
    const std::vector<std::pair<std::string, std::uint32_t>> cures = {
        {"quick-u1-a", 1}, {"quick-u1-b", 1}, {"quick-u1-c", 1}, {"busy-u2", 2},
        {"busy-u3", 3},    {"busy-u4", 4},    {"quick-root", 0},
    };
    for (const auto& [name, uid] : cures) file(name);
    // Queued in one turn of the loop, before anything is answered.
    in_loop(io(), [&] {
        for (const auto& [name, uid] : cures) start_cure(tmp.path() + "/" + name, uid);
    });
    ASSERT_TRUE(run_until(io(), [&] { return answered.size() == 4; }));
    std::vector<std::string> at_engine;
    for (const std::string& name : engine.requested_names()) at_engine.push_back(name.substr(name.rfind('/') + 1));
    EXPECT_EQ(at_engine, (std::vector<std::string>{"quick-u1-a", "busy-u2", "busy-u3", "busy-u4", "quick-u1-b",
                                                   "quick-root", "quick-u1-c"}));
    EXPECT_EQ(engine.counters().most_outstanding, tw_healer_t::max_in_work);
    engine.control("open-held\nanswer-held\n");
    ASSERT_TRUE(run_until(io(), [&] { return answered.size() == cures.size(); }));
    EXPECT_EQ(engine.connections(), 1u);
}

// A cure the engine holds past the daemon's time limit fails as after a
// lost link; the next cure of the uid goes on. The descriptor path the engine was handed still names the file until
// the engine answers, and that late answer (a cure it could not do) is
// dropped: the next cure gets its own answer (a cure by deletion, carried
// out), and nothing is done to the file given up.
TEST_F(Healer, ACureHeldPastTheTimeLimitFailsAndItsLateAnswerChangesNothing) {
    use_time_limits(300ms, 10s);
    engine.control("hold-open */late-*\n"
                   "rule */late-a\nerror: SE_CAN_NOT_BE_CURED\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n"
                   "rule */late-b\ncured_by_deletion: true\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
    const std::string a = file("late-a"), b = file("late-b");
    cure(a);
    cure(b);
    ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 1; }));
    ASSERT_TRUE(wait_report(a));
    EXPECT_EQ(reports[a].object(), a);
    EXPECT_EQ(reports[a].error(), vx::SE_UNEXPECTED_ERROR);
    EXPECT_TRUE(log->has("Warning: Cure: no answer from ScanEngine within 0.3 s, giving up: " + tw_quoted_path(a)));
    ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 2; }));
    const std::string handed_a = file_requests()[0].scan_file_request().path();
    EXPECT_EQ(std::filesystem::canonical(handed_a), std::filesystem::canonical(a));
    engine.control("open-held\nanswer-held\n");
    ASSERT_TRUE(wait_report(b));
    EXPECT_TRUE(reports[b].cured_by_deletion()) << reports[b].ShortDebugString();
    EXPECT_FALSE(std::filesystem::exists(b));
    ASSERT_TRUE(std::filesystem::exists(a));
    EXPECT_EQ(tw_test::read_file(a), "content");
    tw_test::settle(io());
    EXPECT_EQ(answered.size(), 2u);
    EXPECT_TRUE(log->has("Debug: Cure: an answer of ScanEngine that nobody waits for, dropped: serial 1"));
}

// A quarantined file's cure given up past the time limit is reported at
// once, but what its caller holds open stays held until the engine answers
// (or the link to it goes): the name the engine was handed leads to that
// file until then. Another user's cure keeps the link.
TEST_F(Healer, AQuarantinedFileGivenUpStaysHeldOpenUntilTheEngineAnswers) {
    use_time_limits(300ms, 10s);
    engine.control("hold-open */late-*\n");
    const std::string path = file("late-q");
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    in_loop(io(), [&] { healer->cure_quarantined_file(path, 1000, keep_report(path), std::move(held)); });
    ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 1; }));
    // Another user's cure at a handler that does not answer yet keeps the
    // healer at work, and so the link.
    handler_client_t client;
    std::filesystem::create_directory(tmp.path() + "/handled");
    google::protobuf::RepeatedPtrField<std::string> prefixes;
    *prefixes.Add() = tmp.path() + "/handled";
    tw::Handlers handlers;
    handlers.set_cure(true);
    auto handler = in_loop(io(), [&] { return inventory->op_handlers().register_handlers(&client, handlers, prefixes); });
    cure(file("handled/other"), 2000);
    ASSERT_TRUE(wait_report(path));
    EXPECT_EQ(reports[path].error(), vx::SE_UNEXPECTED_ERROR);
    tw_test::settle(io());
    EXPECT_FALSE(watched.expired()) << "released while the engine may still open the name";
    engine.control("open-held\nanswer-held\n");
    EXPECT_TRUE(run_until(io(), [&] { return watched.expired(); }));
    EXPECT_TRUE(log->has("Debug: Cure: an answer of ScanEngine that nobody waits for, dropped: serial 1"));
}

// A client's cure handler that never answers holds its cure no longer than
// the time limit; its late answer changes nothing, and the next cure under
// it is sent.
TEST_F(Healer, ACureAtAHandlerThatDoesNotAnswerFailsPastTheTimeLimit) {
    use_time_limits(10s, 300ms);
    handler_client_t client;
    google::protobuf::RepeatedPtrField<std::string> prefixes;
    *prefixes.Add() = tmp.path();
    tw::Handlers handlers;
    handlers.set_cure(true);
    auto handler = in_loop(io(), [&] { return inventory->op_handlers().register_handlers(&client, handlers, prefixes); });
    const std::string a = file("a"), b = file("b");
    cure(a);
    cure(b);
    ASSERT_TRUE(wait_report(a));
    EXPECT_EQ(reports[a].error(), vx::SE_UNEXPECTED_ERROR);
    EXPECT_TRUE(log->has("Warning: Cure: no answer from the cure handler within 0.3 s, giving up: " +
                         tw_quoted_path(a)));
    ASSERT_TRUE(run_until(io(), [&] { return client.cures.size() == 2; }));
    vx::ScanReport late;
    late.set_cured(true);
    in_loop(io(), [&] { handler->handle_cure_response(client.cures[0].first, late); });
    tw_test::settle(io());
    EXPECT_EQ(reports.count(b), 0u) << "the late answer was not taken as the next cure's";
    EXPECT_EQ(answered.size(), 1u);
    in_loop(io(), [&] { EXPECT_FALSE(handler->handle_cure_response(client.cures[1].first, late)); });
    ASSERT_TRUE(wait_report(b));
    EXPECT_TRUE(reports[b].cured());
    EXPECT_EQ(file_requests().size(), 0u);
}

// A lost link sends every cure at the engine again, each on the new connection.
TEST_F(Healer, ALostLinkSendsEveryCureAtTheEngineAgain) {
    engine.control("hold-open */again-*\n");
    const std::string a = file("again-a"), b = file("again-b");
    cure(a, 1000);
    cure(b, 1001);
    ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 2; }));
    engine.control("close\n");
    ASSERT_TRUE(run_until(io(), [&] { return file_requests().size() == 4; }));
    engine.control("open-held\nanswer-held\n");
    ASSERT_TRUE(wait_report(a));
    ASSERT_TRUE(wait_report(b));
    EXPECT_FALSE(reports[a].has_error());
    EXPECT_FALSE(reports[b].has_error());
    EXPECT_EQ(engine.connections(), 2u);
}

// One uid's queue is bounded: past it a cure is refused at once, with one
// Warning however many are refused, while another uid's cure is served.
TEST_F(Healer, AUidsCuresPastItsQueueBoundAreRefusedAtOnceAndOthersAreServed) {
    engine.control("hold-open */full-*\n");
    // The first is at the engine; the others wait, and need no file before they go to work.
    cure(file("full-0"), 1000);
    for (std::size_t i = 1; i < tw_healer_t::max_queued_per_uid; ++i) cure(tmp.path() + "/full-" + std::to_string(i), 1000);
    const std::string over = tmp.path() + "/full-over", again = tmp.path() + "/full-again";
    cure(over, 1000);
    cure(again, 1000);
    ASSERT_TRUE(wait_report(over));
    ASSERT_TRUE(wait_report(again));
    EXPECT_EQ(reports[over].object(), over);
    EXPECT_EQ(reports[over].error(), vx::SE_UNEXPECTED_ERROR);
    std::size_t warned = 0;
    for (const std::string& line : log->lines())
        warned += line.rfind("Warning: Cure: 1024 cures queued for uid 1000, later ones refused: ", 0) == 0;
    EXPECT_EQ(warned, 1u);
    const std::string roots = file("cured-root");
    cure(roots);
    ASSERT_TRUE(wait_report(roots));
    EXPECT_TRUE(reports[roots].cured());
    EXPECT_EQ(answered.size(), 3u);
    in_loop(io(), [&] { EXPECT_EQ(healer->queued(), tw_healer_t::max_queued_per_uid); });
}

// The healer may go while the engine is still curing: its connection goes
// with it, and the engine's answer, when it comes, reaches nothing.
TEST_F(Healer, AnEngineAnswerAfterTheHealerWentReachesNothing) {
    engine.control("delay 200\n");
    cure(file("late"));
    ASSERT_TRUE(run_until(io(), [&] { return file_requests().size() == 1; }));
    in_loop(io(), [&] { healer.reset(); });
    run_until(io(), [] { return false; }, 500ms);
    EXPECT_TRUE(reports.empty());
    const auto lines = log->lines_starting("Debug: ScanEngine 0x");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(": Destroyed")) << lines.back();
}

// Root's cure of a file that keeps the immutable or append-only flag: the
// engine cures a staged copy while the file keeps its flags (the owner can
// neither truncate nor rename it meanwhile), and the cure is carried back
// into the file with the flags lifted for that write alone, then put back.
TEST_F(HealerOnRealRights, RootsCureOfAFlaggedFileKeepsTheFlagsOnWhileTheEngineCures) {
    use_staging_engine();
    constexpr std::uint32_t owner = 65534;
    const std::string dir = tmp / "owners";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    struct case_t {
        const char* name;
        int attr;
    };
    const case_t cases[] = {{"immutable", FS_IMMUTABLE_FL}, {"append-only", FS_APPEND_FL}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/flagged-" + std::to_string(c.attr);
        tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        tw_test::set_inode_attrs(path, c.attr, true);
        const int attrs = tw_test::inode_attrs(path);
        staging_engine->control("hold-open *flagged-*\n");
        cure(path);
        ASSERT_TRUE(run_until(io(), [&] { return staging_engine->counters().waiting_to_open == 1; }));
        // The engine was handed a copy, not the file.
        const std::string handed = staging_engine->requested_names().back();
        EXPECT_EQ(handed.rfind(inventory->staging_dir()->path().string() + "/", 0), 0u) << handed;
        EXPECT_EQ(tw_test::inode_attrs(path), attrs);
        const std::string seen = as(owner, [&] {
            std::printf("truncate %d rename %d\n", ::truncate(path.c_str(), 0) == 0 ? 0 : errno,
                        ::rename(path.c_str(), (path + ".moved").c_str()) == 0 ? 0 : errno);
        });
        EXPECT_EQ(seen, "truncate " + std::to_string(EPERM) + " rename " + std::to_string(EPERM) + "\n");
        staging_engine->control("open-held\nanswer-held\n");
        ASSERT_TRUE(wait_report(path));
        EXPECT_TRUE(reports[path].cured()) << reports[path].ShortDebugString();
        EXPECT_FALSE(reports[path].has_error());
        EXPECT_EQ(tw_test::read_file(path), "head  tail");
        EXPECT_EQ(tw_test::inode_attrs(path), attrs) << "the flags are as before";
        tw_test::set_inode_attrs(path, c.attr, false);
    }
    EXPECT_TRUE(std::filesystem::is_empty(inventory->staging_dir()->path().string()));
}

// A flagged file too large for the staging directory is cured in place, its
// flags lifted while the engine works; they come back when the cure ends,
// whether the healer goes or the engine is given up.
TEST_F(HealerOnRealRights, AFlaggedFileOverTheStagingBoundHasItsFlagsLiftedUntilTheCureEnds) {
    use_staging_engine();
    staging_engine->control("hold-open *large*\n");
    struct case_t {
        const char* name;
        bool time_limit;  // else the healer is destroyed
    };
    const case_t cases[] = {{"the healer goes", false}, {"the engine is given up", true}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.time_limit) use_time_limits(std::chrono::milliseconds(300), std::chrono::seconds(10));
        const std::string path = tmp / (std::string("large-") + (c.time_limit ? "limit" : "gone"));
        {
            const tw_fd_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(tw_staged_copy_max_size + 1)), 0);
        }
        tw_test::set_inode_attrs(path, FS_IMMUTABLE_FL, true);
        const std::size_t before = staging_engine->requested_names().size();
        cure(path);
        ASSERT_TRUE(run_until(io(), [&] { return staging_engine->requested_names().size() == before + 1; }));
        EXPECT_EQ(tw_test::inode_attrs(path) & FS_IMMUTABLE_FL, 0);
        if (c.time_limit) {
            ASSERT_TRUE(wait_report(path));
            EXPECT_EQ(reports[path].error(), vx::SE_UNEXPECTED_ERROR);
        } else {
            in_loop(io(), [&] { healer.reset(); });
            tw_test::settle(io());
            EXPECT_EQ(reports.count(path), 0u);
        }
        EXPECT_NE(tw_test::inode_attrs(path) & FS_IMMUTABLE_FL, 0);
        tw_test::set_inode_attrs(path, FS_IMMUTABLE_FL, false);
    }
}

// A user's cure in place needs the user's own right to write the file: one
// that keeps the immutable or append-only flag is refused with the access
// error, nothing lifted, nothing handed to the engine, nothing changed.
TEST_F(HealerOnRealRights, AUsersCureOfItsOwnFlaggedFileIsRefusedAndChangesNothing) {
    constexpr std::uint32_t owner = 65534;
    const std::string dir = tmp / "owners";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
    struct case_t {
        const char* name;
        int attr;
    };
    const case_t cases[] = {{"immutable", FS_IMMUTABLE_FL}, {"append-only", FS_APPEND_FL}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/own-" + std::to_string(c.attr);
        tw_test::write_file(path, infected);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        tw_test::set_inode_attrs(path, c.attr, true);
        const int attrs = tw_test::inode_attrs(path);
        cure(path, owner, as_user(owner));
        ASSERT_TRUE(wait_report(path));
        EXPECT_EQ(reports[path].error(), vx::SE_NO_ACCESS);
        EXPECT_FALSE(reports[path].cured());
        EXPECT_EQ(tw_test::inode_attrs(path), attrs);
        tw_test::set_inode_attrs(path, c.attr, false);
        EXPECT_EQ(tw_test::read_file(path), infected);
    }
    EXPECT_TRUE(file_requests().empty());
}

// A cleaned copy made in a directory whose default ACL grants a user
// everything inherits nothing of it: it has exactly the cured file's owner,
// group and mode, no access ACL, and the user cannot open it (as it could
// not open the file). A user's own cure there gets its copy the same way.
TEST_F(HealerOnRealRights, ACleanedCopyInheritsNoAclFromItsDirectory) {
    use_staging_engine();
    constexpr std::uint32_t user = 65534;
    const std::string dir = tmp / "users";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
    struct case_t {
        const char* name;
        std::uint32_t owner;  // of the file, and whose cure it is
        mode_t mode;
        bool user_opens;
    };
    const case_t cases[] = {{"root's file", 0, 0640, false}, {"the user's own file", user, 0600, true}};
    // The files were there before the user gave its directory the ACL.
    for (const case_t& c : cases) {
        const std::string path = dir + "/f" + std::to_string(c.owner);
        tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    tw_test::set_acl(dir, {{tw_test::acl_entry_t::user, user, 7}}, /*default_acl=*/true);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/f" + std::to_string(c.owner);
        staging_engine->control("rule */f" + std::to_string(c.owner) + "*\ncured: true\nnew_path: \"+.cured\"\n" +
                                "virus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
        cure(path, c.owner, c.owner != 0 ? as_user(c.owner) : nullptr);
        ASSERT_TRUE(wait_report(path));
        const std::string copy = path + ".cured";
        ASSERT_EQ(reports[path].new_path(), copy) << reports[path].ShortDebugString();
        struct stat st {};
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_FALSE(tw_test::has_access_acl(copy));
        const std::string seen = as(user, [&] {
            for (const std::string& p : {path, copy}) {
                const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                std::printf("%d ", fd >= 0 ? 0 : errno);
                if (fd >= 0) ::close(fd);
            }
        });
        const std::string opened = c.user_opens ? "0 " : std::to_string(EACCES) + " ";
        EXPECT_EQ(seen, opened + opened) << "the copy is opened as the file is";
    }
}

}  // namespace
