// A quarantine connection is the quarantine service's face towards one peer.
// Each client session owns a tw_quarantine_connection_t (discovery,
// subscription, operations on entries by file id, locks on entries); the vmon
// link owns a tw_quarantine_connection_vmon_t (the index sync vmon confirms,
// notifications about vmon's own entries, answers to operations forwarded to
// vmon). Answers and notifications go out through the peer's delegate_t.
//
// I/O thread only, connections and delegates alike. Every request is answered
// at most once, and not at all after the connection is destroyed or the
// service has shut down. A client's requests are carried out one at a time,
// in the order they came, each in the turns of the session's socket uid
// (quarantine_engine.h); an operation on an entry another client has locked
// waits for that lock apart, the client's later requests going on meanwhile.
// A connection keeps the service alive; destroying it
// releases the client's locks and, once its requests still queued have run,
// its subscription (client), or answers vmon's pending work with ECANCELED
// (vmon).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include "action.pb.h"
#include "core/principal.h"
#include "tarnwick_client_ipc.pb.h"

class tw_quarantine_connection_t {
public:
    using strings_t = std::vector<std::string>;
    using ids_t = google::protobuf::RepeatedPtrField<tw::QEntryId>;
    using action_t = std::optional<vx::QEntryAction>;

    // Implemented by the client session, which builds and sends the messages.
    class delegate_t {
    public:
        virtual ~delegate_t();
        virtual void discovery_quarantine_response(const boost::system::error_code& error, const strings_t& paths) = 0;
        virtual void quarantine_subscribed(const std::string& database_path, bool subscribed) = 0;
        virtual void quarantine_notification(const ids_t& ids) = 0;
        // The answer to a subscription's end, or to a subscription that failed.
        virtual void quarantine_alarm(const boost::system::error_code& error) = 0;
        // The service ended the subscription itself (its index failed): an
        // alarm as well, but it answers none of the client's requests.
        virtual void quarantine_dropped(const boost::system::error_code& error) = 0;
        virtual void quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                            const action_t& action) = 0;
        virtual void quarantine_lock_response(std::uint32_t serial, const boost::system::error_code& error,
                                              const std::string& path) = 0;
    };

    virtual ~tw_quarantine_connection_t();
    // Looks for quarantine directories in `paths` for the session's user
    // `asker` (its credentials; null: root), who is answered only with
    // directories it may use (the cache's discovery) and whose walks are made
    // with those credentials; relative paths are refused (EC_NOT_ABSOLUTE_PATH). The
    // paths are walked as drop_repeated_paths leaves them: its caller drops
    // the repeated ones first, so that they cost nothing on their way.
    virtual void discovery_quarantine_request(strings_t paths, tw_credentials_ptr asker) = 0;
    // Drops the paths that name again what an earlier one names, by their
    // plain text ("/a//b/", "/a/./b" and "/a/b" alike), copying none of them;
    // the others keep their order and their text. A request of a user (not
    // root) that names more paths than one discovery may keeps them all: the
    // session refuses it before this (EC_LIMIT_REACHED), and the engine
    // refuses what reaches it anyway.
    static void drop_repeated_paths(strings_t& paths, std::uint32_t uid);
    // What a discovery of `paths` (repeated ones dropped) holds in memory
    // from its request until its answer, its allocations counted: its own
    // copy of the paths; and the room its walk takes (one of a user's
    // discoveries walks at a time), charged from the request on as well: the
    // walk's copy, each candidate's plain text, and what a candidate that
    // leads to a directory adds to the list and the map of those found.
    static std::uint64_t discovery_cost(const strings_t& paths);
    static std::uint64_t discovery_walk_cost(const strings_t& paths);
    // A repeated subscription is answered again, after vmon's sync when vmon
    // is connected, but counted once.
    virtual void subscribe_to_quarantine() = 0;
    // Answered QUARANTINE_ALARM with the result; EC_PROTOCOL_VIOLATION when
    // the client is not subscribed.
    virtual void unsubscribe_from_quarantine() = 0;
    // Waits while anyone (this client included) holds the entry's lock, and
    // while an operation in flight holds the entry, then acts for
    // `principal` (as uid 0 when it is root's or holds a bound token). An entry that vmon owns is forwarded with `token` once the
    // principal may act on it: root rights, or the user the entry belongs to
    // by its directory's authority (quarantine/entry_authority.h); else
    // EC_PERMISSION_DENIED.
    virtual void quarantine_op_request(std::uint32_t serial, vx::QEntryAction op, std::int64_t file_id,
                                       const std::string& restore_path, const std::string& token,
                                       const tw_principal_t& principal) = 0;
    // EC_ALREADY_IN_PROGRESS when locked by anyone; a lock of an id the index
    // does not know stays held although its answer carries EC_RECORD_NOT_FOUND.
    virtual void quarantine_lock_request(std::uint32_t serial, std::int64_t file_id) = 0;
    // Releases this client's lock (others' and free ids: nothing); no answer.
    virtual void quarantine_unlock_request(std::uint32_t serial, std::int64_t file_id) = 0;
};

class tw_quarantine_connection_vmon_t {
public:
    using ids_t = tw_quarantine_connection_t::ids_t;
    using action_t = tw_quarantine_connection_t::action_t;

    // Implemented by the vmon link.
    class delegate_t {
    public:
        virtual ~delegate_t();
        // Sends SYNC_QUARANTINE_DB.
        virtual void sync_quarantine_db(const std::string& database_path) = 0;
        // Sends QUARANTINE_OP_REQUEST; returns the serial it used.
        virtual std::uint32_t quarantine_op_request(vx::QEntryAction action, std::int64_t file_id,
                                                    const std::string& restore_path, const std::string& token) = 0;
    };

    virtual ~tw_quarantine_connection_vmon_t();
    // vmon's QUARANTINE_DB_SYNCED; an unrequested one logs a Warning.
    virtual void quarantine_db_synced() = 0;
    virtual void my_quarantine_notification(const ids_t& ids) = 0;
    // False when the serial matches no forwarded operation still pending (the
    // link then ends).
    virtual bool quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                        const action_t& action) = 0;
    // The link failed: pending work is answered with `error`.
    virtual void ipc_error(const boost::system::error_code& error) = 0;
};
