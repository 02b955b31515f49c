// The asynchronous front of the threats database.
//
// The threats service calls it on the I/O thread; each request runs against
// the database on the store's own worker and its answer comes back on the I/O
// thread. Requests made while no database is installed wait, in order, until
// `use_database` installs one (reads answer at once while `database_busy`
// says a lock keeps it from opening).
//
// Users in turn: every request names the uid whose turn it takes (the socket
// uid of the client that asked, 0 for the daemon's own work) and runs as one
// step of that uid on the store's worker (core/turn_worker.h, whose thread
// lives only while there are requests): each uid's
// requests run oldest first, and one user's many requests delay another's by
// at most one request each. Stores share one transaction per round of turns:
// a round's stores are committed at its end (when they are one user's and
// more requests wait, at the end of a later round, within
// tw_threats_store_batch stores), or before a select or the maximum history
// id runs (a read sees committed rows only), and answer only after that
// commit. When the transaction does not commit (a database failure
// in a store, at its begin or at its commit), every store of it answers
// EC_DATA_CORRUPTED with history id 0, as none of them is in the file.
//
// Another process's lock (tw_db_busy_error_t, after the SQLite layer's bounded
// wait) is no failure of the database. A store that meets it, and every store
// after it, is kept in memory in order and tried again after a back-off
// (core/sqlite.h: tw_sqlite_backoff_t, tried only once the -shm write lock
// is free), while the worker goes on with
// the other requests; the kept stores answer once they are written. Past
// tw_threats_kept_stores stores or tw_threats_kept_store_bytes bytes of
// threats kept (a user's stores: past its share, below), a further store is
// not kept: it answers EC_DATA_CORRUPTED at once and is not written, with an
// Error line at most once a minute per uid. Once a lock was met, a store
// asks whether it is still held before it waits for it. While they are kept, what they cost in memory is
// charged to the budget handed to `charge_kept_writes` (root's: they are the
// daemon's writes, whoever asked for them), whatever it says: the bounds
// above are theirs, and the charge makes root's own requests find that much
// less room. It follows them on the I/O thread (the worker reports what the
// kept stores cost there after each change) and goes back once they are
// written or answered as failed, and at `stop`. A select or the maximum
// history id that meets the lock fails alone, with EC_DATA_CORRUPTED (an
// empty threat, history id 0). The lock is logged at Error with its holder,
// at most once a minute (tw_sqlite_log_busy).
//
// A database failure (tw_db_error_t) is logged at Error, the failing database
// is dropped (once: only while it is still the current one) and the delegate
// hears `on_database_error`(EC_DATA_CORRUPTED); later requests wait for the
// next database, while requests already queued for the dropped one, and the
// stores kept for it, answer EC_DATA_CORRUPTED. A refused request
// (boost::system::system_error) answers its own code and keeps the database;
// so does a bad stored row of a select (EC_DATA_CORRUPTED, logged at Error
// with the threat id).
//
// After `stop` (or destruction) no callback runs. The database object is used
// by the store's worker only; jobs hold it weakly, so a dropped database ends
// with the last job that uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/client_budget.h"
#include "threat_ops/threat.h"
#include "threats/threats_data_base.h"

// Stores one user's rounds may share one transaction with while more
// requests wait: a root scan's many threats are written in few commits, and
// each of them waits for at most this many before its answer.
inline constexpr std::size_t tw_threats_store_batch = 1024;
// Stores kept while another process's lock keeps the database from being
// written: a root scan of a large infected tree during a long lock fits, and
// the threats they hold (whose reports the per-client bounds already cap) stay
// within the daemon's memory goal.
inline constexpr std::size_t tw_threats_kept_stores = 4096;
inline constexpr std::size_t tw_threats_kept_store_bytes = 32 * 1024 * 1024;
// Of them, a user's own (by the uid whose turn the store took) are at most
// these, and all users' together at most half of the whole: a user who holds
// the lock and keeps storing its own threats cannot crowd out root's, nor
// another user's share.
inline constexpr std::size_t tw_threats_kept_stores_per_user = 1024;
inline constexpr std::size_t tw_threats_kept_store_bytes_per_user = 8 * 1024 * 1024;
// What a kept store costs in memory beside the objects of its threat's
// reports, which are counted as they are (SpaceUsedLong): the request with
// its closures and its caller's answer, its places in the store's lists and
// the threat's own record. A detection of one virus kept so took 1,666 bytes
// on a path of 60 and 5,395 on one of 3,800, where it is charged 2,116 and
// 5,856 (session/budget_bench.cpp).
inline constexpr std::uint64_t tw_threats_kept_store_cost = 1024;

class tw_threats_store_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // I/O thread: the current database failed and has been dropped.
        virtual void on_database_error(const boost::system::error_code& error) = 0;
    };

    using max_id_callback_t = std::function<void(const boost::system::error_code&, long)>;
    using store_callback_t = std::function<void(const boost::system::error_code&, long)>;
    using select_callback_t =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<tw_threat_t>&)>;

    // `delegate` outlives the store.
    tw_threats_store_t(boost::asio::io_context& io, delegate_t& delegate);
    ~tw_threats_store_t();  // stop()
    tw_threats_store_t(const tw_threats_store_t&) = delete;
    tw_threats_store_t& operator=(const tw_threats_store_t&) = delete;

    // Installs the database and hands it the waiting requests, oldest first.
    // No job meant for it runs inside a transaction of the one before.
    void use_database(const std::shared_ptr<tw_threats_data_base_t>& database);
    // Another process's lock keeps the next database from opening. Until one
    // is installed, reads that wait for it and reads to come answer at once
    // as a read that meets the lock does (EC_DATA_CORRUPTED, an empty threat,
    // history id 0), and the stores that wait for it are kept stores: within
    // the same bounds (past them answered EC_DATA_CORRUPTED at once, with the
    // same Error line) and charged the same, written in order once it is
    // installed. I/O thread; nothing while a database is installed.
    void database_busy();
    // Switches the database's statement tracing; answers nothing.
    void set_trace(bool on);
    // callback(error, highest history id): EC_DATA_CORRUPTED and 0 when the
    // database is busy; nothing at all when it fails or is gone.
    void async_get_max_history_id(std::uint32_t turn_uid, const max_id_callback_t& callback);
    // callback(error, history id of the last event stored); 0 on error. The
    // threat is read on the store's worker until the answer.
    void async_store(std::uint32_t turn_uid, const std::shared_ptr<tw_threat_t>& threat,
                     const store_callback_t& callback);
    // callback(error, threat); an empty pointer for an unknown or neutralized
    // threat, and on error.
    void async_select_threat(std::uint32_t turn_uid, long threat_id, const select_callback_t& callback);
    // Charges what the kept stores cost to `budget` from now on (none: not
    // charged), moving there what they hold. I/O thread, or before the
    // loop runs.
    void charge_kept_writes(std::shared_ptr<tw_client_budget_t> budget);
    // Ends all activity: queued, kept and waiting requests are dropped
    // unanswered, and the kept stores' charge goes back. On the I/O thread
    // while their budget lives (the daemon's goes before its stores).
    void stop();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
