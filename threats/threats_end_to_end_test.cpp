// The threats service in process with the daemon's own parts: the real
// engine delegate, the healer against the stand-in scan engine, the hash
// worker, the eliminator (with a finder that finds nobody), the database
// opener with a real file, and the scripted hubd peer.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/scan_error.h"
#include "core/attribute_manager.h"
#include "core/stat_collector.h"
#include "scan/hash_worker.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_peers.h"
#include "tests/support/threats_services.h"
#include "threat_ops/eliminator.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

namespace {

using tw_test::in_loop;
using tw_test::recording_client_t;
using tw_test::run_until;
using op_answer_t = recording_client_t::op_answer_t;

struct ThreatsEndToEnd : ::testing::Test {
    ThreatsEndToEnd() {
        se.start();
        in_loop(io(), [&] {
            inventory.peer().set_se_answer({tmp.path() + "/se.sock", 0});
        });
        inventory->set_config(tw_test::test_config(tmp.path()));
        engine = std::make_unique<tw_threats_engine_t>(
            io(), std::make_shared<tw_threats_engine_delegate_t>(tw_test::threats_services(*inventory)));
        // The database opens asynchronously and its path stays empty until then. Going on earlier
        // would let `history()` open an empty path.
        EXPECT_TRUE(run_until(io(), [&] { return !engine->database_path().empty(); }));
        connection = in_loop(io(), [&] { return engine->create_connection(client, 0); });
        in_loop(io(), [&] { connection->subscribe_to_threats(); });
        EXPECT_TRUE(run_until(io(), [&] { return client->subscribed.size() == 1; }));
    }
    // The connection goes before the service behind it is stopped, both on the loop.
    // `engine.reset()` then runs `shutdown` a second time through the destructor, while the
    // inventory whose services the delegate uses still exists.
    ~ThreatsEndToEnd() override {
        in_loop(io(), [&] {
            connection.reset();
            engine->shutdown();
        });
        engine.reset();
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    // A detected file; the stand-in engine cures names with "cured" and
    // cannot cure names with "stuck".
    std::int64_t detect(const std::string& name) {
        const std::string path = tmp.path() + "/" + name;
        // A real file is needed, because the rights check compares the device and inode registered
        // below with what it finds at the path.
        tw_test::write_file(path, "infected content");
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        vx::ScanReport report;
        report.set_object(path);
        vx::Virus* virus = report.add_virus();
        virus->set_type(vx::SE_KNOWN_VIRUS);
        virus->set_name("T");
        return in_loop(io(), [&] { return connection->register_threat(report, st.st_dev, st.st_ino, std::nullopt); });
    }
    // The default asker is uid 0. From `APP_LINUX_UI` the delegate refuses a known virus to any
    // other uid, so a test that names another principal needs a token to get as far as the engine.
    void op(std::uint32_t serial, std::int64_t id, vx::ThreatOp op,
            const tw_principal_t& who = tw_test::principal_of(0), const std::string& token = "") {
        in_loop(io(), [&] { connection->op_request(serial, id, op, vx::APP_LINUX_UI, 9, token, false, who); });
    }
    // Each row reads threat:event:error:neutralized, with "-" for NULL, so "1:2:-:1" is event 2 on
    // threat 1, without an error and neutralized. The rows come from the database file, not from
    // the engine's memory.
    std::vector<std::string> history() {
        return tw_test::sqlite_file_t(engine->database_path())
            .rows("SELECT threat_id || ':' || event || ':' || IFNULL(error_code, '-') || ':' || "
                  "IFNULL(neutralized, '-') FROM history ORDER BY history_id;");
    }

    // Declaration order matters from here on: `se` takes its socket path from `tmp`, and the
    // inventory's callback uses `flags`, so both must be built first and destroyed last.
    tw_test::temp_dir_t tmp{"/tmp"};
    tw_test::fake_flags_t flags;
    tw_test::stand_in_se_t se{{tmp.path() + "/se.sock", 1, "fp",
                               "rule */cured*\ncured: true\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n"
                               "rule */stuck*\nerror: SE_CAN_NOT_BE_CURED\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n",
                               nullptr}};
    tw_test::hubd_inventory_t inventory{[this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.stats = tw_make_service<tw_stat_collector_t>(inv.io_context(), [](const vx::TarnwickAppStat&) {});
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
        s.hash_worker = tw_make_service<tw_hash_worker_t>(inv.io_context());
        s.eliminator = tw_make_service<tw_eliminator_t>(
            inv.io_context(), [](const std::vector<boost::filesystem::path>&) { return std::vector<int>{}; });
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
        s.quarantine = tw_test::make_quarantine(inv);
    }};
    std::unique_ptr<tw_threats_engine_t> engine;
    // The engine holds its client weakly, so the fixture's shared pointer is what keeps the
    // recording client alive to be answered.
    std::shared_ptr<recording_client_t> client = std::make_shared<recording_client_t>();
    std::unique_ptr<tw_threats_connection_t> connection;
};

TEST_F(ThreatsEndToEnd, ATemporaryThreatIsCuredByTheEngineStoredAndAnnounced) {
    const std::int64_t id = detect("cured-a");
    op(1, id, vx::THREAT_OP_CURE);
    // The answer and the notification are awaited together, so the test does not depend on which
    // of them comes first.
    ASSERT_TRUE(run_until(io(), [&] { return !client->op_answers.empty() && !client->notifications.empty(); }));
    EXPECT_EQ(client->op_answers[0], (op_answer_t{0, 1, vx::THREAT_OP_CURE}));
    // Event 1 is the detection and event 2 the cure. Both carry threat 1, so the temporary threat
    // was stored once, with its detection ahead of the cure.
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1:-:-", "1:2:-:1"}));
    EXPECT_EQ(client->notifications, std::vector<std::int64_t>{2});
    // 32 is the length of a raw SHA-256 digest in bytes (its hex text would be 64), so the hash
    // worker's result reached the stored row.
    EXPECT_EQ(tw_test::sqlite_file_t(engine->database_path()).scalar("SELECT LENGTH(sha256) FROM threat;"), "32");
}

// A cure the engine refuses, asked twice at once: one request works on the
// threat, the other finds it taken; the failure is stored with its
// detection under one threat, and the threat can be asked for again.
TEST_F(ThreatsEndToEnd, ARefusedCureOfATemporaryThreatIsStoredWithItsDetection) {
    const std::int64_t id = detect("stuck-a");
    op(1, id, vx::THREAT_OP_CURE);
    op(2, id, vx::THREAT_OP_CURE);
    ASSERT_TRUE(run_until(io(), [&] { return client->op_answers.size() == 2 && !client->notifications.empty(); }));
    const int refused = cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED);
    // Request 2 is answered first: it finds no threat to work on and need not wait for the engine,
    // while request 1 does. Its answer names no operation.
    EXPECT_EQ(client->op_answers[0], (op_answer_t{vx::EC_RECORD_NOT_FOUND, 2, std::nullopt}));
    EXPECT_EQ(client->op_answers[1], (op_answer_t{refused, 1, vx::THREAT_OP_CURE}));
    // Two requests leave only two rows. The one that found the threat taken adds nothing, and the
    // refused cure has its error code but no neutralized mark.
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1:-:-", "1:2:" + std::to_string(refused) + ":-"}));
    for (const std::int64_t n : client->notifications) EXPECT_GT(n, 0);

    // Asked again with a bound token: the same refusal, as root.
    op(3, id, vx::THREAT_OP_CURE, tw_test::token_principal(65534), "good");
    ASSERT_TRUE(run_until(io(), [&] { return client->op_answers.size() == 3; }));
    EXPECT_EQ(client->op_answers[2], (op_answer_t{refused, 3, vx::THREAT_OP_CURE}));
    // The repeat brings the history from two rows to four. They are polled for apart from the
    // answer, so the test does not rely on their being written before it is sent.
    ASSERT_TRUE(run_until(io(), [&] { return history().size() == 4; }));
    EXPECT_EQ(tw_test::sqlite_file_t(engine->database_path()).scalar("SELECT COUNT(*) FROM threat;"), "1");
}

// A refusal reaches a client whose answer throws (as a failed send would):
// the failure stays with that request and other clients are served.
TEST_F(ThreatsEndToEnd, AThrowingAnswerToARefusalLeavesOthersWorking) {
    auto broken = std::make_shared<recording_client_t>();
    broken->throw_on_answer = true;
    auto broken_connection = in_loop(io(), [&] { return engine->create_connection(broken, 0); });
    const std::string path = tmp.path() + "/cured-b";
    tw_test::write_file(path, "infected content");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    vx::ScanReport report;
    report.set_object(path);
    report.add_virus()->set_type(vx::SE_KNOWN_VIRUS);
    report.mutable_virus(0)->set_name("T");
    // The capture has to start before the request, or the line logged for the throwing answer
    // could be missed.
    tw_test::scoped_capture_log_t log;
    // Registering and asking happen in one turn of the loop, under uid 65534 and with an empty
    // token, so the rights check refuses the cure.
    in_loop(io(), [&] {
        const std::int64_t id = broken_connection->register_threat(report, st.st_dev, st.st_ino, std::nullopt);
        // A user who may not write the file.
        broken_connection->op_request(1, id, vx::THREAT_OP_CURE, vx::APP_LINUX_UI, 9, "", false,
                                      tw_test::principal_of(65534));
    });
    // The client records an answer before it throws, so the refusal can be checked although its
    // delivery failed.
    ASSERT_TRUE(run_until(io(), [&] { return broken->op_answers.size() == 1; }));
    EXPECT_EQ(broken->op_answers[0], (op_answer_t{vx::EC_PERMISSION_DENIED, 1, vx::THREAT_OP_CURE}));
    EXPECT_EQ(log->lines_starting("Error: Threats: threats_op_response: send failed").size(), 1u);

    // The healthy client uses the same engine after the throw, and its cure must still run through
    // to a successful answer.
    const std::int64_t id = detect("cured-c");
    op(2, id, vx::THREAT_OP_CURE);
    ASSERT_TRUE(run_until(io(), [&] { return !client->op_answers.empty(); }));
    EXPECT_EQ(client->op_answers[0], (op_answer_t{0, 2, vx::THREAT_OP_CURE}));
    // This connection is local to the test, so it is released on the loop here, before the
    // fixture's destructor shuts the engine down.
    in_loop(io(), [&] { broken_connection.reset(); });
}

}  // namespace
