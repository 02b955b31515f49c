// Inside the quarantine engine: the quarantine thread and the service state
// that the engine and its connections share. Not for use outside
// quarantine_engine.cpp, quarantine_thread.cpp and quarantine_connection.cpp.
//
// Threads: the service's members (client lists, lock table, vmon state,
// database path) belong to the I/O thread; the cache, the current batch and
// the subscription counts in the client states belong to the quarantine
// thread. The quarantine thread reaches the I/O thread only through its task
// queue's blocking `post`; the I/O thread never waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>

#include "core/batch_queue.h"
#include "core/lock_table.h"
#include "core/task_queue.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/quarantine_engine.h"

// One per client connection, shared by the connection and its jobs in flight.
struct quarantine_client_state_t {
    // Cleared when the connection closes: completions then send nothing.
    std::weak_ptr<tw_quarantine_connection_t::delegate_t> delegate;
    // -1 closed, 0 not subscribed, 1 subscribed (I/O thread).
    int list = -1;
    // A subscription was ever asked for (I/O thread): only then can the
    // client count on the quarantine thread, and its close need go there.
    bool subscribe_asked = false;
    // The cache generation in which this client counts as a subscriber, 0 for
    // none (quarantine thread only): one count per client, and none survives
    // a new cache.
    std::uint64_t counted = 0;
};
using quarantine_client_ptr = std::shared_ptr<quarantine_client_state_t>;

// One per vmon connection, shared by the connection and the service (I/O thread).
struct quarantine_vmon_client_state_t {
    // How a wait for vmon's sync ended, as the waiting job learns it.
    enum sync_t { sync_none = 0, sync_answered = 1, sync_failed = 2 };

    std::weak_ptr<tw_quarantine_connection_vmon_t::delegate_t> delegate;
    // The quarantine-thread job waiting for QUARANTINE_DB_SYNCED; null when none.
    std::shared_ptr<boost::promise<int>> waiting;
    // Set when SYNC_QUARANTINE_DB is first sent on this link; never cleared.
    bool sync_requested = false;
    // Whose subscription or discovery answer waits for the sync.
    quarantine_client_ptr waiting_client;
    // Engaged when the waiting client asked for discovery: its answer's paths.
    std::optional<std::vector<std::string>> discovery_paths;
    // Forwarded operations by the serial the vmon link used.
    struct pending_t {
        std::weak_ptr<tw_quarantine_connection_t::delegate_t> client;
        std::uint32_t serial = 0;
    };
    std::map<std::uint32_t, pending_t> pending;
};
using quarantine_vmon_ptr = std::shared_ptr<quarantine_vmon_client_state_t>;

// The quarantine thread: a task queue on which the cache is used and nowhere
// else, with a batch queue whose batches share one transaction.
class quarantine_thread_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // The index failed and was dropped (I/O thread).
        virtual void on_data_base_error(const boost::system::error_code& error) = 0;
        // The thread needs the database; fulfil the promise (I/O thread).
        virtual void on_quarantine_db_request(
            const std::shared_ptr<boost::promise<std::shared_ptr<tw_quarantine_data_base_t>>>& promise) = 0;
    };
    using job_t = std::function<void(tw_quarantine_cache_t&)>;
    using done_t = std::function<void(const boost::system::error_code&)>;

    quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner);
    ~quarantine_thread_t();

    // I/O thread. The job runs in a batch; `done` runs on the I/O thread after
    // the batch committed, with EC_DATA_CORRUPTED when any job of the batch
    // or its commit lost the index.
    void post(job_t job, done_t done);
    // I/O thread. The job runs alone, outside any batch; the thread waits
    // until `done` has run on the I/O thread.
    void post_single(job_t job, done_t done);
    // I/O thread. Waits for the database, builds a new cache, runs `job` on it.
    void request_data_base(job_t job);
    // Drops the waiting jobs unrun and ends the worker.
    void stop();

    // Quarantine thread: runs `fn` on the I/O thread and waits until it ran.
    void call_io(std::function<void()> fn);
    // Quarantine thread: the generation of the current cache.
    std::uint64_t generation() const { return generation_; }
    // Quarantine thread: the directory paths a failed index knew, for the next
    // one to take over (emptied by the call).
    std::vector<std::string> take_carried();

private:
    struct batch_state_t {
        bool failed = false;
    };
    boost::system::error_code run_job(const job_t& job);
    void handle_db_error(const tw_db_error_t& e);
    void begin_batch();
    void end_batch();

    delegate_t& owner_;
    std::shared_ptr<tw_task_queue_t> queue_;
    tw_batch_queue_t batch_;
    // Quarantine thread only.
    std::unique_ptr<tw_quarantine_cache_t> cache_;
    std::uint64_t generation_ = 0;
    std::vector<std::string> carried_;
    std::shared_ptr<batch_state_t> batch_state_;
    bool stopped_ = false;  // I/O thread
};

class tw_quarantine_engine_t::impl_t : public quarantine_thread_t::delegate_t,
                                       public std::enable_shared_from_this<impl_t> {
public:
    using error_code = boost::system::error_code;
    using strings_t = tw_quarantine_engine_t::strings_t;
    using ids_t = tw_quarantine_connection_t::ids_t;

    impl_t(boost::asio::io_context& io, std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate);
    ~impl_t() override;

    void startup();
    void shutdown();
    bool shutting_down() const { return shutting_down_; }
    const std::string& database_path() const { return database_path_; }
    boost::asio::io_context& io() { return io_; }

    // Requests from the connections (I/O thread).
    void discovery_quarantine_request(const quarantine_client_ptr& state, const strings_t& paths, std::uint32_t uid);
    void subscribe_to_quarantine(const quarantine_client_ptr& state);
    void unsubscribe_from_quarantine(const quarantine_client_ptr& state);
    void quarantine_op_request(const quarantine_client_ptr& state, std::uint32_t serial, vx::QEntryAction action,
                               std::int64_t file_id, const std::string& restore_path, const std::string& token,
                               const tw_principal_t& principal);
    void quarantine_lock_request(const quarantine_client_ptr& state, std::uint32_t serial, std::int64_t file_id);
    void notify_subscribers(const ids_t& ids);
    // Index -1 takes the state out of both lists (closed: it stays out).
    void move_client(const quarantine_client_ptr& state, int index);
    void close_client(const quarantine_client_ptr& state);
    void open_vmon(const quarantine_vmon_ptr& state);
    void vmon_link_failed(const quarantine_vmon_ptr& state, const error_code& error);
    void drop_vmon_state(const quarantine_vmon_ptr& state);
    const quarantine_vmon_ptr& vmon() const { return vmon_; }
    tw_lock_table_t& locks() { return locks_; }

    // quarantine_thread_t::delegate_t
    void on_data_base_error(const error_code& error) override;
    void on_quarantine_db_request(
        const std::shared_ptr<boost::promise<std::shared_ptr<tw_quarantine_data_base_t>>>& promise) override;

    // Quarantine thread: the answers only the I/O thread can give.
    void find_additional_quarantines(const strings_t& paths, tw_quarantine_cache_t::paths_t& out);
    int vmon_sync_db(const quarantine_client_ptr& state, const std::optional<strings_t>& paths);
    void vmon_op_request(const quarantine_client_ptr& state, std::uint32_t serial, vx::QEntryAction action,
                         std::int64_t file_id, const std::string& restore_path, const std::string& token);
    // Quarantine thread: a directory the cache found gone.
    void quarantine_removed(const boost::filesystem::path& path);
    tw_quarantine_engine_t::quarantine_t& quarantine() { return *quarantine_; }

private:
    class actor_t;
    void on_entry_added(const std::shared_ptr<vx::QEntry>& entry);
    void on_quarantine_removed(const std::string& path);
    void request_data_base();

    boost::asio::io_context& io_;
    std::string database_path_;
    std::vector<quarantine_client_ptr> lists_[2];
    quarantine_vmon_ptr vmon_;
    quarantine_thread_t thread_;
    tw_lock_table_t locks_;
    std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate_;
    std::unique_ptr<tw_quarantine_engine_t::quarantine_t> quarantine_;
    boost::signals2::scoped_connection settings_connection_;
    bool shutting_down_ = false;
};
