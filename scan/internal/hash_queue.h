// One owner's front to the process-wide hash worker: remembers which of its
// files wait for digests and calls its delegate back when they arrive.
//
// Every result of the worker reaches every connected queue; a queue serves the
// entries it holds under the result's file key and drops them. One key queued
// twice is served by the first result (the second finds nothing and is
// ignored); two queues waiting for one key are both served. A file that its
// owners released before its result arrives gets no call. A queue listens to
// the worker only while it has pending entries.
//
// A cancellation (EC_CANCELED: the worker found the job's file released) stays
// with its own file: it drops only the entries whose file is gone. An entry
// whose file is alive is another file object with the same key (another
// owner's record), whose own job is still on its way; it stays pending and is
// served by that job's digests.
//
// I/O thread only (the inventory's context). The delegate is not owned; it
// may let go of the queue (its member) from inside either call: the queue
// watches the delegate's `liveness` and serves nothing more once it ended.
// Destroying the queue disconnects it and drops its entries, whose results
// are then ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "cf/liveness.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/file_key.h"
#include "scan/hash.h"

class tw_hash_worker_t;

class tw_hash_queue_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_hashed(const std::shared_ptr<const tw_file_t>& file, const tw_hash_set_t& digests) = 0;
        virtual void on_hash_failed(const std::shared_ptr<const tw_file_t>& file, const std::exception_ptr& error) = 0;

        // Watched by the queue across each call above.
        const cf_liveness_t& liveness() const noexcept { return liveness_; }

    protected:
        cf_liveness_t liveness_;
    };

    // Uses `worker`, where its files take their turns as those of the user
    // `uid` and are opened as `user` (null: the daemon;
    // tw_hash_worker_t::enqueue); nothing pending, not connected.
    tw_hash_queue_t(boost::asio::io_context& io, tw_hash_worker_t& worker, delegate_t* delegate,
                    std::uint32_t uid = 0, tw_credentials_ptr user = nullptr);
    tw_hash_queue_t(const tw_hash_queue_t&) = delete;
    tw_hash_queue_t& operator=(const tw_hash_queue_t&) = delete;

    // Asks for the file's digests; the answer comes later through the
    // delegate. The same file queued twice is hashed twice. Throws what the
    // worker's enqueue throws (nothing is pending then).
    void enqueue(const std::shared_ptr<const tw_file_t>& file);

    // Entries waiting for their result.
    std::size_t size() const { return pending_.size(); }
    // Whether the queue listens to the worker.
    bool connected() const { return connection_.connected(); }

private:
    void on_result(const tw_file_key_t& key, const std::exception_ptr& error, const tw_hash_set_t& digests);

    boost::asio::io_context& io_;
    delegate_t* delegate_;
    const std::uint32_t uid_;
    const tw_credentials_ptr user_;
    tw_hash_worker_t& worker_;
    std::multimap<tw_file_key_t, std::weak_ptr<const tw_file_t>> pending_;
    boost::signals2::scoped_connection connection_;
};
