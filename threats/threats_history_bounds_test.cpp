// What one user's sessions can add to the threats database's history: its
// detections of one file again and again, and as many threats of its own as
// its share of counts holds; other users and root are recorded whatever it
// did. Real database files, real files in a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/principals.h"
#include "threats/threats_data_base.h"
#include "tests/support/threats_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::principal_of;
using tw_test::run_until;

constexpr std::uint32_t user = 1000;
constexpr std::uint32_t other_user = 1001;
constexpr std::size_t bound = tw_unneutralizing_events_per_threat;

class ThreatsHistoryBounds : public tw_test::threats_service_fixture_t {
protected:
    // History rows WHERE `where`.
    std::size_t rows(const std::string& where) {
        return std::stoul(db().scalar("SELECT COUNT(*) FROM history WHERE " + where + ";"));
    }
    // Runs the loop until `rows(where)` reaches `n`, lets the stores in
    // flight end, and returns what it is then.
    std::size_t settled_rows(const std::string& where, std::size_t n) {
        run_until(io_, [&] { return rows(where) >= n; });
        run_until(io_, [] { return false; }, 200ms);
        return rows(where);
    }
};

// A session scans its own infected file again and again and syncs each
// detection: a user's detections past the bound add nothing to the stored
// threat, root's are all written. Every sync is answered with a detection
// of that threat, whose acknowledgement frees the scan task and tells the
// subscribers, as for a detection written.
TEST_F(ThreatsHistoryBounds, AUsersRepeatedDetectionsOfOneFileAddAtMostTheBound) {
    start();
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::size_t rounds;
        std::size_t detections_written;
    };
    const case_t cases[] = {
        {"a user", user, 1000, bound},
        {"root", 0, 3 * bound, 3 * bound},
    };
    client_t& watcher = connect(0);
    in_loop(io_, [&] { watcher.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return !watcher.peer->subscribed.empty(); }));
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_test::threat_file_t file = infected(std::string("own_") + c.name);
        client_t& client = connect(c.uid);
        const std::size_t notified = watcher.peer->notifications.size();
        for (std::size_t done = 0; done < c.rounds;) {
            const std::size_t batch = std::min<std::size_t>(100, c.rounds - done);
            in_loop(io_, [&] {
                for (std::size_t i = 0; i < batch; ++i) {
                    const auto task = static_cast<std::uint32_t>(done + i + 1);
                    const std::int64_t id = client.connection->register_threat(file.report, file.dev, file.ino, task);
                    client.connection->sync_request(task, id, vx::APP_LINUX_KORVID, 1, nullptr);
                }
            });
            done += batch;
            ASSERT_TRUE(run_until(io_, [&] { return client.peer->sync_answers.size() == done; }));
        }
        const std::string threat_id = db().scalar("SELECT MAX(threat_id) FROM threat;");
        const std::string of_threat = "threat_id = " + threat_id;
        EXPECT_EQ(settled_rows(of_threat, c.detections_written), c.detections_written);
        EXPECT_EQ(rows(of_threat + " AND event = 1"), c.detections_written);
        const std::string newest = db().scalar("SELECT MAX(history_id) FROM history WHERE " + of_threat + ";");
        for (const auto& answer : client.peer->sync_answers) {
            ASSERT_EQ(answer.error, 0) << answer.serial;
            ASSERT_EQ(db().scalar("SELECT threat_id || ':' || event FROM history WHERE history_id = " +
                                  std::to_string(answer.history_id) + ";"),
                      threat_id + ":1")
                << answer.serial;
        }
        EXPECT_EQ(std::to_string(client.peer->sync_answers.back().history_id), newest);
        in_loop(io_, [&] {
            for (const auto& answer : client.peer->sync_answers)
                client.connection->my_threat_notification(answer.history_id);
        });
        tw_test::settle(io_);
        EXPECT_EQ(client.peer->freed_tasks.size(), c.rounds);
        EXPECT_EQ(watcher.peer->notifications.size() - notified, c.rounds);
    }
}

// One user fails cures of as many of its own files as its share of counts
// holds, and of one more: that one's failure is not written, nor its
// detection (the user's threat rows are at their bound too), while another
// user's refusal on root's threat and root's own failure are.
TEST_F(ThreatsHistoryBounds, AUserThatFilledItsShareSilencesOnlyItself) {
    start();
    const tw_test::threat_file_t roots = infected("roots");
    delegate_->denied.insert(roots.path);
    const std::int64_t roots_id = stored_threat(roots);
    client_t& client = connect(user);
    std::size_t asked = 0;
    const auto fail_cures = [&](std::size_t n) {
        std::vector<tw_test::threat_file_t> own;
        for (std::size_t i = 0; i < n; ++i) own.push_back(infected("own" + std::to_string(asked + i)));
        in_loop(io_, [&] {
            for (const tw_test::threat_file_t& file : own) {
                const std::int64_t id = client.connection->register_threat(file.report, file.dev, file.ino, {});
                client.connection->op_request(static_cast<std::uint32_t>(++asked), id, vx::THREAT_OP_CURE,
                                              vx::APP_LINUX_KORVID, 1, "", false, principal_of(user));
            }
        });
        wait_answers(client, asked);
    };
    for (std::size_t left = tw_history_counts_per_uid; left > 0; left -= std::min<std::size_t>(left, 1024))
        ASSERT_NO_FATAL_FAILURE(fail_cures(std::min<std::size_t>(left, 1024)));
    const std::size_t share = tw_history_counts_per_uid;
    ASSERT_EQ(settled_rows("threat_id <> " + std::to_string(roots_id), 2 * share), 2 * share);

    ASSERT_NO_FATAL_FAILURE(fail_cures(1));
    static_assert(tw_threats_per_uid == tw_history_counts_per_uid);
    EXPECT_EQ(settled_rows("event = 1", share + 2), share + 1) << "past the user's threat rows, no new one";
    EXPECT_EQ(rows("event <> 1"), share) << "the failure past the user's share";

    const std::string failures_of_roots = "event <> 1 AND threat_id = " + std::to_string(roots_id);
    client_t& other = connect(other_user);
    op(other, 1, roots_id, vx::THREAT_OP_CURE, principal_of(other_user));
    ASSERT_NO_FATAL_FAILURE(wait_answers(other, 1));
    EXPECT_EQ(other.peer->op_answers[0].error, vx::EC_PERMISSION_DENIED);
    EXPECT_EQ(settled_rows(failures_of_roots, 1), 1u) << "the other user's refusal";
    client_t& root = connect(0);
    op(root, 1, roots_id, vx::THREAT_OP_CURE);
    ASSERT_NO_FATAL_FAILURE(wait_answers(root, 1));
    EXPECT_EQ(settled_rows(failures_of_roots, 2), 2u) << "root's failed cure";
}

}  // namespace

// A user's syncs of new threats stop at its bound of threat rows: the one
// past it is answered 36 and stored nowhere; another user's and root's own
// are stored, and root's sync of a threat in the user's file counts on the
// user's bound, so root's monitor spends no one else's.
TEST_F(ThreatsHistoryBounds, AUsersNewThreatsPastItsBoundAreAnswered36OnTheSyncWhileOthersAreStored) {
    start();
    client_t& users = connect(user);
    client_t& others = connect(other_user);
    client_t& root = connect(0);
    std::size_t made = 0;
    // Syncs `n` new threats on `client`'s socket; files owned by `owner`.
    const auto sync_new = [&](client_t& client, std::size_t n, uid_t owner) {
        std::vector<tw_test::threat_file_t> files;
        for (std::size_t i = 0; i < n; ++i) {
            files.push_back(infected("new" + std::to_string(made++)));
            EXPECT_EQ(::chown(files.back().path.c_str(), owner, owner), 0);
        }
        const std::size_t before = client.peer->sync_answers.size();
        in_loop(io_, [&] {
            for (std::size_t i = 0; i < n; ++i) {
                const tw_test::threat_file_t& file = files[i];
                const std::int64_t id = client.connection->register_threat(file.report, file.dev, file.ino, {});
                client.connection->sync_request(static_cast<std::uint32_t>(before + i + 1), id,
                                                vx::APP_LINUX_KORVID, 1, nullptr);
            }
        });
        EXPECT_TRUE(run_until(io_, [&] { return client.peer->sync_answers.size() == before + n; }));
        std::vector<int> errors;
        for (std::size_t i = before; i < client.peer->sync_answers.size(); ++i)
            errors.push_back(client.peer->sync_answers[i].error);
        return errors;
    };
    for (std::size_t left = tw_threats_per_uid; left > 0; left -= std::min<std::size_t>(left, 1024)) {
        const std::vector<int> errors = sync_new(users, std::min<std::size_t>(left, 1024), user);
        ASSERT_EQ(std::count(errors.begin(), errors.end(), 0), static_cast<long>(errors.size()));
    }
    const auto threats = [&] { return std::stoul(db().scalar("SELECT COUNT(*) FROM threat;")); };
    ASSERT_EQ(threats(), tw_threats_per_uid);

    struct case_t {
        const char* name;
        client_t& client;
        uid_t owner;
        int error;
    };
    const std::vector<case_t> cases = {
        {"the user's next one", users, user, vx::EC_LIMIT_REACHED},
        {"the user's in root's file", users, 0, vx::EC_LIMIT_REACHED},
        {"root's in the user's file", root, user, vx::EC_LIMIT_REACHED},
        {"root's own", root, 0, 0},
        {"another user's", others, other_user, 0},
        {"another user's in the user's file", others, user, 0},
    };
    for (const case_t& c : cases) {
        const std::size_t before = threats();
        EXPECT_EQ(sync_new(c.client, 1, c.owner), std::vector<int>{c.error}) << c.name;
        EXPECT_EQ(threats(), before + (c.error == 0 ? 1 : 0)) << c.name;
    }
}
