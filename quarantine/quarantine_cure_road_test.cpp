// The whole road inside one process for a cure: the real store quarantines an
// infected file, a subscribed client is told of it, and a CURE by its file id
// goes through the quarantine thread, the healer and the stand-in scan engine.
#include <gtest/gtest.h>

#include "core/attribute_manager.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/principals.h"
#include "tests/support/quarantine_engine_road.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/stand_in_se.h"
#include "threat_ops/healer.h"

namespace {

using namespace tw_test;

struct QuarantineCureRoad : ::testing::Test, store_tree_t {
    QuarantineCureRoad() {
        engine.start();
        in_loop(io(), [&] {
            hubd.peer().set_se_answer({engine_path(), 0});
            hubd->set_config(test_config(root()));
        });
    }
    boost::asio::io_context& io() { return hubd->io_context(); }
    std::string engine_path() const { return root() + "/se.sock"; }

    stand_in_se_t engine{{engine_path(), 1, "fp", "", nullptr}};
    hubd_inventory_t hubd{[](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
        s.quarantine = tw_test::make_quarantine(inv);
    }};
};

TEST_F(QuarantineCureRoad, ACureByFileIdRescansTheEntryAndKeepsItCured) {
    auto quarantine_engine = in_loop(io(), [&] {
        return std::make_unique<tw_quarantine_engine_t>(io(), std::make_shared<tw_quarantine_engine_delegate_t>(
                                                                  hubd->quarantine(), tw_test::qentry_services(*hubd)));
    });
    ASSERT_TRUE(run_until(io(), [&] { return !quarantine_engine->database_path().empty(); }));
    auto peer = std::make_shared<recording_client_t>();
    auto client = in_loop(io(), [&] { return quarantine_engine->create_connection(peer, 0); });
    in_loop(io(), [&] { client->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return peer->got("subscribed "); }));

    const std::string path = file("cure/me.exe", "head " + stand_in_se_signature() + " tail");
    bool stored = false;
    in_loop(io(), [&] {
        hubd->quarantine().async_quarantine(0, threat_for(path), tw_test::checked_file(*threat_for(path)), [&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec) << ec.message();
            stored = true;
        });
    });
    ASSERT_TRUE(run_until(io(), [&] { return stored && !peer->notified.empty(); }));
    const tw::QEntryId id = peer->notified.back();

    in_loop(io(), [&] {
        client->quarantine_op_request(1, vx::QENTRY_ACTION_CURE, id.file_id(), "", "", tw_test::principal_of(0));
    });
    ASSERT_TRUE(run_until(io(), [&] { return peer->got("op 1 "); }, std::chrono::seconds(60)));
    EXPECT_TRUE(peer->got("op 1 0 4"));
    EXPECT_EQ(read_file(qdir() + "/" + id.entry_id() + ".d2"), "head  tail");
    ASSERT_TRUE(info(id.entry_id()));
    EXPECT_EQ(info(id.entry_id())->history_size(), 1);
    EXPECT_EQ(peer->notified.back().file_id(), id.file_id()) << "the changed entry is notified";

    in_loop(io(), [&] {
        client.reset();
        quarantine_engine.reset();
    });
}

}  // namespace
