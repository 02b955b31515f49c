#include "session/client_tie.h"

#include <atomic>
#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "cf/wire_budget.h"
#include "core/config.h"
#include "core/count_signals.h"
#include "core/runtime.h"
#include "core/token_checker.h"
#include "session/internal/session_log.h"

namespace {

// Sessions are numbered from 1 in the process.
std::atomic<std::uint32_t> session_counter{0};

}  // namespace

std::shared_ptr<tw_client_tie_t> tw_client_tie_t::create(const tw_session_services_t& services, std::uint32_t uid,
                                                         const tw_peer_credentials_t& peer,
                                                         const std::shared_ptr<cf_local_socket_t>& socket,
                                                         std::unique_ptr<tw_client_account_t> account,
                                                         std::shared_ptr<cf_ipc_turn_t> turn) {
    if (!account) {
        account = std::make_unique<tw_client_account_t>(
            std::make_shared<tw_client_ledger_t>(services.runtime.io_context(),
                                                 tw_default_client_limits(tw_descriptor_limit())),
            uid);
        account->set(tw_client_resource_t::sessions, 1);
        account->set(tw_client_resource_t::descriptors, 1);
    }
    std::shared_ptr<tw_client_tie_t> tie(new tw_client_tie_t(services, uid, peer, std::move(account)));
    tie->set_turn(std::move(turn));
    tie->start(socket);
    return tie;
}

tw_client_tie_t::tw_client_tie_t(const tw_session_services_t& services, std::uint32_t uid,
                                 const tw_peer_credentials_t& peer, std::unique_ptr<tw_client_account_t> account)
    : runtime_(services.runtime),
      tokens_(services.tokens),
      principal_(uid, peer, ++session_counter),
      account_(std::move(account)),
      reply_timer_(runtime_.io_context()),
      channels_(services, *this, account_.get()) {}

tw_client_tie_t::~tw_client_tie_t() = default;

std::shared_ptr<cf_ipc_link_t> tw_client_tie_t::shared_self() { return shared_from_this(); }

bool tw_client_tie_t::debug_ipc() const { return runtime_.config().debug_client_ipc(); }

void tw_client_tie_t::start(const std::shared_ptr<cf_local_socket_t>& socket) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    std::ostringstream name;
    name << "Client 0x" << std::hex << principal_.session();
    name_ = name.str();
    TW_SESSION_DEBUG(*this, "Created");
    channels_.open();
    set_max_message_size(cf_ipc_max_message_size);
    set_frames_per_turn(tw_client_frames_per_turn);
    set_retained_capacity(tw_client_link_room);
    set_frame_deadline(tw_client_frame_deadline);
    set_socket(socket);
    start_receive();
    tw_client_count_signal(+1);
}

template <class Queue>
void tw_client_tie_t::send_frame(Queue queue) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (lifecycle_ != lifecycle_t::open) return;
    // Senders run from completions of other services (proxy, flow, threats,
    // the nexus timer) as well as from the dispatch: a message the link
    // refuses (one over the frame limit, or one that passes the backlog's
    // bounds) ends this session, never the loop.
    try {
        if (queue())
            watch_replies(false);
        else
            not_reading();
    } catch (const std::exception& e) {
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": " << cf_exception_text(e));
        end_soon(cf_error_code_from_exception(e));
    }
}

void tw_client_tie_t::send(const tw::ServerMessage& message) {
    send_frame([&] { return async_send_message(message); });
}

void tw_client_tie_t::send_serialized(const std::uint8_t* body, std::size_t size) {
    send_frame([&] { return async_send_serialized(body, size); });
}

bool tw_client_tie_t::admit_send(std::uint64_t bytes) {
    // Counted before the buffer grows for it, so the backlog never takes
    // more room than its bounds.
    return count_replies(bytes);
}

bool tw_client_tie_t::count_replies(std::uint64_t more) {
    return account_->try_set(tw_client_resource_t::reply_bytes, send_backlog() + listing_bytes_ + more,
                             past_budget());
}

bool tw_client_tie_t::past_budget() const { return uid() == 0 && channels_.flow().has_open_flow(); }

const std::shared_ptr<tw_client_budget_t>& tw_client_tie_t::budget(tw_client_resource_t r) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    std::shared_ptr<tw_client_budget_t>& budget = budgets_[static_cast<std::size_t>(r)];
    if (!budget) budget = tw_client_budget(account_, r);
    return budget;
}

void tw_client_tie_t::on_write_done() {
    if (lifecycle_ != lifecycle_t::open) return;
    // Taken by the client: the backlog only shrank, so no bound is passed.
    count_replies();
    watch_replies(true);
}

void tw_client_tie_t::watch_replies(bool taken) {
    if (lifecycle_ != lifecycle_t::open) return;
    const bool held = (send_backlog() > tw_client_reply_high_water);
    if (!held) {
        if (!receive_paused_for_replies_) return;
        receive_paused_for_replies_ = false;
        reply_timer_.cancel();
        resume_receive(pause_for_replies);
        return;
    }
    if (receive_paused_for_replies_ && !taken) return;
    receive_paused_for_replies_ = true;
    pause_receive(pause_for_replies);
    // A flow only slows: its client is the file monitor.
    if (channels_.flow().has_open_flow()) return;
    reply_timer_.expires_after(tw_client_reply_deadline);
    reply_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (const auto self = weak.lock()) self->not_reading();
    });
}

void tw_client_tie_t::not_reading() {
    if (lifecycle_ != lifecycle_t::open) return;
    CF_LOG_USER(CF_WARNING, uid(), name_ << ": not reading, closed");
    end_soon();
}

void tw_client_tie_t::end_soon(const boost::system::error_code& error) {
    enter_closing();
    if (receive_paused_for_replies_) reply_timer_.cancel();
    // The sender may be a flow or a proxy with its own code still on the
    // stack: the session stops talking at once (nothing more is read or
    // sent) and its buffers go now, the rest of the teardown on the next
    // turn of the loop.
    if (socket()) {
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
    release_buffers();
    account_->set(tw_client_resource_t::reply_bytes, 0);
    boost::asio::post(runtime_.io_context(), [self = shared_from_this(), error] {
        if (error)
            self->on_disconnect(error);
        else
            self->close();
    });
}

void tw_client_tie_t::on_received_held(std::uint64_t held) {
    if (lifecycle_ != lifecycle_t::open) return;
    count_held(held, "unfinished frames");
}

void tw_client_tie_t::count_flow_held(std::uint64_t bytes) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // Root's flow is the file monitor's, fed by every user: it is slowed,
    // never closed, whatever it holds back.
    if (lifecycle_ != lifecycle_t::open || uid() == 0) return;
    flow_held_ = bytes;
    count_held(received_held(), "paths held back by the flow and unfinished frames");
}

void tw_client_tie_t::count_held(std::uint64_t received, const char* what) {
    if (account_->try_set(tw_client_resource_t::unfinished_bytes, received + flow_held_, past_budget())) return;
    if (account_->fits(tw_client_resource_t::unfinished_bytes, received + flow_held_, true))
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": " << what << " past the memory budget of uid " << account_->uid() << " ("
                                 << account_->limits().memory_per_uid << " bytes), closed");
    else
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": " << what << " of uid " << account_->uid() << " above "
                                 << account_->limits().uid_bound(tw_client_resource_t::unfinished_bytes)
                                 << " bytes, closed");
    close();
}

void tw_client_tie_t::off_loop(std::function<void()> work, std::function<void()> done) {
    // In the turn of the user whose socket it is, whoever the request speaks for.
    runtime_.turn_worker().submit(uid(), std::move(work), std::move(done));
}

void tw_client_tie_t::hold_requests(bool hold) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (lifecycle_ != lifecycle_t::open) return;
    if (hold)
        pause_receive(pause_for_listing);
    else
        resume_receive(pause_for_listing);
}

bool tw_client_tie_t::charge_reply(std::int64_t bytes) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    const std::uint64_t before = listing_bytes_;
    listing_bytes_ = bytes < 0 ? listing_bytes_ - std::min<std::uint64_t>(listing_bytes_, -bytes)
                               : listing_bytes_ + static_cast<std::uint64_t>(bytes);
    if (lifecycle_ != lifecycle_t::open || count_replies()) return true;
    // A listing fits the frame limit: what passes a bound with it is the
    // backlog the client has not taken.
    listing_bytes_ = before;
    not_reading();
    return false;
}

void tw_client_tie_t::check_token(const std::string& token, token_bound_t callback) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // A failing answer ends this session only, never the hubd link that
    // delivers it.
    auto on_answer = [weak = weak_from_this(), principal = principal_, name = name_, callback = std::move(callback)](
                         const tw_token_answer_t& answer) {
        try {
            // hubd's refusal and a passport naming someone else are one
            // refusal, told apart only by the reason logged.
            std::optional<tw_principal_t> bound;
            if (answer.passport) bound = principal.bind_token(*answer.passport);
            if (!bound)
                CF_LOG_USER(CF_WARNING, principal.socket_uid(), name << ": token refused (" << principal.to_string() << "): "
                                        << (answer.passport ? tw_token_not_issued : answer.refusal.message()));
            callback(bound);
        } catch (const std::exception& e) {
            const auto self = weak.lock();
            if (!self) return;
            CF_LOG_USER(CF_WARNING, self->uid(), self->name_ << ": " << cf_exception_text(e));
            self->on_disconnect(cf_error_code_from_exception(e));
        }
    };
    if (token.size() > tw_client_token_size) {
        // hubd's queue is fed by every user's tokens: one no hubd issues
        // never goes there.
        on_answer(tw_token_answer_t{std::nullopt, boost::system::errc::make_error_code(boost::system::errc::message_size)});
        return;
    }
    token_check_began();
    tokens_.check_token(
        token, [self = shared_from_this(), on_answer = std::move(on_answer)](const tw_token_answer_t& answer) {
            self->token_check_ended();
            on_answer(answer);
        });
}

void tw_client_tie_t::token_check_began() {
    account_->set(tw_client_resource_t::token_checks, account_->own(tw_client_resource_t::token_checks) + 1);
    if (!account_->below_bounds(tw_client_resource_t::token_checks) && lifecycle_ == lifecycle_t::open)
        pause_receive(pause_for_tokens);
}

void tw_client_tie_t::token_check_ended() {
    account_->remove(tw_client_resource_t::token_checks);
    // A session whose own checks have all ended goes on even while its uid
    // is at its bound: it was paused by its own check, and nobody else's
    // end would wake it.
    if (lifecycle_ != lifecycle_t::open) return;
    if (account_->below_bounds(tw_client_resource_t::token_checks) ||
        account_->own(tw_client_resource_t::token_checks) == 0)
        resume_receive(pause_for_tokens);
}

void tw_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // Every line the frame's handling writes is its socket's uid's.
    const cf_log_behalf_t behalf(uid());
    try {
        // The link hands a frame as one block: counted in place, then parsed.
        const void* bytes = nullptr;
        int size = 0;
        if (frame.Next(&bytes, &size)) frame.BackUp(size);
        if (cf_wire_field_count(*tw::ClientMessage::descriptor(), bytes, static_cast<std::size_t>(size),
                                tw_client_frame_fields) > tw_client_frame_fields)
            cf_throw(vx::EC_LIMIT_REACHED,
                     "a frame of more than " + std::to_string(tw_client_frame_fields) + " fields");
        tw::ClientMessage message;
        if (!message.ParseFromZeroCopyStream(&frame))
            cf_throw(vx::EC_BAD_MESSAGE_FORMAT);
        channels_.dispatch(message);
    } catch (const std::exception& e) {
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": " << cf_exception_text(e));
        on_disconnect(cf_error_code_from_exception(e));
    }
}

void tw_client_tie_t::on_error(const boost::system::error_code& error) { on_disconnect(error); }

void tw_client_tie_t::on_disconnect(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (error == boost::asio::error::eof)
        TW_SESSION_DEBUG(*this, "Disconnected");
    else if (error == boost::asio::error::timed_out)
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": a frame unfinished for " << tw_client_frame_deadline.count() << " s, closed");
    else
        CF_LOG_USER(CF_WARNING, uid(), name_ << ": " << error.message());
    close();
}

void tw_client_tie_t::enter_closing() {
    if (lifecycle_ == lifecycle_t::open) lifecycle_ = lifecycle_t::closing;
}

bool tw_client_tie_t::enter_closed() {
    if (lifecycle_ == lifecycle_t::closed) return false;
    lifecycle_ = lifecycle_t::closed;
    return true;
}

void tw_client_tie_t::close() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (!enter_closed()) return;
    tw_client_count_signal(-1);
    if (socket()) {
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
    release_buffers();
    // Only a session held for its replies has its timer running.
    if (receive_paused_for_replies_) reply_timer_.cancel();
    channels_.close();
    account_->release();
    TW_SESSION_DEBUG(*this, "Destroyed");
}

void tw_client_tie_t::hold_for_flow(bool full) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (full) {
        pause_receive(pause_for_flow);
    } else {
        resume_receive(pause_for_flow);
        count_flow_held(0);
    }
}
