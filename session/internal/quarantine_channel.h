// A client session's quarantine: its quarantine connection (quarantine/
// quarantine_connection.h), the client's requests on it (discovery,
// subscription, operations on entries, root's locks), and the messages the
// quarantine service answers through it.
//
// The connection is made at `open` (when the session has a quarantine
// engine) and dropped at `close`, which also breaks the hold it has on the
// session. Messages are sent whether or not the link is open. Locks are
// root's own: another user's QUARANTINE_LOCK_REQUEST is answered
// EC_PERMISSION_DENIED and its QUARANTINE_UNLOCK_REQUEST dropped, whatever
// token it carries. An operation whose token is refused is answered
// EC_PERMISSION_DENIED; without a quarantine engine a request ends the
// session with EC_NOT_READY. Discoveries, subscriptions and their ends,
// operations and locks are charged to the session's budget until their
// answer (session/internal/request_charges.h), a discovery the room its walk
// will take as well, from when it comes; one the budget has no room for is
// answered EC_LIMIT_REACHED at once (a subscription or its end with
// QUARANTINE_ALARM), as is a discovery naming more paths than one may or a
// path of PATH_MAX bytes or more, before anything of it is charged or queued.
// Only the end of a subscription the channel took is charged whatever the
// budget says: it frees more than it costs, and there is one for each
// subscription taken, so a full budget never keeps a client subscribed.
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quarantine/quarantine_connection.h"
#include "session/internal/client_dispatch.h"
#include "session/internal/request_charges.h"

class tw_client_session_t;
class tw_quarantine_engine_t;

class tw_quarantine_channel_t : public tw_quarantine_connection_t::delegate_t {
public:
    // The connection is made with `engine` (none: null).
    tw_quarantine_channel_t(boost::asio::io_context& io, tw_quarantine_engine_t* engine,
                            tw_client_session_t& session);

    // DISCOVERY_QUARANTINE_REQUEST, SUBSCRIBE_TO_QUARANTINE,
    // UNSUBSCRIBE_FROM_QUARANTINE, QUARANTINE_OP_REQUEST,
    // QUARANTINE_LOCK_REQUEST, QUARANTINE_UNLOCK_REQUEST.
    static tw_client_rows_t rows();

    void open();
    void close();

    // tw_quarantine_connection_t::delegate_t.
    void discovery_quarantine_response(const boost::system::error_code& error,
                                       const tw_quarantine_connection_t::strings_t& paths) override;
    void quarantine_subscribed(const std::string& database_path, bool subscribed) override;
    void quarantine_notification(const tw_quarantine_connection_t::ids_t& ids) override;
    void quarantine_alarm(const boost::system::error_code& error) override;
    void quarantine_dropped(const boost::system::error_code& error) override;
    void quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                const tw_quarantine_connection_t::action_t& action) override;
    void quarantine_lock_response(std::uint32_t serial, const boost::system::error_code& error,
                                  const std::string& path) override;

private:
    // The connection, for the client's request `request`; without one,
    // boost::system::system_error(EC_NOT_READY) labelled with the request.
    tw_quarantine_connection_t& connection(tw::ClientMessage::ClientMessageTag request);
    // Takes the paths out of `message`.
    void discovery_request(tw::ClientMessage& message);
    // SUBSCRIBE_TO_QUARANTINE and UNSUBSCRIBE_FROM_QUARANTINE, both answered in turn.
    void subscription_request(tw::ClientMessage::ClientMessageTag request);
    void op_request(const tw::ClientMessage& message);
    void lock_request(std::uint32_t serial, std::int64_t file_id);
    // Charges the request; false when it was answered EC_LIMIT_REACHED instead.
    bool charge(int kind, std::uint32_t serial, std::uint64_t bytes);
    // The answers, charged requests or not.
    void send_discovery_response(const boost::system::error_code& error,
                                 const tw_quarantine_connection_t::strings_t& paths);
    void send_alarm(const boost::system::error_code& error);
    void send_op_response(std::uint32_t serial, const boost::system::error_code& error,
                          const tw_quarantine_connection_t::action_t& action);
    void send_lock_response(std::uint32_t serial, const boost::system::error_code& error, const std::string& path);

    boost::asio::io_context& io_;
    tw_quarantine_engine_t* const engine_;
    tw_client_session_t& session_;
    std::unique_ptr<tw_quarantine_connection_t> connection_;
    // Requests not answered yet; made at `open`.
    std::optional<tw_request_charges_t> charges_;
    // Whether the last of the client's subscriptions and their ends that
    // was taken is a subscription (the service may have ended it since).
    bool subscription_taken_ = false;
};
