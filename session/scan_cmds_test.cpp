// Scan commands over the real scan registry, with a recording session in
// place of the client session (its sent messages, its token questions). The
// session subscribes and marks a threat pending on each task it starts, so
// tasks stay registered in SCAN_STATE_FINISHING until interrupted.
#include "session/internal/scan_cmds.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "scan/scan.h"
#include "session/internal/client_dispatch.h"
#include "session/internal/client_scan.h"
#include "tests/support/counting_budget.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;

// Answers are recorded rather than delivered, and a token question stays open until the test
// itself calls the stored callback. Commands can therefore be driven step by step and the state
// between the steps examined.
struct session_t : tw_command_session_t {
    session_t(tw_inventory_t& inventory, const tw_principal_t& who)
        : record(inventory.io_context(), inventory.scan()), who(who) {}
    const std::string& name() const override { return name_; }
    bool debug_ipc() const override { return true; }
    bool is_open() const override { return open; }
    void send(const tw::ServerMessage& message) override {
        sent.push_back(message);
        // The record is asked at the moment of sending, because a look after the command has
        // returned could not tell whether the task was entered before or after the reply.
        if (message.has_task_id()) enqueued_at_reply.push_back(record.find(message.task_id()).has_value());
    }
    const tw_principal_t& principal() const override { return who; }
    // Only one question can be open at a time: a second call overwrites the callback of the first.
    // A test with two requests in flight has to move each callback out before it makes the next
    // request.
    void check_token(const std::string& token, token_bound_t callback) override {
        tokens.push_back(token);
        pending = std::move(callback);
    }
    // The principal a token bound to this session's peer raises.
    std::optional<tw_principal_t> raised() const {
        return tw_test::token_principal(who.socket_uid(), who.peer().pid, who.session());
    }

    tw_client_scan_t record;
    tw_principal_t who;
    std::string name_ = "Client 0x9";
    bool open = true;
    std::vector<tw::ServerMessage> sent;
    // One entry for each sent message that carries a task id, so the indexes differ from those of
    // sent as soon as a message without an id is among them.
    std::vector<bool> enqueued_at_reply;
    std::vector<std::string> tokens;
    token_bound_t pending;
};

// Typed as the full optional so that it can stand beside raised() in a braced list, where a bare
// nullopt would leave the element type undeduced.
const std::optional<tw_principal_t> refused = std::nullopt;

class ScanCmds : public ::testing::Test {
protected:
    ScanCmds() {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_se_queue_size(4);
        in_loop(io(), [&] {
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({engine_path});
        });
        engine.start();
    }
    // Tasks held by a pending threat do not end by themselves, so they are interrupted here. The
    // loop is then settled while the inventory, the engine and the log still exist, since the
    // members are destroyed only after this body.
    ~ScanCmds() override {
        in_loop(io(), [&] {
            for (auto& s : sessions) s->record.interrupt_all(vx::EC_LINK_DISCONNECTED);
        });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    // A session of user `uid`, numbered in the order made.
    std::shared_ptr<session_t> session(std::uint32_t uid) {
        // The first session gets number 1 and 101 in its peer credentials, the second 2 and 102.
        // Two sessions of the same uid thus still differ as principals.
        const std::uint32_t number = static_cast<std::uint32_t>(sessions.size()) + 1;
        auto s = std::make_shared<session_t>(*inventory, tw_principal_t(uid, {int(100 + number), uid, uid}, number));
        in_loop(io(), [&] { s->record.set_subscribed(true); });
        // The fixture keeps its own reference, through which the destructor reaches the record
        // even after the test body has dropped its pointer.
        sessions.emplace_back(s);
        return s;
    }

    // With a null token the field stays unset, and the command then answers within handle_request.
    // With a token it asks the session first and answers from the callback.
    static tw::ClientMessage start_message(std::uint32_t serial, const char* token = nullptr) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::START_SCAN_REQUEST);
        message.set_serial(serial);
        tw::ScanRequest* request = message.mutable_scan_request();
        request->set_origin(vx::APP_LINUX_UI);
        request->set_origin_pid(1);
        request->add_included_path("nothing/absolute");
        if (token) message.set_token(token);
        return message;
    }
    static tw::ClientMessage interrupt_message(std::uint32_t task_id, const char* token = nullptr) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::INTERRUPT_SCAN_REQUEST);
        message.set_task_id(task_id);
        // A serial is set on purpose: only then does its absence from the answer show that the
        // command leaves it out, and not that there was none to echo.
        message.set_serial(4242);
        if (token) message.set_token(token);
        return message;
    }

    // Holds every task the session starts in the registry (see above).
    void hold_new_tasks(session_t& s) {
        // The ids come from the whole registry, not from this session's record, so tasks of other
        // sessions are passed as well. Callers do this in the same in_loop call as the start,
        // before later work of the loop can finish the new task.
        for (const unsigned int id : inventory->scan().task_ids()) s.record.mark_threat_pending(id);
    }

    // START_SCAN_REQUEST without a token; the new task's id.
    unsigned int start(const std::shared_ptr<session_t>& s, std::uint32_t serial = 1) {
        return in_loop(io(), [&] {
            starter.handle_request(s, s->record, start_message(serial));
            hold_new_tasks(*s);
            // The reply has been sent by the time handle_request returns, so the last message is
            // the one for this start.
            return s->sent.back().task_id();
        });
    }

    // INTERRUPT_SCAN_REQUEST; its answer.
    tw::ServerMessage interrupt(const std::shared_ptr<session_t>& s, unsigned int id) {
        return in_loop(io(), [&] {
            interrupter.handle_request(s, s->record, interrupt_message(id));
            return s->sent.back();
        });
    }

    // Settling comes first because an interrupted task leaves the registry through work still
    // queued on the loop. Without it a task about to go could be taken for one that stays.
    bool registered(unsigned int id) {
        tw_test::settle(io());
        return in_loop(io(), [&] { return inventory->scan().task_view(id) != nullptr; });
    }

    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    // Built from sockets and used by engine, so it has to stay declared between the two.
    const std::string engine_path = sockets / "se";
    tw_test::scoped_capture_log_t log;
    // Declared before sessions, whose records are constructed on its io_context and scan registry.
    // Members are destroyed in reverse order, so the fixture's references to the sessions go
    // first.
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    std::vector<std::shared_ptr<session_t>> sessions;
    tw_start_scan_t starter;
    tw_interrupt_scan_t interrupter;
};

TEST_F(ScanCmds, AStartIsAnsweredWithTheSerialAndTheNewTaskEnqueuedFirst) {
    const auto s = session(1000);
    const unsigned int id = start(s, 77);
    ASSERT_EQ(s->sent.size(), 1u);
    const tw::ServerMessage& reply = s->sent[0];
    EXPECT_EQ(reply.tag(), tw::ServerMessage::START_SCAN_RESPONSE);
    EXPECT_EQ(reply.serial(), 77u);
    EXPECT_FALSE(reply.has_error());
    // Exactly one message carried a task id, and its task was already in the session's record when
    // it was sent.
    EXPECT_EQ(s->enqueued_at_reply, std::vector<bool>{true});
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().task_uid(id); }), 1000u);
    // The task remembers whose it is, for whom scan information tells it in full.
    const auto starter_of = in_loop(io(), [&] { return inventory->scan().task_starter(id); });
    ASSERT_TRUE(starter_of);
    EXPECT_EQ(starter_of->session(), s->who.session());
    EXPECT_FALSE(starter_of->token_bound());
    EXPECT_TRUE(log->has("Debug: Client 0x9 <-- START_SCAN_REQUEST serial=77 "));
    EXPECT_TRUE(log->has("Debug: Client 0x9 --> START_SCAN_RESPONSE (OK)"));
}

TEST_F(ScanCmds, AnInterruptIsAllowedToRootAndToTheTasksOwnUidOnly) {
    const auto owner = session(1000);
    const auto same_uid = session(1000);
    const auto other = session(1001);
    const auto root = session(0);
    struct row_t {
        const char* name;
        std::shared_ptr<session_t> asker;
        bool known;
        int error;  // 0: none
    };
    // The last row fixes the order of the checks: uid 1001 would have no right to a task of uid
    // 1000, yet for an id that does not exist it gets the not-found error, so the lookup comes
    // before the question of rights.
    const row_t rows[] = {
        {"another uid", other, true, vx::EC_PERMISSION_DENIED},
        {"another session of the same uid", same_uid, true, 0},
        {"root", root, true, 0},
        {"an unknown task", root, false, vx::EC_RECORD_NOT_FOUND},
        {"an unknown task, not root", other, false, vx::EC_RECORD_NOT_FOUND},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Each known row needs a fresh task, as an allowed interrupt ends the one it names. The
        // test relies on 9999 never having been given out.
        const unsigned int id = row.known ? start(owner) : 9999;
        const tw::ServerMessage reply = interrupt(row.asker, id);
        EXPECT_EQ(reply.tag(), tw::ServerMessage::INTERRUPT_SCAN_RESPONSE);
        EXPECT_EQ(reply.task_id(), id);
        EXPECT_FALSE(reply.has_serial()) << "the answer echoes the task id, never the serial";
        EXPECT_EQ(reply.has_error() ? int(reply.error().code()) : 0, row.error);
        if (row.known) {
            // A refusal must leave the task running and a success must remove it: for uid 1001 the
            // error is nonzero and the task is expected to remain, for root it is 0 and the task
            // must be gone.
            EXPECT_EQ(registered(id), row.error != 0);
        }
    }
    EXPECT_TRUE(log->has("Debug: Client 0x9 --> INTERRUPT_SCAN_RESPONSE (OK)"));
}

TEST_F(ScanCmds, ATaskStartedWithAnAcceptedTokenRunsAsRoot) {
    const auto s = session(1000);
    in_loop(io(), [&] {
        starter.handle_request(s, s->record, start_message(5, "tok"));
        EXPECT_TRUE(s->sent.empty()) << "nothing before hubd's word";
        EXPECT_EQ(s->tokens, std::vector<std::string>{"tok"});
        // The callback is moved out before it is called, so pending is empty again and a question
        // asked from inside the callback would not destroy the function being run. The task exists
        // only after this call, which is why it is held afterwards.
        std::exchange(s->pending, nullptr)(s->raised());
        hold_new_tasks(*s);
    });
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(s->sent[0].serial(), 5u);
    ASSERT_TRUE(s->sent[0].has_task_id());
    const unsigned int id = s->sent[0].task_id();
    // The uid is that of the raised principal, 0, and not the 1000 of the session that asked.
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().task_uid(id); }), 0u);
    const auto starter_of = in_loop(io(), [&] { return inventory->scan().task_starter(id); });
    ASSERT_TRUE(starter_of);
    EXPECT_TRUE(starter_of->token_bound());
    EXPECT_EQ(starter_of->session(), s->who.session()) << "still the session's own task";

    // The owner's uid cannot stop it without a token; a token can.
    EXPECT_EQ(interrupt(s, id).error().code(), vx::EC_PERMISSION_DENIED);
    const tw::ServerMessage reply = in_loop(io(), [&] {
        interrupter.handle_request(s, s->record, interrupt_message(id, "tok"));
        std::exchange(s->pending, nullptr)(s->raised());
        return s->sent.back();
    });
    EXPECT_EQ(reply.task_id(), id);
    EXPECT_FALSE(reply.has_error());
    EXPECT_FALSE(registered(id));
}

// A token lends a scan root's rights, not root's budget: what a user's
// link-following scan keeps of the directories it met is charged to the
// budget of the socket that asked, and past it the walk stops, even when the
// scan runs as root.
TEST_F(ScanCmds, AScanATokenRaisesToRootChargesItsWalksToTheAskingSocketsBudget) {
    const std::string tree = dir / "walked";
    // With room for some 500 keys, 3000 directories exceed the budget about six times over, so the
    // outcome does not hang on the exact size of a key.
    for (int i = 0; i < 3000; ++i) std::filesystem::create_directories(tree + "/d" + std::to_string(i));
    tw::ClientMessage start = start_message(6, "tok");
    tw::ScanRequest& request = *start.mutable_scan_request();
    request.clear_included_path();
    request.add_included_path(tree);
    request.set_follow_symlinks(true);
    // The room is computed from the request's own cost, so the request has to be complete by now:
    // a path added later would eat into the 32768 bytes meant for the walk.
    const auto budget = std::make_shared<tw_test::counting_budget_t>(io());
    // The request, and some 500 directories' keys of one walk.
    budget->room = tw_scan_request_cost(request) + (32 << 10);
    const auto s = session(1000);
    const unsigned int id = in_loop(io(), [&] {
        starter.handle_request(s, s->record, start, budget);
        std::exchange(s->pending, nullptr)(s->raised());
        hold_new_tasks(*s);
        return s->sent.back().task_id();
    });
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().task_uid(id); }), 0u) << "it runs as root";
    // The walk goes on after the start has been answered, so the loop is run until the warning
    // appears. The task id in the text ties it to this scan.
    EXPECT_TRUE(tw_test::run_until(io(), [&] {
        return !log->lines_starting("Warning: Scan #" + std::to_string(id) + ": The walk is stopped").empty();
    })) << "its walks are charged to the user's budget and stop past it";
}

TEST_F(ScanCmds, ARefusedTokenIsAnsweredNotAuthorizedAndDoesNothing) {
    // Root may start scans and interrupt any task without a token, so the refusals below can come
    // only from the token: a bad one is not passed over in favour of the session's own rights.
    const auto s = session(0);
    const unsigned int id = start(s);
    // Comparing the next id before and after also catches a task that was made and dropped again,
    // which a look at the registered tasks would miss.
    const unsigned int next = in_loop(io(), [&] { return inventory->scan().next_task_id(); });
    in_loop(io(), [&] {
        starter.handle_request(s, s->record, start_message(6, "bad"));
        std::exchange(s->pending, nullptr)(refused);
        interrupter.handle_request(s, s->record, interrupt_message(id, "bad"));
        std::exchange(s->pending, nullptr)(refused);
    });
    // The first message answers the start made without a token, and the other two are the refusals
    // in the order of their requests.
    ASSERT_EQ(s->sent.size(), 3u);
    EXPECT_EQ(s->sent[1].tag(), tw::ServerMessage::START_SCAN_RESPONSE);
    EXPECT_EQ(s->sent[1].serial(), 6u);
    EXPECT_FALSE(s->sent[1].has_task_id());
    EXPECT_EQ(s->sent[1].error().code(), vx::EC_NOT_AUTHORIZED);
    EXPECT_EQ(s->sent[2].tag(), tw::ServerMessage::INTERRUPT_SCAN_RESPONSE);
    EXPECT_EQ(s->sent[2].task_id(), id);
    EXPECT_EQ(s->sent[2].error().code(), vx::EC_NOT_AUTHORIZED);
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().next_task_id(); }), next) << "no task made";
    EXPECT_TRUE(registered(id));
}

TEST_F(ScanCmds, ATokenAnswerForAClosedSessionDoesNothing) {
    const auto s = session(0);
    const unsigned int id = start(s);
    const unsigned int next = in_loop(io(), [&] { return inventory->scan().next_task_id(); });
    // Both outcomes are tried, since an acceptance must not start or stop anything and a refusal
    // must not send an error once the session is closed.
    for (const auto& answer : {s->raised(), refused}) {
        in_loop(io(), [&] {
            starter.handle_request(s, s->record, start_message(6, "tok"));
            // Taken out before the interrupt is requested, whose own question would otherwise
            // overwrite it.
            auto start_answer = std::exchange(s->pending, nullptr);
            interrupter.handle_request(s, s->record, interrupt_message(id, "tok"));
            auto interrupt_answer = std::exchange(s->pending, nullptr);
            // Closed only after both questions are pending, so that it is the callbacks that meet
            // the closed session. It is opened again below for the second round.
            s->open = false;
            start_answer(answer);
            interrupt_answer(answer);
            s->open = true;
        });
    }
    // Only the reply to the first start is there: neither round added a message.
    EXPECT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().next_task_id(); }), next);
    EXPECT_TRUE(registered(id));
}

TEST_F(ScanCmds, RequestsWithoutTheirFieldsThrowInvalidArgumentWithTheTagAsLabel) {
    const auto s = session(0);
    tw::ClientMessage no_serial = start_message(1);
    no_serial.clear_serial();
    tw::ClientMessage no_request = start_message(1);
    no_request.clear_scan_request();
    tw::ClientMessage no_task = interrupt_message(1);
    no_task.clear_task_id();
    const std::pair<tw::ClientMessage, const char*> rows[] = {
        {no_serial, "START_SCAN_REQUEST"},
        {no_request, "START_SCAN_REQUEST"},
        {no_task, "INTERRUPT_SCAN_REQUEST"},
    };
    for (const auto& [message, label] : rows) {
        SCOPED_TRACE(message.ShortDebugString());
        // Structured bindings cannot be captured by plain reference before C++20, so both are
        // given names of their own in the capture.
        in_loop(io(), [&, &message = message, label = label] {
            try {
                // As the session's dispatch hands a request to its command.
                tw_client_table().check(message);
                if (message.tag() == tw::ClientMessage::START_SCAN_REQUEST)
                    starter.handle_request(s, s->record, message);
                else
                    interrupter.handle_request(s, s->record, message);
                // Reached only if neither the table's check nor the command threw. Either of them
                // may be the one that rejects the message.
                ADD_FAILURE() << "no throw";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), vx::make_error_code(vx::EC_INVALID_ARGUMENT));
                // Searching backwards from position 0 can match only at the start, so the text
                // must begin with the tag's name and not merely contain it.
                EXPECT_EQ(std::string(e.what()).rfind(label, 0), 0u) << e.what();
            }
        });
    }
    // A malformed request is reported by the exception alone, with no reply sent besides.
    EXPECT_TRUE(s->sent.empty());
}

}  // namespace
