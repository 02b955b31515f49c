// The quarantine service. It owns the quarantine thread, the one worker on
// which the quarantine cache and index are used; every client request about
// the quarantine, every new entry and every settings change becomes work
// there, and its answer returns to the I/O thread, which sends it through the
// connections (quarantine/quarantine_connection.h). Tokens come checked: a
// request carries the principal its session made of them.
//
// The thread serves users in turn (core/turn_worker.h): each request is cut
// into steps of a bounded cost, queued by the socket uid of the session that
// asked (work the daemon starts itself, the store's new entries and the
// index's own upkeep, by root), so root's requests wait behind any one
// user's work by one step at most. A client's own requests run one at a time
// in the order they came (a subscription before its unsubscription), a
// user's discoveries one at a time across all its sessions, and one
// directory's sync in progress at a time among its subscriptions, resyncs
// and discoveries.
//
// Nothing on the thread waits on another process. Where a request needs one
// (the scan engine through the healer, vmon's sync, a client's discovery,
// restore or update handler), its step ends, the I/O thread asks the peer,
// and the answer comes back as a new step; the daemon keeps a time limit on
// each such wait (tw_quarantine_waits_t), past which the request goes on as
// it does when that peer's link is lost. An entry whose operation waits so
// is held by the daemon (apart from clients' locks, which a client that
// closes releases): other operations on it wait as on a locked entry, and
// syncs, discoveries and a new index leave its files and row alone until
// the operation ends. vmon syncs asked for while one runs are served
// together by the next.
//
// At start-up steps wait until the index is open and filled; a database error
// drops the index (subscribers are alarmed with EC_DATA_CORRUPTED) and it is
// requested anew; the new one takes over every quarantine directory the
// failed one knew. A stored entry that does not parse fails only the request
// that read it (EC_DATA_CORRUPTED). A root peer's lock on the index held past
// the wait is no failure of it (quarantine_thread_t in
// internal/quarantine_service.h): the step that met it fails alone.
//
// I/O thread only (asserted in sanitizer builds). Connections hold shared
// references to the service, so it outlives this object while they exist;
// after shutdown nothing more is sent to any peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/client_budget.h"
#include "core/file_key.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_connection.h"
#include "quarantine/quarantine_data_base.h"


// How long the quarantine service waits on each kind of peer before the
// request that waits goes on as it does when that peer's link is lost.
// Meanwhile the quarantine thread serves everyone else; only the entry, or
// the client's request, waits.
//
// A cure at the healer: the engine is asked to give up on a file after
// 600 s, and a cure may first queue at the healer behind others. Past it the
// cure fails as when the engine's link is lost for good (the healer's
// SE_UNEXPECTED_ERROR report), and the entry stays as it was.
inline constexpr std::chrono::seconds tw_quarantine_cure_wait{900};
// A client's restore or update handler, a program that moves or writes one
// file: past it the operation fails as when the client is gone
// (EC_LINK_DISCONNECTED).
inline constexpr std::chrono::seconds tw_quarantine_handler_wait{60};
// Clients' discovery handlers: one that has not answered adds nothing, with
// a Warning, as one whose client is gone; the discovery goes on.
inline constexpr std::chrono::seconds tw_quarantine_discovery_wait{30};
// vmon's sync of its own entries into the index: past it, whoever waits for
// it is told as when vmon's link is lost (EC_LINK_DISCONNECTED), and a
// subscription that waited does not count.
inline constexpr std::chrono::seconds tw_quarantine_vmon_sync_wait{60};

// The limits above, as one service uses them (tests shorten them).
struct tw_quarantine_waits_t {
    std::chrono::steady_clock::duration cure = tw_quarantine_cure_wait;
    std::chrono::steady_clock::duration handler = tw_quarantine_handler_wait;
    std::chrono::steady_clock::duration discovery = tw_quarantine_discovery_wait;
    std::chrono::steady_clock::duration vmon_sync = tw_quarantine_vmon_sync_wait;
};

class quarantine_actor_t;
class quarantine_actor_owner_t;

class tw_quarantine_engine_t {
public:
    using path_t = boost::filesystem::path;
    using paths_t = std::vector<path_t>;
    using strings_t = std::vector<std::string>;

    // What the service needs from the rest of the daemon; every call and
    // callback on the I/O thread.
    class delegate_t {
    public:
        using strings_t = tw_quarantine_engine_t::strings_t;
        using entry_added_t = std::function<void(const std::shared_ptr<vx::QEntry>&)>;
        using database_callback_t = std::function<void(const std::string& path,
                                                       const std::shared_ptr<tw_quarantine_data_base_t>& database)>;
        using discovery_callback_t = std::function<void(const strings_t& paths)>;

        virtual ~delegate_t();
        // Releases everything the delegate holds; nothing is called on it afterwards.
        virtual void shutdown() = 0;
        // The file-system side (internal/quarantine_actor.h), which asks
        // `owner` of held entries; `entry_added` runs for every newly
        // quarantined entry while it lives.
        virtual std::unique_ptr<quarantine_actor_t> create_quarantine(entry_added_t entry_added,
                                                                      const quarantine_actor_owner_t& owner) = 0;
        // Opens the quarantine index and calls back once with its file path
        // and the open database (it keeps trying until the index opens).
        virtual void async_get_database(database_callback_t callback) = 0;
        // Calls back once with the paths that client discovery handlers add;
        // a handler that has not answered within `limit` adds nothing.
        virtual void async_handle_discovery(const strings_t& paths, const strings_t& candidates,
                                            std::chrono::steady_clock::duration limit,
                                            discovery_callback_t callback) = 0;
        // Runs `callback` after each configuration has been applied.
        virtual boost::signals2::connection subscribe_to_settings(std::function<void()> callback) = 0;
    };

    // Builds the service and starts its quarantine thread.
    tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate,
                           const tw_quarantine_waits_t& waits = {});
    ~tw_quarantine_engine_t();
    tw_quarantine_engine_t(const tw_quarantine_engine_t&) = delete;
    tw_quarantine_engine_t& operator=(const tw_quarantine_engine_t&) = delete;

    // Answers vmon's pending work with ECANCELED, stops the quarantine thread
    // (steps still waiting are dropped unanswered, and so are the answers of
    // peers still awaited), then shuts the delegate down.
    void shutdown();

    // A client session's face to the quarantine; answers go to `delegate`.
    // Its requests take turns of `turn_uid`, the socket uid of the session
    // (a principal a token raised to root rights still takes its socket's).
    std::unique_ptr<tw_quarantine_connection_t> create_connection(
        const std::shared_ptr<tw_quarantine_connection_t::delegate_t>& delegate, std::uint32_t turn_uid);
    // The vmon link's face; replaces (and cancels the work of) an older one.
    std::unique_ptr<tw_quarantine_connection_vmon_t> create_vmon_connection(
        const std::shared_ptr<tw_quarantine_connection_vmon_t::delegate_t>& delegate);

    // Where the users' copies of the index charge the rebuilds users' locks
    // force (tw_sqlite_copy_t): the server hands its ledger's budgets over
    // before the loop runs.
    void charge_copy_rebuilds_to(tw_uid_budgets_t budgets);

    // The path of the open quarantine index; "" while none is open.
    const std::string& database_path() const;

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};
