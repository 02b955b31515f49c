// The vmon link in process: links made on socket pairs over the services of
// a client session, with real threats and quarantine engines and their
// databases in the test's directory, driven by a vmon peer on the other end
// and by real client sessions whose operations on vmon's threats and entries
// are forwarded over the link. The loop runs on the test's thread.
#include "session/vmon_tie.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/enum_text.h"
#include "core/count_signals.h"
#include "core/fd.h"
#include "core/sqlite_copy.h"
#include "session/server.h"
#include "tests/support/client_peer.h"
#include "tests/support/frames.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/passports.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_services.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/user_lines_clock.h"
#include "tests/support/wire.h"
#include "quarantine/quarantine_engine.h"
#include "threat_ops/threat.h"
#include "threats/threats_engine.h"
#include "threats/threats_store.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using in_t = tw::VMON2TarnwickMessage;
using out_t = tw::Tarnwick2VMONMessage;

// vmon's end of a link: sends its messages or raw bytes, takes the daemon's
// messages as they arrive (the loop runs on the same thread).
class vmon_peer_t {
public:
    explicit vmon_peer_t(tw_fd_t fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

    // Partial serialization skips protobuf's check for required fields, so a message left
    // incomplete on purpose still goes out as built.
    void send(const in_t& message) { send_raw(tw_test::frame(message.SerializePartialAsString())); }
    void send_raw(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed socket into a failed assertion; without it
        // SIGPIPE would end the whole test program. A short write fails too. The assertion leaves
        // only this function, and the test itself goes on.
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Takes every message that has arrived.
    void take() {
        while (auto message = reader_.read_message<out_t>(0ms)) seen.push_back(*message);
    }
    // Copies come back in order of arrival and include messages seen by earlier calls, so a
    // position in the result stays the same as more arrive.
    std::vector<out_t> of(out_t::MessageTag tag) {
        take();
        std::vector<out_t> found;
        for (const out_t& m : seen)
            if (m.tag() == tag) found.push_back(m);
        return found;
    }
    // Takes what is waiting first, so messages sent just before the link closed are still found in
    // `seen` afterwards.
    bool closed() {
        take();
        return reader_.closed();
    }
    // The reader holds the bare descriptor number. It has to forget it along with the close, since
    // the system may give the same number to the next socket opened.
    void close() {
        fd_.reset();
        reader_.forget_fd();
    }

    // Grows for the life of the peer and is not trimmed; await counts over it.
    std::vector<out_t> seen;

private:
    // Declared before reader_ because members are initialized in this order: reader_ takes its
    // descriptor from this member, not from the constructor's argument, which has been moved from
    // by then.
    tw_fd_t fd_;
    tw_test::frame_reader_t reader_;
};

// What a failure of the system category becomes in a reply.
int on_the_wire(int err) { return cf_proto_error_from_code(cf_errno_code(err)); }

// Sets the tag and nothing else; a test adds the fields it needs, or leaves them out to have the
// message refused.
in_t vmon_message(in_t::MessageTag tag) {
    in_t m;
    m.set_tag(tag);
    return m;
}

TEST(VmonSerial, CountsFromOneAndWrapsToOneNeverZero) {
    constexpr std::uint32_t largest = 4294967295u;
    // Pairs of last and next: the first request, an ordinary step, the step that reaches the
    // largest value, and the wrap that passes over 0.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {{0, 1}, {1, 2}, {largest - 1, largest}, {largest, 1}};
    for (const auto& [last, next] : rows) {
        SCOPED_TRACE(last);
        EXPECT_EQ(tw_vmon_next_serial(last), next);
    }
}

// Runs links over the real engines of the base fixture. The daemon's side of each link stays in
// `ties`, vmon's side is the peer that the test holds, and `links` sums the count signal, so it
// shows how many links are open at the moment.
class VmonTie : public tw_test::session_fixture_t {
protected:
    // Adds +1 for a link started and -1 for one closed; a link closed twice would show as a sum
    // that is too low.
    VmonTie() { counted = tw_vmon_count_signal.connect([this](int delta) { links += delta; }); }
    ~VmonTie() override {
        // close asserts the I/O thread, so it runs in the loop. This body finishes before the base
        // fixture is destroyed, so the engines still exist while the connections are dropped. Ties
        // that have already ended ignore the call.
        in_loop(io(), [&] {
            for (const auto& t : ties) t->close();
        });
    }

    // A link and vmon at its other end.
    vmon_peer_t connect_vmon() {
        // The callback makes the tie on the daemon's end of the pair; the descriptor that comes
        // back is the other end and belongs to the peer.
        return vmon_peer_t(tw_test::on_socket_pair(io(), [&](const std::shared_ptr<cf_local_socket_t>& socket) {
            ties.push_back(tw_vmon_tie_t::create(*inventory, &inventory->threats_engine(),
                                                 &inventory->quarantine_engine(), socket));
        }));
    }

    // Runs the loop until vmon has `n` messages with `tag`.
    std::optional<out_t> await(vmon_peer_t& vmon, out_t::MessageTag tag, std::size_t n = 1) {
        // Stays empty if run_until gives up, so callers assert on it before reading it.
        std::optional<out_t> found;
        run_until(io(), [&] {
            const auto all = vmon.of(tag);
            // `n` counts from 1 over everything received since the link was made: n = 2 returns
            // index 1. Waiting again with n = 1 would return the first message at once, even if it
            // is an old one.
            if (all.size() >= n) found = all[n - 1];
            return found.has_value();
        });
        return found;
    }
    bool closed(vmon_peer_t& vmon) {
        // The loop has to run for this: the daemon's side closes its socket from handlers on that
        // loop.
        return run_until(io(), [&] { return vmon.closed(); });
    }

    // A threat of vmon's (director vmon) stored in the daemon's database; its id.
    std::int64_t vmon_threat(const std::string& path) {
        vx::ScanReport report;
        report.set_object(path);
        // ++inode gives each threat a file key of its own; the first in a test is (7, 101).
        auto threat = std::make_shared<tw_threat_t>(0, 1000, tw_file_key_t(7, ++inode), report);
        // The director marks the threat as vmon's, so that operations on it are forwarded over the
        // link.
        threat->director = vx::APP_LINUX_VMON;
        threat->add_event(cf_event_detection);
        // Written by the store's callback, which runs later on the loop; having a value is the
        // sign that the threat was stored.
        std::optional<long> history;
        in_loop(io(), [&] {
            inventory->threats_engine().store().async_store(0, threat,
                                                            [&](const auto&, long h, std::uint64_t) { history = h; });
        });
        EXPECT_TRUE(run_until(io(), [&] { return history.has_value(); }));
        // The store reports a history id but requests name a threat id, so the database is asked
        // for the matching one.
        return std::stoll(tw_test::sqlite_file_t(inventory->threats_engine().database_path())
                              .scalar("SELECT threat_id FROM history WHERE history_id = " +
                                      std::to_string(history.value_or(0))));
    }
    // An entry of vmon's in the quarantine index, as vmon writes it, of a
    // file that belonged to root; its file id.
    std::int64_t vmon_entry(const std::string& name) {
        vx::QEntry entry;
        // The last group of the id must have 12 characters: "entry" has 5, so 7 zeros go in front,
        // and a longer name is cut to 12.
        entry.set_entry_id("00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, name.size()), '0') +
                           name.substr(0, 12));
        entry.set_restore_path("/home/" + name);
        entry.set_creation_time(1);
        entry.mutable_report()->set_object("/home/" + name);
        entry.mutable_stat()->set_dev(7);
        // Matches the ++inode used in the inserts below: with inode at 101, the entry says 102
        // here and the rows get 102 there. An increment at this line as well would make them
        // differ.
        entry.mutable_stat()->set_ino(inode + 1);
        entry.mutable_stat()->set_uid(0);
        std::string blob;
        // Writes the message as an SQL blob literal, two hex digits per byte, so 0x0a becomes
        // "0a". The loop variable is unsigned because a byte of 0x80 or more in a signed char
        // would give a negative index.
        for (const unsigned char c : entry.SerializeAsString()) {
            static const char digits[] = "0123456789abcdef";
            blob.push_back(digits[c >> 4]);
            blob.push_back(digits[c & 15]);
        }
        // Written straight to the index file, past the daemon's engine, just as entries made by
        // vmon get there.
        tw_test::sqlite_file_t db(inventory->quarantine_engine().database_path());
        const std::string q = "'/vmonq/" + name + "'";
        // The cast matters: SQLite does not treat a TEXT value as equal to a BLOB with the same
        // bytes.
        db.exec("INSERT INTO persistent(path, last_seen) VALUES (CAST(" + q + " AS BLOB), 0);");
        db.exec("INSERT INTO quarantine(path, dev, ino, ctime) VALUES (CAST(" + q + " AS BLOB), 7, " +
                std::to_string(++inode) + ", 0);");
        // last_insert_rowid() refers to the quarantine row inserted just above, so no other insert
        // may come between the two.
        db.exec("INSERT INTO file(quarantine_id, uuid, dev, ino, original_path, entry, director) VALUES "
                "(last_insert_rowid(), x'01', 7, " + std::to_string(inode) + ", CAST('/home/" + name +
                "' AS BLOB), x'" + blob + "', " + std::to_string(vx::APP_LINUX_VMON) + ");");
        // The row just added holds the largest id, as nothing else writes to this index in the
        // meantime.
        return std::stoll(db.scalar("SELECT MAX(file_id) FROM file;"));
    }

    static tw::ClientMessage threat_op(std::uint32_t serial, std::int64_t threat_id, const std::string& token = "") {
        tw::ClientMessage m = client_message(tw::ClientMessage::THREAT_OP_REQUEST);
        m.set_serial(serial);
        m.set_threat_id(threat_id);
        m.set_op(vx::THREAT_OP_CURE);
        m.set_origin(vx::APP_LINUX_UI);
        // Wrong on purpose: the forwarding test checks that vmon is given the real process id and
        // not this number.
        m.set_pid(77);
        if (!token.empty()) m.set_token(token);
        return m;
    }
    static tw::ClientMessage quarantine_op(std::uint32_t serial, std::int64_t file_id,
                                           const std::string& restore_path = "", const std::string& token = "") {
        tw::ClientMessage m = client_message(tw::ClientMessage::QUARANTINE_OP_REQUEST);
        m.set_serial(serial);
        m.set_q_op(vx::QENTRY_ACTION_RESTORE);
        m.set_file_id(file_id);
        // Empty arguments leave their fields unset, which lets a test check that the forwarded
        // request leaves them unset too.
        if (!restore_path.empty()) m.set_restore_path(restore_path);
        if (!token.empty()) m.set_token(token);
        return m;
    }

    // The tests read the users' requests' lines as their trace.
    tw_test::ticking_user_lines_clock_t lines_clock;
    // Ended ties stay here, so a test can still call into one, for instance to close it a second
    // time.
    std::vector<std::shared_ptr<tw_vmon_tie_t>> ties;
    // The signal is global and the slot captures this fixture, so the connection must not outlive
    // the test.
    boost::signals2::scoped_connection counted;
    int links = 0;
    std::uint64_t inode = 100;
};

TEST_F(VmonTie, TheLinkIsToldTheThreatsDatabaseAtOnceAndCountedInAndOutOnce) {
    auto vmon = connect_vmon();
    const auto sync = await(vmon, out_t::SYNC_THREAT_DB);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->dbpath(), inventory->threats_engine().database_path());
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> SYNC_THREAT_DB dbpath=" + sync->dbpath()));
    // Gives the loop its chance to send more; without it, the check that nothing else arrived
    // could pass too early.
    tw_test::settle(io());
    EXPECT_TRUE(vmon.of(out_t::SYNC_QUARANTINE_DB).empty()) << "nobody subscribed to the quarantine";
    EXPECT_EQ(links, 1);

    // vmon hangs up: the tie reads end of file and must count itself out with no call from the
    // test.
    vmon.close();
    EXPECT_TRUE(run_until(io(), [&] { return links == 0; }));
    in_loop(io(), [&] { ties.back()->close(); });
    EXPECT_EQ(links, 0) << "a second close counts nothing";
}

TEST_F(VmonTie, AQuarantineSubscriptionWaitsForVmonsSyncAndAnUnaskedSyncIsOnlyAWarning) {
    auto vmon = connect_vmon();
    // Sent before any client has subscribed, so no sync request is outstanding that it could
    // answer.
    vmon.send(vmon_message(in_t::QUARANTINE_DB_SYNCED));
    tw_test::settle(io());
    EXPECT_TRUE(log->has("Warning: Quarantine: Unexpected quarantine database sync response"));
    EXPECT_FALSE(vmon.closed()) << "the link stays up";

    auto client = connect_client(1000);
    client.send(client_message(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
    const auto sync = await(vmon, out_t::SYNC_QUARANTINE_DB);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->dbpath(), inventory->quarantine_engine().database_path());
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> SYNC_QUARANTINE_DB"));
    tw_test::settle(io());
    // A read of 0ms does not wait, so after the settle an empty result means that no reply has
    // been sent.
    EXPECT_FALSE(client.read(0ms)) << "the subscription waits for vmon";
    vmon.send(vmon_message(in_t::QUARANTINE_DB_SYNCED));
    const auto subscribed = received(client, tw::ServerMessage::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(subscribed);
    // vmon writes the index itself; the user's session reads the users' copy of it.
    EXPECT_EQ(subscribed->dbpath(), tw_sqlite_copy_path(sync->dbpath()).string());

    // The row for this tag requires the ids field, so at least one id has to be added or the link
    // would end.
    in_t mine = vmon_message(in_t::MY_QUARANTINE_NOTIFICATION);
    tw::QEntryId* id = mine.add_qentry_ids();
    id->set_file_id(42);
    id->set_entry_id("e42");
    id->set_chunk_id("c");
    vmon.send(mine);
    const auto notified = received(client, tw::ServerMessage::QUARANTINE_NOTIFICATION);
    ASSERT_TRUE(notified);
    ASSERT_EQ(notified->qentry_ids_size(), 1);
    // The id passes unchanged from vmon's message through the engine to the subscribed client.
    EXPECT_EQ(notified->qentry_ids(0).file_id(), 42);
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: <-- MY_QUARANTINE_NOTIFICATION"));

    // A link made while a client is subscribed is asked at once.
    auto second = connect_vmon();
    const auto at_once = await(second, out_t::SYNC_QUARANTINE_DB);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->dbpath(), sync->dbpath());
}

TEST_F(VmonTie, VmonsNewThreatReachesTheSubscribers) {
    auto client = connect_client(1000);
    client.send(client_message(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
    ASSERT_TRUE(received(client, tw::ServerMessage::THREATS_SUBSCRIBED));
    // Made after the client subscribed: the notification finds its subscribers through the engine,
    // so the order of the two does not matter to the link.
    auto vmon = connect_vmon();
    in_t mine = vmon_message(in_t::MY_THREAT_NOTIFICATION);
    mine.set_history_id(4711);
    vmon.send(mine);
    const auto notified = received(client, tw::ServerMessage::THREATS_NOTIFICATION);
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->history_id(), 4711);
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: <-- MY_THREAT_NOTIFICATION history_id=4711"));
}

// One counter for both kinds; a token and a restore path go only when set;
// the pid is the client's as the kernel knows it; vmon's answers reach the
// clients that asked, under their own serials.
TEST_F(VmonTie, OperationsOnVmonsThreatsAndEntriesAreForwardedWithOneSerialCounter) {
    // The user's token, bound to the client's end of the socket pair.
    in_loop(io(), [&] {
        // Uses this process's own id, since client and daemon share one process here and the
        // kernel reports that id for the socket pair.
        inventory.peer().set_accepted_tokens({{"tok", tw_test::pid_passport(static_cast<std::uint32_t>(::getpid()))}});
    });
    const std::int64_t threat = vmon_threat("/home/v/threat");
    const std::int64_t entry = vmon_entry("entry");
    auto vmon = connect_vmon();
    // Root sends its requests without a token and user 1000 sends them with one, so both the unset
    // and the set field get checked.
    auto root = connect_client(0);
    auto user = connect_client(1000);

    root.send(threat_op(31, threat));
    // Each request is awaited before the next is sent, because two clients' sockets have no fixed
    // order between them. That settles the numbering: client serials 31, 32, 41 and 42 become 1,
    // 2, 3 and 4 on the link.
    const auto first = await(vmon, out_t::THREAT_OP_REQUEST);
    ASSERT_TRUE(first);
    root.send(quarantine_op(32, entry));
    const auto second = await(vmon, out_t::QUARANTINE_OP_REQUEST);
    ASSERT_TRUE(second);
    user.send(threat_op(41, threat, "tok"));
    // The second of its tag: the request for serial 1 is still in the peer's list and would be
    // returned otherwise.
    const auto third = await(vmon, out_t::THREAT_OP_REQUEST, 2);
    ASSERT_TRUE(third);
    user.send(quarantine_op(42, entry, "/home/back", "tok"));
    const auto fourth = await(vmon, out_t::QUARANTINE_OP_REQUEST, 2);
    ASSERT_TRUE(fourth);

    EXPECT_EQ(first->serial(), 1u);
    EXPECT_EQ(first->threat_id(), threat);
    EXPECT_EQ(first->op(), vx::THREAT_OP_CURE);
    EXPECT_EQ(first->origin(), vx::APP_LINUX_UI);
    EXPECT_EQ(first->pid(), static_cast<std::uint32_t>(::getpid())) << "not the 77 the client wrote";
    EXPECT_FALSE(first->has_token());
    EXPECT_EQ(second->serial(), 2u);
    EXPECT_EQ(second->file_id(), entry);
    EXPECT_EQ(second->q_op(), vx::QENTRY_ACTION_RESTORE);
    EXPECT_FALSE(second->has_restore_path());
    EXPECT_FALSE(second->has_token());
    EXPECT_EQ(third->serial(), 3u);
    EXPECT_EQ(third->token(), "tok") << "vmon checks the token itself";
    EXPECT_EQ(fourth->serial(), 4u);
    EXPECT_EQ(fourth->restore_path(), "/home/back");
    EXPECT_EQ(fourth->token(), "tok");

    const std::string op_text = cf_enum_text(vx::THREAT_OP_CURE), origin_text = cf_enum_text(vx::APP_LINUX_UI);
    const std::string q_text = cf_enum_text(vx::QENTRY_ACTION_RESTORE);
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> THREAT_OP_REQUEST serial=1, op=" + op_text +
                         ", threat_id=" + std::to_string(threat) + ", origin=" + origin_text));
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> QUARANTINE_OP_REQUEST serial=2, q_op=" + q_text +
                         ", file_id=" + std::to_string(entry)));
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> THREAT_OP_REQUEST serial=3, op=" + op_text +
                         ", threat_id=" + std::to_string(threat) + ", origin=" + origin_text + ", +token"));
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: --> QUARANTINE_OP_REQUEST serial=4, q_op=" + q_text +
                         ", file_id=" + std::to_string(entry) + ", +token"));

    // Answered out of order: each reaches its client by the vmon serial.
    in_t refused = vmon_message(in_t::QUARANTINE_OP_RESPONSE);
    refused.set_serial(4);
    refused.mutable_error()->set_code(vx::EC_NOT_AUTHORIZED);
    vmon.send(refused);
    // The answers go out as 4, 1, 2, 3. Serial 1 must come back to root as 31, and serial 4 to the
    // user as 42.
    in_t cured = vmon_message(in_t::THREATS_OP_RESPONSE);
    cured.set_serial(1);
    cured.set_op(vx::THREAT_OP_CURE);
    vmon.send(cured);
    in_t restored = vmon_message(in_t::QUARANTINE_OP_RESPONSE);
    restored.set_serial(2);
    restored.set_q_op(vx::QENTRY_ACTION_RESTORE);
    vmon.send(restored);
    // A refusal carries an error and no op, so the handler passes an empty optional along with it.
    in_t failed = vmon_message(in_t::THREATS_OP_RESPONSE);
    failed.set_serial(3);
    failed.mutable_error()->set_code(vx::EC_RECORD_NOT_FOUND);
    vmon.send(failed);

    const auto root_threat = received(root, tw::ServerMessage::THREATS_OP_RESPONSE);
    const auto root_entry = received(root, tw::ServerMessage::QUARANTINE_OP_RESPONSE);
    const auto user_threat = received(user, tw::ServerMessage::THREATS_OP_RESPONSE);
    const auto user_entry = received(user, tw::ServerMessage::QUARANTINE_OP_RESPONSE);
    ASSERT_TRUE(root_threat);
    ASSERT_TRUE(root_entry);
    ASSERT_TRUE(user_threat);
    ASSERT_TRUE(user_entry);
    EXPECT_EQ(root_threat->serial(), 31u);
    EXPECT_EQ(root_threat->op(), vx::THREAT_OP_CURE);
    EXPECT_FALSE(root_threat->has_error());
    EXPECT_EQ(root_entry->serial(), 32u);
    EXPECT_EQ(root_entry->q_op(), vx::QENTRY_ACTION_RESTORE);
    EXPECT_FALSE(root_entry->has_error());
    EXPECT_EQ(user_threat->serial(), 41u);
    EXPECT_EQ(user_threat->error().code(), vx::EC_RECORD_NOT_FOUND);
    EXPECT_EQ(user_entry->serial(), 42u);
    EXPECT_EQ(user_entry->error().code(), vx::EC_NOT_AUTHORIZED);
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: <-- THREATS_OP_RESPONSE serial=1, op=" + op_text));
    EXPECT_TRUE(log->has("Debug: TARNWICK_VMON_IPC: <-- QUARANTINE_OP_RESPONSE serial=2, q_op=" + q_text));
    // Matched by part, as the text of the error follows and its wording is not what this test
    // checks.
    EXPECT_TRUE(log->has_part("TARNWICK_VMON_IPC: <-- THREATS_OP_RESPONSE serial=3, error="));
    EXPECT_TRUE(log->has_part("TARNWICK_VMON_IPC: <-- QUARANTINE_OP_RESPONSE serial=4, error="));
    // An error inside an answer concerns that one operation; the link goes on.
    EXPECT_FALSE(vmon.closed());
}

// Whatever ends the link fails the operations forwarded on it with the
// link's error, counts it out, and leaves the way open for a new link.
TEST_F(VmonTie, EachRefusalEndsTheLinkWithItsCodeAndANewLinkWorks) {
    // `code` is what both pending operations must fail with, and `logged` is the warning that goes
    // with it.
    struct row_t {
        const char* name;
        std::string frame;
        int code;
        std::string logged;  // after "VMON link: "
    };
    const auto text = [](vx::ErrorCode code) { return vx::make_error_code(code).message(); };
    const auto framed = [](const in_t& m) { return tw_test::frame(m.SerializePartialAsString()); };
    // No link in this test forwards more than two operations, so 999 matches nothing.
    in_t unknown_threat_serial = vmon_message(in_t::THREATS_OP_RESPONSE);
    unknown_threat_serial.set_serial(999);
    in_t unknown_entry_serial = vmon_message(in_t::QUARANTINE_OP_RESPONSE);
    unknown_entry_serial.set_serial(999);
    // The rows cover frames that do not parse, required fields left out, answers that match
    // nothing, and a frame too large. The last sends only a header announcing one byte over the
    // limit, as no body is needed for the refusal. Its log text has no message name in front
    // because it arrives through on_error, which logs the bare error text.
    const row_t rows[] = {
        {"bytes that do not parse", tw_test::frame("\xff\xff\xff"), vx::EC_BAD_MESSAGE_FORMAT,
         "VMON2TarnwickMessage: " + text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"an undefined tag", tw_test::frame(tw_test::num(1, 9)), vx::EC_BAD_MESSAGE_FORMAT,
         "VMON2TarnwickMessage: " + text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"no tag", tw_test::frame(tw_test::num(3, 5)), vx::EC_BAD_MESSAGE_FORMAT,
         "VMON2TarnwickMessage: " + text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"a threat notification without its history id", framed(vmon_message(in_t::MY_THREAT_NOTIFICATION)),
         vx::EC_INVALID_ARGUMENT, "MY_THREAT_NOTIFICATION: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a threat answer without its serial", framed(vmon_message(in_t::THREATS_OP_RESPONSE)),
         vx::EC_INVALID_ARGUMENT, "THREATS_OP_RESPONSE: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a quarantine notification without ids", framed(vmon_message(in_t::MY_QUARANTINE_NOTIFICATION)),
         vx::EC_INVALID_ARGUMENT, "MY_QUARANTINE_NOTIFICATION: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a quarantine answer without its serial", framed(vmon_message(in_t::QUARANTINE_OP_RESPONSE)),
         vx::EC_INVALID_ARGUMENT, "QUARANTINE_OP_RESPONSE: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a threat answer to nothing asked", framed(unknown_threat_serial), vx::EC_PROTOCOL_VIOLATION,
         "THREATS_OP_RESPONSE: " + text(vx::EC_PROTOCOL_VIOLATION)},
        {"a quarantine answer to nothing asked", framed(unknown_entry_serial), vx::EC_PROTOCOL_VIOLATION,
         "QUARANTINE_OP_RESPONSE: " + text(vx::EC_PROTOCOL_VIOLATION)},
        {"a frame over the size limit", tw_test::frame_header(cf_ipc_max_message_size + 1), vx::EC_BAD_MESSAGE_SIZE,
         text(vx::EC_BAD_MESSAGE_SIZE)},
    };
    const std::int64_t threat = vmon_threat("/home/v/threat");
    const std::int64_t entry = vmon_entry("entry");
    auto client = connect_client(0);
    // Runs on across the rows, since the client outlives the links: the first row uses 1 and 2,
    // the second 3 and 4.
    std::uint32_t serial = 0;
    // The client keeps its earlier replies, so row number k has to wait for the k-th reply of each
    // kind.
    std::size_t answers = 0;
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        auto vmon = connect_vmon();
        ASSERT_TRUE(await(vmon, out_t::SYNC_THREAT_DB));
        // Exactly 1 also shows that the link of the row before was counted out.
        EXPECT_EQ(links, 1);
        client.send(threat_op(++serial, threat));
        client.send(quarantine_op(++serial, entry));
        // Both requests must have reached vmon before the bad frame goes out; only then are they
        // pending on this link and bound to fail with its error.
        ASSERT_TRUE(await(vmon, out_t::THREAT_OP_REQUEST));
        ASSERT_TRUE(await(vmon, out_t::QUARANTINE_OP_REQUEST));

        vmon.send_raw(row.frame);
        EXPECT_TRUE(closed(vmon));
        EXPECT_TRUE(log->has("Warning: VMON link: " + row.logged)) << row.logged;
        ++answers;
        const auto threat_answer = received(client, tw::ServerMessage::THREATS_OP_RESPONSE, answers);
        const auto entry_answer = received(client, tw::ServerMessage::QUARANTINE_OP_RESPONSE, answers);
        ASSERT_TRUE(threat_answer && entry_answer);
        // The threat request was sent first, so it has the lower number: in the first row 1,
        // against 2 for the entry.
        EXPECT_EQ(threat_answer->serial(), serial - 1);
        EXPECT_EQ(threat_answer->error().code(), row.code);
        // vmon never answered, so there is no operation to name in the reply; the link's end
        // supplies only an error.
        EXPECT_FALSE(threat_answer->has_op());
        EXPECT_EQ(entry_answer->serial(), serial);
        EXPECT_EQ(entry_answer->error().code(), row.code);
        EXPECT_FALSE(entry_answer->has_q_op());
        EXPECT_EQ(links, 0);
    }
}

// A message the link cannot frame ends the link from the loop: the engine
// that asked is never re-entered, and what it forwarded fails with the reason.
TEST_F(VmonTie, AMessageOverTheFrameLimitEndsTheLinkFromTheLoop) {
    auto vmon = connect_vmon();
    ASSERT_TRUE(await(vmon, out_t::SYNC_THREAT_DB));
    // Held so that the test can call the tie directly, in the place of the quarantine connection
    // that would normally ask.
    const auto tie = ties.back();
    const std::uint32_t serial = in_loop(io(), [&] {
        // The path alone is as long as the whole frame may be, so with the other fields the
        // message is certain to go over the limit.
        const std::uint32_t used =
            tie->quarantine_op_request(vx::QENTRY_ACTION_RESTORE, 1, std::string(cf_ipc_max_message_size, 'x'), "");
        // Had send torn the link down by itself, the count would already be 0 here; the teardown
        // is posted and runs after this callback returns.
        EXPECT_EQ(links, 1) << "still open inside the call";
        return used;
    });
    EXPECT_EQ(serial, 1u) << "the serial is taken all the same";
    EXPECT_TRUE(closed(vmon));
    EXPECT_EQ(links, 0);
    EXPECT_TRUE(log->has("Warning: VMON link: async_send_message: " +
                         vx::make_error_code(vx::EC_BAD_MESSAGE_SIZE).message()));
    // The refused message was not sent even in part: vmon sees the close and no request.
    EXPECT_TRUE(vmon.of(out_t::QUARANTINE_OP_REQUEST).empty());
    EXPECT_FALSE(log->has_part("--> QUARANTINE_OP_REQUEST")) << "logged only once queued";
}

TEST_F(VmonTie, WithoutALinkOperationsOnVmonsThreatsFailAndAClosedLinkFailsWhatItHad) {
    const std::int64_t threat = vmon_threat("/home/v/threat");
    auto client = connect_client(0);
    // No link has been made yet, so the request is refused at once and not kept for a later one.
    client.send(threat_op(1, threat));
    const auto none = received(client, tw::ServerMessage::THREATS_OP_RESPONSE);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->error().code(), vx::EC_NO_LINUX_VMON);

    auto vmon = connect_vmon();
    client.send(threat_op(2, threat));
    ASSERT_TRUE(await(vmon, out_t::THREAT_OP_REQUEST));
    vmon.close();
    // Waits for the second reply, as the refusal above is still the first in the client's list.
    const auto gone = received(client, tw::ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->serial(), 2u);
    EXPECT_TRUE(gone->has_error());
    // The exact code of a hang-up is left open here; what counts is that the operation ends with
    // an error.
    EXPECT_NE(gone->error().code(), vx::EC_OK);
    EXPECT_EQ(links, 0);

    // Answered just as if no link had ever been made, because close dropped the connection that
    // would have forwarded it.
    client.send(threat_op(3, threat));
    const auto after = received(client, tw::ServerMessage::THREATS_OP_RESPONSE, 3);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->error().code(), vx::EC_NO_LINUX_VMON) << "the closed link is no longer vmon";
}

TEST_F(VmonTie, ASecondLinkCancelsWhatTheFirstHadAndTheFirstsLateAnswerEndsOnlyIt) {
    const std::int64_t threat = vmon_threat("/home/v/threat");
    const std::int64_t entry = vmon_entry("entry");
    auto client = connect_client(0);
    auto first = connect_vmon();
    client.send(threat_op(1, threat));
    client.send(quarantine_op(2, entry));
    // Both must be pending on the first link before the second is made, or there would be nothing
    // to cancel.
    ASSERT_TRUE(await(first, out_t::THREAT_OP_REQUEST));
    ASSERT_TRUE(await(first, out_t::QUARANTINE_OP_REQUEST));

    // Starting this tie makes new vmon connections in both engines. They replace those of the
    // first link, and whatever was forwarded there is cancelled.
    auto second = connect_vmon();
    const auto cancelled_threat = received(client, tw::ServerMessage::THREATS_OP_RESPONSE);
    const auto cancelled_entry = received(client, tw::ServerMessage::QUARANTINE_OP_RESPONSE);
    ASSERT_TRUE(cancelled_threat && cancelled_entry);
    EXPECT_EQ(cancelled_threat->error().code(), on_the_wire(ECANCELED));
    EXPECT_EQ(cancelled_entry->error().code(), on_the_wire(ECANCELED));
    // The first link has lost its place in the engines, but its socket is still open, so it still
    // counts.
    EXPECT_EQ(links, 2);

    client.send(threat_op(3, threat));
    const auto moved = await(second, out_t::THREAT_OP_REQUEST);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->serial(), 1u) << "each link counts its own serials";

    // One message serves for both links. On the first, serial 1 was cancelled and matches nothing,
    // so that link ends; on the second, serial 1 is the request just forwarded.
    in_t late = vmon_message(in_t::THREATS_OP_RESPONSE);
    late.set_serial(1);
    first.send(late);
    EXPECT_TRUE(closed(first));
    EXPECT_EQ(links, 1);
    // The refusal stays with the tie that read the answer; the operation pending on the second
    // link is untouched.
    EXPECT_FALSE(second.closed());

    second.send(late);
    const auto answered = received(client, tw::ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(answered);
    // The client's own serial, 3, comes back and not the link's 1.
    EXPECT_EQ(answered->serial(), 3u);
    EXPECT_FALSE(answered->has_error());
}

TEST_F(VmonTie, TheServerMakesALinkPerConnectionOnTheVmonSocketAndClosesItAtTheShutdownNotice) {
    // Here the server accepts the connection and makes the tie, so `ties` stays empty and the
    // count signal alone shows the link.
    tw_server_t server(tw_test::session_services_of(*inventory));
    // Run in the loop, the thread on which the server's sockets are used.
    const std::string path = in_loop(io(), [&] { return server.create_vmon_socket(); });
    const int fd = tw_test::connect_local(path);
    ASSERT_GE(fd, 0);
    // Braces are needed: with parentheses this line would declare a function that takes a
    // parameter named fd.
    vmon_peer_t vmon{tw_fd_t(fd)};
    const auto sync = await(vmon, out_t::SYNC_THREAT_DB);
    ASSERT_TRUE(sync);
    EXPECT_EQ(links, 1);

    // Raised outside the loop, as the inventory's destructor does.
    inventory->shutdown_signal();
    // Already 0 when the signal returns, with no run of the loop by the test in between, so the
    // link is closed before the engines can go away.
    EXPECT_EQ(links, 0);
    EXPECT_TRUE(closed(vmon));
}

}  // namespace
