// The asynchronous front of the threats database.
//
// The threats service calls it on the I/O thread; each request runs against
// the database on the store's own worker and its answer comes back on the I/O
// thread. Requests made while no database is installed wait, in order, until
// `use_database` installs one.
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
// A lock held past the SQLite layer's bounded wait (tw_db_busy_error_t: the
// database is private, so only a root peer's fault holds one that long) is
// no failure of the database, which is kept. The request that met it fails:
// a store with every store of its transaction, which is rolled back and
// answers as one that does not commit (the stores after it begin a new one),
// a select or the maximum history id alone, with EC_DATA_CORRUPTED (an empty
// threat, history id 0); one Error line says so (tw_sqlite_log_busy).
//
// The users' copy. A database installed with the writer of its users' copy
// (tw_sqlite_copy_t::writer_t) is followed by it: after each commit, on the
// store's worker, the copy is asked a ticket, each store of the commit is
// answered with it, and the copy is synced right there while the answers
// go out; a store's next request waits for that sync, which never waits
// for a lock on the copy (it then falls to the copy's own worker).
//
// A database failure (tw_db_error_t) is logged at Error, the failing database
// is dropped (once: only while it is still the current one) and the delegate
// hears `on_database_error`(EC_DATA_CORRUPTED); later requests wait for the
// next database, while requests already queued for the dropped one answer
// EC_DATA_CORRUPTED. A refused request
// (boost::system::system_error) answers its own code and keeps the database;
// so does a bad stored row of a select (EC_DATA_CORRUPTED, logged at Error
// with the threat id).
//
// After `stop` (or destruction) no callback runs. The database object is used
// by the store's worker only; jobs hold it weakly, so a dropped database ends
// with the last job that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/sqlite_copy.h"
#include "threat_ops/threat.h"
#include "threats/threats_data_base.h"

// Stores one user's rounds may share one transaction with while more
// requests wait: a root scan's many threats are written in few commits, and
// each of them waits for at most this many before its answer.
inline constexpr std::size_t tw_threats_store_batch = 1024;

class tw_threats_store_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // I/O thread: the current database failed and has been dropped.
        virtual void on_database_error(const boost::system::error_code& error) = 0;
    };

    using max_id_callback_t = std::function<void(const boost::system::error_code&, long)>;
    // (error, history id of the last event stored, the users' copy's ticket
    // that covers the stored rows: 0 when none was asked).
    using store_callback_t = std::function<void(const boost::system::error_code&, long, std::uint64_t)>;
    using select_callback_t =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<tw_threat_t>&)>;

    // `delegate` outlives the store.
    tw_threats_store_t(boost::asio::io_context& io, delegate_t& delegate);
    ~tw_threats_store_t();  // stop()
    tw_threats_store_t(const tw_threats_store_t&) = delete;
    tw_threats_store_t& operator=(const tw_threats_store_t&) = delete;

    // Installs the database (with the writer of its users' copy, when it has
    // one) and hands it the waiting requests, oldest first. No job meant for
    // it runs inside a transaction of the one before.
    void use_database(const std::shared_ptr<tw_threats_data_base_t>& database,
                      std::optional<tw_sqlite_copy_t::writer_t> copy = std::nullopt);
    // Switches the database's statement tracing; answers nothing.
    void set_trace(bool on);
    // callback(error, highest history id): EC_DATA_CORRUPTED and 0 when a
    // lock outlasted the wait; nothing at all when the database fails or is
    // gone.
    void async_get_max_history_id(std::uint32_t turn_uid, const max_id_callback_t& callback);
    // callback(error, history id of the last event stored, copy ticket); 0
    // on error. The threat is read on the store's worker until the answer.
    void async_store(std::uint32_t turn_uid, const std::shared_ptr<tw_threat_t>& threat,
                     const store_callback_t& callback);
    // callback(error, threat); an empty pointer for an unknown or neutralized
    // threat, and on error.
    void async_select_threat(std::uint32_t turn_uid, long threat_id, const select_callback_t& callback);
    // Ends all activity: queued and waiting requests are dropped unanswered.
    // I/O thread.
    void stop();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
