// The engine as the daemon reaches it: hubd names the socket, the connector
// connects there and scans, and the report, made by the core hubd announced,
// is good for the result cache.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "core/hubd_tie.h"
#include "scan/cache.h"
#include "scan/se_connector.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/hubd_peer.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// Both calls throw, so a socket request the test does not expect surfaces as an exception instead
// of opening a real socket.
struct no_sockets_t : tw_socket_maker_t {
    std::string create_client_socket(unsigned int) override { throw std::runtime_error("none"); }
    std::string create_vmon_socket() override { throw std::runtime_error("none"); }
};

// Copies what the connector reports, since the report arrives by reference. The optional stays
// empty until a result comes, which is what the test waits on; serials are not compared because
// only one scan is sent.
struct owner_t : tw_se_connector_t::delegate {
    void on_scan_result(std::uint32_t, const vx::ScanReport& r) override { report = r; }
    void on_scan_info(std::uint32_t, const se::ScanFileInfo&) override {}
    void on_connector_error(const boost::system::error_code& e) override { error = e; }
    std::optional<vx::ScanReport> report;
    boost::system::error_code error;
};

TEST(SeAttach, TheEngineHubdNamesScansAFileAndItsReportIsCached) {
    tw_test::temp_dir_t dir{"/tmp"};
    tw_test::stand_in_se_t engine({dir / "se", 0, "fp-attach", "", nullptr});
    engine.start();
    const std::string path = dir / "infected";
    tw_test::write_file(path, "x" + tw_test::stand_in_se_signature());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The key is taken before the scan, and the same one is used below to store the report and to
    // look it up.
    const tw_file_key_t key = tw_file_key_t::from_stat(st);

    auto inventory = tw_test::make_scan_inventory();
    no_sockets_t sockets;
    std::shared_ptr<tw_test::hubd_peer_t> peer;
    std::shared_ptr<tw_hubd_tie_t> tie;
    std::shared_ptr<tw_se_connector_t> connector;
    owner_t owner;
    in_loop(inventory->io_context(), [&] {
        auto config = tw_test::test_config(dir.path(), vx::LOG_LEVEL_ERROR);
        config->set_max_cache_size(1 << 20);
        inventory->set_config(std::move(config));
        int fd = -1;
        peer = tw_test::hubd_peer_t::create(inventory->io_context(), fd);
        tie = tw_hubd_tie_t::create(*inventory, fd, sockets);
        peer->set_se_answer({dir / "se", 0});
        peer->send_fingerprint("fp-attach");
        tie->get_se([&](const boost::system::error_code& error, const std::string& socket) {
            // A failure here leaves only the lambda. The connector then stays null and no report
            // comes, so the assertion on run_until ends the test before the connector is
            // dereferenced.
            ASSERT_FALSE(error);
            connector = tw_se_connector_t::connect(inventory->io_context(), socket);
            // Set before control returns to the loop, because the connector drops messages while
            // it has no delegate.
            connector->set_delegate(&owner);
            connector->scan_file_next_serial(path, se::MEDIUM);
        });
    });
    ASSERT_TRUE(run_until(inventory->io_context(), [&] { return owner.report.has_value(); }));
    EXPECT_FALSE(owner.error);
    ASSERT_EQ(owner.report->virus_size(), 1);
    EXPECT_EQ(inventory->core_fingerprint(), "fp-attach");

    in_loop(inventory->io_context(), [&] {
        tw_cache_t& cache = inventory->cache();
        cache.put_report(key, st.st_ctime, st.st_ctime + 1, *owner.report);
        const auto hit = cache.report(key, st.st_ctime, tw::ScanRequest());
        ASSERT_EQ(hit.status, tw_cache_t::hit);
        EXPECT_EQ(hit.report->virus(0).name(), "Test.Standin");
        // The owner is declared last and so destroyed first, while the connector still points to
        // it. Closing everything and letting the loop settle keeps late callbacks from reaching
        // it.
        boost::system::error_code ignored;
        connector->socket()->close(ignored);
        tie->socket()->close();
        peer->close();
    });
    tw_test::settle(inventory->io_context());
    EXPECT_EQ(peer->count(vx::Tarnwick2HubdMessage::GET_SE_REQUEST), 1);
}

}  // namespace
