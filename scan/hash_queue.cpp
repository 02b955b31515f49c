#include "scan/internal/hash_queue.h"

#include <utility>
#include <vector>

#include "cf/exception.h"
#include "cf/thread_check.h"
#include "scan/hash_worker.h"

namespace {

// The worker's answer for a job whose file was released before its turn.
bool is_cancellation(const std::exception_ptr& error) {
    return error && cf_error_code_from_exception_ptr(error) == boost::system::error_code(vx::EC_CANCELED);
}

}  // namespace

tw_hash_queue_t::tw_hash_queue_t(boost::asio::io_context& io, tw_hash_worker_t& worker, delegate_t* delegate,
                                 std::uint32_t uid, tw_credentials_ptr user)
    : io_(io), delegate_(delegate), uid_(uid), user_(std::move(user)), worker_(worker) {}

void tw_hash_queue_t::enqueue(const std::shared_ptr<const tw_file_t>& file) {
    CF_ASSERT_IO_THREAD(io_);
    const auto entry = pending_.emplace(file->key(), file);
    try {
        worker_.enqueue(file, uid_, this, {}, user_);
    } catch (...) {
        pending_.erase(entry);
        throw;
    }
    if (!connection_.connected()) {
        connection_ = worker_.hashed.connect(
            [this](const tw_file_key_t& key, const std::exception_ptr& error, const tw_hash_set_t& digests) {
                on_result(key, error, digests);
            });
    }
}

void tw_hash_queue_t::on_result(const tw_file_key_t& key, const std::exception_ptr& error,
                                const tw_hash_set_t& digests) {
    CF_ASSERT_IO_THREAD(io_);
    auto [first, last] = pending_.equal_range(key);
    if (first == last) return;

    // The entries served are taken out before the delegate runs, so a file it
    // queues again from inside the call waits for a result of its own.
    const bool cancelled = is_cancellation(error);
    std::vector<std::shared_ptr<const tw_file_t>> served;
    while (first != last) {
        std::shared_ptr<const tw_file_t> file = first->second.lock();
        if (cancelled && file) {
            ++first;  // another owner's file with this key: its own job serves it
            continue;
        }
        if (file) served.push_back(std::move(file));
        first = pending_.erase(first);
    }
    if (pending_.empty()) connection_.disconnect();

    // The delegate may let go of this queue inside a call: nothing here is
    // touched after that.
    delegate_t* const delegate = delegate_;
    const cf_liveness_t::watch_t owner = delegate->liveness().watch();
    for (const std::shared_ptr<const tw_file_t>& file : served) {
        if (!owner.alive()) return;
        if (error) {
            delegate->on_hash_failed(file, error);
        } else {
            delegate->on_hashed(file, digests);
        }
    }
}
