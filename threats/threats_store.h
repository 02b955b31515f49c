// The asynchronous front of the threats database.
//
// The threats service calls it on the I/O thread; each request runs against
// the database on the store's own task-queue thread and its answer comes back
// on the I/O thread. Requests made while no database is installed wait, in
// order, until `use_database` installs one. Stores are grouped into batches
// that share one transaction, and answer only after the batch has committed;
// when the batch's transaction does not commit (a database failure in a store,
// at its begin or at its commit), every store of that batch answers
// EC_DATA_CORRUPTED with history id 0, as none of them is in the file.
// Selects and the maximum history id are not batched: a select made after a
// store that waits for the next batch may run before it.
//
// A database failure (tw_db_error_t) is logged at Error, the failing database
// is dropped (once: only while it is still the current one) and the delegate
// hears `on_database_error`(EC_DATA_CORRUPTED); later requests wait for the
// next database, while requests already queued for the dropped one answer
// EC_DATA_CORRUPTED. A refused request (boost::system::system_error) answers
// its own code and keeps the database; so does a bad stored row of a select
// (EC_DATA_CORRUPTED, logged at Error with the threat id).
//
// After `stop` (or destruction) no callback runs. The database object is used
// by the store's thread only; jobs hold it weakly, so a dropped database ends
// with the last job that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "threat_ops/threat.h"
#include "threats/threats_data_base.h"

class tw_threats_store_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // I/O thread: the current database failed and has been dropped.
        virtual void on_database_error(const boost::system::error_code& error) = 0;
    };

    using max_id_callback_t = std::function<void(long)>;
    using store_callback_t = std::function<void(const boost::system::error_code&, long)>;
    using select_callback_t =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<tw_threat_t>&)>;

    // `delegate` outlives the store.
    tw_threats_store_t(boost::asio::io_context& io, delegate_t& delegate);
    ~tw_threats_store_t();  // stop()
    tw_threats_store_t(const tw_threats_store_t&) = delete;
    tw_threats_store_t& operator=(const tw_threats_store_t&) = delete;

    // Installs the database and hands it the waiting requests, oldest first.
    // No job meant for it runs inside a batch of the one before.
    void use_database(const std::shared_ptr<tw_threats_data_base_t>& database);
    // Switches the database's statement tracing; answers nothing.
    void set_trace(bool on);
    // callback(highest history id); nothing at all when the database fails or is gone.
    void async_get_max_history_id(const max_id_callback_t& callback);
    // callback(error, history id of the last event stored); 0 on error. The
    // threat is read on the store's thread until the answer.
    void async_store(const std::shared_ptr<tw_threat_t>& threat, const store_callback_t& callback);
    // callback(error, threat); an empty pointer for an unknown or neutralized
    // threat, and on error.
    void async_select_threat(long threat_id, const select_callback_t& callback);
    // Ends all activity: queued and waiting requests are dropped unanswered.
    void stop();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
