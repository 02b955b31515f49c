// The whole road inside one process for a cure: the real store quarantines an
// infected file, a subscribed client is told of it, and a CURE by its file id
// goes through the quarantine thread, the healer and the stand-in scan engine.
// An engine that stalls holds the cure's entry and nothing else: other
// clients are served meanwhile, requests on that entry wait for the cure,
// and past its limit the cure fails as when the engine is lost.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/attribute_manager.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/quarantine_engine_road.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/stand_in_se.h"
#include "threat_ops/healer.h"

namespace {

using namespace tw_test;
using namespace std::chrono_literals;

constexpr auto kCure = vx::QENTRY_ACTION_CURE;
constexpr auto kDelete = vx::QENTRY_ACTION_DELETE;
// The uid whose turns a user's session takes.
constexpr std::uint32_t kUser = 4242;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct QuarantineCureRoad : ::testing::Test, store_tree_t {
    using client_t = engine_road_t::client_t;

    QuarantineCureRoad() {
        engine.start();
        in_loop(io(), [&] {
            hubd.peer().set_se_answer({engine_path(), 0});
            hubd->set_config(test_config(root()));
        });
    }
    ~QuarantineCureRoad() override {
        clients.clear();
        in_loop(io(), [&] { quarantine_engine.reset(); });
    }
    boost::asio::io_context& io() { return hubd->io_context(); }
    std::string engine_path() const { return root() + "/se.sock"; }

    // The quarantine engine with `waits`, its index open, and a subscribed
    // client of root's.
    void start(const tw_quarantine_waits_t& waits = {}) {
        quarantine_engine = in_loop(io(), [&] {
            return std::make_unique<tw_quarantine_engine_t>(
                io(),
                std::make_shared<tw_quarantine_engine_delegate_t>(hubd->quarantine(), tw_test::qentry_services(*hubd)),
                waits);
        });
        ASSERT_TRUE(run_until(io(), [&] { return !quarantine_engine->database_path().empty(); }));
        root_client = &connect(0);
        in_loop(io(), [&] { root_client->connection->subscribe_to_quarantine(); });
        ASSERT_TRUE(run_until(io(), [&] { return root_client->peer->got("subscribed "); }));
    }
    client_t& connect(std::uint32_t turn_uid) {
        clients.push_back(std::make_unique<client_t>(io()));
        client_t& client = *clients.back();
        client.connection = in_loop(io(), [&] { return quarantine_engine->create_connection(client.peer, turn_uid); });
        return client;
    }
    // An infected file quarantined by the store, as the subscribed root
    // client was told of it.
    tw::QEntryId quarantined(const std::string& relative) {
        const std::size_t before = root_client->peer->notified.size();
        const std::string path = file(relative, "head " + stand_in_se_signature() + " tail");
        bool stored = false;
        in_loop(io(), [&] {
            hubd->quarantine().async_quarantine(0, nullptr, threat_for(path), tw_test::checked_file(*threat_for(path)),
                                                [&](const boost::system::error_code& ec) {
                                                    EXPECT_FALSE(ec) << ec.message();
                                                    stored = true;
                                                });
        });
        EXPECT_TRUE(run_until(io(), [&] { return stored && root_client->peer->notified.size() > before; }));
        return root_client->peer->notified.back();
    }
    void ask(client_t& client, std::uint32_t serial, vx::QEntryAction action, const tw::QEntryId& id,
             const tw_principal_t& who = principal_of(0)) {
        in_loop(io(), [&] { client.connection->quarantine_op_request(serial, action, id.file_id(), "", "", who); });
    }
    // The answer to `serial` once it came, else "".
    std::string answer(const client_t& client, std::uint32_t serial) {
        const std::string prefix = "op " + std::to_string(serial) + " ";
        for (const std::string& e : client.peer->events)
            if (e.rfind(prefix, 0) == 0) return e;
        return "";
    }
    std::string await(const client_t& client, std::uint32_t serial) {
        run_until(io(), [&] { return !answer(client, serial).empty(); }, 60s);
        return answer(client, serial);
    }
    std::size_t cures_asked() const {
        std::size_t n = 0;
        for (const auto& r : engine.requests())
            if (r.has_scan_file_request() && r.scan_file_request().cure()) ++n;
        return n;
    }
    std::string data(const tw::QEntryId& id) const { return read_file(qdir() + "/" + id.entry_id() + ".d2"); }

    stand_in_se_t engine{{engine_path(), 1, "fp", "", nullptr}};
    hubd_inventory_t hubd{[](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
        s.quarantine = tw_test::make_quarantine(inv);
    }};
    std::unique_ptr<tw_quarantine_engine_t> quarantine_engine;
    std::vector<std::unique_ptr<client_t>> clients;
    client_t* root_client = nullptr;
};

TEST_F(QuarantineCureRoad, ACureByFileIdRescansTheEntryAndKeepsItCured) {
    start();
    const tw::QEntryId id = quarantined("cure/me.exe");
    ask(*root_client, 1, kCure, id);
    EXPECT_EQ(await(*root_client, 1), "op 1 0 4");
    EXPECT_EQ(data(id), "head  tail");
    ASSERT_TRUE(info(id.entry_id()));
    EXPECT_EQ(info(id.entry_id())->history_size(), 1);
    EXPECT_EQ(root_client->peer->notified.back().file_id(), id.file_id()) << "the changed entry is notified";
}

// A user's cure the engine sits on holds its entry, not the quarantine
// thread: root subscribes, discovers and deletes another entry meanwhile,
// while root's request on the same entry waits for the cure, which completes
// once the engine answers.
TEST_F(QuarantineCureRoad, ACureTheEngineStallsOnHoldsOnlyItsEntry) {
    start();
    const tw::QEntryId slow = quarantined("cure/slow.exe");
    const tw::QEntryId other = quarantined("cure/other.exe");
    client_t& user = connect(kUser);
    client_t& roots = connect(0);
    engine.control("stall\n");
    ask(user, 1, kCure, slow, token_principal(kUser));
    ASSERT_TRUE(run_until(io(), [&] { return cures_asked() == 1; }));

    in_loop(io(), [&] { roots.connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return roots.peer->got("subscribed "); })) << "root waited for the engine";
    in_loop(io(), [&] { roots.connection->discovery_quarantine_request({root()}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return roots.peer->got("discovery "); }));
    EXPECT_EQ(roots.peer->events.back(), "discovery 0 " + qdir());
    ask(roots, 2, kDelete, other);
    EXPECT_EQ(await(roots, 2), "op 2 0 1");

    ask(roots, 3, kDelete, slow);
    run_until(io(), [] { return false; }, 300ms);
    EXPECT_EQ(answer(roots, 3), "") << "the entry is held while its cure waits";
    EXPECT_EQ(answer(user, 1), "");
    EXPECT_TRUE(exists(qdir() + "/" + slow.entry_id() + ".d2"));

    engine.control("resume\n");
    EXPECT_EQ(await(user, 1), "op 1 0 4");
    EXPECT_EQ(await(roots, 3), "op 3 0 1") << "then the waiting request runs on what the cure left";
    EXPECT_FALSE(exists(qdir() + "/" + slow.entry_id() + ".d2"));
}

// A cure queues at the healer in the turn of the socket that asked, not of
// the rights its token raised it to: a user's cure as root that the engine
// sits on keeps no cure of root's from the engine (the healer works on one
// request of each turn at a time).
TEST_F(QuarantineCureRoad, ACureQueuesAtTheHealerInTheTurnOfTheAskingSocket) {
    start();
    const tw::QEntryId users = quarantined("cure/users.exe");
    const tw::QEntryId roots_entry = quarantined("cure/roots.exe");
    client_t& user = connect(kUser);
    engine.control("stall\n");
    ask(user, 1, kCure, users, token_principal(kUser));
    ASSERT_TRUE(run_until(io(), [&] { return cures_asked() == 1; }));

    ask(*root_client, 2, kCure, roots_entry);
    EXPECT_TRUE(run_until(io(), [&] { return cures_asked() == 2; })) << "root's cure waited behind the user's";
    engine.control("resume\n");
    EXPECT_EQ(await(user, 1), "op 1 0 4");
    EXPECT_EQ(await(*root_client, 2), "op 2 0 4");
}

// The daemon's hold is no client's lock: the client that asked for the cure
// goes away, and the entry stays held until the cure ends.
TEST_F(QuarantineCureRoad, AClientClosingDuringItsCureLeavesTheEntryHeldUntilTheCureEnds) {
    start();
    const tw::QEntryId id = quarantined("cure/held.exe");
    auto leaving = std::make_unique<client_t>(io());
    leaving->connection = in_loop(io(), [&] { return quarantine_engine->create_connection(leaving->peer, 0); });
    client_t& other = connect(0);
    engine.control("stall\n");
    ask(*leaving, 1, kCure, id);
    ASSERT_TRUE(run_until(io(), [&] { return cures_asked() == 1; }));
    leaving->close();

    ask(other, 2, kDelete, id);
    run_until(io(), [] { return false; }, 300ms);
    EXPECT_EQ(answer(other, 2), "") << "held after its client closed";
    EXPECT_EQ(data(id), "head " + stand_in_se_signature() + " tail");

    engine.control("resume\n");
    EXPECT_EQ(await(other, 2), "op 2 0 1");
    EXPECT_TRUE(leaving->peer->events.empty()) << "a closed client hears nothing";
    // The cure ended before the deletion: its record was written first.
    EXPECT_FALSE(exists(qdir() + "/" + id.entry_id() + ".i2"));
}

// Past its limit a cure the engine never answers fails as when the engine is
// lost: the entry stays as it was and is free again; the engine's late word
// changes nothing the daemon records.
TEST_F(QuarantineCureRoad, ACureTheEngineNeverAnswersFailsPastItsLimitAndLeavesTheEntry) {
    tw_quarantine_waits_t waits;
    waits.cure = 300ms;
    start(waits);
    const tw::QEntryId id = quarantined("cure/never.exe");
    engine.control("stall\n");
    scoped_capture_log_t log;
    ask(*root_client, 1, kCure, id);
    EXPECT_EQ(await(*root_client, 1), "op 1 " + std::to_string(vx::EC_UNEXPECTED_ERROR) + " -");
    EXPECT_TRUE(log->has_part("Quarantine: the cure of entry " + id.entry_id() + " did not answer within"));
    EXPECT_EQ(data(id), "head " + stand_in_se_signature() + " tail");
    ASSERT_TRUE(info(id.entry_id()));
    EXPECT_EQ(info(id.entry_id())->history_size(), 0);

    client_t& other = connect(0);
    ask(other, 2, kDelete, id);
    EXPECT_EQ(await(other, 2), "op 2 0 1") << "no longer held";
    engine.control("resume\n");
    run_until(io(), [] { return false; }, 300ms);
    EXPECT_EQ(std::count_if(root_client->peer->events.begin(), root_client->peer->events.end(),
                            [](const std::string& e) { return e.rfind("op 1 ", 0) == 0; }),
              1)
        << "answered once";
}

// A client registered to write the records of the daemon's entries, which
// never answers, holds the cure past the engine's answer until the limit:
// the cure then fails as when that client is gone, and its record stays.
TEST_F(QuarantineCureRoad, AnUpdateHandlerThatNeverAnswersFailsTheCurePastTheLimit) {
    tw_quarantine_waits_t waits;
    waits.handler = 300ms;
    start(waits);
    const tw::QEntryId id = quarantined("cure/unwritten.exe");
    handler_requests_t silent;
    tw::Handlers flags;
    flags.set_update_qentry(true);
    tw_op_handler_registry_t::paths_t paths;
    paths.Add(std::string(qdir()));
    auto registration = in_loop(io(), [&] { return hubd->op_handlers().register_handlers(&silent, flags, paths); });
    ask(*root_client, 1, kCure, id);
    EXPECT_EQ(await(*root_client, 1), "op 1 " + std::to_string(vx::EC_LINK_DISCONNECTED) + " -");
    EXPECT_EQ(cures_asked(), 1u);
    ASSERT_TRUE(info(id.entry_id()));
    EXPECT_EQ(info(id.entry_id())->history_size(), 0) << "the record is the handler's to write";
    in_loop(io(), [&] { hubd->op_handlers().unregister_handlers(registration, {}); });
}

}  // namespace
