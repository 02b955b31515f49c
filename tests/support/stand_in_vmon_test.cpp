// The stand-in vmon against the daemon's own vmon link: the socket server's
// vmon socket over the services of a client session with real threats and
// quarantine engines, a real client session driving the operations that go
// to vmon. The daemon's loop runs on the test's thread, the stand-in on its own.
#include "tests/support/session_services.h"
#include "tests/support/stand_in_vmon.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/count_signals.h"
#include "core/sqlite_copy.h"
#include "session/server.h"
#include "tests/support/io_loop.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using tw_test::stand_in_vmon_t;
using tw_test::vmon_answer_t;
using out_t = tw::Tarnwick2VMONMessage;

// Checks the grammar of answer words through one table, so a new form is a new row rather than a
// new test.
TEST(StandInVmonAnswer, WordsParseOrAreRefused) {
    struct row_t {
        const char* word;
        bool valid;
        vmon_answer_t::kind_t kind;
        vx::ErrorCode code;
        std::uint32_t delay_ms;
    };
    using k = vmon_answer_t::kind_t;
    // Colons split a word into parts. "error:23:40" is the error kind with code 23, which is
    // EC_NO_SUCH_ENTRY, and a delay of 40 ms, so codes pass by number as well as by name.
    // "applied" takes at most one part after it, so "applied:1:2" is refused, and "silent" takes
    // none, not even a delay.
    const row_t rows[] = {
        {"applied", true, k::applied, vx::EC_OK, 0},
        {"applied:250", true, k::applied, vx::EC_OK, 250},
        {"error:EC_NOT_AUTHORIZED", true, k::error, vx::EC_NOT_AUTHORIZED, 0},
        {"error:23:40", true, k::error, vx::EC_NO_SUCH_ENTRY, 40},
        {"silent", true, k::silent, vx::EC_OK, 0},
        {"silent:5", false, k::silent, vx::EC_OK, 0},
        {"error", false, k::error, vx::EC_OK, 0},
        {"error:99999", false, k::error, vx::EC_OK, 0},
        {"applied:soon", false, k::applied, vx::EC_OK, 0},
        {"applied:1:2", false, k::applied, vx::EC_OK, 0},
        {"cured", false, k::applied, vx::EC_OK, 0},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.word);
        // In a refused row the kind, code and delay columns are placeholders and are not compared.
        if (!row.valid) {
            EXPECT_THROW(tw_test::parse_vmon_answer(row.word), std::invalid_argument);
            continue;
        }
        const vmon_answer_t answer = tw_test::parse_vmon_answer(row.word);
        EXPECT_EQ(answer.kind, row.kind);
        EXPECT_EQ(answer.code, row.code);
        EXPECT_EQ(answer.delay_ms, row.delay_ms);
    }
}

class StandInVmon : public tw_test::session_fixture_t {
protected:
    StandInVmon() {
        // Connected before the socket exists, so no link can come up uncounted. The signal carries
        // a change, not a total: summing the deltas gives the number of live links, 1 after a
        // connect and back to 0 after a close.
        counted = tw_vmon_count_signal.connect([this](int delta) { links += delta; });
        socket_path = in_loop(io(), [&] { return server.create_vmon_socket(); });
    }
    // The pointer is null in a test that never calls start_vmon, such as the one that runs the
    // program instead.
    ~StandInVmon() override {
        if (vmon_) vmon_->stop();
    }

    // Starts the stand-in and runs the loop until the link is up and told the database.
    void start_vmon() {
        stand_in_vmon_t::options_t options;
        options.socket_path = socket_path;
        vmon_ = std::make_unique<stand_in_vmon_t>(options);
        vmon_->start();
        // The path is set by the arrival of SYNC_THREAT_DB, so a non-empty one shows that the
        // daemon took the link and spoke on it. add_threat needs that path too.
        ASSERT_TRUE(run_until(io(), [&] { return !vmon_->threats_db().empty(); }));
    }
    static tw::ClientMessage threat_op(std::uint32_t serial, std::int64_t threat_id) {
        tw::ClientMessage m = client_message(tw::ClientMessage::THREAT_OP_REQUEST);
        m.set_serial(serial);
        m.set_threat_id(threat_id);
        m.set_op(vx::THREAT_OP_DELETE);
        m.set_origin(vx::APP_LINUX_UI);
        m.set_pid(5);
        return m;
    }

    tw_server_t server{tw_test::session_services_of(*inventory)};
    std::string socket_path;
    std::unique_ptr<stand_in_vmon_t> vmon_;
    // Declared after the server, so it is destroyed and disconnected first: a link dropped during
    // the server's teardown no longer reaches the lambda.
    boost::signals2::scoped_connection counted;
    int links = 0;
};

TEST_F(StandInVmon, ItsThreatIsAnnouncedAndOperationsOnItAreAnsweredAsChosen) {
    start_vmon();
    EXPECT_EQ(vmon_->threats_db(), inventory->threats_engine().database_path());
    EXPECT_EQ(links, 1);
    auto client = connect_client(0);
    // The subscription must be confirmed before add_threat runs, or the announcement could come
    // before anyone listens for it.
    client.send(client_message(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
    ASSERT_TRUE(received(client, tw::ServerMessage::THREATS_SUBSCRIBED));

    const std::string file = dir / "held-by-vmon";
    tw_test::write_file(file, "bytes");
    // Two ids come back: the notification carries history_id, while operations name the threat by
    // threat_id.
    const auto threat = vmon_->add_threat(file);
    const auto notified = received(client, tw::ServerMessage::THREATS_NOTIFICATION);
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->history_id(), threat.history_id);

    client.send(threat_op(1, threat.threat_id));
    const auto applied = received(client, tw::ServerMessage::THREATS_OP_RESPONSE);
    ASSERT_TRUE(applied) << "a threat of vmon's goes to vmon and comes back applied";
    EXPECT_EQ(applied->serial(), 1u);
    EXPECT_EQ(applied->op(), vx::THREAT_OP_DELETE);
    EXPECT_FALSE(applied->has_error());
    const auto asked = vmon_->received(out_t::THREAT_OP_REQUEST);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].threat_id(), threat.threat_id);

    vmon_->answer_serial(2, tw_test::parse_vmon_answer("error:EC_NOT_AUTHORIZED:100"));
    client.send(threat_op(2, threat.threat_id));
    const auto refused = received(client, tw::ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->serial(), 2u);
    EXPECT_EQ(refused->error().code(), vx::EC_NOT_AUTHORIZED);

    vmon_->set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client.send(threat_op(3, threat.threat_id));
    ASSERT_TRUE(run_until(io(), [&] { return vmon_->received(out_t::THREAT_OP_REQUEST).size() == 3; }));
    EXPECT_FALSE(received(client, tw::ServerMessage::THREATS_OP_RESPONSE, 3, 200ms)) << "silence";

    // Everything received is kept in order with its time.
    const auto all = vmon_->received();
    // The database sync and three operation requests make four; the daemon may send more.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front().message.tag(), out_t::SYNC_THREAT_DB);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].t_ms, all[i].t_ms);
}

TEST_F(StandInVmon, ItAnswersQuarantineSyncsAndNotifiesItsEntries) {
    start_vmon();
    auto client = connect_client(1000);
    client.send(client_message(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
    const auto subscribed = received(client, tw::ServerMessage::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(subscribed) << "the stand-in answered the sync";
    ASSERT_EQ(vmon_->received(out_t::SYNC_QUARANTINE_DB).size(), 1u);
    // vmon writes the index itself; the user's session reads the users' copy of it.
    EXPECT_EQ(tw_sqlite_copy_path(vmon_->received(out_t::SYNC_QUARANTINE_DB)[0].dbpath()).string(),
              subscribed->dbpath());

    std::vector<tw::QEntryId> ids(2);
    for (int i = 0; i < 2; ++i) {
        ids[i].set_file_id(5 + i);
        ids[i].set_entry_id("entry" + std::to_string(i));
        ids[i].set_chunk_id("chunk");
    }
    vmon_->notify_quarantine(ids);
    const auto notified = received(client, tw::ServerMessage::QUARANTINE_NOTIFICATION);
    ASSERT_TRUE(notified);
    // Fatal on a wrong count, because the next line reads index 1, whose file_id is 5 + 1 = 6.
    ASSERT_EQ(notified->qentry_ids_size(), 2);
    EXPECT_EQ(notified->qentry_ids(1).file_id(), 6);
}

TEST_F(StandInVmon, ItsFaultsOnCommandEndTheLinkOrOnlyWarn) {
    start_vmon();
    vmon_->send_sync();
    tw_test::settle(io());
    EXPECT_TRUE(log->has("Warning: Quarantine: Unexpected quarantine database sync response"));
    EXPECT_TRUE(vmon_->connected()) << "an unasked sync leaves the link up";

    // No request with serial 77 was made. Unlike the unasked sync above, an answer to an unknown
    // operation costs the link.
    vmon_->send_answer(tw::VMON2TarnwickMessage::THREATS_OP_RESPONSE, 77);
    ASSERT_TRUE(run_until(io(), [&] { return !vmon_->connected(); }));
    EXPECT_TRUE(log->has_part("VMON link: THREATS_OP_RESPONSE: "));
    EXPECT_EQ(links, 0);

    start_vmon();
    vmon_->send_garbage();
    ASSERT_TRUE(run_until(io(), [&] { return !vmon_->connected(); }));
    EXPECT_TRUE(log->has_part("VMON link: VMON2TarnwickMessage: "));
    EXPECT_THROW(vmon_->send_sync(), std::runtime_error) << "nothing to send on";
}

TEST_F(StandInVmon, TheProgramConnectsLogsWhatItReceivesAndStopsOnSigterm) {
    const std::string out = dir / "vmon.out";
    const pid_t pid = tw_test::start_program(TW_STANDIN_VMON_PATH, {"--socket", socket_path}, out);
    ASSERT_TRUE(run_until(io(), [&] { return links == 1; }));
    // The program is another process, so its output file is polled while the loop keeps running to
    // let the daemon send.
    ASSERT_TRUE(run_until(io(), [&] {
        return tw_test::read_file(out).find("\"tag\":\"SYNC_THREAT_DB\"") != std::string::npos;
    }));
    EXPECT_EQ(tw_test::stop_program(pid), 0);
    EXPECT_TRUE(run_until(io(), [&] { return links == 0; }));

    // Without --wait-ms the deadline has passed by the first failure, so the program gives up
    // after one try with status 1.
    const auto nowhere = tw_test::run_program(TW_STANDIN_VMON_PATH, {"--socket", dir / "nothing-here"});
    EXPECT_EQ(nowhere.status, 1);
    // An option without its value ends in the usage text and status 2, before any connection is
    // tried.
    EXPECT_EQ(tw_test::run_program(TW_STANDIN_VMON_PATH, {"--socket"}).status, 2);
}

}  // namespace
