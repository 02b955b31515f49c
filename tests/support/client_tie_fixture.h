// Fixtures for tests of the client session and its channels, over a scanning
// inventory with the scripted hubd peer and the stand-in engine (files named
// infected* carry a known virus), whose configuration logs to the capture
// with the session's debug lines. The loop runs on the test's thread, so a
// client only takes what has arrived while the loop turns.
//
// - client_tie_fixture_t: whole sessions (session/client_tie.h) on socket
//   pairs, driven by a client peer on the other end; for what a session does
//   around its channels (bounds, lifecycle, dispatch) and for the cases of a
//   channel that need the link.
// - linkless_session_fixture_t<Session>: sessions without a link, `Session`
//   being a fake that owns the channels (session/internal/
//   fake_client_session.h, which this floor cannot include: a private header
//   of the session), for the cases of a channel that need only its session's
//   interface.
//
// Build, run and destroy a fixture on the test's thread, like the inventory;
// every session is closed inside the loop at the end.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "core/count_signals.h"
#include "session/client_limits.h"
#include "session/client_tie.h"
#include "tests/support/client_peer.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/passports.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

// The services every session of these fixtures uses, and the requests the
// tests send.
class client_services_fixture_t : public ::testing::Test {
protected:
    client_services_fixture_t() {
        in_loop(io(), [&] {
            inventory.peer().set_se_answer({engine_path});
            // Issued to this process's user: the client end of every socket pair.
            inventory.peer().set_accepted_tokens({{"good", user_passport(account_name(::getuid()))}});
        });
        engine.start();
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    // Logs to the capture, with the session's debug lines.
    std::unique_ptr<vx::TarnwickConfig> config() const {
        auto config = test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_client_ipc(true);
        config->set_se_queue_size(4);
        return config;
    }

    static tw::ClientMessage message(tw::ClientMessage::ClientMessageTag tag) {
        tw::ClientMessage m;
        m.set_tag(tag);
        return m;
    }
    static tw::ClientMessage list(const std::string& path, std::uint32_t serial = 3) {
        tw::ClientMessage m = message(tw::ClientMessage::LIST_DIR_REQUEST);
        m.set_serial(serial);
        m.set_path(path);
        return m;
    }
    static tw::ClientMessage start_scan(std::uint32_t serial, const char* token = nullptr) {
        tw::ClientMessage m = message(tw::ClientMessage::START_SCAN_REQUEST);
        m.set_serial(serial);
        m.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        m.mutable_scan_request()->set_origin_pid(1);
        m.mutable_scan_request()->add_included_path("nothing/absolute");
        if (token) m.set_token(token);
        return m;
    }

    temp_dir_t dir;
    temp_dir_t sockets{"/tmp"};
    const std::string engine_path = sockets / "se";
    scoped_capture_log_t log;
    fake_flags_t flags;
    // The scanning services with the threats and quarantine engines that
    // each session connects to, their databases in the test's directory.
    hubd_inventory_t inventory{session_services(config(), flags)};
    // Files named infected* carry a known virus.
    stand_in_se_t engine{
        {engine_path, 0, "fp", "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n", nullptr}};
};

// Whole client sessions on socket pairs; `live` counts the sessions counted
// in and not yet out.
class client_tie_fixture_t : public client_services_fixture_t {
protected:
    client_tie_fixture_t() {
        counted = tw_client_count_signal.connect([this](int delta) { live += delta; });
    }
    ~client_tie_fixture_t() override {
        in_loop(io(), [&] {
            for (const auto& s : sessions) s->close();
        });
        settle(io());
    }

    // A session of `uid` and the client at its other end; with `ledger`, the
    // session's account is kept there.
    client_peer_t connect(std::uint32_t uid, const std::shared_ptr<tw_client_ledger_t>& ledger = nullptr) {
        return client_peer_t(on_socket_pair(io(), [&](const std::shared_ptr<cf_local_socket_t>& socket) {
            std::unique_ptr<tw_client_account_t> account;
            if (ledger) {
                account = std::make_unique<tw_client_account_t>(ledger, uid);
                EXPECT_TRUE(account->try_add(tw_client_resource_t::sessions));
            }
            sessions.push_back(tw_client_tie_t::create(session_services_of(*inventory), uid,
                                                       tw_peer_credentials(socket->native_handle()), socket,
                                                       std::move(account)));
        }));
    }
    // A ledger whose only bound is `bound` of `resource` per session and per uid.
    std::shared_ptr<tw_client_ledger_t> ledger_of(tw_client_resource_t resource, std::uint64_t per_session,
                                                  std::uint64_t per_uid) {
        tw_client_limits_t limits;
        limits.per_session[static_cast<std::size_t>(resource)] = per_session;
        limits.per_uid[static_cast<std::size_t>(resource)] = per_uid;
        return std::make_shared<tw_client_ledger_t>(io(), limits);
    }

    // Runs the loop until the client has a message with `tag`.
    std::optional<tw::ServerMessage> next(client_peer_t& client, tw::ServerMessage::ServerMessageTag tag) {
        return next_on_loop(io(), [&] { return client.read(std::chrono::milliseconds(0)); }, tag);
    }
    bool closed(client_peer_t& client) {
        return run_until(io(), [&] {
            client.read(std::chrono::milliseconds(0));
            return client.closed();
        });
    }

    std::vector<std::shared_ptr<tw_client_tie_t>> sessions;
    boost::signals2::scoped_connection counted;
    int live = 0;
};

// Sessions without a link. `Session::open(services, uid)` makes a session
// of `uid` inside the loop; the session takes the client's request in
// `receive` (inside the loop; what it raises leaves `send`), hands out what
// it sent, oldest first, through `read` (none when all was read), and ends
// with `close`.
template <class Session>
class linkless_session_fixture_t : public client_services_fixture_t {
protected:
    ~linkless_session_fixture_t() override {
        in_loop(io(), [&] {
            for (const auto& s : sessions) s->close();
        });
        settle(io());
    }

    // A session of `uid`, kept until the fixture closes it.
    std::shared_ptr<Session> connect(std::uint32_t uid) {
        sessions.push_back(in_loop(io(), [&] { return Session::open(session_services_of(*inventory), uid); }));
        return sessions.back();
    }
    // The client sends `request`.
    void send(Session& session, const tw::ClientMessage& request) {
        in_loop(io(), [&] { session.receive(request); });
    }
    // Runs the loop until the session sent a message with `tag`, reading on
    // past others.
    std::optional<tw::ServerMessage> next(Session& session, tw::ServerMessage::ServerMessageTag tag) {
        return next_on_loop(io(), [&] { return session.read(); }, tag);
    }
    // A reply a channel makes (`send` on a session of uid 1000), the tag the
    // client then reads and what that message must carry.
    struct reply_row_t {
        const char* name;
        std::function<void(Session&)> send;
        tw::ServerMessage::ServerMessageTag tag;
        std::function<void(const tw::ServerMessage&)> check;
    };
    void check_replies(const std::vector<reply_row_t>& rows) {
        const auto session = connect(1000);
        for (const reply_row_t& row : rows) {
            SCOPED_TRACE(row.name);
            in_loop(io(), [&] { row.send(*session); });
            const auto sent = next(*session, row.tag);
            ASSERT_TRUE(sent);
            row.check(*sent);
        }
    }

    std::vector<std::shared_ptr<Session>> sessions;
};

}  // namespace tw_test
