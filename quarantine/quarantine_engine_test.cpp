// The quarantine engine with its real delegate on a real store and tree: the
// quarantine thread waits for the index, which opens through the SQLite
// opener once configured; the delegate's discovery fan-in over client
// handlers; settings switching the index's tracing; the index's lock held
// by a root peer past the wait.
#include "quarantine/quarantine_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/sqlite_copy.h"
#include "quarantine/internal/quarantine_service.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_engine_road.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/user_lines_clock.h"

namespace {

using namespace tw_test;
using QuarantineEngine = engine_road_t;

void idle(boost::asio::io_context& io, int ms) {
    run_until(io, [] { return false; }, std::chrono::milliseconds(ms));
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
                });
        });
    idle(io(), 100);
    EXPECT_TRUE(paths.empty());
    configure();
    ASSERT_TRUE(run_until(io(), [&] { return paths.size() == 2; }));
    EXPECT_TRUE(databases[0] && databases[1]);
    delegate.shutdown();
}

// A new entry's index write is the work of the user whose entry it is: it
// takes that user's turn on the quarantine thread, whoever moved the file,
// so a user's flood of entries holds root's entry, and root's request after
// it, for a step of the user's each, not for the whole flood.
TEST_F(QuarantineEngine, ANewEntrysIndexWriteTakesItsOwnersTurn) {
    // Shared with the index, which outlives this body.
    struct hold_t {
        std::atomic<bool> armed{false};
        std::atomic<bool> holding{false};
        std::promise<void> gate;
    };
    const auto hold = std::make_shared<hold_t>();
    const std::shared_future<void> opened = hold->gate.get_future().share();
    // The thread is let go however the test ends.
    std::shared_ptr<void> let_go(nullptr, [hold](void*) {
        try {
            hold->gate.set_value();
        } catch (const std::future_error&) {
        }
    });
    start_engine([hold, opened](const std::shared_ptr<tw_quarantine_data_base_t>& db) {
        auto held = std::make_shared<failing_commit_t>(db);
        held->before_begin = [hold, opened] {
            if (!hold->armed.exchange(false)) return;
            hold->holding = true;
            opened.wait();
        };
        return held;
    });
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    // Root's second session: its notifications and its answer, in the order
    // they were written.
    auto asker = connect();
    ASSERT_EQ(subscribe(*asker), "subscribed " + db_file());
    const store_outcome_t users = quarantine(threat_for(file("users.bin", "infected bytes\n")));
    const store_outcome_t roots = quarantine(threat_for(file("roots.bin", "infected bytes\n")));
    ASSERT_TRUE(users.announced && roots.announced);
    ASSERT_TRUE(run_until(io(), [&] { return asker->peer->notified.size() >= 2; }));
    const std::int64_t some_id = asker->peer->notified.back().file_id();

    // The thread is held by a step of root's while the flood comes.
    hold->armed = true;
    in_loop(io(), [&] { subscriber->connection->quarantine_lock_request(1, some_id); });
    ASSERT_TRUE(run_until(io(), [&] { return hold->holding.load(); }));
    const std::size_t before = asker->peer->events.size();
    constexpr std::size_t flood = 20;
    in_loop(io(), [&] {
        for (std::size_t i = 0; i < flood; ++i) {
            auto entry = std::make_shared<vx::QEntry>(*users.announced);
            entry->mutable_stat()->set_uid(1000);
            store().entry_added(entry);
        }
        store().entry_added(std::make_shared<vx::QEntry>(*roots.announced));
        asker->connection->quarantine_lock_request(2, some_id);
    });
    // A request starts on a turn of the loop of its own: the lock request
    // reaches the thread before the thread is let go.
    in_loop(io(), [] {});
    let_go.reset();
    ASSERT_TRUE(run_until(io(), [&] { return asker->peer->events.size() >= before + flood + 2; }));

    const std::vector<std::string> events(asker->peer->events.begin() + static_cast<std::ptrdiff_t>(before),
                                          asker->peer->events.end());
    const auto is_of = [](const std::string& event, const std::string& entry_id) {
        return event.rfind("notify ", 0) == 0 && event.find(':' + entry_id + ':') != std::string::npos;
    };
    // How many of the user's entries were written before the first event
    // that `is` names.
    const auto users_before = [&](const std::function<bool(const std::string&)>& is) -> std::size_t {
        std::size_t count = 0;
        for (const std::string& event : events) {
            if (is(event)) return count;
            if (is_of(event, users.announced->entry_id())) ++count;
        }
        ADD_FAILURE() << "not answered";
        return flood;
    };
    EXPECT_LE(users_before([&](const std::string& e) { return is_of(e, roots.announced->entry_id()); }), 2u);
    EXPECT_LE(users_before([](const std::string& e) { return e.rfind("lock 2 ", 0) == 0; }), 3u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const std::string& e) { return is_of(e, users.announced->entry_id()); }),
              static_cast<std::ptrdiff_t>(flood));
}

// Only root's peers open the index, so a lock held past the wait is a
// peer's fault: the step that meets it fails alone with the code of a failed
// statement and one Error line, a scan's quarantine still moves its file,
// and the index stays: once the lock goes, requests are served by it again,
// and a new subscription brings in the entry whose row was not written.
TEST_F(QuarantineEngine, AStepMeetingAPeersLockFailsAloneWithOneErrorLineAndTheIndexStays) {
    start_engine();
    auto subscriber = connect();
    ASSERT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    const tw::QEntryId before = quarantine_file(*subscriber, "before.bin");
    ASSERT_NE(before.file_id(), 0);

    auto lock = std::make_unique<shm_write_lock_t>(db_file());
    ASSERT_TRUE(lock->held());
    scoped_capture_log_t log;
    auto reader = connect(1000);
    in_loop(io(), [&] { reader->connection->quarantine_lock_request(7, before.file_id()); });
    ASSERT_TRUE(await(*reader, 1));
    EXPECT_EQ(reader->peer->events[0].rfind("lock 7 26", 0), 0u) << reader->peer->events[0];
    EXPECT_EQ(log->lines_starting("Error: Quarantine: Database is busy: ").size(), 1u);
    EXPECT_EQ(log->lines_starting("Error: ").size(), 1u);
    const store_outcome_t during = quarantine(threat_for(file("during.bin", "infected bytes\n")));
    ASSERT_FALSE(during.ec) << during.ec.message();
    ASSERT_TRUE(during.announced);

    lock.reset();
    // A lock answered as failed stays taken, as one of an unknown id does:
    // its client's end releases it.
    reader->close();
    auto next = connect(1000);
    in_loop(io(), [&] { next->connection->quarantine_lock_request(8, before.file_id()); });
    ASSERT_TRUE(await(*next, 1));
    EXPECT_EQ(next->peer->events[0].rfind("lock 8 0 ", 0), 0u) << next->peer->events[0];
    // The only subscriber again: every directory is read anew.
    in_loop(io(), [&] { subscriber->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*subscriber, subscriber->peer->events.size() + 1));
    ASSERT_EQ(subscriber->peer->events.back(), "alarm 0");
    EXPECT_EQ(subscribe(*subscriber), "subscribed " + db_file());
    EXPECT_TRUE(run_until(io(), [&] {
        return std::any_of(subscriber->peer->notified.begin(), subscriber->peer->notified.end(),
                           [&](const tw::QEntryId& id) { return id.entry_id() == during.announced->entry_id(); });
    }));
    for (const std::string& event : subscriber->peer->events) EXPECT_NE(event.rfind("dropped", 0), 0u) << event;
    EXPECT_EQ(engine().database_path(), db_file());
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/vorlo.quarantine_1.db")) << "no new numbered index";
}

}  // namespace

namespace {

// A plain Warning a user's discovery causes on the quarantine thread (a
// quarantine directory writable by others, skipped) counts in that user's
// share of the log, however many discoveries it asks; root's are all written.
TEST_F(QuarantineEngine, TheWarningsOfAUsersDiscoveriesCountInItsShareOfTheLog) {
    start_engine();
    const std::string open_dir = root() + "/open";
    std::filesystem::create_directories(open_dir + "/.vorlo.quarantine");
    ASSERT_EQ(::chmod((open_dir + "/.vorlo.quarantine").c_str(), 0777), 0);
    tw_test::user_lines_clock_t clock;
    scoped_capture_log_t log;
    const auto discover = [&](std::uint32_t uid, int n) {
        auto client = connect(uid);
        for (int i = 0; i < n; ++i) {
            const std::size_t before = client->peer->events.size();
            in_loop(io(), [&] { client->connection->discovery_quarantine_request({open_dir}, nullptr); });
            ASSERT_TRUE(await(*client, before + 1));
        }
    };
    const auto skipped = [&] {
        return log->lines_starting("Warning: Quarantine: directory writable by others skipped").size();
    };
    discover(0, 5);
    const std::size_t roots = skipped();
    EXPECT_GE(roots, 5u) << "each of root's discoveries says so";
    discover(65534, 60);
    const std::size_t users = skipped() - roots;
    EXPECT_GT(users, 0u);
    EXPECT_LT(users, 20u) << "within the user's share of a second, not one a discovery";
    discover(0, 5);
    EXPECT_EQ(skipped(), roots + users + roots) << "root's lines are all written beside the user's";
}

}  // namespace
