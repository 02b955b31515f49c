// The threats service: keeps the threats database, the threats store and the
// neutralizer, one state per connected client and one for the vmon link, and
// runs every operation clients ask for on threats (operations on stored or
// freshly found threats, synchronisation, flows' neutralizations,
// subscriptions and acknowledgements). Everything it needs from the rest of
// the daemon it asks of its delegate.
//
// Built once by the inventory; it asks for the database at once. When the
// store reports that the database failed in use, waiting and subscribed
// clients get THREATS_ALARM, pending acknowledgements are dropped (their scan
// tasks freed) and the delegate is asked again, whose opener moves on to the
// next numbered file. Destroying the engine shuts it down; after `shutdown`
// no posted completion runs and no client is answered.
//
// I/O thread only (asserted). Failures of a request are answered to the
// client that made it; an exception thrown by a callback or a client's
// delegate is logged at Error and fails only that request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/client_budget.h"
#include "scan/hash.h"
#include "threat_ops/threat.h"
#include "threat_ops/threat_neutralizer.h"
#include "threats/threats_connection.h"
#include "threats/threats_data_base.h"
#include "threats/threats_store.h"

// History events that the operations of one non-root user neutralizing
// nothing (a refusal, a failed cure) add to one threat: enough to show who
// tried what and why it failed, while a user repeating them cannot grow the
// database without end. Past it the operation is still answered, and adds
// nothing. The same number bounds, apart, the detections of a threat already
// stored (and not neutralized since) that the user's sessions report again:
// past it the threat stays as it is stored, and a detection that starts a
// threat is always written. Counted in memory per (socket uid, threat) since
// the daemon started (the history records no uid).
inline constexpr int tw_unneutralizing_events_per_threat = 16;
// The threats one uid is counted on: more than a user acts on in a daemon's
// life, unless it sets out to grow the history. On a further threat its
// events are past the bound (its first detections are still written); no
// other uid's are.
inline constexpr std::size_t tw_history_counts_per_uid = 4096;
// The counts of all uids, about 5 MiB: sixteen uids with full shares. Past
// it the uid counted least recently loses its counts, which start again.
inline constexpr std::size_t tw_history_counts = 65536;

class tw_threats_engine_t {
public:
    using threat_ptr = std::shared_ptr<tw_threat_t>;

    // What the service needs from the rest of the daemon. Every callback runs
    // on the I/O thread.
    class delegate_t {
    public:
        using database_callback_t =
            std::function<void(const std::string& path, const std::shared_ptr<tw_threats_data_base_t>& database)>;
        using hashes_callback_t = std::function<void(const boost::system::error_code&, const tw_hash_set_t&)>;
        using error_callback_t = std::function<void(const boost::system::error_code&)>;
        using report_callback_t = std::function<void(const vx::ScanReport&)>;

        virtual ~delegate_t();
        // Releases everything the delegate holds; waiting callbacks are never
        // called, and nothing is called on it afterwards.
        virtual void shutdown() = 0;
        // Opens the threats database and calls back once, on the I/O thread,
        // with its file path and the open database.
        virtual void async_get_database(database_callback_t callback) = 0;
        // The threat's file as the rights check opened it (check_access).
        using checked_file_t = tw_threat_neutralizer_t::checked_file_t;
        // The SHA-1 and SHA-256 digests of the threat's file: of `file`, as
        // the rights check holds it, when given; else of the file found at
        // the threat's path as the threat's own (its last element never
        // followed), opened as `user` (null: the daemon), who must be able
        // to read it. No path is opened again for a file a check holds. The
        // reading takes the turn of `turn_uid` on the hash worker.
        virtual void async_compute_hashes(const threat_ptr& threat, const checked_file_t& file,
                                          const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                          hashes_callback_t callback) = 0;

        // `uid` is the rights the operation acts with, `user` the file-system
        // credentials it acts with (null with root's rights), `turn_uid` the
        // socket uid of the session that asked (0: the daemon's own work),
        // whose turn the work takes on the shared workers
        // (tw_threat_neutralizer_t).
        // Removes the name of `file` for `uid`.
        virtual void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                  std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) = 0;
        // The engine's report of the cure of the threat's current path, which
        // must still be the threat's file, asked for by `uid`.
        virtual void async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                std::uint32_t turn_uid, report_callback_t callback) = 0;
        virtual void async_cure_boot(const threat_ptr& threat, bool shell_trace, report_callback_t callback) = 0;
        // Moves `file` into quarantine, asked for by `uid`.
        virtual void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                      std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) = 0;
        // Ends the processes that use the threat's file.
        virtual void async_eliminate(const threat_ptr& threat, error_callback_t callback) = 0;
        // Returns when `uid` (0: root, or a token's holder acting as root),
        // acting with the credentials `user`, may do `op` to the threat, with
        // the file the check opened when `op` acts on one (the quarantine and
        // the deletion act on that file, its digests are taken from it);
        // throws boost::system::system_error (EC_PERMISSION_DENIED,
        // EC_FILE_WAS_CHANGED...) when not.
        virtual checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                            vx::Application origin, vx::ThreatOp op) = 0;
        // Fills dev, ino, uid, gid, mode and ctime of the (not followed) path and the
        // owner's user name; throws on failure.
        virtual void get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) = 0;
        // Runs `callback` after each configuration has been applied.
        virtual boost::signals2::connection subscribe_to_settings(std::function<void()> callback) = 0;
        // One cured (2), quarantined (3) or deleted (4) file for the statistics.
        virtual void count_neutralization(std::uint32_t origin, std::uint32_t pid, std::uint32_t event_code) = 0;
    };

    tw_threats_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate);
    // Shuts the engine down.
    ~tw_threats_engine_t();
    tw_threats_engine_t(const tw_threats_engine_t&) = delete;
    tw_threats_engine_t& operator=(const tw_threats_engine_t&) = delete;

    // Stops the service and shuts the delegate down; answers nothing afterwards.
    void shutdown();

    // The client side of one client session; `delegate` is held weakly.
    // The session's requests take the turns of `turn_uid` (its socket's
    // uid, whatever rights a token gives a request) on the store's worker.
    std::unique_ptr<tw_threats_connection_t> create_connection(
        const std::weak_ptr<tw_threats_connection_t::delegate_t>& delegate, std::uint32_t turn_uid);
    // The side of the vmon link; it replaces the current vmon connection.
    std::unique_ptr<tw_threats_connection_vmon_t> create_vmon_connection(
        const std::weak_ptr<tw_threats_connection_vmon_t::delegate_t>& delegate);

    // Where the users' copies of the database charge the rebuilds users'
    // locks force (tw_sqlite_copy_t): the server hands its ledger's budgets
    // over before the loop runs.
    void charge_copy_rebuilds_to(tw_uid_budgets_t budgets);

    // The path of the threats database open now; "" while none is.
    const std::string& database_path() const;
    // The store that every threat goes through.
    tw_threats_store_t& store();

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};
