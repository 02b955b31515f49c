// Client and vmon connections to the quarantine engine, run on a real store,
// tree and index: answers in each client's order, notifications, locks,
// subscriptions counted once per client, vmon's sync (awaited off the
// quarantine thread) and forwarding, and database failures mid-way.
#include "quarantine/quarantine_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/sqlite_copy.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/quarantine_dir.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_engine_road.h"
#include "tests/support/quarantine_index.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sparse_record.h"
#include "tests/support/sqlite_file.h"

namespace {

using namespace tw_test;

constexpr auto kDelete = vx::QENTRY_ACTION_DELETE;
constexpr auto kRestore = vx::QENTRY_ACTION_RESTORE;
class QuarantineConnection : public engine_road_t {
protected:
    // The tree root()/users with a quarantine directory of `owner`, which it
    // returns.
    std::string users_quarantine(std::uint32_t owner) {
        const std::string tree_q = root() + "/users/.vorlo.quarantine";
        file("users/x", "x");
        if (::mkdir(tree_q.c_str(), 0700) != 0 || ::chown(tree_q.c_str(), owner, owner) != 0) {
            ADD_FAILURE() << "a directory of uid " << owner;
        }
        return tree_q;
    }
    // Deletes every entry in one go with serials from `serial` on; the
    // events that follow, up to the last answer.
    std::vector<std::string> delete_in_one_go(client_t& client, const std::vector<tw::QEntryId>& ids,
                                                 std::uint32_t serial) {
        const std::size_t before = client.peer->events.size();
        in_loop(io(), [&] {
            for (std::size_t i = 0; i < ids.size(); ++i)
                client.connection->quarantine_op_request(serial + i, kDelete, ids[i].file_id(), "", "",
                                                         principal_of(0));
        });
        const std::string last = "op " + std::to_string(serial + ids.size() - 1);
        run_until(io(), [&] { return client.peer->got(last); });
        return {client.peer->events.begin() + before, client.peer->events.end()};
    }

    // A delete of vmon's entry `file_id` for `who`: refused with 24 and vmon
    // hears nothing, or forwarded, answered by vmon and applied.
    void expect_vmon_delete(client_t& client, vmon_t& vmon, std::uint32_t serial, std::int64_t file_id,
                            const tw_principal_t& who, bool forwarded) {
        const std::size_t asked = vmon.peer->forwarded.size();
        if (!forwarded) {
            EXPECT_EQ(op(client, serial, kDelete, file_id, "", "", who), "op " + std::to_string(serial) + " 24 -");
            EXPECT_EQ(vmon.peer->forwarded.size(), asked);
            return;
        }
        in_loop(io(), [&] { client.connection->quarantine_op_request(serial, kDelete, file_id, "", "", who); });
        ASSERT_TRUE(run_until(io(), [&] { return vmon.peer->forwarded.size() == asked + 1; }));
        EXPECT_EQ(vmon.peer->forwarded.back().file_id, file_id);
        const std::uint32_t vmon_serial = vmon.peer->forwarded.back().serial;
        EXPECT_TRUE(in_loop(io(), [&] {
            return vmon.connection->quarantine_op_response(vmon_serial, {}, vx::QENTRY_ACTION_DELETE);
        }));
        EXPECT_TRUE(client.peer->got("op " + std::to_string(serial) + " 0 1"));
    }
};

// An entry of `dir` (a quarantine directory), recorded as quarantined from
// `object` by `recorded_uid`, its files owned by `file_owner`; returns its id.
std::string plant_entry(const std::string& dir, const std::string& object, std::uint32_t recorded_uid,
                        uid_t file_owner, const std::string& data) {
    const std::string id = tw_new_uuid();
    vx::QEntry e;
    e.set_entry_id(id);
    e.set_restore_path("../" + std::filesystem::path(object).filename().string());
    e.set_creation_time(1);
    e.mutable_report()->set_object(object);
    e.mutable_stat()->set_dev(1);
    e.mutable_stat()->set_ino(2);
    e.mutable_stat()->set_uid(recorded_uid);
    e.mutable_stat()->set_gid(0);
    e.mutable_stat()->set_mode(0100600);
    tw_write_info_file(e, dir + "/" + id + ".i2", file_owner);
    write_file(dir + "/" + id + ".d2", data);
    if (::chown((dir + "/" + id + ".d2").c_str(), file_owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
    return id;
}


bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string chunk_of(const std::string& qdir) {
    struct stat st {};
    ::lstat(qdir.c_str(), &st);
    return tw_quarantine_dir_t(qdir, st).chunk_id();
}

// The index rows of an entry, as another connection to the file sees them.
std::size_t rows_of(const std::string& db, const std::string& entry_id) {
    sqlite_file_t file(db);
    return file.rows("SELECT file_id FROM file WHERE CAST(uuid AS TEXT)='" + entry_id + "';").size();
}

TEST_F(QuarantineConnection, AQuarantinedFileIsNotifiedRestoredByFileIdAndThenUnknown) {
    start_engine();
    auto client = connect();
    EXPECT_EQ(subscribe(*client), "subscribed " + db_file());

    const std::string path = file("docs/a.exe", "payload\n", 0750);
    const store_outcome_t out = quarantine(threat_for(path));
    ASSERT_FALSE(out.ec) << out.ec.message();
    ASSERT_TRUE(run_until(io(), [&] { return !client->peer->notified.empty(); }));
    const tw::QEntryId id = client->peer->notified.back();
    EXPECT_GT(id.file_id(), 0);
    EXPECT_EQ(id.entry_id(), out.announced->entry_id());
    EXPECT_EQ(id.chunk_id(), chunk_of(qdir()));
    EXPECT_FALSE(exists(path));

    EXPECT_EQ(op(*client, 1, kRestore, id.file_id()), "op 1 0 2");
    EXPECT_EQ(read_file(path), "payload\n");
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0750u);
    EXPECT_EQ(op(*client, 2, kRestore, id.file_id()), "op 2 80 -");
}

TEST_F(QuarantineConnection, DeleteRemovesTheEntryAndRescanIsRefused) {
    start_engine();
    auto client = connect();
    subscribe(*client);
    const tw::QEntryId id = quarantine_file(*client, "x/virus.bin");
    EXPECT_EQ(op(*client, 3, vx::QENTRY_ACTION_RESCAN, id.file_id()), "op 3 61 -");
    EXPECT_TRUE(exists(qdir() + "/" + id.entry_id() + ".i2"));
    EXPECT_EQ(op(*client, 4, kDelete, id.file_id()), "op 4 0 1");
    EXPECT_FALSE(exists(qdir() + "/" + id.entry_id() + ".i2"));
    EXPECT_FALSE(exists(qdir() + "/" + id.entry_id() + ".d2"));
    EXPECT_EQ(op(*client, 5, kDelete, id.file_id()), "op 5 80 -");
}

TEST_F(QuarantineConnection, RequestsMadeBeforeTheIndexOpensAreAnsweredAfterIt) {
    start_unconfigured();
    auto client = connect();
    in_loop(io(), [&] {
        client->connection->subscribe_to_quarantine();
        client->connection->quarantine_lock_request(1, 5);
        client->connection->discovery_quarantine_request({"relative/dir"}, 0);
    });
    run_until(io(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(client->peer->events.empty());
    configure();
    ASSERT_TRUE(await(*client, 3));
    EXPECT_EQ(client->peer->events, (std::vector<std::string>{"subscribed " + db_file(), "lock 1 80 ",
                                                               "discovery 20"}));
}

// The principal decides who the operation runs as: a bound token as root,
// a user (or root on the user's socket) as that user.
TEST_F(QuarantineConnection, ThePrincipalDecidesWhoTheOperationRunsAs) {
    start_engine();
    auto client = connect();
    subscribe(*client);
    const tw::QEntryId first = quarantine_file(*client, "t/one.bin");
    const tw::QEntryId second = quarantine_file(*client, "t/two.bin");
    // Root's entries: uid 4242 alone may not delete them.
    EXPECT_EQ(op(*client, 1, kDelete, first.file_id(), "", "", tw_principal_t(4242, {9, 0, 0})), "op 1 24 -");
    EXPECT_TRUE(exists(qdir() + "/" + first.entry_id() + ".d2"));
    EXPECT_EQ(op(*client, 2, kDelete, first.file_id(), "", "", principal_of(4242)), "op 2 24 -");
    EXPECT_EQ(op(*client, 3, kDelete, second.file_id(), "", "good", token_principal(4242)), "op 3 0 1");
}

TEST_F(QuarantineConnection, AnOperationOnALockedEntryWaitsForItsRelease) {
    start_engine();
    auto owner = connect();
    auto other = connect();
    subscribe(*owner);
    const tw::QEntryId id = quarantine_file(*owner, "l/locked.bin");
    const std::string data = qdir() + "/" + id.entry_id() + ".d2";

    in_loop(io(), [&] { owner->connection->quarantine_lock_request(7, id.file_id()); });
    ASSERT_TRUE(run_until(io(), [&] { return owner->peer->got("lock 7"); }));
    EXPECT_EQ(owner->peer->events.back(), "lock 7 0 " + data);

    in_loop(io(), [&] { other->connection->quarantine_lock_request(8, id.file_id()); });
    ASSERT_TRUE(await(*other, 1));
    EXPECT_EQ(other->peer->events.back(), "lock 8 2 ");

    // Its own operation waits too; another's unlock changes nothing.
    in_loop(io(), [&] {
        owner->connection->quarantine_op_request(9, kDelete, id.file_id(), "", "", principal_of(0));
    });
    in_loop(io(), [&] { other->connection->quarantine_unlock_request(10, id.file_id()); });
    run_until(io(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(owner->peer->got("op 9"));
    EXPECT_TRUE(exists(data));
    EXPECT_EQ(other->peer->events.size(), 1u) << "an unlock is not answered";

    in_loop(io(), [&] { owner->connection->quarantine_unlock_request(11, id.file_id()); });
    ASSERT_TRUE(run_until(io(), [&] { return owner->peer->got("op 9"); }));
    EXPECT_TRUE(owner->peer->got("op 9 0 1"));
    EXPECT_FALSE(exists(data));
}

TEST_F(QuarantineConnection, ClosingTheLockOwnerRunsTheWaitersAndAnUnknownIdStaysLocked) {
    start_engine();
    auto owner = connect();
    auto other = connect();
    in_loop(io(), [&] { owner->connection->quarantine_lock_request(1, 999); });
    ASSERT_TRUE(await(*owner, 1));
    EXPECT_EQ(owner->peer->events.back(), "lock 1 80 ");
    in_loop(io(), [&] { other->connection->quarantine_lock_request(2, 999); });
    ASSERT_TRUE(await(*other, 1));
    EXPECT_EQ(other->peer->events.back(), "lock 2 2 ") << "the lock of an unknown id stays held";

    in_loop(io(), [&] { other->connection->quarantine_op_request(3, kDelete, 999, "", "", principal_of(0)); });
    owner->close();
    ASSERT_TRUE(await(*other, 2));
    EXPECT_EQ(other->peer->events.back(), "op 3 80 -");
}

// One count per client: after every step the cache's count equals the
// clients subscribed, which the next newcomer shows by its re-sync.
TEST_F(QuarantineConnection, EachClientCountsOnceHoweverOftenItSubscribes) {
    start_engine();
    auto a = connect();
    auto b = connect();
    EXPECT_EQ(subscribe(*a), "subscribed " + db_file());
    EXPECT_EQ(subscribe(*a), "subscribed " + db_file()) << "answered again";
    in_loop(io(), [&] { b->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*b, 1));
    EXPECT_EQ(b->peer->events.back(), "alarm 12") << "not subscribed";

    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 3));
    EXPECT_EQ(a->peer->events.back(), "alarm 0");
    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 4));
    EXPECT_EQ(a->peer->events.back(), "alarm 12") << "a double subscription was counted once";

    // Nobody counts now: a file quarantined meanwhile gets no row, and the
    // next subscriber re-syncs the directory, which writes it.
    const store_outcome_t first = quarantine(threat_for(file("n/first.bin")));
    ASSERT_FALSE(first.ec);
    EXPECT_EQ(rows_of(db_file(), first.announced->entry_id()), 0u);
    EXPECT_EQ(subscribe(*b), "subscribed " + db_file());
    EXPECT_EQ(rows_of(db_file(), first.announced->entry_id()), 1u);

    // Closing a subscribed client uncounts it once.
    b->close();
    const store_outcome_t second = quarantine(threat_for(file("n/second.bin")));
    ASSERT_FALSE(second.ec);
    EXPECT_EQ(rows_of(db_file(), second.announced->entry_id()), 0u);
    auto c = connect();
    EXPECT_EQ(subscribe(*c), "subscribed " + db_file());
    EXPECT_EQ(rows_of(db_file(), second.announced->entry_id()), 1u);
}

TEST_F(QuarantineConnection, ASubscriptionWaitsForVmonsSyncAndAFailedLinkAlarmsIt) {
    start_engine();
    auto vmon = connect_vmon();
    EXPECT_TRUE(vmon->peer->syncs.empty()) << "nobody subscribed";
    auto a = connect();
    in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 1; }));
    EXPECT_EQ(vmon->peer->syncs[0], db_file());
    run_until(io(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(a->peer->events.empty()) << "answered only after the sync";
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*a, 1));
    EXPECT_EQ(a->peer->events.back(), "subscribed " + db_file());

    // A second client's sync ends with the link's failure: alarmed, uncounted.
    auto b = connect();
    in_loop(io(), [&] { b->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 2; }));
    in_loop(io(), [&] { vmon->connection->ipc_error(cf_errno_code(EPIPE)); });
    ASSERT_TRUE(await(*b, 1));
    EXPECT_EQ(b->peer->events.back(), "alarm " + std::to_string(EPIPE));
    in_loop(io(), [&] { b->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*b, 2));
    EXPECT_EQ(b->peer->events.back(), "alarm 12") << "a subscription ending in an alarm is not counted";

    // An unrequested sync on a newer vmon is only a warning.
    vmon->close();
    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 2));
    auto second = connect_vmon();
    scoped_capture_log_t log;
    in_loop(io(), [&] { second->connection->quarantine_db_synced(); });
    EXPECT_TRUE(log->has_part("Unexpected quarantine database sync response"));
}

// A client's requests run one at a time in the order they came, each to its
// answer: a subscription whose answer waits for vmon's sync, and an
// unsubscription and a subscription sent right behind it, are answered in
// that order, and the client ends subscribed.
TEST_F(QuarantineConnection, AClientsRequestsSentBackToBackAreAnsweredInTheirOrder) {
    start_engine();
    auto vmon = connect_vmon();
    auto client = connect(1000);
    in_loop(io(), [&] {
        client->connection->subscribe_to_quarantine();
        client->connection->unsubscribe_from_quarantine();
        client->connection->subscribe_to_quarantine();
    });
    // vmon confirms each sync it is asked for.
    for (std::size_t confirmed = 0; client->peer->events.size() < 3;) {
        ASSERT_TRUE(run_until(io(), [&] {
            return vmon->peer->syncs.size() > confirmed || client->peer->events.size() >= 3;
        }));
        if (vmon->peer->syncs.size() > confirmed) {
            ++confirmed;
            in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
        }
    }
    // A user's session reads the users' copy.
    const std::string copy = tw_sqlite_copy_path(db_file()).string();
    EXPECT_EQ(client->peer->events, (std::vector<std::string>{"subscribed " + copy, "alarm 0", "subscribed " + copy}));
    const tw::QEntryId id = quarantine_file(*client, "o/after.bin");
    EXPECT_NE(id.file_id(), 0) << "subscribed: told of a new entry";
}

// vmon's sync is awaited off the quarantine thread: while a vmon that does
// not confirm holds a user's subscription, another user's lock request,
// root's operation on an entry and root's scan quarantining a file are
// served; the subscription is answered once vmon confirms.
TEST_F(QuarantineConnection, WhileVmonsSyncIsOutstandingOtherUsersAreServed) {
    start_engine();
    auto roots = connect();
    ASSERT_EQ(subscribe(*roots), "subscribed " + db_file()) << "no vmon yet";
    const tw::QEntryId locked = quarantine_file(*roots, "v/locked.bin");
    const tw::QEntryId deleted = quarantine_file(*roots, "v/deleted.bin");
    // A subscriber is there: vmon is asked to sync as it connects.
    auto vmon = connect_vmon();
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 1; }));
    auto waiting = connect(1000);
    in_loop(io(), [&] { waiting->connection->subscribe_to_quarantine(); });

    auto other = connect(1001);
    in_loop(io(), [&] { other->connection->quarantine_lock_request(1, locked.file_id()); });
    ASSERT_TRUE(await(*other, 1));
    EXPECT_EQ(other->peer->events[0], "lock 1 0 " + qdir() + "/" + locked.entry_id() + ".d2");
    EXPECT_EQ(op(*roots, 2, kDelete, deleted.file_id()), "op 2 0 1");
    EXPECT_NE(quarantine_file(*roots, "v/new.bin").file_id(), 0);
    EXPECT_TRUE(waiting->peer->events.empty()) << "the subscription waits for vmon";
    EXPECT_EQ(vmon->peer->syncs.size(), 1u);

    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 2; }));
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*waiting, 1));
    EXPECT_EQ(waiting->peer->events.back(), "subscribed " + tw_sqlite_copy_path(db_file()).string());
}

// A repeated subscription is answered after vmon brought its entries in
// again, and still counts once.
TEST_F(QuarantineConnection, ARepeatedSubscriptionAsksVmonAgainAndCountsOnce) {
    start_engine();
    auto vmon = connect_vmon();
    auto a = connect();
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
        ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == round; }));
        run_until(io(), [] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(a->peer->events.size(), round - 1) << "answered only after the sync";
        in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
        ASSERT_TRUE(await(*a, round));
        EXPECT_EQ(a->peer->events.back(), "subscribed " + db_file());
    }
    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 3));
    EXPECT_EQ(a->peer->events.back(), "alarm 0");
    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 4));
    EXPECT_EQ(a->peer->events.back(), "alarm 12") << "counted once";
}

// A discovery that meets vmon's directory is answered once vmon synced, with
// the paths found, or with the link's error and no path.
TEST_F(QuarantineConnection, ADiscoveryMeetingVmonsDirectoryWaitsForTheSync) {
    start_engine();
    auto vmon = connect_vmon();
    auto client = connect();
    in_loop(io(), [&] { client->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 1; }));
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*client, 1));
    write_file(qdir() + "/VMON", "");

    in_loop(io(), [&] { client->connection->discovery_quarantine_request({root()}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 2; }));
    run_until(io(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(client->peer->events.size(), 1u) << "answered only after the sync";
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*client, 2));
    EXPECT_EQ(client->peer->events.back(), "discovery 0 " + qdir());

    in_loop(io(), [&] { client->connection->discovery_quarantine_request({root()}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 3; }));
    in_loop(io(), [&] { vmon->connection->ipc_error(cf_errno_code(EPIPE)); });
    ASSERT_TRUE(await(*client, 3));
    EXPECT_EQ(client->peer->events.back(), "discovery " + std::to_string(EPIPE));
}

// A vmon that never answers holds the subscription that waits for it (not
// the quarantine thread); shutdown cancels that subscription.
TEST_F(QuarantineConnection, ShutdownReleasesASyncVmonNeverAnswers) {
    start_engine();
    auto vmon = connect_vmon();
    auto client = connect();
    in_loop(io(), [&] { client->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 1; }));
    in_loop(io(), [&] { engine().shutdown(); });
    EXPECT_EQ(client->peer->events, (std::vector<std::string>{"alarm " + std::to_string(ECANCELED)}));
    // Requests after shutdown are not answered.
    in_loop(io(), [&] { client->connection->quarantine_lock_request(1, 1); });
    settle(io());
    EXPECT_EQ(client->peer->events.size(), 1u);
}

TEST_F(QuarantineConnection, AClientGoneWithRequestsInFlightIsSentNothing) {
    start_engine();
    auto client = connect();
    const auto peer = client->peer;
    in_loop(io(), [&] {
        client->connection->subscribe_to_quarantine();
        client->connection->quarantine_lock_request(1, 42);
        client->connection->discovery_quarantine_request({root()}, 0);
        client->connection.reset();
    });
    run_until(io(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(peer->events.empty());
    // Its lock went with it.
    auto other = connect();
    in_loop(io(), [&] { other->connection->quarantine_lock_request(2, 42); });
    ASSERT_TRUE(await(*other, 1));
    EXPECT_EQ(other->peer->events.back(), "lock 2 80 ");
}

TEST_F(QuarantineConnection, ANewVmonCancelsTheOldOnesWaitingSubscription) {
    start_engine();
    auto first = connect_vmon();
    auto a = connect();
    in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return first->peer->syncs.size() == 1; }));
    auto second = connect_vmon();
    ASSERT_TRUE(await(*a, 1));
    EXPECT_EQ(a->peer->events.back(), "alarm " + std::to_string(ECANCELED));
    first->close();
    // The second stays: a new subscription syncs through it.
    EXPECT_EQ(second->peer->syncs.size(), 0u);
    in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return second->peer->syncs.size() == 1; }));
    in_loop(io(), [&] { second->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*a, 2));
    EXPECT_EQ(a->peer->events.back(), "subscribed " + db_file());
}

// Operations on vmon's entries go to vmon, and its answer reaches the client.
TEST_F(QuarantineConnection, OperationsOnVmonsEntriesAreForwarded) {
    start_engine();
    auto client = connect();
    subscribe(*client);
    const tw::QEntryId id = quarantine_file(*client, "v/owned.bin");
    {
        sqlite_file_t db(db_file());
        db.exec("UPDATE file SET director=" + std::to_string(tw_vmon_director) +
                " WHERE file_id=" + std::to_string(id.file_id()) + ";");
    }
    EXPECT_EQ(op(*client, 1, kDelete, id.file_id()), "op 1 111 -") << "no vmon";
    EXPECT_EQ(op(*client, 2, kDelete, id.file_id(), "", "", principal_of(500)), "op 2 24 -")
        << "another user without token";

    auto vmon = connect_vmon();
    // A sync for the subscribed client goes out with the connection.
    EXPECT_EQ(vmon->peer->syncs.size(), 1u);
    in_loop(io(), [&] {
        client->connection->quarantine_op_request(3, kRestore, id.file_id(), "", "tok", token_principal(500));
    });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->forwarded.size() == 1; }));
    EXPECT_EQ(vmon->peer->forwarded[0].token, "tok");
    const std::uint32_t serial = vmon->peer->forwarded[0].serial;
    EXPECT_TRUE(in_loop(io(), [&] {
        return vmon->connection->quarantine_op_response(serial, {}, vx::QENTRY_ACTION_RESTORE);
    }));
    EXPECT_TRUE(client->peer->got("op 3 0 2"));
    scoped_capture_log_t log;
    EXPECT_FALSE(in_loop(io(), [&] { return vmon->connection->quarantine_op_response(serial, {}, std::nullopt); }));
    EXPECT_TRUE(log->has_part("Unexpected VMON quarantine operation response"));

    // Pending at shutdown: cancelled.
    in_loop(io(), [&] {
        client->connection->quarantine_op_request(4, kDelete, id.file_id(), "", "", principal_of(0));
    });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->forwarded.size() == 2; }));
    in_loop(io(), [&] { engine().shutdown(); });
    EXPECT_TRUE(client->peer->got("op 4 " + std::to_string(ECANCELED) + " -"));
}

// vmon's entries obey the daemon's rule: root rights (root's socket or a
// bound token) or the user the entry belongs to; a refused request never
// reaches vmon.
TEST_F(QuarantineConnection, AVmonEntryIsForwardedOnlyForWhoMayActOnIt) {
    const std::vector<vmon_access_case_t> cases = vmon_access_cases(500, 501);
    start_engine();
    auto client = connect();
    subscribe(*client);
    std::vector<tw::QEntryId> ids;
    for (const vmon_access_case_t& c : cases) {
        ids.push_back(quarantine_file(*client, "o/" + std::to_string(ids.size()) + ".bin"));
        sqlite_file_t db(db_file());
        make_vmon_entry(db, ids.back().file_id(), c.owner);
    }
    auto vmon = connect_vmon();
    std::uint32_t serial = 0;
    for (const vmon_access_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const tw::QEntryId& id = ids[serial++];
        expect_vmon_delete(*client, *vmon, serial, id.file_id(), c.who, c.forwarded);
    }
}

// Whose a vmon entry is follows its directory's owner like any entry's: in a
// user's directory the entry is that user's whatever uid its record names, and
// a directory that is not the one recorded any more names nobody.
TEST_F(QuarantineConnection, AVmonEntryOfAUsersDirectoryIsForwardedForThatUserOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
    constexpr std::uint32_t owner = 500, named = 501;
    start_engine();
    auto client = connect();
    subscribe(*client);
    const std::string tree = root() + "/users", tree_q = users_quarantine(owner);
    const std::string id = plant_entry(tree_q, tree + "/restored.bin", named, owner, "the user's entry");
    in_loop(io(), [&] { client->connection->discovery_quarantine_request({tree}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return client->peer->got("discovery 0 " + tree_q); }));
    std::int64_t file_id = 0;
    {
        sqlite_file_t db(db_file());
        file_id = std::stoll(db.scalar("SELECT file_id FROM file WHERE CAST(uuid AS TEXT)='" + id + "';"));
        make_vmon_entry(db, file_id, named);
    }
    auto vmon = connect_vmon();

    const struct {
        const char* name;
        tw_principal_t who;
        bool swapped;  // the directory replaced by another at its path
        bool forwarded;
    } cases[] = {
        {"the user its record names", principal_of(named), false, false},
        {"the directory's owner", principal_of(owner), false, true},
        {"root", principal_of(0), false, true},
        {"the directory's owner, directory swapped", principal_of(owner), true, false},
    };
    std::uint32_t serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++serial;
        if (c.swapped) {
            ASSERT_EQ(::rename(tree_q.c_str(), (tree + "/moved").c_str()), 0);
            ASSERT_EQ(::mkdir(tree_q.c_str(), 0700), 0);
            ASSERT_EQ(::chown(tree_q.c_str(), owner, owner), 0);
        }
        expect_vmon_delete(*client, *vmon, serial, file_id, c.who, c.forwarded);
    }
}

// A record of zeros with holes costs a user nothing on disk: padded past a
// user's record bound, it stays out of the index like any damaged record,
// while the same record in the daemon's own directory is indexed.
TEST_F(QuarantineConnection, ASparseRecordPastTheUsersBoundIsNotIndexedFromAUsersDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
    constexpr std::uint32_t owner = 500;
    start_engine();
    auto client = connect();
    subscribe(*client);
    const std::string tree = root() + "/users", tree_q = users_quarantine(owner);
    const std::string kept = plant_entry(tree_q, tree + "/kept.bin", owner, owner, "a");
    const std::string padded = plant_entry(tree_q, tree + "/padded.bin", owner, owner, "b");
    ASSERT_TRUE(pad_record_with_hole(tree_q + "/" + padded + ".i2", tw_user_info_file_max_size));
    const std::string own = plant_entry(qdir(), root() + "/own.bin", 0, 0, "c");
    ASSERT_TRUE(pad_record_with_hole(qdir() + "/" + own + ".i2", tw_user_info_file_max_size));

    scoped_capture_log_t log;
    in_loop(io(), [&] { client->connection->discovery_quarantine_request({tree, root()}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return client->peer->got("discovery 0 "); }));
    EXPECT_EQ(rows_of(db_file(), kept), 1u);
    EXPECT_EQ(rows_of(db_file(), padded), 0u);
    EXPECT_EQ(rows_of(db_file(), own), 1u);
    EXPECT_TRUE(log->has_part("Quarantine: Parse: ")) << "skipped as damage, with its line";
    EXPECT_TRUE(exists(tree_q + "/" + padded + ".i2"));
}

// Runs the loop one handler at a time until `done`, which is asked after
// each one (and `between` with it).
template <class Done>
bool run_each_until(boost::asio::io_context& io, Done done, const std::function<void()>& between = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
        between();
    }
    return done();
}

// A user's subscription that syncs a large directory of the user's reads a
// share of its records per step, in the user's turns: root's request, asked
// right after it, is answered between two of those steps, before the user's.
TEST_F(QuarantineConnection, RootIsAnsweredBetweenTwoStepsOfAUsersLargeSync) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
    constexpr std::uint32_t owner = 500;
    start_engine();
    const std::string tree = root() + "/users", tree_q = users_quarantine(owner);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 8 * tw_quarantine_sync_step_records; ++i)
        ids.push_back(plant_entry(tree_q, tree + "/f" + std::to_string(i), owner, owner, "x"));
    // Known to the index, with no subscriber: the user's pass, the only one,
    // syncs every directory.
    auto finder = connect();
    in_loop(io(), [&] { finder->connection->discovery_quarantine_request({tree}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return finder->peer->got("discovery 0 "); }));
    EXPECT_EQ(rows_of(db_file(), ids.front()), 0u);

    auto user = connect(owner);
    auto root_client = connect();
    in_loop(io(), [&] {
        user->connection->subscribe_to_quarantine();
        root_client->connection->quarantine_lock_request(1, 12345);
    });
    // One handler at a time: what each answer found is seen as it came.
    ASSERT_TRUE(run_each_until(io(), [&] { return !root_client->peer->events.empty(); }));
    EXPECT_FALSE(user->peer->got("subscribed")) << "root waits for the user's whole sync";
    ASSERT_TRUE(run_until(io(), [&] { return user->peer->got("subscribed"); }));
    for (const std::string& id : ids) EXPECT_EQ(rows_of(db_file(), id), 1u);
}

// The descriptors of this process open on the directory `path`.
std::size_t descriptors_on(const std::string& path) {
    std::size_t count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
    }
    return count;
}

// The rows the index holds of the directory at `qdir`.
std::size_t rows_under(const std::string& db, const std::string& qdir) {
    sqlite_file_t file(db);
    return std::stoul(file.scalar("SELECT COUNT(*) FROM file f JOIN quarantine q ON f.quarantine_id = "
                                  "q.quarantine_id WHERE CAST(q.path AS TEXT) = '" +
                                  qdir + "';"));
}

// Many sessions of one user subscribing or discovering at once each sync
// every directory they reach: the user holds one sync in progress at a time
// (its directory held open and its names read), the others waiting in its
// turn, while another user's subscription is served beside them.
TEST_F(QuarantineConnection, OneUserHoldsOneSyncInProgressWhateverItsSessionsAsk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
    constexpr std::uint32_t owner = 500, other = 600;
    constexpr std::size_t sessions = 8;
    const struct {
        const char* name;
        std::size_t discovering;  // of the sessions; the others subscribe
    } cases[] = {{"subscriptions", 0}, {"subscriptions and discoveries", sessions / 2}};
    start_engine();
    const std::string tree = root() + "/users", tree_q = users_quarantine(owner);
    for (std::size_t i = 0; i < 32 * tw_quarantine_sync_step_records; ++i)
        plant_entry(tree_q, tree + "/f" + std::to_string(i), owner, owner, "x");
    auto finder = connect();
    in_loop(io(), [&] { finder->connection->discovery_quarantine_request({tree}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return finder->peer->got("discovery 0 "); }));
    const std::size_t idle_descriptors = descriptors_on(tree_q);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<client_t>> users;
        for (std::size_t i = 0; i < sessions; ++i) users.push_back(connect(owner));
        // A first subscriber of its own: its pass syncs every directory.
        auto another = connect(other);
        in_loop(io(), [&] {
            for (std::size_t i = 0; i < sessions; ++i) {
                // As root's principal (a token's), which still queues as
                // the socket's uid.
                if (i < c.discovering)
                    users[i]->connection->discovery_quarantine_request({tree}, 0);
                else
                    users[i]->connection->subscribe_to_quarantine();
            }
            another->connection->subscribe_to_quarantine();
        });
        std::size_t most = 0;
        const auto answered = [&](std::size_t i) {
            return users[i]->peer->got(i < c.discovering ? "discovery 0 " : "subscribed");
        };
        const auto all_answered = [&] {
            for (std::size_t i = 0; i < sessions; ++i)
                if (!answered(i)) return false;
            return true;
        };
        bool another_first = false;
        ASSERT_TRUE(run_each_until(io(), all_answered, [&] {
            most = std::max(most, descriptors_on(tree_q));
            if (another->peer->got("subscribed") && !all_answered()) another_first = true;
        }));
        // A sync in progress holds two descriptors of its directory (the
        // directory and its listing): one sync of each user at most.
        EXPECT_LE(most, idle_descriptors + 2 * 2) << "each user holds one sync in progress";
        EXPECT_TRUE(another_first) << "the other user's sync is served beside them";
        // Every session leaves, so that the next case's are its first
        // subscribers again.
        users.clear();
        another.reset();
        ASSERT_TRUE(run_each_until(io(), [&] { return descriptors_on(tree_q) == idle_descriptors; }));
    }
}

// A user's subscription brings a large directory of its own in step with the
// index a share of its records a step: a request of root's queued after its
// first step is answered before its last.
TEST_F(QuarantineConnection, ASyncOfALargeDirectoryGoesInStepsThatOthersRunBetween) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user";
    constexpr std::uint32_t owner = 500;
    constexpr std::size_t records = 16 * tw_quarantine_sync_step_records;
    start_engine();
    const std::string tree = root() + "/users", tree_q = users_quarantine(owner);
    for (std::size_t i = 0; i < records; ++i) plant_entry(tree_q, tree + "/f" + std::to_string(i), owner, owner, "x");
    auto finder = connect();
    in_loop(io(), [&] { finder->connection->discovery_quarantine_request({tree}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return finder->peer->got("discovery 0 "); }));
    ASSERT_EQ(rows_under(db_file(), tree_q), 0u) << "nobody subscribed: no entry rows";

    auto user = connect(owner);
    in_loop(io(), [&] { user->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_each_until(io(), [&] { return rows_under(db_file(), tree_q) > 0; }));
    auto root_client = connect();
    in_loop(io(), [&] { root_client->connection->quarantine_lock_request(1, 12345); });
    ASSERT_TRUE(run_each_until(io(), [&] { return !root_client->peer->events.empty(); }));
    EXPECT_LT(rows_under(db_file(), tree_q), records) << "root waits for the whole sync";
    EXPECT_TRUE(run_until(io(), [&] { return rows_under(db_file(), tree_q) == records; }));
}

// A database failure in the middle of a client's requests: the step that met
// it fails, subscribers are alarmed and the index reopens; the steps before
// it stand, and the one after it waits for the new index, where the old
// file id names nothing.
TEST_F(QuarantineConnection, AFailedWriteFailsItsStepAndTheIndexReopens) {
    start_engine();
    auto client = connect();
    subscribe(*client);
    std::vector<tw::QEntryId> ids;
    for (const char* name : {"b/1.bin", "b/2.bin", "b/3.bin"}) ids.push_back(quarantine_file(*client, name));
    {
        sqlite_file_t db(db_file());
        db.exec("CREATE TRIGGER planted BEFORE DELETE ON file WHEN OLD.file_id=" + std::to_string(ids[1].file_id()) +
                " BEGIN SELECT RAISE(ABORT, 'planted'); END;");
    }
    EXPECT_EQ(delete_in_one_go(*client, ids, 20),
              (std::vector<std::string>{"op 20 0 1",
                                        "notify " + std::to_string(ids[0].file_id()) + ":" + ids[0].entry_id() + ":" +
                                            ids[0].chunk_id(),
                                        "dropped 26", "op 21 26 -", "op 22 80 -"}));
    {
        sqlite_file_t db(db_file());
        db.exec("DROP TRIGGER planted;");
    }
    // The index reopens (the opener may move on to its next file).
    ASSERT_TRUE(run_until(io(), [&] { return !engine().database_path().empty(); }));
    EXPECT_EQ(subscribe(*client), "subscribed " + engine().database_path());
}

// An index that failed is replaced by a new file whose records start empty:
// it takes over every directory the old one knew (a tree's quarantine found
// by discovery, the store's own), so the next subscription lists the same
// entries and they restore by their new file ids.
TEST_F(QuarantineConnection, ANewIndexAfterAFailureListsTheEntriesOfEveryDirectoryTheOldOneKnew) {
    start_engine();
    auto client = connect();
    subscribe(*client);
    const tw::QEntryId stored = quarantine_file(*client, "s/one.bin");
    // A tree's own quarantine, known to the index only through a discovery.
    const std::string tree = root() + "/tree", tree_q = tree + "/.vorlo.quarantine";
    file("tree/x", "x");
    ASSERT_EQ(::mkdir(tree_q.c_str(), 0700), 0);
    const std::string tree_id = plant_entry(tree_q, tree + "/restored.bin", 0, 0, "tree's entry");
    in_loop(io(), [&] { client->connection->discovery_quarantine_request({tree}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return client->peer->got("discovery 0 " + tree_q); }));

    // The next row written fails: the entry the store just made is on disk,
    // its row is not.
    const std::string old_file = db_file();
    {
        sqlite_file_t db(old_file);
        db.exec("CREATE TRIGGER planted BEFORE INSERT ON file BEGIN SELECT RAISE(ABORT, 'planted'); END;");
    }
    const store_outcome_t late = quarantine(threat_for(file("s/two.bin")));
    ASSERT_FALSE(late.ec);
    ASSERT_TRUE(run_until(io(), [&] { return client->peer->got("dropped 26"); }));
    ASSERT_TRUE(run_until(io(), [&] {
        return !engine().database_path().empty() && engine().database_path() != old_file;
    }));
    EXPECT_TRUE(exists(old_file)) << "the failed file stays";

    EXPECT_EQ(subscribe(*client), "subscribed " + engine().database_path());
    // What a subscriber reads in the new file.
    std::map<std::string, std::int64_t> listed;
    for (const std::string& row : sqlite_file_t(engine().database_path())
                                      .rows("SELECT CAST(uuid AS TEXT) || ' ' || file_id FROM file;")) {
        listed[row.substr(0, row.find(' '))] = std::stoll(row.substr(row.find(' ') + 1));
    }
    ASSERT_EQ(listed.count(stored.entry_id()), 1u) << "the store's directory";
    ASSERT_EQ(listed.count(late.announced->entry_id()), 1u) << "the entry whose row was lost";
    ASSERT_EQ(listed.count(tree_id), 1u) << "the tree's directory";
    EXPECT_EQ(op(*client, 2, kRestore, listed[tree_id]), "op 2 0 2");
    EXPECT_EQ(read_file(tree + "/restored.bin"), "tree's entry");
    EXPECT_EQ(op(*client, 3, kRestore, listed[stored.entry_id()]), "op 3 0 2");
}

// One row whose stored entry another program wrote badly fails only the
// request that read it: no alarm, no new index file, and the others go on.
TEST_F(QuarantineConnection, AnUnparsableRowFailsOnlyItsOwnRequest) {
    start_engine();
    auto client = connect();
    auto other = connect();
    subscribe(*client);
    subscribe(*other);
    const tw::QEntryId bad = quarantine_file(*client, "r/bad.bin");
    const tw::QEntryId good = quarantine_file(*client, "r/good.bin");
    {
        sqlite_file_t db(db_file());
        db.exec("UPDATE file SET entry=X'FFFF' WHERE file_id=" + std::to_string(bad.file_id()) + ";");
    }
    const std::string before = sqlite_file_t(db_file()).scalar("SELECT group_concat(file_id || hex(entry)) FROM file;");
    const std::size_t other_events = other->peer->events.size();
    EXPECT_EQ(op(*client, 1, kDelete, bad.file_id()), "op 1 26 -");
    EXPECT_EQ(sqlite_file_t(db_file()).scalar("SELECT group_concat(file_id || hex(entry)) FROM file;"), before);
    EXPECT_EQ(engine().database_path(), db_file());
    run_until(io(), [] { return false; }, std::chrono::milliseconds(100));
    for (std::size_t i = other_events; i < other->peer->events.size(); ++i)
        for (const char* alarm : {"alarm", "dropped"})
            EXPECT_NE(other->peer->events[i].rfind(alarm, 0), 0u) << other->peer->events[i];
    EXPECT_EQ(op(*client, 2, kDelete, good.file_id()), "op 2 0 1");
}

// A commit that fails loses its step: answered 26, and nobody is told of the
// entry whose row was lost; the client's next requests wait for the new
// index, where the old file ids name nothing.
TEST_F(QuarantineConnection, AFailedCommitFailsItsStep) {
    std::vector<std::shared_ptr<failing_commit_t>> opened;
    start_engine([&](const std::shared_ptr<tw_quarantine_data_base_t>& db) {
        opened.push_back(std::make_shared<failing_commit_t>(db));
        return opened.back();
    });
    auto client = connect();
    subscribe(*client);
    std::vector<tw::QEntryId> ids;
    for (const char* name : {"c/1.bin", "c/2.bin", "c/3.bin"}) ids.push_back(quarantine_file(*client, name));
    opened.back()->armed = true;
    EXPECT_EQ(delete_in_one_go(*client, ids, 30),
              (std::vector<std::string>{"dropped 26", "op 30 26 -", "op 31 80 -", "op 32 80 -"}));
    ASSERT_TRUE(run_until(io(), [&] { return opened.size() == 2 && !engine().database_path().empty(); }));
    EXPECT_EQ(subscribe(*client), "subscribed " + engine().database_path());
}

// A client that registers as restore and discovery handler and keeps the
// requests, for the test to answer or leave unanswered.
struct handler_client_t : handler_requests_t {
    std::vector<std::uint32_t> restores;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> discoveries;
    void handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry&, const std::string&,
                                       const vx::FileStat&) override {
        restores.push_back(serial);
    }
    void handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& paths,
                                  const tw_op_handler_t::paths_t&) override {
        discoveries.emplace_back(serial, std::vector<std::string>(paths.begin(), paths.end()));
    }
};

class QuarantineHandlers : public QuarantineConnection {
protected:
    std::shared_ptr<tw_op_handler_t> register_handler(bool restore, bool discovery) {
        tw::Handlers flags;
        flags.set_restore_qentry(restore);
        flags.set_discovery(discovery);
        tw_op_handler_registry_t::paths_t paths;
        paths.Add(std::string(root()));
        return in_loop(io(), [&] { return registry().register_handlers(&handler, flags, paths); });
    }
    void idle(int ms) {
        run_until(io(), [] { return false; }, std::chrono::milliseconds(ms));
    }
    handler_client_t handler;
};

// A user's restore that a client's handler never answers holds that request
// alone: root is served meanwhile, and past its limit the restore fails as
// when the handler's client is gone, the entry as it was.
TEST_F(QuarantineHandlers, ARestoreHandlerThatNeverAnswersFailsOnlyItsRequestPastTheLimit) {
    waits.handler = std::chrono::milliseconds(400);
    start_engine();
    auto root_client = connect(0);
    subscribe(*root_client);
    const tw::QEntryId held = quarantine_file(*root_client, "h/held.bin");
    const tw::QEntryId other = quarantine_file(*root_client, "h/other.bin");
    auto handlers = register_handler(true, false);
    auto user = connect(1000);
    scoped_capture_log_t log;
    in_loop(io(), [&] {
        user->connection->quarantine_op_request(1, kRestore, held.file_id(), "", "", token_principal(1000));
    });
    ASSERT_TRUE(run_until(io(), [&] { return handler.restores.size() == 1; }));

    EXPECT_EQ(op(*root_client, 2, kDelete, other.file_id()), "op 2 0 1") << "root is served meanwhile";
    EXPECT_TRUE(user->peer->events.empty());
    ASSERT_TRUE(run_until(io(), [&] { return user->peer->got("op 1 "); }));
    EXPECT_EQ(user->peer->events.back(), "op 1 " + std::to_string(vx::EC_LINK_DISCONNECTED) + " -");
    EXPECT_TRUE(log->has_part("Quarantine: the client handler of entry " + held.entry_id() + " did not answer"));
    EXPECT_TRUE(exists(qdir() + "/" + held.entry_id() + ".d2"));
    EXPECT_TRUE(exists(qdir() + "/" + held.entry_id() + ".i2"));
    // The late answer reaches nobody, and the entry is free again.
    vx::Error ok;
    in_loop(io(), [&] { handlers->handle_restore_qentry_response(handler.restores[0], ok); });
    EXPECT_EQ(op(*root_client, 3, kDelete, held.file_id()), "op 3 0 1");
    EXPECT_EQ(std::count_if(user->peer->events.begin(), user->peer->events.end(),
                            [](const std::string& e) { return e.starts_with("op 1 "); }),
              1);
}

// A discovery handler that never answers holds that discovery alone: past
// its limit the discovery goes on without it and is answered.
TEST_F(QuarantineHandlers, ADiscoveryHandlerThatNeverAnswersIsLeftOutPastTheLimit) {
    waits.discovery = std::chrono::milliseconds(400);
    start_engine();
    auto root_client = connect(0);
    subscribe(*root_client);
    auto handlers = register_handler(false, true);
    auto user = connect(1000);
    // A user's session raised by a token: root's rights, the user's turns.
    in_loop(io(), [&] { user->connection->discovery_quarantine_request({root()}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 1; }));
    EXPECT_EQ(subscribe(*root_client), "subscribed " + db_file()) << "root is served meanwhile";
    EXPECT_TRUE(user->peer->events.empty());
    ASSERT_TRUE(await(*user, 1));
    EXPECT_EQ(user->peer->events.back(), "discovery 0 " + qdir());
}

// One discovery per user at a time, whichever of its sessions asks: the
// next waits until the one running ended, while another user's goes on.
TEST_F(QuarantineHandlers, AUsersDiscoveriesRunOneAtATimeAcrossItsSessions) {
    start_engine();
    auto root_client = connect(0);
    // Answered once the new index was filled, which asks handlers too.
    subscribe(*root_client);
    auto handlers = register_handler(false, true);
    auto first = connect(1000);
    auto second = connect(1000);
    const tw_credentials_ptr as_user = tw_test::principal_of(1000).credentials();
    in_loop(io(), [&] { first->connection->discovery_quarantine_request({root() + "/a"}, as_user); });
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 1; }));
    in_loop(io(), [&] { second->connection->discovery_quarantine_request({root() + "/b"}, as_user); });
    in_loop(io(), [&] { root_client->connection->discovery_quarantine_request({root() + "/c"}, 0); });
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 2; })) << handler.discoveries.size();
    idle(200);
    ASSERT_EQ(handler.discoveries.size(), 2u) << "the user's second discovery waits for its first";
    EXPECT_EQ(handler.discoveries[1].second, std::vector<std::string>{root() + "/c"}) << "root's went on";
    in_loop(io(), [&] { handlers->handle_discovery_response(handler.discoveries[1].first, vx::Error(), {}); });
    ASSERT_TRUE(await(*root_client, 2));

    in_loop(io(), [&] { handlers->handle_discovery_response(handler.discoveries[0].first, vx::Error(), {}); });
    ASSERT_TRUE(await(*first, 1));
    EXPECT_EQ(first->peer->events.back(), "discovery 0");
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 3; }));
    EXPECT_EQ(handler.discoveries[2].second, std::vector<std::string>{root() + "/b"});
    in_loop(io(), [&] { handlers->handle_discovery_response(handler.discoveries[2].first, vx::Error(), {}); });
    ASSERT_TRUE(await(*second, 1));
}

// A client that closes leaves unrun what it asked and was not yet begun:
// its discovery waiting for its user's turn, and the requests queued behind
// it. Its user's next discovery then runs at once after the one running.
TEST_F(QuarantineHandlers, AClosedClientsDiscoveryWaitingForItsUsersTurnGoesUnrun) {
    start_engine();
    auto root_client = connect(0);
    subscribe(*root_client);
    auto handlers = register_handler(false, true);
    auto first = connect(1000);
    auto closing = connect(1000);
    const tw_credentials_ptr as_user = tw_test::principal_of(1000).credentials();
    in_loop(io(), [&] { first->connection->discovery_quarantine_request({root() + "/a"}, as_user); });
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 1; }));
    const auto closing_peer = closing->peer;
    in_loop(io(), [&] {
        closing->connection->discovery_quarantine_request({root() + "/b"}, as_user);
        closing->connection->discovery_quarantine_request({root() + "/b2"}, as_user);
        closing->connection->quarantine_lock_request(5, 42);
    });
    idle(100);
    in_loop(io(), [&] { closing->connection.reset(); });
    auto later = connect(1000);
    in_loop(io(), [&] { later->connection->discovery_quarantine_request({root() + "/c"}, as_user); });

    in_loop(io(), [&] { handlers->handle_discovery_response(handler.discoveries[0].first, vx::Error(), {}); });
    ASSERT_TRUE(await(*first, 1));
    ASSERT_TRUE(run_until(io(), [&] { return handler.discoveries.size() == 2; }));
    EXPECT_EQ(handler.discoveries[1].second, std::vector<std::string>{root() + "/c"}) << "the closed one's went unrun";
    in_loop(io(), [&] { handlers->handle_discovery_response(handler.discoveries[1].first, vx::Error(), {}); });
    ASSERT_TRUE(await(*later, 1));
    idle(200);
    EXPECT_EQ(handler.discoveries.size(), 2u);
    EXPECT_TRUE(closing_peer->events.empty());
}

// Subscriptions that come while vmon syncs are served together by the one
// sync after it, not one each.
TEST_F(QuarantineConnection, VmonSyncsAskedWhileOneRunsAreServedTogetherByTheNext) {
    start_engine();
    auto vmon = connect_vmon();
    auto a = connect(1000);
    auto b = connect(1001);
    auto c = connect(1002);
    in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 1; }));
    in_loop(io(), [&] {
        b->connection->subscribe_to_quarantine();
        c->connection->subscribe_to_quarantine();
    });
    run_until(io(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(vmon->peer->syncs.size(), 1u) << "merged while one runs";
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*a, 1));
    EXPECT_TRUE(b->peer->events.empty());
    ASSERT_TRUE(run_until(io(), [&] { return vmon->peer->syncs.size() == 2; }));
    in_loop(io(), [&] { vmon->connection->quarantine_db_synced(); });
    ASSERT_TRUE(await(*b, 1));
    ASSERT_TRUE(await(*c, 1));
    EXPECT_EQ(b->peer->events.back(), "subscribed " + tw_sqlite_copy_path(db_file()).string());
    EXPECT_EQ(c->peer->events.back(), "subscribed " + tw_sqlite_copy_path(db_file()).string());
    EXPECT_EQ(vmon->peer->syncs.size(), 2u);
}

// A vmon that does not confirm its sync in time is taken as a lost link for
// whoever waits: the subscriber is alarmed and does not count.
TEST_F(QuarantineConnection, AVmonSyncNotConfirmedInTimeAlarmsTheSubscriberUncounted) {
    waits.vmon_sync = std::chrono::milliseconds(300);
    start_engine();
    auto vmon = connect_vmon();
    auto a = connect(1000);
    scoped_capture_log_t log;
    in_loop(io(), [&] { a->connection->subscribe_to_quarantine(); });
    ASSERT_TRUE(await(*a, 1));
    EXPECT_EQ(a->peer->events.back(), "alarm " + std::to_string(vx::EC_LINK_DISCONNECTED));
    EXPECT_TRUE(log->has_part("Quarantine: vmon did not confirm its sync within"));
    in_loop(io(), [&] { a->connection->unsubscribe_from_quarantine(); });
    ASSERT_TRUE(await(*a, 2));
    EXPECT_EQ(a->peer->events.back(), "alarm 12") << "not counted";
}

}  // namespace
