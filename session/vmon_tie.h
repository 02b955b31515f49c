// The link to the volume monitor vmon on the daemon's "vmon" socket. vmon
// keeps threats and quarantined files of its own; over this link the daemon
// tells it which threats database and quarantine index to follow, forwards
// client operations on vmon's threats and entries, and hears of vmon's new
// history entries and entries. The tie only carries messages: it reads
// tw::VMON2TarnwickMessage frames and hands each to its vmon threats
// connection or vmon quarantine connection (made at `start`, each replacing
// the connection of an earlier link), and sends the tw::Tarnwick2VMONMessage
// that those connections ask for. Threat and quarantine requests share one
// serial counter: 1 first, from the largest value back to 1, never 0.
//
// A frame that does not parse (an undefined tag included) ends the link with
// EC_BAD_MESSAGE_FORMAT, a message without its required field with
// EC_INVALID_ARGUMENT, an operation answer that matches no forwarded
// operation with EC_PROTOCOL_VIOLATION; the reason is logged at Warning. A
// read or write failure and end of file end it too. The end of the link
// tells both connections (their forwarded operations fail with the link's
// error), counts the link out, drops the quarantine then the threats
// connection and closes the socket, once.
//
// I/O thread only (the inventory's context, asserted). The tie is owned by
// shared pointers: pending reads and writes hold it, the socket server keeps
// a weak one and closes the live tie at the inventory's shutdown notice,
// while the engines it calls still exist. The engines hold it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cf/dispatch_table.h"
#include "cf/ipc_link.h"
#include "quarantine/quarantine_connection.h"
#include "tarnwick_vmon_ipc.pb.h"
#include "threats/threats_connection.h"

class tw_quarantine_engine_t;
class tw_runtime_t;
class tw_threats_engine_t;

// The serial of the operation request after the one that carried `last`:
// 1 after 0 (none yet) and after the largest value, so 0 is never sent.
std::uint32_t tw_vmon_next_serial(std::uint32_t last) noexcept;

class tw_vmon_tie_t : public std::enable_shared_from_this<tw_vmon_tie_t>,
                      public cf_ipc_link_t,
                      public tw_threats_connection_vmon_t::delegate_t,
                      public tw_quarantine_connection_vmon_t::delegate_t {
public:
    // Makes a link on an accepted `socket` and starts it, on the runtime's
    // loop, with the engines there are (null: none).
    static std::shared_ptr<tw_vmon_tie_t> create(tw_runtime_t& runtime, tw_threats_engine_t* threats_engine,
                                                 tw_quarantine_engine_t* quarantine_engine,
                                                 const std::shared_ptr<cf_local_socket_t>& socket);
    ~tw_vmon_tie_t() override;

    // Takes the socket and starts reading, makes the vmon connections of the
    // engines it has, and counts the link in.
    void start(const std::shared_ptr<cf_local_socket_t>& socket);
    // The teardown without an error for the connections: dropping them
    // cancels what they forwarded. Only the first call (of this and of the
    // link's end) acts.
    void close();

    // tw_threats_connection_vmon_t::delegate_t.
    void sync_threat_db(const std::string& database_path) override;
    std::uint32_t threat_op_request(std::int64_t threat_id, vx::ThreatOp op, vx::Application origin,
                                    std::int32_t pid, const std::string& token) override;

    // tw_quarantine_connection_vmon_t::delegate_t.
    void sync_quarantine_db(const std::string& database_path) override;
    std::uint32_t quarantine_op_request(vx::QEntryAction action, std::int64_t file_id,
                                        const std::string& restore_path, const std::string& token) override;

private:
    tw_vmon_tie_t(tw_runtime_t& runtime, tw_threats_engine_t* threats_engine,
                  tw_quarantine_engine_t* quarantine_engine);

    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override;

    using table_t = cf_dispatch_table_t<tw::VMON2TarnwickMessage, tw_vmon_tie_t>;
    // The rows that hand each message to its connection; what they throw
    // ends the link.
    static const table_t& table();
    // The connections, or EC_NOT_READY when the tie has no such engine.
    tw_threats_connection_vmon_t& threats();
    tw_quarantine_connection_vmon_t& quarantine();
    // The link ended with `error`: both connections hear of it, then close.
    void on_disconnect(const boost::system::error_code& error);
    // Queues `message`; false when it was not queued. A message the link
    // refuses (over the frame limit) ends the link from the loop, never from
    // inside the engine that asked.
    bool send(const tw::Tarnwick2VMONMessage& message);
    bool debug_ipc() const;

    tw_runtime_t& runtime_;
    tw_threats_engine_t* const threats_engine_;
    tw_quarantine_engine_t* const quarantine_engine_;
    bool closed_ = false;
    // Made in `start`, dropped at close.
    std::unique_ptr<tw_threats_connection_vmon_t> threats_;
    std::unique_ptr<tw_quarantine_connection_vmon_t> quarantine_;
    // The serial of the last operation request, 0 before the first.
    std::uint32_t serial_ = 0;
};
