// A client session without a link, for the tests of its channels
// (session/*_channel_test.cpp): the six channels, made and wired as the
// client session (session/client_tie.h) makes them, over the services it is
// handed. The client's requests reach them through the dispatch table, and
// what they send is kept for the test to read. Both directions pass through
// the wire format and are parsed whole, so a message the other end could not
// parse throws std::runtime_error, where it would fail that end.
//
// What the session adds around its channels is left out: there is no socket,
// nothing bounds the replies or holds the client back, and every token is
// refused at once. The account is real, with the default bounds, so the
// channels charge their budgets as they would in a session of their own. Its
// peer is this process, as on a socket pair.
//
// I/O thread only, like the session it stands for: `open`, `receive`,
// `close` and the channels' calls run inside the loop; `read` and `seen`
// between its turns. Owned by shared pointers, as the channels' connections
// hold their session; `close` drops them.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "session/client_limits.h"
#include "session/internal/client_channel_set.h"
#include "session/internal/client_session.h"
#include "session/session_services.h"

namespace tw_test {

class fake_client_session_t : public tw_client_session_t,
                              public std::enable_shared_from_this<fake_client_session_t> {
public:
    // A session of user `uid`, its threats and quarantine channels open.
    static std::shared_ptr<fake_client_session_t> open(const tw_session_services_t& services, std::uint32_t uid) {
        std::shared_ptr<fake_client_session_t> session(new fake_client_session_t(services, uid));
        session->channels_.open();
        return session;
    }

    // The client's request, handed to its row as the session hands a frame
    // it read; what the row raises (which would end the session) leaves here.
    void receive(const tw::ClientMessage& request) {
        tw::ClientMessage message;
        if (!message.ParseFromString(request.SerializeAsString()))
            throw std::runtime_error("a request the session cannot parse");
        channels_.dispatch(message);
    }
    // The oldest message sent and not read yet, kept in `seen` as well.
    std::optional<tw::ServerMessage> read() {
        if (unread_.empty()) return std::nullopt;
        seen_.push_back(std::move(unread_.front()));
        unread_.pop_front();
        return seen_.back();
    }
    const std::vector<tw::ServerMessage>& seen() const { return seen_; }

    // As the session closes: nothing more is sent, then the channels close
    // in the session's order. Only the first call acts.
    void close() {
        if (!open_) return;
        open_ = false;
        channels_.close();
        account_->release();
    }

    tw_client_channels_t& channels() noexcept { return channels_.channels(); }
    // What the session's account holds of `r`.
    std::uint64_t charged(tw_client_resource_t r) const { return account_->own(r); }

    // tw_client_session_t.
    const std::string& name() const override { return name_; }
    bool debug_ipc() const override { return true; }
    bool is_open() const override { return open_; }
    void send(const tw::ServerMessage& message) override {
        const std::string body = message.SerializePartialAsString();
        send_serialized(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    }
    void send_serialized(const std::uint8_t* body, std::size_t size) override {
        if (!open_) return;
        tw::ServerMessage message;
        if (!message.ParseFromArray(body, static_cast<int>(size)))
            throw std::runtime_error("a message the client cannot parse");
        unread_.push_back(std::move(message));
    }
    const tw_principal_t& principal() const override { return principal_; }
    void check_token(const std::string&, token_bound_t callback) override { callback(std::nullopt); }
    void off_loop(std::function<void()> work, std::function<void()> done) override {
        runtime_.turn_worker().submit(principal_.socket_uid(), std::move(work), std::move(done));
    }
    void hold_requests(bool) override {}
    bool charge_reply(std::int64_t) override { return true; }
    std::shared_ptr<tw_client_session_t> shared_session() override { return shared_from_this(); }
    void hold_for_flow(bool) override {}
    void count_flow_held(std::uint64_t) override {}
    const std::shared_ptr<tw_client_budget_t>& budget(tw_client_resource_t r) override {
        std::shared_ptr<tw_client_budget_t>& budget = budgets_[static_cast<std::size_t>(r)];
        if (!budget) budget = tw_client_budget(account_, r);
        return budget;
    }

private:
    fake_client_session_t(const tw_session_services_t& services, std::uint32_t uid)
        : runtime_(services.runtime),
          principal_(uid, tw_peer_credentials_t{static_cast<std::int32_t>(::getpid()), ::getuid(), ::getgid()}),
          account_(std::make_shared<tw_client_account_t>(
              std::make_shared<tw_client_ledger_t>(services.runtime.io_context(),
                                                   tw_default_client_limits(tw_descriptor_limit())),
              uid)),
          channels_(services, *this, account_.get()) {
        account_->set(tw_client_resource_t::sessions, 1);
        account_->set(tw_client_resource_t::descriptors, 1);
    }

    tw_runtime_t& runtime_;
    const tw_principal_t principal_;
    const std::string name_ = "Fake client";
    const std::shared_ptr<tw_client_account_t> account_;
    std::array<std::shared_ptr<tw_client_budget_t>, tw_client_resource_count> budgets_;
    bool open_ = true;
    std::deque<tw::ServerMessage> unread_;
    std::vector<tw::ServerMessage> seen_;
    // Made, opened, fed and closed as the session's own.
    tw_client_channel_set_t channels_;
};

}  // namespace tw_test
