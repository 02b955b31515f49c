// The handles through which one peer uses the threats service: every client
// session owns one `tw_threats_connection_t`, the vmon link owns one
// `tw_threats_connection_vmon_t`; both are made by the threats engine. The
// peer calls the connection when the matching message arrives, and the
// service answers through the delegate the peer gave the connection, held
// weakly: answers to a peer that is gone are dropped, while the bookkeeping
// they close (task indexes, stores) still runs.
//
// I/O thread only, calls and answers alike. Destroying a connection detaches
// its peer: a client connection leaves every subscriber list; the current
// vmon connection answers its forwarded operations with ECANCELED. Temporary
// threat ids are -1, -2, ... per client connection; a connection keeps at most
// tw_temporary_threats_per_client of them, with reports of at most
// tw_temporary_threat_bytes_per_client bytes together, letting the oldest go
// (its id is then unknown). Each is charged what it costs in memory to the
// budget its delegate names (core/client_budget.h): where the budget has no
// room the client's oldest go first, and with none of them left the new one
// is not kept either. An exception thrown by a
// delegate fails only the request whose answer it was carrying: it is logged
// and contained inside the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "application.pb.h"
#include "core/client_budget.h"
#include "core/client_limits.h"
#include "core/principal.h"
#include "scan/hash.h"
#include "scan_report.pb.h"

class tw_threats_connection_t {
public:
    // Implemented by the client session.
    class delegate_t {
    public:
        virtual ~delegate_t();
        // THREATS_SUBSCRIBED: the path the client is to read (the database
        // for root's sockets, the users' copy for others).
        virtual void threats_subscribed(const std::string& database_path, std::int64_t history_id) = 0;
        // THREATS_NOTIFICATION.
        virtual void threats_notification(std::int64_t history_id) = 0;
        // THREATS_ALARM with `error`: the database failed.
        virtual void threats_alarm(const boost::system::error_code& error) = 0;
        // THREATS_ALARM without an error: the end of the subscription the
        // client asked for, after what the service held for it.
        virtual void threats_unsubscribed() {}
        // THREATS_OP_RESPONSE.
        virtual void threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                                         std::optional<vx::ThreatOp> op_applied) = 0;
        // THREAT_SYNC_RESPONSE; history id 0 on failure.
        virtual void threat_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                                          std::int64_t history_id) = 0;
        // No threat registration of the scan task is pending any more.
        virtual void threat_registered(std::uint32_t task_id) = 0;
        // Hands the path back to the session's flow.
        virtual void retry_file(const std::string& path) = 0;
        // What the client's temporary threats are charged to, asked once
        // when the connection is made; none: not charged.
        virtual std::shared_ptr<tw_client_budget_t> temporary_threats_budget() { return nullptr; }
    };

    virtual ~tw_threats_connection_t();

    virtual void subscribe_to_threats() = 0;
    virtual void unsubscribe_from_threats() = 0;
    // The client has seen the stored history entry.
    virtual void my_threat_notification(std::int64_t history_id) = 0;
    // Keeps a threat found by one of the client's scans under a new temporary
    // id (negative), returned; nothing is stored or announced.
    virtual std::int64_t register_threat(const vx::ScanReport& report, std::uint64_t dev, std::uint64_t ino,
                                         std::optional<std::uint32_t> task_id) = 0;
    // An operation on a threat for `principal` (with root rights when it is
    // root's or holds a bound token). A threat that vmon owns is forwarded
    // with `token` and the peer's pid once the principal may act on it: root
    // rights, or the user the threat's file belongs to; else EC_PERMISSION_DENIED.
    virtual void op_request(std::uint32_t serial, std::int64_t threat_id, vx::ThreatOp op, vx::Application origin,
                            std::int32_t pid, const std::string& token, bool shell_trace,
                            const tw_principal_t& principal) = 0;
    // The threat's digests, when it has none, are read as `user` (the
    // socket's credentials; null: root's socket).
    virtual void sync_request(std::uint32_t serial, std::int64_t threat_id, vx::Application origin,
                              std::int32_t pid, const tw_credentials_ptr& user) = 0;
    // A flow's action on a detected file for `principal`; ends with the
    // delegate's retry_file.
    virtual void neutralize(vx::ThreatOp op, const vx::ScanReport& report, std::uint64_t dev, std::uint64_t ino,
                            vx::Application origin, std::int32_t pid, const tw_principal_t& principal,
                            const tw_hash_set_t& hashes) = 0;
};

class tw_threats_connection_vmon_t {
public:
    // Implemented by the vmon link.
    class delegate_t {
    public:
        virtual ~delegate_t();
        // SYNC_THREAT_DB.
        virtual void sync_threat_db(const std::string& database_path) = 0;
        // THREAT_OP_REQUEST; returns the serial it used on the link.
        virtual std::uint32_t threat_op_request(std::int64_t threat_id, vx::ThreatOp op, vx::Application origin,
                                                std::int32_t pid, const std::string& token) = 0;
    };

    virtual ~tw_threats_connection_vmon_t();

    // vmon stored a history entry: subscribers hear of it.
    virtual void my_threat_notification(std::int64_t history_id) = 0;
    // vmon's answer to a forwarded operation; false when no forwarded
    // operation has that serial (or this connection was replaced).
    virtual bool threat_op_response(const boost::system::error_code& error, std::uint32_t serial,
                                    std::optional<vx::ThreatOp> op_applied) = 0;
    // The link failed: every forwarded operation ends with `error`.
    virtual void ipc_error(const boost::system::error_code& error) = 0;
};
