// One client's session on a per-uid socket of the socket directory. The
// socket server makes one per accepted connection with the uid that owns the
// listening socket (0: root) and the peer's credentials it read at accept;
// the session turns them into its principal (core/principal.h), the one
// value that every service deciding what a request may do is handed. A
// request that carries a token (scans, listings, threat and quarantine
// operations) waits until hubd answered and the passport was bound to this
// peer; a refused token is logged with its reason and answered with the
// request's own code.
//
// The session keeps the link, the principal, the bounds of what its client
// may make it hold, and the lifecycle; everything the client asks for is a
// channel's (session/*_channel.h), one per feature: scans (tasks, scan
// information, listings, disks), threats, quarantine, the flow, the proxy,
// and operation handlers. Each channel owns its rows of the dispatch table,
// the messages it sends and its state; the session routes every
// tw::ClientMessage frame through the one table made of the channels' rows
// (session/internal/client_dispatch.h). A tag without a row ends the session with
// EC_UNEXPECTED_MESSAGE. A frame that does not parse, a missing required
// field, and any exception of a handler end the session too: the reason is
// logged at Warning, nothing is answered, the next frame is not read, and
// `close` runs. A message the link refuses to send (over the frame limit)
// ends the session as well, but a service that sent it is still inside its
// own call: the socket is closed at once and `close` runs on the next turn of
// the loop, so no service is stopped or let go of inside its own call. A
// failure of one session never touches another.
//
// What a client can make its session hold is bounded (session/client_limits.h):
// the session handles a batch of frames per turn of the loop (a session the
// socket server made reads and handles one frame a step, in its uid's turn
// of the I/O thread, session/internal/client_turns.h), a frame must
// complete in time, replies the client has not taken past a high water hold
// its further requests until they drain, a reply backlog that passes its
// bound, or a session held for its replies whose client takes none of them
// in time, means the client is not reading and ends the session ("not
// reading, closed"), a directory
// listing is read in slices while the session's further requests wait, and
// token checks at their bound make the session stop reading until one ends.
// The session's account, taken by the server at accept, carries its share
// of its uid's bounds.
//
// I/O thread only (the inventory's context, asserted). The session is owned
// by shared pointers: pending reads and writes and token checks hold it, the
// socket server keeps a weak one and closes every live session on the
// inventory's shutdown notice, while the services it calls still exist.
// `close` acts only the first time: it counts the session out, closes the
// socket, and then closes the channels in this order: quarantine and threats
// (their connections go, so no service answers into the closing session),
// scans (its tasks are interrupted with EC_LINK_DISCONNECTED, then its scan
// information ends), the flow (stopped), operation handlers (pending
// requests fail with EC_LINK_DISCONNECTED), the proxy (stopped, its keys
// given back).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "cf/ipc_link.h"
#include "core/principal.h"
#include "session/client_limits.h"
#include "session/internal/client_channel_set.h"
#include "session/internal/client_session.h"
#include "session/session_services.h"

class tw_runtime_t;
class tw_token_checker_t;

class tw_client_tie_t : public std::enable_shared_from_this<tw_client_tie_t>,
                        public cf_ipc_link_t,
                        public tw_client_session_t {
public:
    // Reasons for which a session stops reading (cf_ipc_link_t::pause_receive).
    static constexpr std::uint32_t pause_for_listing = 1;
    static constexpr std::uint32_t pause_for_tokens = 2;
    static constexpr std::uint32_t pause_for_replies = 4;
    static constexpr std::uint32_t pause_for_flow = 8;

    // Makes a session of user `uid` for the peer with credentials `peer` on
    // an accepted `socket` and starts it; the session and its channels use
    // `services`. `account` carries the session's share of its uid's bounds;
    // without one the session has an account of its own under the default
    // bounds. With `turn` (the socket server's turn of `uid`), the session
    // reads and handles its frames in that turn (session/internal/client_turns.h).
    static std::shared_ptr<tw_client_tie_t> create(const tw_session_services_t& services, std::uint32_t uid,
                                                   const tw_peer_credentials_t& peer,
                                                   const std::shared_ptr<cf_local_socket_t>& socket,
                                                   std::unique_ptr<tw_client_account_t> account = nullptr,
                                                   std::shared_ptr<cf_ipc_turn_t> turn = nullptr);
    ~tw_client_tie_t() override;

    // Names the session, opens its threats and quarantine channels, takes
    // the socket and starts reading; counts the session in.
    void start(const std::shared_ptr<cf_local_socket_t>& socket);
    // The teardown, in the order the file comment gives. Only the first
    // call acts.
    void close();

    // The uid of the socket the client connected to.
    std::uint32_t uid() const noexcept { return principal_.socket_uid(); }
    // The session's channels, as its dispatch rows reach them.
    tw_client_channels_t& channels() noexcept { return channels_.channels(); }

    // tw_client_session_t.
    const std::string& name() const override { return name_; }
    bool debug_ipc() const override;
    bool is_open() const override { return cf_ipc_link_t::is_open(); }
    // Queues the message unless the session is closed or closing. A backlog
    // that passes the session's or its uid's bound closes the session on the
    // next turn of the loop.
    void send(const tw::ServerMessage& message) override;
    // As send, for a message serialized already.
    void send_serialized(const std::uint8_t* body, std::size_t size) override;
    const tw_principal_t& principal() const override { return principal_; }
    // The one place a client's token goes to hubd. A token longer than any
    // hubd issues is refused at once, unasked; a session whose checks reach
    // a bound stops reading until one of its own ends.
    void check_token(const std::string& token, token_bound_t callback) override;
    void off_loop(std::function<void()> work, std::function<void()> done) override;
    void hold_requests(bool hold) override;
    // A listing's answer that would pass a bound with the backlog means the
    // client is not reading: the session closes as a send would close it.
    bool charge_reply(std::int64_t bytes) override;
    std::shared_ptr<tw_client_session_t> shared_session() override { return shared_from_this(); }
    void hold_for_flow(bool full) override;
    // Counted for a user other than root only.
    void count_flow_held(std::uint64_t bytes) override;
    const std::shared_ptr<tw_client_budget_t>& budget(tw_client_resource_t r) override;

private:
    tw_client_tie_t(const tw_session_services_t& services, std::uint32_t uid, const tw_peer_credentials_t& peer,
                    std::unique_ptr<tw_client_account_t> account);

    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override;
    void on_write_done() override;
    void on_received_held(std::uint64_t held) override;

    bool admit_send(std::uint64_t bytes) override;
    // Counts the reply bytes held for the client, with `more` about to be
    // queued; false, with nothing counted, when a bound would be passed.
    bool count_replies(std::uint64_t more = 0);
    // Holds the client's requests while its replies not taken pass the high
    // water, and lets them go once they drain; `taken` says the client just
    // took a batch, which restarts the time it has to take the rest.
    void watch_replies(bool taken);
    // Frames received and not yet handled (`received` bytes) and the paths
    // a flow holds back count together against the unfinished-bytes bounds;
    // a session that passes one is closed with a Warning naming `what`.
    void count_held(std::uint64_t received, const char* what);
    // Root's monitor flow: its replies and frames count in root's memory
    // budget but never close it for the budget (its own bounds still do).
    bool past_budget() const;
    // Queues a frame through `queue` (one of the link's senders), as send says.
    template <class Queue>
    void send_frame(Queue queue);
    // The client does not take its replies: logged, then end_soon.
    void not_reading();
    // Ends the session from inside a service's call: the socket closes and
    // the buffers go now, the rest of the teardown (after `error` is
    // logged, when set) on the next turn of the loop.
    void end_soon(const boost::system::error_code& error = {});
    // A token check began or ended; the session stops reading while its
    // checks are at a bound.
    void token_check_began();
    void token_check_ended();
    // The link failed or a handler did: logs, then closes.
    void on_disconnect(const boost::system::error_code& error);
    // The lifecycle's transitions: an open session becomes closing (a
    // closed one stays closed); any becomes closed, false when it was already.
    void enter_closing();
    bool enter_closed();

    tw_runtime_t& runtime_;
    tw_token_checker_t& tokens_;
    // Who asks through this session, without a token; names the session too.
    const tw_principal_t principal_;
    // Shared with the budgets below, which hold it weakly.
    const std::shared_ptr<tw_client_account_t> account_;
    // Made on first use, one per queued resource: each lives as long as the
    // session, so an item charged to it gives its charge back whenever it goes.
    std::array<std::shared_ptr<tw_client_budget_t>, tw_client_resource_count> budgets_;
    // open -> closing (end_soon: nothing more is read or sent, the teardown
    // comes on the next turn of the loop) -> closed (close: the teardown ran;
    // it may come straight from open). Only an open session talks to its
    // client or counts what it holds.
    enum class lifecycle_t { open, closing, closed };
    lifecycle_t lifecycle_ = lifecycle_t::open;
    // Runs while the session is held for its replies (tw_client_reply_deadline).
    boost::asio::steady_timer reply_timer_;
    bool receive_paused_for_replies_ = false;
    // Bytes of the directory listing being gathered, counted with the backlog.
    std::uint64_t listing_bytes_ = 0;
    // What the flow holds back, as last counted.
    std::uint64_t flow_held_ = 0;
    tw_client_channel_set_t channels_;
    std::string name_;
};
