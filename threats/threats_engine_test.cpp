// The threats engine with its real delegate: the database opens through the
// SQLite connector once a configuration names the directory.
#include "threats/threats_engine.h"

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/attribute_manager.h"
#include "core/stat_collector.h"
#include "scan/hash_worker.h"
#include "threat_ops/eliminator.h"
#include "tests/support/acl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/principals.h"
#include "tests/support/threats_peers.h"
#include "tests/support/threats_services.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"
#include "threats/threats_engine_delegate.h"

namespace {

using tw_test::run_until;
using tw_test::thread_count;

// The tests run a threats engine with its real delegate inside a test inventory and turn the
// inventory's io context by hand until a condition holds or time runs out. The database path comes
// from the configuration, so the order of set_config and make_engine decides what each test sees:
// a waiting opener, an immediate open or a shutdown in between. Later tests break the open
// database behind the engine's back, or send cures through a client connection and compare the
// file on disk before and after.
class ThreatsEngine : public tw_test::engine_fixture_t<tw_threats_engine_t, tw_threats_engine_delegate_t> {
protected:
    // The services the delegate is handed; none of them starts a thread.
    ThreatsEngine()
        : engine_fixture_t(
              [](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
                  s.stats = tw_make_service<tw_stat_collector_t>(inv.io_context(), [](const vx::TarnwickAppStat&) {});
                  s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
                  s.hash_worker = tw_make_service<tw_hash_worker_t>(inv.io_context());
                  s.eliminator = tw_make_service<tw_eliminator_t>(inv.io_context());
                  s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
                  s.healer = tw_test::make_healer(inv);
                  s.quarantine = tw_test::make_quarantine(inv);
              },
              [](tw_inventory_t& inv) {
                  return std::make_shared<tw_threats_engine_delegate_t>(tw_test::threats_services(inv));
              }) {}

    // The first name of a numbered series: when this file cannot be used, the tests below expect
    // vorlo.threats_1.db in the same directory.
    std::string db_file() const { return var_dir() + "/vorlo.threats.db"; }
};

TEST_F(ThreatsEngine, OpensTheDatabaseOnlyOnceTheConfigurationArrives) {
    auto engine = make_engine();
    // The condition never holds, so the loop runs for the full 200 ms and an open that came too
    // early would have time to show.
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(engine->database_path(), "");
    EXPECT_FALSE(std::filesystem::exists(db_file()));

    inventory_->set_config(tw_test::test_config(tmp_.path()));
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); }));
    EXPECT_EQ(engine->database_path(), db_file());
    EXPECT_TRUE(std::filesystem::exists(db_file()));
}

TEST_F(ThreatsEngine, OpensAtOnceWhenAlreadyConfiguredAndTheOpenerThreadEnds) {
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    // Counted after the configuration and before the engine, so that the engine's own threads are
    // the difference being watched.
    const int threads = thread_count();
    auto engine = make_engine();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); }));
    // The path can be visible while the opener's thread is still ending, hence polling instead of
    // a single comparison.
    EXPECT_TRUE(run_until(inventory_->io_context(), [&] { return thread_count() == threads; }));
}

TEST_F(ThreatsEngine, AFileThatCannotBeOpenedIsSkippedForTheNextNumber) {
    // Written before the engine exists, so the opener's first attempt meets a file that is not a
    // SQLite database.
    tw_test::write_file(db_file(), "this is not a database, only text long enough to be a header......");
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    // The capture has to be in place before make_engine, since the failed open is logged while the
    // engine looks for a usable file.
    tw_test::scoped_capture_log_t log;
    auto engine = make_engine();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); },
                          std::chrono::seconds(15)));
    EXPECT_EQ(engine->database_path(), var_dir() + "/vorlo.threats_1.db");
    EXPECT_FALSE(log->lines_starting("Error: Cannot open sqlite database: \"" + db_file() + "\"").empty());
}

TEST_F(ThreatsEngine, ShutdownBeforeTheConfigurationEndsTheWaitingOpener) {
    const int threads = thread_count();
    auto engine = make_engine();
    // Gives the opener 100 ms to start, so that the reset below meets a thread already waiting for
    // its path.
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    engine.reset();  // the opener's thread waits for the path; it is stopped, not failed
    // Compared once, without polling: the thread must have ended by the time the engine's
    // destructor returns.
    EXPECT_EQ(thread_count(), threads);
    // A path that arrives after the engine is gone must wake nobody; the missing file after
    // another 100 ms shows it.
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(ThreatsEngine, SettingsSubscribersRunAfterEachConfiguration) {
    const std::shared_ptr<tw_threats_engine_delegate_t> made = make_delegate();
    tw_threats_engine_delegate_t& delegate = *made;
    int calls = 0;
    // Declared after the delegate and the counter, so it disconnects before either of them is
    // destroyed.
    boost::signals2::scoped_connection c = delegate.subscribe_to_settings([&] { ++calls; });
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    // Built from the same directory as the first: subscribers are told of each set_config, not of
    // each change, which makes two calls.
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    EXPECT_EQ(calls, 2);
}

TEST(ThreatsServices, HealerAndHandlerRegistryStartEmptyWithoutThreads) {
    auto inventory = tw_test::make_test_inventory();
    // Both baselines are taken once the inventory exists, so its own threads and descriptors are
    // not held against the services.
    const int threads = thread_count();
    const int fds = tw_test::open_fd_count();
    {
        tw_attribute_manager_t attributes;
        tw_op_handler_registry_t registry(inventory->io_context());
        // The healer is handed the two objects declared above it; reverse destruction order ends
        // it before them.
        tw_healer_t healer(*inventory, inventory->peer_paths(), attributes, registry);
        EXPECT_EQ(healer.queued(), 0u);
        EXPECT_EQ(registry.size(), 0u);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(tw_test::open_fd_count(), fds);
    }
}

}  // namespace

namespace {

// The database fails in use (its history table vanished under it): the store
// drops it, the engine asks again, and the next numbered file takes over
// while the failed one stays on disk.
TEST_F(ThreatsEngine, ADatabaseFailingInUseIsReplacedByTheNextNumberedFile) {
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    auto engine = make_engine();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); }));
    // A second connection drops the table while the engine has the database open, so the failure
    // appears at the next write and not at the open.
    tw_test::sqlite_file_t(db_file()).exec("DROP TABLE history;");

    tw_test::scoped_capture_log_t log;
    // Starts storing one detection and returns a slot that stays empty until the callback fills it
    // with the error and the history id.
    const auto store = [&] {
        vx::ScanReport report;
        report.set_object("/x");
        auto threat = std::make_shared<tw_threat_t>(0, 1, tw_file_key_t(1, 2), report);
        threat->add_event(cf_event_detection);
        // The callback shares ownership of the slot, so an answer that comes after the test has
        // given up still has somewhere to go.
        auto answer = std::make_shared<std::optional<std::pair<int, long>>>();
        tw_test::in_loop(inventory_->io_context(), [&] {
            engine->store().async_store(0, threat,
                                        [answer](const boost::system::error_code& e, long id, std::uint64_t) {
                                            *answer = std::make_pair(e.value(), id);
                                        });
        });
        return answer;
    };
    const auto failed = store();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return failed->has_value(); }));
    EXPECT_EQ(**failed, std::make_pair(static_cast<int>(vx::EC_DATA_CORRUPTED), 0L));
    // The new file is opened after the failed store was answered, so the wait is for the new name;
    // a path that is merely not empty could still be the old one.
    ASSERT_TRUE(run_until(inventory_->io_context(),
                          [&] { return engine->database_path() == var_dir() + "/vorlo.threats_1.db"; }));
    EXPECT_EQ(log->lines_starting("Error: Threats database: ").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(db_file()));

    const auto stored = store();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return stored->has_value(); }));
    // History id 1 shows that the row went into a fresh database with its own numbering, where the
    // failed store left nothing.
    EXPECT_EQ(**stored, std::make_pair(0, 1L));
}

// A user's cure of its own file that keeps the immutable or append-only flag
// is refused with the access error by the daemon's real check, whatever
// follows the cure, and nothing changes on disk: not the bytes, not the
// name, not the flags.
TEST_F(ThreatsEngine, AUsersCureOfItsOwnFlaggedFileIsRefusedAndChangesNothing) {
    const std::string why = tw_test::rights_unavailable(tmp_.path());
    if (!why.empty()) GTEST_SKIP() << why;
    constexpr std::uint32_t user = 65534;
    // The user needs search permission on the temporary directory; without it a refusal could come
    // from the path and not from the flag.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    const std::string dir = tmp_.path() + "/users";
    std::filesystem::create_directory(dir);
    // Owning the directory too, the user could normally rename or unlink files in it, which leaves
    // the flag as the obstacle.
    ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    auto engine = make_engine();
    boost::asio::io_context& io = inventory_->io_context();
    ASSERT_TRUE(run_until(io, [&] { return !engine->database_path().empty(); }));
    const auto client = std::make_shared<tw_test::recording_client_t>();
    auto connection = tw_test::in_loop(io, [&] { return engine->create_connection(client, user); });
    struct case_t {
        const char* name;
        int attr;
        vx::ThreatOp op;
    };
    const case_t cases[] = {
        {"immutable, cure", FS_IMMUTABLE_FL, vx::THREAT_OP_CURE},
        {"immutable, cure or quarantine", FS_IMMUTABLE_FL, vx::THREAT_OP_CURE_OR_QUARANTINE},
        {"immutable, cure or delete", FS_IMMUTABLE_FL, vx::THREAT_OP_CURE_OR_DELETE},
        {"append-only, cure", FS_APPEND_FL, vx::THREAT_OP_CURE},
        {"append-only, cure or quarantine", FS_APPEND_FL, vx::THREAT_OP_CURE_OR_QUARANTINE},
        {"append-only, cure or delete", FS_APPEND_FL, vx::THREAT_OP_CURE_OR_DELETE},
    };
    std::uint32_t serial = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial names the file, numbers the request and is the count of answers expected so
        // far: the third case uses f3, serial 3 and three answers.
        const std::string path = dir + "/f" + std::to_string(++serial);
        tw_test::write_file(path, "infected bytes");
        ASSERT_EQ(::chown(path.c_str(), user, user), 0);
        // The flag goes on last, because the kernel refuses to rewrite or chown a file that
        // already carries it.
        tw_test::set_inode_attrs(path, c.attr, true);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        vx::ScanReport report;
        report.set_object(path);
        vx::Virus* virus = report.add_virus();
        virus->set_type(vx::SE_ADWARE);
        virus->set_name("T");
        const std::int64_t id = tw_test::in_loop(
            io, [&] { return connection->register_threat(report, before.st_dev, before.st_ino, std::nullopt); });
        tw_test::in_loop(io, [&] {
            connection->op_request(serial, id, c.op, vx::APP_OTHER, 42, "", false, tw_test::principal_of(user));
        });
        ASSERT_TRUE(run_until(io, [&] { return client->op_answers.size() == serial; }));
        EXPECT_EQ(client->op_answers.back().error, vx::EC_PERMISSION_DENIED);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // An equal inode number rules out a replacement renamed over the path, and a link count of
        // 1 rules out a second name left behind.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(tw_test::read_file(path), "infected bytes");
        // Tested with a mask, since the filesystem may set other attributes on the inode.
        EXPECT_NE(tw_test::inode_attrs(path) & c.attr, 0);
        // Even root cannot unlink a file with either flag, so it is cleared to let the temporary
        // tree be removed.
        tw_test::set_inode_attrs(path, c.attr, false);
    }
    tw_test::in_loop(io, [&] { connection.reset(); });
}

}  // namespace
