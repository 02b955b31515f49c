// Inside the quarantine engine: the quarantine thread and the service state
// that the engine and its connections share. Not for use outside
// quarantine_engine.cpp, quarantine_thread.cpp, quarantine_discovery.cpp and
// quarantine_connection.cpp.
//
// Threads: the service's members (client lists and queues, lock table, vmon
// state, database path) belong to the I/O thread; the cache, its generation
// and the subscription counts in the client states belong to the quarantine
// thread; the entry holds are shared under their own mutex. The quarantine
// thread never waits for the I/O thread, nor the I/O thread for it: each
// hands the other work and goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "cf/liveness.h"
#include "core/lock_table.h"
#include "core/sqlite.h"
#include "core/turn_worker.h"
#include "core/sqlite_copy.h"
#include "quarantine/internal/quarantine_actor.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/quarantine_engine.h"

// Where a client stands with the quarantine subscription, which is also the
// engine's list that holds it: unsubscribed from its connection on,
// subscribed once its subscription was answered, unsubscribed again at an
// unsubscription or a failed index; closed, in no list, before its
// connection took it and for good once it closed.
enum class quarantine_list_t { unsubscribed, subscribed, closed };

// One per client connection, shared by the connection and its requests in
// flight.
struct quarantine_client_state_t {
    explicit quarantine_client_state_t(std::uint32_t turn) : turn_uid(turn) {}

    // The socket uid of the client's session: every step of its requests
    // takes a turn of this user.
    const std::uint32_t turn_uid;
    // Cleared when the connection closes: completions then send nothing.
    std::weak_ptr<tw_quarantine_connection_t::delegate_t> delegate;
    // Moved by move_client only, with the list that holds the client (I/O thread).
    quarantine_list_t list = quarantine_list_t::closed;
    // A subscription was ever asked for (I/O thread): only then can the
    // client count on the quarantine thread, and its close need go there.
    bool subscribe_asked = false;
    // The cache generation in which this client counts as a subscriber, 0 for
    // none (quarantine thread only): one count per client, and none survives
    // a new cache.
    std::uint64_t counted = 0;
    // The client's requests run one at a time, in the order they came, each
    // to its answer (I/O thread): the requests waiting to begin, and whether
    // one runs.
    std::deque<std::function<void()>> queued;
    bool busy = false;
    // What names entries of the index, held until the users' copy this
    // client reads holds them (only a client whose socket is not root's;
    // I/O thread).
    tw_copy_held_t held;
};
using quarantine_client_ptr = std::shared_ptr<quarantine_client_state_t>;

// One per vmon connection, shared by the connection and the service (I/O thread).
struct quarantine_vmon_client_state_t {
    // Told how a sync ended: success is an empty code.
    using sync_waiter_t = std::function<void(const boost::system::error_code&)>;

    std::weak_ptr<tw_quarantine_connection_vmon_t::delegate_t> delegate;
    // Set when SYNC_QUARANTINE_DB is first sent on this link; never cleared.
    bool sync_requested = false;
    // Takes the answer to the sync in flight (QUARANTINE_DB_SYNCED, or the
    // link's failure); null while none is in flight.
    std::function<void(boost::system::error_code)> confirm;
    // Those who wait for the sync in flight, and those who came while it ran
    // and wait for the one after it, which serves them all.
    std::vector<sync_waiter_t> waiting;
    std::vector<sync_waiter_t> next;
    // Forwarded operations by the serial the vmon link used.
    struct pending_t {
        std::weak_ptr<tw_quarantine_connection_t::delegate_t> client;
        std::uint32_t serial = 0;
    };
    std::map<std::uint32_t, pending_t> pending;
};
using quarantine_vmon_ptr = std::shared_ptr<quarantine_vmon_client_state_t>;

// The quarantine thread: a turn worker (core/turn_worker.h) on which the
// cache is used and nowhere else, whose thread ends whenever it is idle. Every piece of work is a step queued by
// the uid whose turn it takes; each step's index work is one transaction,
// committed when the step returns and rolled back when it throws. Steps are
// short and the index needs no flush per commit (WAL, synchronous NORMAL), so
// steps of several users are not grouped: grouping would hold each answer
// until the last step of the group.
//
// The index is private: only vmon, root's peer, writes it beside the daemon,
// in short transactions. A lock held past the SQLite layer's bounded wait
// (tw_db_busy_error_t, a fault of such a peer) never holds the thread longer
// than that wait per statement and is no failure of the index, which is
// kept: the step that met it fails alone (EC_DATA_CORRUPTED, as a failed
// statement fails it), rolled back, with one Error line (tw_sqlite_log_busy).
class quarantine_thread_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // The index failed and was dropped (I/O thread).
        virtual void on_data_base_error(const boost::system::error_code& error) = 0;
        // The thread needs the database: hand it to `open` once it is there
        // (I/O thread, both).
        virtual void on_quarantine_db_request(
            std::function<void(const std::shared_ptr<tw_quarantine_data_base_t>&)> open) = 0;
    };
    using job_t = std::function<void(tw_quarantine_cache_t&)>;
    // A job that runs also without an index (given null then).
    using any_job_t = std::function<void(tw_quarantine_cache_t*)>;
    using done_t = std::function<void(const boost::system::error_code&)>;

    quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner);
    ~quarantine_thread_t();

    // I/O thread. Runs `job` as one step in the turn of `turn_uid`; `done`
    // runs on the I/O thread with what the job threw (EC_DATA_CORRUPTED with
    // no index, or when the step lost it). While the index opens, steps wait
    // for it in the order they came.
    void post(std::uint32_t turn_uid, job_t job, done_t done);
    void post_any(std::uint32_t turn_uid, any_job_t job, done_t done);
    // I/O thread. Asks for the database; a new cache made of it runs `job`
    // as root's step, then `done`. Steps wait until `opened` is called with
    // the number returned (a later request makes an earlier number void).
    std::uint64_t request_data_base(job_t job, done_t done);
    // I/O thread: steps of the opening numbered `opening`, which do not wait
    // for it; and the end of that opening.
    void post_opening(std::uint64_t opening, job_t job, done_t done);
    void opened(std::uint64_t opening);
    // Drops the waiting steps unrun and ends the worker. I/O thread.
    void stop();

    // Quarantine thread: the generation of the current cache.
    std::uint64_t generation() const { return generation_; }
    // Quarantine thread: the directory paths a failed index knew, for the next
    // one to take over (emptied by the call).
    std::vector<std::string> take_carried();

private:
    struct outcome_t {
        boost::system::error_code result;
        bool index_lost = false;
        done_t done;
    };
    // A step waiting for the index to open.
    struct parked_t {
        std::uint32_t turn_uid;
        std::function<void(outcome_t&)> work;
        done_t done;
    };
    void submit(std::uint32_t turn_uid, std::function<void(outcome_t&)> work, done_t done);
    void enqueue(parked_t step);
    void run_step(const any_job_t& job, bool needs_index, outcome_t& outcome);
    void handle_db_error(const tw_db_error_t& e, outcome_t& outcome);

    boost::asio::io_context& io_;
    delegate_t& owner_;
    tw_turn_worker_t worker_;
    // I/O thread: running (steps go to the worker) -> opening at
    // request_data_base (steps wait in parked_) -> running at its `opened`;
    // any -> stopped at `stop`, for good (nothing runs). The opening under
    // way has its number in opening_.
    enum class state_t { running, opening, stopped };
    state_t state_ = state_t::running;
    std::uint64_t opening_ = 0;
    std::deque<parked_t> parked_;
    // Ends with this object: a step's completion posted before the end does
    // nothing.
    cf_liveness_t liveness_;
    // Quarantine thread only.
    std::unique_ptr<tw_quarantine_cache_t> cache_;
    std::uint64_t generation_ = 0;
    std::vector<std::string> carried_;
};

// The entries operations hold while they wait on another process, by their
// directory's identity and their entry id: a sync leaves them alone, and
// another operation on one waits until it is released. Held by the daemon,
// apart from clients' locks: a client that closes meanwhile releases its
// locks, not these. Any thread; one mutex guards the table, never held
// while a waiter runs.
class quarantine_holds_t {
public:
    // The directory's dev and ino, and the entry id.
    using key_t = std::tuple<std::uint64_t, std::uint64_t, std::string>;

    // Holds `key` unless it is held: false then, and `waiter` is kept, to be
    // handed out by the release.
    bool hold_or_wait(const key_t& key, std::function<void()> waiter);
    bool held(const key_t& key) const;
    // Releases `key`; returns its waiters in the order they came, for the
    // caller to run.
    std::vector<std::function<void()>> release(const key_t& key);

private:
    mutable std::mutex mutex_;
    std::map<key_t, std::vector<std::function<void()>>> held_;
};

class tw_quarantine_engine_t::impl_t : public quarantine_thread_t::delegate_t,
                                       public quarantine_actor_owner_t,
                                       public std::enable_shared_from_this<impl_t> {
public:
    using error_code = boost::system::error_code;
    using strings_t = tw_quarantine_engine_t::strings_t;
    using ids_t = tw_quarantine_connection_t::ids_t;

    impl_t(boost::asio::io_context& io, std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate,
           const tw_quarantine_waits_t& waits);
    ~impl_t() override;

    void startup();
    void shutdown();
    bool shutting_down() const { return shutting_down_; }
    const std::string& database_path() const { return database_path_; }
    // Where the users' copies it makes charge the rebuilds users' locks force.
    // Also the copy's already made: the database may open before the
    // sessions' ledger is there.
    void charge_copy_rebuilds_to(tw_uid_budgets_t budgets) {
        copy_budgets_ = std::move(budgets);
        if (copy_) copy_->charge_rebuilds_to(copy_budgets_);
    }
    boost::asio::io_context& io() { return io_; }

    // Requests from the connections (I/O thread).
    void discovery_quarantine_request(const quarantine_client_ptr& state, strings_t paths, tw_credentials_ptr asker);
    void subscribe_to_quarantine(const quarantine_client_ptr& state);
    void unsubscribe_from_quarantine(const quarantine_client_ptr& state);
    void quarantine_op_request(const quarantine_client_ptr& state, std::uint32_t serial, vx::QEntryAction action,
                               std::int64_t file_id, const std::string& restore_path, const std::string& token,
                               const tw_principal_t& principal);
    void quarantine_lock_request(const quarantine_client_ptr& state, std::uint32_t serial, std::int64_t file_id);
    void notify_subscribers(const ids_t& ids);
    // Whether `state`'s client reads the users' copy of the index (its
    // socket is not root's), and the path it reads.
    bool reads_copy(const quarantine_client_state_t& state) const { return state.turn_uid != 0 && copy_; }
    const std::string& path_for(const quarantine_client_state_t& state) const {
        return reads_copy(state) ? copy_->path() : database_path_;
    }
    // Runs `send` with the client's delegate once its copy holds what a sync
    // begun after `ticket` holds (0: nothing more), after what is held for
    // it before; at once for a client that reads the index.
    void deliver(const quarantine_client_ptr& state, std::uint64_t ticket,
                 std::function<void(tw_quarantine_connection_t::delegate_t&)> send);
    // Sends what the copy now holds, in each client's order; everything
    // with `all` (the copy is gone).
    void release_held(bool all = false);
    // The one transition of a client's standing: out of its list, into
    // `to`'s. Closed takes it out of both lists, and a closed client whose
    // connection is gone stays out.
    void move_client(const quarantine_client_ptr& state, quarantine_list_t to);
    void close_client(const quarantine_client_ptr& state);
    void open_vmon(const quarantine_vmon_ptr& state);
    void vmon_synced(const quarantine_vmon_ptr& state);
    void vmon_link_failed(const quarantine_vmon_ptr& state, const error_code& error);
    void drop_vmon_state(const quarantine_vmon_ptr& state);
    const quarantine_vmon_ptr& vmon() const { return vmon_; }
    tw_lock_table_t& locks() { return locks_; }

    // quarantine_thread_t::delegate_t
    void on_data_base_error(const error_code& error) override;
    void on_quarantine_db_request(std::function<void(const std::shared_ptr<tw_quarantine_data_base_t>&)> open) override;

    // quarantine_actor_owner_t (quarantine thread).
    bool entry_held(const vx::FileStat& dir, const std::string& uuid) const override;
    quarantine_actor_t& quarantine() { return *quarantine_; }

private:
    using request_t = quarantine_actor_t::request_t;
    struct discovery_run_t;
    struct subscription_run_t;
    struct op_run_t;
    struct resync_run_t;

    // A client's requests, one at a time in their order: `start` begins one
    // once those before it have ended; each ends by `request_ended`.
    void in_order(const quarantine_client_ptr& state, std::function<void()> start);
    void request_ended(const quarantine_client_ptr& state);
    // A client's subscription in steps (tw_quarantine_cache_t::subscribe_step).
    void subscription_step(const quarantine_client_ptr& state, const std::shared_ptr<subscription_run_t>& run);
    // A discovery in steps, for a client or (null state) the opening of an
    // index; the discoveries of one uid run one at a time.
    void start_discovery(const std::shared_ptr<discovery_run_t>& run);
    // A closed client's discoveries waiting for its user's turn go unrun.
    void drop_waiting_discoveries(const quarantine_client_ptr& state);
    void discovery_walk(const std::shared_ptr<discovery_run_t>& run);
    void discovery_handlers(const std::shared_ptr<discovery_run_t>& run);
    // Recording a client's discovery holds its user's sync slot
    // (take_sync_slot) from its first step to its last.
    void discovery_record_begin(const std::shared_ptr<discovery_run_t>& run);
    void discovery_record(const std::shared_ptr<discovery_run_t>& run);
    void discovery_ended(const std::shared_ptr<discovery_run_t>& run, const error_code& result);
    void post_discovery_step(const std::shared_ptr<discovery_run_t>& run, quarantine_thread_t::job_t job,
                             std::function<void(const error_code&)> done);
    // An operation on an entry, in steps: the first (again when the entry
    // was held), the wait on a peer, the steps after it, and the completion
    // of each. On the quarantine thread: the end of a step, which writes the
    // outcome to the index once the operation ended and releases its hold.
    void op_attempt(const std::shared_ptr<op_run_t>& run);
    void op_wait(const std::shared_ptr<op_run_t>& run);
    void op_step_done(const std::shared_ptr<op_run_t>& run, const error_code& result);
    void op_step_end(tw_quarantine_cache_t* cache, op_run_t& run);
    void release_hold(op_run_t& run);
    // Asks vmon to sync its entries into the index; `waiter` is told how it
    // ended, at once when no vmon is connected (`false` returned then).
    bool vmon_sync(quarantine_vmon_client_state_t::sync_waiter_t waiter);
    void send_vmon_sync(const quarantine_vmon_ptr& state);
    // Forwards an operation on vmon's entry to vmon, or answers why not.
    void forward_to_vmon(const quarantine_client_ptr& state, std::uint32_t serial, vx::QEntryAction action,
                         std::int64_t file_id, const std::string& restore_path, const std::string& token);
    // A subscription whose client was not served after all stops counting.
    void uncount(const quarantine_client_ptr& state, std::function<void()> then);
    // Directories found gone by a request; each becomes a step of its own
    // in the turn of `turn_uid`, the request's.
    void report_removed(std::uint32_t turn_uid, const strings_t& paths);
    // I/O thread, at the end of a step of `turn_uid`: the directories whose
    // sync met an index switch are brought in step with the new index by
    // steps of that turn; the subscribers hear of their rows then. One per
    // directory waits at a time: it reads the disk when it runs, so it
    // serves every request that met the directory meanwhile.
    void resync_stale(std::uint32_t turn_uid, request_t& request);
    // A resync in steps (tw_quarantine_cache_t::resync_step): its first,
    // then the steps of its sync, and the completion of each.
    void resync_next(const std::shared_ptr<resync_run_t>& run);
    void resync_stepped(const std::shared_ptr<resync_run_t>& run, const error_code& result);
    // One sync in progress per turn uid among its subscriptions, resyncs
    // and discoveries' records: `start` runs once the uid's turn to hold one
    // comes (at once when none is held), and the holder gives it back when
    // its sync ended, the next waiting one then starting on a turn of the
    // loop of its own.
    void take_sync_slot(std::uint32_t turn_uid, std::function<void()> start);
    void give_sync_slot(std::uint32_t turn_uid);
    void on_entry_added(const std::shared_ptr<vx::QEntry>& entry);
    void request_data_base();
    // The clients that stand at `list` (not closed), in the order they came there.
    std::vector<quarantine_client_ptr>& list_of(quarantine_list_t list) {
        return lists_[static_cast<std::size_t>(list)];
    }

    boost::asio::io_context& io_;
    const tw_quarantine_waits_t waits_;
    std::string database_path_;
    // The users' copy of the open index, and the clients with messages held for it.
    std::unique_ptr<tw_sqlite_copy_t> copy_;
    tw_uid_budgets_t copy_budgets_;
    std::vector<std::weak_ptr<quarantine_client_state_t>> holding_;
    // One per quarantine_list_t but closed, in its order.
    std::vector<quarantine_client_ptr> lists_[static_cast<std::size_t>(quarantine_list_t::closed)];
    quarantine_vmon_ptr vmon_;
    quarantine_thread_t thread_;
    tw_lock_table_t locks_;
    quarantine_holds_t holds_;
    // Per uid, whether a discovery of it runs, and those that wait (I/O thread).
    std::map<std::uint32_t, std::deque<std::shared_ptr<discovery_run_t>>> discoveries_;
    // The directories whose resync waits (I/O thread), by path and identity.
    std::set<std::pair<std::string, std::optional<tw_file_key_t>>> resyncs_;
    // Per uid while one of its syncs is in progress: the starts of those
    // that wait for their turn to hold one, in order (I/O thread).
    std::map<std::uint32_t, std::deque<std::function<void()>>> sync_slots_;
    std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate_;
    std::unique_ptr<quarantine_actor_t> quarantine_;
    boost::signals2::scoped_connection settings_connection_;
    bool shutting_down_ = false;
};
