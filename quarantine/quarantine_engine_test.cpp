// The quarantine engine with its real delegate on a real store and tree: the
// quarantine thread waits for the index, which opens through the SQLite
// opener once configured; the delegate's discovery fan-in over client
// handlers; settings switching the index's tracing; the index's lock held
// by another process, and the bound on the writes kept meanwhile.
#include "quarantine/quarantine_engine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/sqlite_copy.h"
#include "quarantine/internal/quarantine_service.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/counting_budget.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_engine_road.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

using namespace tw_test;
using QuarantineEngine = engine_road_t;

void idle(boost::asio::io_context& io, int ms) {
    run_until(io, [] { return false; }, std::chrono::milliseconds(ms));
}

// Which of `ids` the index lists, as another connection to the file sees it.
std::vector<std::size_t> indexed(const std::string& db, const std::vector<tw::QEntryId>& ids) {
    const std::vector<std::string> rows = sqlite_file_t(db).rows("SELECT CAST(uuid AS TEXT) FROM file;");
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (std::find(rows.begin(), rows.end(), ids[i].entry_id()) != rows.end()) listed.push_back(i);
    return listed;
}

// A client's discovery handler: records each request; answered by the test.
struct discovery_client_t : handler_requests_t {
    struct request_t {
        std::uint32_t serial;
        tw_op_handler_t::paths_t paths, candidates;
    };
    void handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& paths,
                                  const tw_op_handler_t::paths_t& candidates) override {
        requests.push_back({serial, paths, candidates});
    }
    std::vector<request_t> requests;
};

std::shared_ptr<tw_op_handler_t> register_discovery(tw_op_handler_registry_t& registry, boost::asio::io_context& io,
                                                    discovery_client_t& client) {
    tw::Handlers flags;
    flags.set_discovery(true);
    return in_loop(io, [&] { return registry.register_handlers(&client, flags, {}); });
}

vx::Error error_of_code(vx::ErrorCode code) {
    vx::Error error;
    error.set_code(code);
    return error;
}

TEST_F(QuarantineEngine, TheIndexOpensOnceConfiguredAndTheThreadsEndWhenIdle) {
    const int threads = thread_count();
    start_unconfigured();
    idle(io(), 200);
    EXPECT_EQ(engine().database_path(), "");
    EXPECT_FALSE(std::filesystem::exists(db_file()));
    EXPECT_GT(thread_count(), threads) << "the quarantine thread waits for the index";

    configure();
    ASSERT_TRUE(run_until(io(), [&] { return !engine().database_path().empty(); }));
    EXPECT_EQ(engine().database_path(), db_file());
    // The index's filling and each thread's linger run first: generous on a
    // loaded machine, which once took more than 10 s.
    EXPECT_TRUE(run_until(io(), [&] { return thread_count() == threads; }, std::chrono::seconds(30)))
        << thread_count() << " threads, " << threads << " before";
}

TEST_F(QuarantineEngine, ShutdownWhileTheThreadWaitsForTheIndexEndsItCleanly) {
    const int threads = thread_count();
    start_unconfigured();
    idle(io(), 100);
    in_loop(io(), [&] { engine().shutdown(); });
    EXPECT_EQ(thread_count(), threads);
    configure();
    idle(io(), 100);
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

// Settings switch the index's statement tracing on exactly at Debug.
TEST_F(QuarantineEngine, SettingsSwitchTracingExactlyAtDebug) {
    start_engine();
    struct case_t {
        vx::LogLevel level;
        bool traced;
    };
    for (const case_t c : {case_t{vx::LOG_LEVEL_DEBUG, true}, case_t{vx::LOG_LEVEL_INFO, false},
                           case_t{vx::LOG_LEVEL_ERROR, false}}) {
        SCOPED_TRACE(c.level);
        in_loop(io(), [&] { inventory().set_config(test_config(root(), c.level)); });
        auto client = connect();
        scoped_capture_log_t log;
        cf_log_level = c.level == vx::LOG_LEVEL_DEBUG ? CF_DEBUG : CF_ERROR;
        // Any index work after the setting shows whether statements are traced.
        in_loop(io(), [&] { client->connection->quarantine_lock_request(1, 12345); });
        ASSERT_TRUE(await(*client, 1));
        EXPECT_EQ(log->has_part("SELECT"), c.traced);
        client->close();
    }
}

// A new index is filled by one discovery, which asks the client handlers;
// reopening the same index asks nobody.
TEST_F(QuarantineEngine, ANewIndexRunsOneDiscoveryAndAReopenedOneNone) {
    discovery_client_t handler;
    auto registration = register_discovery(registry(), io(), handler);
    start_unconfigured();
    configure();
    ASSERT_TRUE(run_until(io(), [&] { return handler.requests.size() == 1; }));
    const std::string mine = qdir();
    const tw_op_handler_t::paths_t found{mine};
    in_loop(io(), [&] { registration->handle_discovery_response(handler.requests[0].serial, vx::Error(), found); });
    ASSERT_TRUE(run_until(io(), [&] { return !engine().database_path().empty(); }));

    // The found directory is known to the index: a subscriber sees its entries.
    auto client = connect();
    EXPECT_EQ(subscribe(*client), "subscribed " + db_file());
    client->close();

    start_unconfigured();  // a second engine on the same, now existing, index
    ASSERT_TRUE(run_until(io(), [&] { return !engine().database_path().empty(); }));
    idle(io(), 100);
    EXPECT_EQ(handler.requests.size(), 1u);
}

// The fan-in: one answer, with the paths in the order the answers arrived;
// an erring handler is logged and still counts.
TEST_F(QuarantineEngine, DiscoveryAsksEveryHandlerAndCollectsTheirPathsInArrivalOrder) {
    discovery_client_t first, second, third;
    auto h1 = register_discovery(registry(), io(), first);
    auto h2 = register_discovery(registry(), io(), second);
    auto h3 = register_discovery(registry(), io(), third);
    tw_quarantine_engine_delegate_t delegate(inventory().quarantine(), tw_test::qentry_services(inventory()));
    std::vector<std::vector<std::string>> calls;
    in_loop(io(), [&] {
        delegate.async_handle_discovery({"/a"}, {"/c1", "/c2"}, tw_quarantine_discovery_wait,
                                        [&](const std::vector<std::string>& paths) { calls.push_back(paths); });
    });
    ASSERT_EQ(first.requests.size(), 1u);
    ASSERT_EQ(third.requests.size(), 1u);
    EXPECT_EQ(third.requests[0].candidates.size(), 2u);
    scoped_capture_log_t log;
    const tw_op_handler_t::paths_t p3{"/three"}, p1{"/one", "/uno"};
    in_loop(io(), [&] {
        h3->handle_discovery_response(third.requests[0].serial, vx::Error(), p3);
        h2->handle_discovery_response(second.requests[0].serial, error_of_code(vx::EC_PERMISSION_DENIED), {});
        EXPECT_TRUE(calls.empty());
        h1->handle_discovery_response(first.requests[0].serial, vx::Error(), p1);
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/three", "/one", "/uno"}));
    EXPECT_TRUE(log->has_part("Quarantine: Discovery: "));
    delegate.shutdown();
}

// A handler that never answers adds nothing once the limit has passed, as
// one whose client is gone; the others' paths are answered.
TEST_F(QuarantineEngine, AHandlerThatNeverAnswersAddsNothingPastTheLimit) {
    discovery_client_t answering, silent;
    auto h1 = register_discovery(registry(), io(), answering);
    auto h2 = register_discovery(registry(), io(), silent);
    tw_quarantine_engine_delegate_t delegate(inventory().quarantine(), tw_test::qentry_services(inventory()));
    std::vector<std::vector<std::string>> calls;
    scoped_capture_log_t log;
    in_loop(io(), [&] {
        delegate.async_handle_discovery({"/a"}, {}, std::chrono::milliseconds(50),
                                        [&](const std::vector<std::string>& paths) { calls.push_back(paths); });
    });
    ASSERT_EQ(silent.requests.size(), 1u);
    in_loop(io(), [&] { h1->handle_discovery_response(answering.requests[0].serial, vx::Error(), {"/found"}); });
    EXPECT_TRUE(calls.empty()) << "the silent one is still waited for";
    ASSERT_TRUE(run_until(io(), [&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0], std::vector<std::string>{"/found"});
    EXPECT_TRUE(log->has_part("Quarantine: Discovery: no answer within"));
    // Its late answer changes nothing.
    in_loop(io(), [&] { h2->handle_discovery_response(silent.requests[0].serial, vx::Error(), {"/late"}); });
    EXPECT_EQ(calls.size(), 1u);
    delegate.shutdown();
}

TEST_F(QuarantineEngine, DiscoveryWithoutHandlersAnswersThroughThePostNeverInside) {
    tw_quarantine_engine_delegate_t delegate(inventory().quarantine(), tw_test::qentry_services(inventory()));
    int calls = 0;
    in_loop(io(), [&] {
        delegate.async_handle_discovery({}, {}, tw_quarantine_discovery_wait, [&](const std::vector<std::string>& paths) {
            EXPECT_TRUE(paths.empty());
            ++calls;
        });
        EXPECT_EQ(calls, 0);
    });
    settle(io());
    EXPECT_EQ(calls, 1);
    delegate.shutdown();
}

// Two requests for the index before any configuration: the first
// configuration serves both, nothing is dropped.
TEST_F(QuarantineEngine, EveryRequestForTheIndexMadeBeforeTheConfigurationIsServed) {
    tw_quarantine_engine_delegate_t delegate(inventory().quarantine(), tw_test::qentry_services(inventory()));
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<tw_quarantine_data_base_t>> databases;
    for (int i = 0; i < 2; ++i)
        in_loop(io(), [&] {
            delegate.async_get_database(
                [&](const std::string& path, const std::shared_ptr<tw_quarantine_data_base_t>& db) {
                    paths.push_back(path);
                    databases.push_back(db);
                },
                {});
        });
    idle(io(), 100);
    EXPECT_TRUE(paths.empty());
    configure();
    ASSERT_TRUE(run_until(io(), [&] { return paths.size() == 2; }));
    EXPECT_TRUE(databases[0] && databases[1]);
    delegate.shutdown();
}

// Every user may read the index, so every user can hold a read lock on its
// -shm write lock byte. While one is held, root's scan still quarantines:
// the entry's index write is kept and lands once the lock goes; requests
// that only read are served meanwhile (a lock request, a subscription beside
// one already counted), and the index is never taken for failed.
TEST_F(QuarantineEngine, AHeldIndexLockKeepsWritesInOrderAndServesReads) {
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    const tw::QEntryId before = quarantine_file(*subscriber, "before.bin");
    ASSERT_NE(before.file_id(), 0);

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    const std::size_t notified = subscriber->peer->notified.size();
    // Two entries in a row: kept in the order they came.
    for (const char* name : {"during-1.bin", "during-2.bin"}) {
        const store_outcome_t out = quarantine(threat_for(file(name, "infected bytes\n")));
        ASSERT_FALSE(out.ec) << out.ec.message();
    }

    auto reader = connect(1000);
    in_loop(io(), [&] { reader->connection->quarantine_lock_request(7, before.file_id()); });
    ASSERT_TRUE(await(*reader, 1));
    EXPECT_EQ(reader->peer->events[0].rfind("lock 7 0 ", 0), 0u) << reader->peer->events[0];
    auto second = connect();
    EXPECT_EQ(subscribe(*second), "subscribed " + db_file());
    idle(io(), 300);
    EXPECT_EQ(subscriber->peer->notified.size(), notified) << "nothing is written while the lock is held";

    lock.reset();
    ASSERT_TRUE(run_until(io(), [&] { return subscriber->peer->notified.size() >= notified + 2; }));
    EXPECT_LT(subscriber->peer->notified[notified].file_id(), subscriber->peer->notified[notified + 1].file_id())
        << "the kept writes land in the order they came";
    in_loop(io(), [&] { reader->connection->quarantine_lock_request(8, subscriber->peer->notified.back().file_id()); });
    ASSERT_TRUE(await(*reader, 2));
    EXPECT_EQ(reader->peer->events[1].rfind("lock 8 0 ", 0), 0u) << reader->peer->events[1];

    EXPECT_EQ(engine().database_path(), db_file());
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/vorlo.quarantine_1.db")) << "no new numbered index";
}

// A user who holds the lock of an index an earlier run left (its -shm kept by
// a reader) keeps it from opening; the engine does not wait for the lock to
// go: a subscription is alarmed at once as a step meeting the lock is
// (EC_DATA_CORRUPTED), while the row of an entry quarantined meanwhile is kept,
// charged, and written into the same index once the lock goes.
TEST_F(QuarantineEngine, WhileALockKeepsTheIndexFromOpeningStepsFailAtOnceAndItsWritesAreKept) {
    start_engine();
    {
        auto subscriber = connect();
        ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
        quarantine_file(*subscriber, "before.bin");
    }
    sqlite_file_t reader(db_file());
    ASSERT_EQ(reader.scalar("SELECT COUNT(*) FROM file;"), "1");
    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());

    start_unconfigured();
    const auto budget = std::make_shared<counting_budget_t>(io());
    engine().charge_kept_writes(budget);
    auto subscriber = connect(1000);
    EXPECT_EQ(subscribe(*subscriber), "alarm 26");
    const store_outcome_t out = quarantine(threat_for(file("during.bin", "infected bytes\n")));
    ASSERT_FALSE(out.ec) << out.ec.message();
    EXPECT_TRUE(run_until(io(), [&] { return budget->used > 0; })) << "the kept row is charged";
    EXPECT_EQ(engine().database_path(), "");
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM file;"), "1") << "written while the lock is held";

    lock.reset();
    ASSERT_TRUE(run_until(io(), [&] { return !engine().database_path().empty(); }));
    EXPECT_EQ(engine().database_path(), db_file());
    EXPECT_EQ(subscribe(*subscriber), "subscribed " + tw_sqlite_copy_path(db_file()).string());
    EXPECT_TRUE(run_until(io(), [&] { return reader.scalar("SELECT COUNT(*) FROM file;") == "2"; }));
    EXPECT_TRUE(run_until(io(), [&] { return budget->used == 0; })) << budget->used;
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/vorlo.quarantine_1.db")) << "no new numbered index";
}

// A subscription while a user holds the index's lock is served when it only
// reads, even though a directory changed since its row was written (an entry
// quarantined during the lock, a second later): the row takes the
// directory's new times at a step that may write.
TEST_F(QuarantineEngine, ASubscriptionDuringAHeldIndexLockIsServedThoughADirectoryChangedSince) {
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    quarantine_file(*subscriber, "before.bin");
    const std::size_t notified = subscriber->peer->notified.size();

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    // The directory's times move past those its row holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const store_outcome_t out = quarantine(threat_for(file("during.bin", "infected bytes\n")));
    ASSERT_FALSE(out.ec) << out.ec.message();
    auto second = connect();
    EXPECT_EQ(subscribe(*second), "subscribed " + db_file());

    lock.reset();
    EXPECT_TRUE(run_until(io(), [&] { return subscriber->peer->notified.size() > notified; }));
    auto third = connect();
    EXPECT_EQ(subscribe(*third), "subscribed " + db_file());
    EXPECT_EQ(engine().database_path(), db_file());
    EXPECT_EQ(sqlite_file_t(db_file()).scalar("SELECT ctime FROM quarantine WHERE CAST(path AS TEXT) = '" + qdir() +
                                              "';"),
              std::to_string(lstat_of(qdir()).st_ctime))
        << "the row has the directory's times once it may be written";
}

// An operation whose files are done when its outcome meets the lock is
// answered as done; its row is written, and the subscribers told, once the
// lock goes.
TEST_F(QuarantineEngine, AnOperationsOutcomeMetByAHeldIndexLockIsAnsweredAndWrittenOnceTheLockGoes) {
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    const tw::QEntryId id = quarantine_file(*subscriber, "x/virus.bin");
    const std::size_t notified = subscriber->peer->notified.size();

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    EXPECT_EQ(op(*subscriber, 4, vx::QENTRY_ACTION_DELETE, id.file_id()), "op 4 0 1");
    EXPECT_FALSE(std::filesystem::exists(qdir() + "/" + id.entry_id() + ".i2"));
    idle(io(), 300);
    EXPECT_EQ(subscriber->peer->notified.size(), notified) << "the row waits for the lock";

    lock.reset();
    ASSERT_TRUE(run_until(io(), [&] { return subscriber->peer->notified.size() > notified; }));
    EXPECT_EQ(subscriber->peer->notified.back().file_id(), id.file_id());
    EXPECT_EQ(op(*subscriber, 5, vx::QENTRY_ACTION_DELETE, id.file_id()), "op 5 80 -");
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/vorlo.quarantine_1.db"));
}

// While index writes are kept behind a user's lock, what each costs in
// memory is charged to the budget the engine was given (root's, in the
// daemon), on the I/O thread; the charge goes back whichever way they
// leave: written once the lock goes, failed with the index (which is then
// switched for a new one), or dropped when the engine shuts down.
TEST_F(QuarantineEngine, KeptIndexWritesAreChargedUntilTheyLandFailWithTheIndexOrAreDropped) {
    enum class end_t { landed, shut_down, index_failed };
    struct case_t {
        const char* name;
        end_t end;
    };
    for (const case_t c : {case_t{"written once the lock goes", end_t::landed},
                           case_t{"dropped when the engine shuts down", end_t::shut_down},
                           case_t{"failed with the index", end_t::index_failed}}) {
        SCOPED_TRACE(c.name);
        // Shared with the wrapper: an index the engine opens after the case
        // has ended (the switch's new file, opened while the engine winds
        // down) still has a list to join.
        const auto opened = std::make_shared<std::vector<std::shared_ptr<failing_commit_t>>>();
        start_engine([opened](const std::shared_ptr<tw_quarantine_data_base_t>& db) {
            opened->push_back(std::make_shared<failing_commit_t>(db));
            return opened->back();
        });
        const auto budget = std::make_shared<counting_budget_t>(io());
        // Handed over outside the loop, as the daemon does before it runs.
        engine().charge_kept_writes(budget);
        auto subscriber = connect();
        ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
        const std::size_t notified = subscriber->peer->notified.size();

        auto lock = std::make_unique<shm_write_lock_t>(db_file());
        ASSERT_TRUE(lock->held());
        std::vector<std::uint64_t> charged;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "kept-" + std::to_string(static_cast<int>(c.end)) + "-" + std::to_string(i);
            const store_outcome_t out = quarantine(threat_for(file(name + ".bin", "infected bytes\n")));
            ASSERT_FALSE(out.ec) << out.ec.message();
            ASSERT_TRUE(run_until(io(), [&] { return budget->used > (charged.empty() ? 0 : charged.back()); }));
            charged.push_back(budget->used);
        }
        idle(io(), 200);
        EXPECT_EQ(budget->used, charged.back()) << "each kept write charged once";
        EXPECT_EQ(subscriber->peer->notified.size(), notified) << "nothing written yet";

        switch (c.end) {
        case end_t::landed:
            lock.reset();
            ASSERT_TRUE(run_until(io(), [&] { return subscriber->peer->notified.size() >= notified + 2; }));
            break;
        case end_t::shut_down:
            in_loop(io(), [&] { engine().shutdown(); });
            break;
        case end_t::index_failed:
            opened->back()->armed = true;
            lock.reset();
            ASSERT_TRUE(run_until(io(), [&] { return subscriber->peer->got("dropped 26"); }));
            break;
        }
        EXPECT_TRUE(run_until(io(), [&] { return budget->used == 0; })) << budget->used;
    }
}

// The index writes kept behind a user's lock are bounded per turn: past
// tw_quarantine_kept_writes_per_user outcomes of one user's operations, the
// next is not kept: the operation is answered as done, its files are gone,
// its row stays until the next sync of its directory (the write itself ends
// at once with EC_DATA_CORRUPTED, which only its subscribers' notice waits
// for), and an Error line says so, once a minute for that user. Root's
// writes are still kept and land once the lock goes, behind the user's that
// were.
TEST_F(QuarantineEngine, PastAUsersShareOfKeptWritesItsNextIsNotKeptWhileRootsStillAre) {
    constexpr std::uint32_t user = 4343;
    constexpr std::size_t past = 2;
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    // Root's scan quarantines them all at once.
    std::vector<store_outcome_t> stored(tw_quarantine_kept_writes_per_user + past);
    for (std::size_t i = 0; i < stored.size(); ++i)
        start_quarantine(threat_for(file("k/" + std::to_string(i) + ".bin", "infected\n")), stored[i]);
    ASSERT_TRUE(run_until(io(), [&] { return subscriber->peer->notified.size() == stored.size(); }));
    for (const store_outcome_t& out : stored) ASSERT_FALSE(out.ec) << out.ec.message();
    const std::vector<tw::QEntryId> ids = subscriber->peer->notified;

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    scoped_capture_log_t log;
    // A user's session raised to root's rights deletes every entry, each
    // request behind the one before.
    auto deleter = connect(user);
    in_loop(io(), [&] {
        for (std::size_t i = 0; i < ids.size(); ++i)
            deleter->connection->quarantine_op_request(static_cast<std::uint32_t>(i), vx::QENTRY_ACTION_DELETE,
                                                       ids[i].file_id(), "", "", token_principal(user));
    });
    ASSERT_TRUE(run_until(io(), [&] { return deleter->peer->events.size() == ids.size(); }, std::chrono::seconds(60)));
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < ids.size(); ++i) answers.push_back("op " + std::to_string(i) + " 0 1");
    EXPECT_EQ(deleter->peer->events, answers);
    EXPECT_EQ(log->lines_starting("Error: Quarantine: Busy too long: index writes are no longer kept to be written")
                  .size(),
              1u)
        << "once a minute for the user";
    // Root's scan quarantines while the user's share is full: kept.
    const std::size_t notified = subscriber->peer->notified.size();
    const store_outcome_t roots = quarantine(threat_for(file("k/roots.bin", "infected\n")));
    ASSERT_FALSE(roots.ec) << roots.ec.message();
    idle(io(), 200);
    EXPECT_EQ(subscriber->peer->notified.size(), notified) << "nothing is written while the lock is held";

    lock.reset();
    ASSERT_TRUE(run_until(io(), [&] {
        return subscriber->peer->notified.back().entry_id() == roots.announced->entry_id();
    })) << "root's write was kept";
    std::vector<std::size_t> not_kept;
    for (std::size_t i = tw_quarantine_kept_writes_per_user; i < ids.size(); ++i) not_kept.push_back(i);
    EXPECT_EQ(indexed(db_file(), ids), not_kept) << "the user's kept writes landed, the others were not kept";
}

// A subscription or a discovery that finds the index behind the disk while
// the lock is held is answered all the same; the rows it would have written
// land once the lock goes, and the subscribers hear of them then, once for
// every request that met the directory.
TEST_F(QuarantineEngine, RequestsThatFindTheIndexBehindWhileItsLockIsHeldAreAnsweredAndItsRowsWrittenOnceTheLockGoes) {
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    const tw::QEntryId indexed = quarantine_file(*subscriber, "indexed.bin");
    in_loop(io(), [&] { subscriber->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*subscriber, subscriber->peer->events.size() + 1));
    ASSERT_EQ(subscriber->peer->events.back(), "alarm 0");
    // Quarantined while nobody listens: its directory is recorded, its row is
    // not. The lock request runs behind that step.
    const store_outcome_t unindexed = quarantine(threat_for(file("unindexed.bin")));
    ASSERT_FALSE(unindexed.ec) << unindexed.ec.message();
    ASSERT_TRUE(unindexed.announced);
    auto reader = connect();
    in_loop(io(), [&] { reader->connection->quarantine_lock_request(1, indexed.file_id()); });
    ASSERT_TRUE(await(*reader, 1));

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    const auto told = [&](const client_t& client) {
        return std::count_if(client.peer->notified.begin(), client.peer->notified.end(), [&](const tw::QEntryId& id) {
            return id.entry_id() == unindexed.announced->entry_id();
        });
    };
    // The first subscriber again: every directory is read anew.
    EXPECT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    in_loop(io(), [&] { reader->connection->discovery_quarantine_request({root()}, 0); });
    ASSERT_TRUE(await(*reader, 2));
    EXPECT_EQ(reader->peer->events[1], "discovery 0 " + qdir());
    idle(io(), 300);
    EXPECT_EQ(told(*subscriber), 0) << "nothing is written while the lock is held";

    lock.reset();
    EXPECT_TRUE(run_until(io(), [&] { return told(*subscriber) > 0; }));
    idle(io(), 300);
    EXPECT_EQ(told(*subscriber), 1);
    for (const std::string& event : subscriber->peer->events) EXPECT_NE(event.rfind("dropped", 0), 0u) << event;
    EXPECT_EQ(engine().database_path(), db_file());
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/vorlo.quarantine_1.db"));
}

}  // namespace
