// The state behind the threats engine and its connections (private to the
// threats library): one record per client connection, one for the vmon link,
// and the service that runs every request against the neutralizer, the store
// and the engine's delegate.
//
// I/O thread only (asserted at every entry). Client states are shared between
// their connection and the operations in flight: an operation whose client
// left still finishes its bookkeeping and its store, its answer goes nowhere.
// Every completion the service posts to itself, and every callback it gets,
// does nothing after `shutdown`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/signals2/connection.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/sqlite_copy.h"
#include "threat_ops/threat_neutralizer.h"
#include "threats/internal/user_event_counts.h"
#include "threats/threats_connection.h"
#include "threats/threats_engine.h"
#include "threats/threats_store.h"

namespace tw_threats {

using threat_ptr = std::shared_ptr<tw_threat_t>;
using checked_file_t = tw_threat_neutralizer_t::checked_file_t;
using error_code = boost::system::error_code;

// Shared by the service's source files.
inline error_code proto_code(int code) { return {code, vx::cf_proto_error_category()}; }
cf_event_t first_action(vx::ThreatOp op);
std::string application_name(vx::Application origin);
// Logs the report's threat lines at Notice, naming the requester.
void log_threat_lines(const tw_threat_t& threat, vx::Application origin, std::int32_t pid);
// Runs `fn`; an exception it throws is logged and goes no further.
template <class F>
void contained(const char* what, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        CF_LOG(CF_ERROR, "Threats: " << what << ": " << cf_exception_text(e));
    }
}

// A client's standing with the threats subscription, which is also the
// service's list that holds it. A client is idle from its connection on;
// THREATS_SUBSCRIBE makes it waiting until the greatest history id is known,
// then subscribed, or idle again, alarmed, when the database failed or is
// locked; an unsubscription or a failed database makes it idle; its
// connection's end takes it out of every list (none).
enum class subscription_t { idle, waiting, subscribed, none };

// A client connection's side of the service.
struct client_state_t {
    std::weak_ptr<tw_threats_connection_t::delegate_t> delegate;
    // Whose turn the client's requests take on the store's worker: its
    // socket's uid.
    std::uint32_t turn_uid = 0;
    // Handed out by the next registration; -1, -2, ...
    std::int64_t next_temporary_id = -1;
    // Threats found by the client's scans, waiting for an operation or a
    // sync, by temporary id, the oldest (highest) first; and the bytes of
    // their reports. Bounded: see register_threat.
    std::map<std::int64_t, threat_ptr, std::greater<>> registered;
    std::uint64_t registered_bytes = 0;
    // What they cost in memory, charged to the client's budget.
    tw_budget_charge_t registered_charge;
    // History ids this client has to acknowledge.
    std::multiset<std::int64_t> expected_history_ids;
    // Moved by service_t::move_to_list only, with the list that holds the client.
    subscription_t subscription = subscription_t::none;
    // Messages that name a history id, held until the users' copy this
    // client reads holds it (only a client whose socket is not root's).
    tw_copy_held_t held;
    // Task index A: registered threats of a scan task not handled yet
    // (threat id -> task id); task index B: stored history entries of such
    // threats not acknowledged yet (history id -> task id).
    std::multimap<std::int64_t, std::uint32_t> task_index_a;
    std::multimap<std::int64_t, std::uint32_t> task_index_b;
    // Entries of both indexes per task id; a task leaves when it reaches 0.
    std::map<std::uint32_t, int> task_entries;
};

// One operation handed to vmon.
struct forwarded_op_t {
    std::shared_ptr<client_state_t> client;
    std::uint32_t client_serial;
    std::uint32_t vmon_serial;
};

struct vmon_client_state_t {
    std::weak_ptr<tw_threats_connection_vmon_t::delegate_t> delegate;
    std::vector<forwarded_op_t> forwarded;
};

// The uid the rows a request stores count on: the user whose socket asked,
// or for root's requests the owner of the threat's file (as last looked at),
// so root's monitor spends no one's share but the owner's; 0 for none.
std::uint32_t charged_uid(std::uint32_t turn_uid, const tw_threat_t& threat);

class service_t : public tw_threat_neutralizer_t::delegate_t,
                  public tw_threats_store_t::delegate_t,
                  public std::enable_shared_from_this<service_t> {
public:
    using done_t = std::function<void(const error_code&, const threat_ptr&)>;
    using stored_t = std::function<void(const error_code&, std::int64_t history_id)>;

    service_t(boost::asio::io_context& io, std::shared_ptr<tw_threats_engine_t::delegate_t> delegate);
    ~service_t() override;

    // Subscribes to settings and asks for the database.
    void start();
    void shutdown();

    const std::string& database_path() const { return database_path_; }
    tw_threats_store_t& store() { return store_; }
    // Where the users' copies it makes charge the rebuilds users' locks force.
    // Also the copy's already made: the database may open before the
    // sessions' ledger is there.
    void charge_copy_rebuilds_to(tw_uid_budgets_t budgets) {
        copy_budgets_ = std::move(budgets);
        if (copy_) copy_->charge_rebuilds_to(copy_budgets_);
    }
    boost::asio::io_context& io() { return io_; }

    // Client connections.
    std::shared_ptr<client_state_t> add_client(std::weak_ptr<tw_threats_connection_t::delegate_t> delegate,
                                               std::uint32_t turn_uid);
    void remove_client(const std::shared_ptr<client_state_t>& client);
    void subscribe_to_threats(const std::shared_ptr<client_state_t>& client);
    void unsubscribe_from_threats(const std::shared_ptr<client_state_t>& client);
    void my_threat_notification(const std::shared_ptr<client_state_t>& client, std::int64_t history_id);
    std::int64_t register_threat(const std::shared_ptr<client_state_t>& client, const vx::ScanReport& report,
                                 const tw_file_key_t& key, std::optional<std::uint32_t> task_id);
    void op_request(const std::shared_ptr<client_state_t>& client, std::uint32_t serial, std::int64_t threat_id,
                    vx::ThreatOp op, vx::Application origin, std::int32_t pid, const std::string& token,
                    bool shell_trace, const tw_principal_t& principal);
    void sync_request(const std::shared_ptr<client_state_t>& client, std::uint32_t serial, std::int64_t threat_id,
                      vx::Application origin, std::int32_t pid, const tw_credentials_ptr& user);
    void neutralize(const std::shared_ptr<client_state_t>& client, vx::ThreatOp op, const vx::ScanReport& report,
                    const tw_file_key_t& key, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                    const tw_credentials_ptr& user, const tw_hash_set_t& hashes);

    // The vmon link.
    std::shared_ptr<vmon_client_state_t> add_vmon(std::weak_ptr<tw_threats_connection_vmon_t::delegate_t> delegate);
    void remove_vmon(const std::shared_ptr<vmon_client_state_t>& vmon);
    void vmon_notification(const std::shared_ptr<vmon_client_state_t>& vmon, std::int64_t history_id);
    bool vmon_op_response(const std::shared_ptr<vmon_client_state_t>& vmon, const error_code& error,
                          std::uint32_t serial, std::optional<vx::ThreatOp> op_applied);
    void vmon_ipc_error(const std::shared_ptr<vmon_client_state_t>& vmon, const error_code& error);

    // tw_threat_neutralizer_t::delegate_t: passed to the engine's delegate.
    void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                      std::uint32_t turn_uid, checked_file_t file, tw_threat_neutralizer_t::error_done_t done) override;
    void async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                    std::uint32_t turn_uid, tw_threat_neutralizer_t::report_done_t done) override;
    void async_cure_boot(const threat_ptr& threat, bool shell_trace, tw_threat_neutralizer_t::report_done_t done) override;
    void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                          std::uint32_t turn_uid, checked_file_t file,
                          tw_threat_neutralizer_t::error_done_t done) override;
    void async_eliminate(const threat_ptr& threat, tw_threat_neutralizer_t::error_done_t done) override;
    checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                vx::Application origin, vx::ThreatOp op) override;

    // tw_threats_store_t::delegate_t
    void on_database_error(const error_code& error) override;

private:
    struct op_t {
        std::shared_ptr<client_state_t> client;
        std::uint32_t serial;
        std::int64_t threat_id;
        vx::ThreatOp op;
        vx::Application origin;
        std::int32_t pid;
        std::string token;
        bool shell_trace;
        tw_principal_t principal;
    };

    void request_database();
    void ask_max_history_id(std::uint32_t turn_uid);
    // The one transition of a client's subscription: out of its list, into `to`'s.
    void move_to_list(const std::shared_ptr<client_state_t>& client, subscription_t to);
    // The clients that stand at `s` (not none), in the order they came there.
    std::list<std::shared_ptr<client_state_t>>& list_of(subscription_t s);
    void notify_subscribers(std::int64_t history_id);
    // The path `client` is to read: the database for root's sockets, the
    // users' copy for the others.
    const std::string& path_for(const client_state_t& client) const;
    // Whether `client` reads the users' copy.
    bool reads_copy(const client_state_t& client) const { return client.turn_uid != 0 && copy_; }
    bool any_reads_copy(const std::list<std::shared_ptr<client_state_t>>& clients) const;
    // Sends through `fn` once the client's copy holds what a sync begun
    // after `ticket` was asked holds (0: nothing to wait for), after every
    // message held for it before; a client that reads the database at once.
    template <class F>
    void deliver(const std::shared_ptr<client_state_t>& client, std::uint64_t ticket, const char* what, F&& fn);
    // A ticket of the users' copy when any of `clients` reads it, else 0:
    // with `history_id`, one that covers that history row.
    std::uint64_t copy_ticket(const std::list<std::shared_ptr<client_state_t>>& clients,
                              std::int64_t history_id = 0);
    // A ticket of the users' copy that covers the history row `history_id`:
    // the one asked when that row was committed, else a new one.
    std::uint64_t ticket_for(std::int64_t history_id);
    // A store committed `history_id`, with the copy's ticket the store asked
    // after the commit (0: none). The copy syncs while the row is announced
    // (a client acknowledges its sync before its subscribers are told): on
    // the store's thread with the store's ticket, else asked here while a
    // subscriber reads the copy.
    void copy_committed(std::int64_t history_id, std::uint64_t ticket);
    // Replaces the copy (none: the database is gone).
    void set_copy(std::unique_ptr<tw_sqlite_copy_t> copy);
    // Tells the copy whether a subscriber reads it, so that the store keeps
    // it in step after each commit only then.
    void tell_copy_wanted();
    // Sends what the copy now holds, in each client's order; with `all`,
    // everything held (the copy is gone).
    void release_held(bool all = false);

    void async_get_threat(const std::shared_ptr<client_state_t>& client, std::int64_t id, done_t done);
    void continue_op_request(const op_t& op, const threat_ptr& threat);
    // Hands an operation on a threat vmon owns to vmon, when the requester
    // may act on it.
    void forward_to_vmon(const op_t& op, const threat_ptr& threat);
    void act_on_threat(const op_t& op, const threat_ptr& threat, std::uint32_t uid);
    void ignore_temporary(const op_t& op, const threat_ptr& threat, std::uint32_t uid);
    void ignore_prepared(const op_t& op, std::uint32_t uid, const error_code& error, const threat_ptr& t);
    // `uid` is the rights the operation acts with, `user` its credentials,
    // `turn_uid` the asking client's socket uid (tw_threat_neutralizer_t).
    // The threat's digests are taken after the check, from the file it
    // opened.
    // It waits for a place in the turn of `turn_uid` first (in_turn).
    void process_threat(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin, std::int32_t pid,
                        bool shell_trace, std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                        done_t done);
    void process_threat_now(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin, std::int32_t pid,
                            bool shell_trace, std::uint32_t uid, const tw_credentials_ptr& user,
                            done_t done, std::uint32_t turn_uid);
    // Runs `work` once `turn_uid` has fewer than tw_threat_ops_in_work_per_uid
    // works on threats under way, handing it what ends its place (at once
    // for root's socket and the daemon's own work, uid 0). Works that must
    // wait do so before anything opens a file for them, in the order they
    // came; a work's place ends once, whenever its release runs.
    using release_t = std::function<void()>;
    void in_turn(std::uint32_t turn_uid, std::function<void(const release_t&)> work);
    void start_in_turn(std::uint32_t turn_uid, const std::function<void(const release_t&)>& work);
    void leave_turn(std::uint32_t turn_uid);
    // Records the refusal and returns true when `uid` (acting as `user`)
    // may not act on the file; else `file` holds the file the check opened
    // (null for an operation that acts on none). The refusal's Error line
    // counts against `turn_uid`.
    bool refused(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin, std::int32_t pid,
                 std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid, checked_file_t& file);
    // A fresh look at the threat's file and its digests (as in async_digests).
    void async_prepare(const threat_ptr& threat, const tw_credentials_ptr& user, std::uint32_t turn_uid, done_t done);
    // The fresh look alone (the file's status when none was recorded);
    // `done` may run inside the call.
    void refresh(const threat_ptr& threat, const done_t& done);
    // The digests, when the threat has none: of `file` when a check holds
    // it (tw_threats_engine_t::delegate_t::async_compute_hashes). `done`
    // never runs inside the call.
    // Without a file, the threat's is opened as `user`; the reading takes
    // the turn of `turn_uid`.
    void async_digests(const threat_ptr& threat, const checked_file_t& file, const tw_credentials_ptr& user,
                       std::uint32_t turn_uid, done_t done);
    // Stores in the turn of `turn_uid` what the uid's counts let the threat
    // (a copy no one else changes) add to the history, and any follow-up
    // threat of a file it moved; `done` gets history id 0 at once when
    // nothing is left to store.
    void store_threat(std::uint32_t turn_uid, const threat_ptr& threat, stored_t done);
    void store_kept(std::uint32_t turn_uid, const threat_ptr& threat, stored_t done);
    void store_follow_up(std::uint32_t turn_uid, const threat_ptr& threat);
    // Step 7 of an operation: counts, answers, and returns a failed temporary
    // threat, emptied, to the registered list.
    void answer_op(const std::shared_ptr<client_state_t>& client, std::uint32_t serial, error_code error,
                   std::optional<cf_event_t> event, vx::Application origin, std::int32_t pid,
                   const threat_ptr& threat);
    void reregister(const std::shared_ptr<client_state_t>& client, const threat_ptr& threat);
    // Keeps `threat` among the client's temporary threats, letting the
    // oldest go while the client holds more than the bounds or its budget
    // allow; where the budget has no room for it alone, it is not kept.
    void keep_temporary(const std::shared_ptr<client_state_t>& client, const threat_ptr& threat);
    // Takes the temporary threat at `it` out of the client's list, its
    // bytes and its charge with it; the next entry.
    using registered_it = std::map<std::int64_t, threat_ptr, std::greater<>>::iterator;
    registered_it forget_temporary(client_state_t& client, registered_it it);
    // Lets the client's oldest temporary threat go; its id is unknown from then on.
    void drop_oldest_temporary(const std::shared_ptr<client_state_t>& client);

    // What of the threat's unstored events go into the history for a
    // request from the socket of `turn_uid`: all of them for root's own (root
    // on a file no user owns) and for an operation that neutralized
    // something; else the charged uid's (charged_uid) events on the
    // threat that neutralize nothing, and its detections of it, each while
    // their count stays within tw_unneutralizing_events_per_threat (counts_).
    // Returns `threat` when all go, a copy without the events that do not
    // (a detection past its count is kept for the database to write only
    // where it starts a threat), null when none is left.
    threat_ptr kept_history(std::uint32_t turn_uid, const threat_ptr& threat);

    // Task bookkeeping.
    void add_task_entry(client_state_t& client, std::multimap<std::int64_t, std::uint32_t>& index, std::int64_t id,
                        std::uint32_t task_id);
    void remove_task_entry(const std::shared_ptr<client_state_t>& client,
                           std::multimap<std::int64_t, std::uint32_t>& index, std::int64_t id);

    void cancel_vmon(vmon_client_state_t& vmon, const error_code& error);
    // Runs fn(delegate) when the client is still there; an exception is logged.
    template <class F>
    void answer(const std::shared_ptr<client_state_t>& client, const char* what, F&& fn);
    // Posts `fn` to run later unless the service stops first.
    template <class F>
    void post(F&& fn);

    boost::asio::io_context& io_;
    std::shared_ptr<tw_threats_engine_t::delegate_t> delegate_;
    // Reset by shutdown: its queued operations are forgotten.
    std::optional<tw_threat_neutralizer_t> neutralizer_;
    tw_threats_store_t store_;
    boost::signals2::scoped_connection settings_connection_;
    // Empty while no threats database is open.
    std::string database_path_;
    // The users' copy of the open database; none while none is open.
    std::unique_ptr<tw_sqlite_copy_t> copy_;
    // The highest history id committed and the copy's ticket asked then.
    struct committed_t {
        std::int64_t history_id = 0;
        std::uint64_t ticket = 0;
    } committed_;
    tw_uid_budgets_t copy_budgets_;
    // The clients with messages held for the copy.
    std::list<std::weak_ptr<client_state_t>> holding_;
    bool stopping_ = false;
    // A maximum history id query is out for list 1.
    bool max_id_asked_ = false;
    // One per subscription_t but none, in its order.
    std::list<std::shared_ptr<client_state_t>> lists_[static_cast<std::size_t>(subscription_t::none)];
    std::shared_ptr<vmon_client_state_t> vmon_;
    // Works on threats of each turn uid under way, and those waiting for a
    // place (in_turn); a uid with neither has no entry.
    struct turn_gate_t {
        std::size_t in_work = 0;
        std::deque<std::function<void(const release_t&)>> waiting;
    };
    std::map<std::uint32_t, turn_gate_t> gates_;
    // Events of non-root sessions that leave threats as they are, per
    // (socket uid, threat id) of a stored threat and per (socket uid,
    // device, inode) of one not stored yet.
    user_event_counts_t counts_{tw_unneutralizing_events_per_threat, tw_history_counts_per_uid, tw_history_counts};
};

template <class F>
void service_t::post(F&& fn) {
    boost::asio::post(io_, [self = shared_from_this(), fn = std::forward<F>(fn)]() mutable {
        if (!self->stopping_) fn();
    });
}

}  // namespace tw_threats

namespace tw_threats {

// The connection objects over the service (threats_connection.cpp).
std::unique_ptr<tw_threats_connection_t> make_connection(
    const std::shared_ptr<service_t>& service, const std::weak_ptr<tw_threats_connection_t::delegate_t>& delegate,
    std::uint32_t turn_uid);
std::unique_ptr<tw_threats_connection_vmon_t> make_vmon_connection(
    const std::shared_ptr<service_t>& service,
    const std::weak_ptr<tw_threats_connection_vmon_t::delegate_t>& delegate);

}  // namespace tw_threats
