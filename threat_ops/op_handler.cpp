/*
 * Matches asynchronous file operations with the responses that arrive for them later. Each async_
 * method stores its callback in pending_ under a new serial and passes the request with that
 * serial to the delegate; the matching handle_..._response method takes the callback out by serial
 * and runs it. Callbacks of different shapes share one map as a variant, so a response must agree
 * in callback type as well as in number. Once cancel has recorded a failure, pending callbacks
 * receive it and later requests fail without reaching the delegate. The map and the failure are
 * used on the io_context's thread.
 */
#include "threat_ops/op_handler.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/thread_check.h"

namespace {

vx::FileStat file_stat_of(tw_file_key_t key) {
    vx::FileStat stat;
    stat.set_dev(key.dev);
    stat.set_ino(key.ino);
    return stat;
}

boost::system::error_code invalid_argument() { return vx::make_error_code(vx::EC_INVALID_ARGUMENT); }

}  // namespace

tw_op_handler_t::delegate_t::~delegate_t() = default;

// The delegate is held as a plain pointer and not deleted here, so it must stay alive for as long
// as requests can be issued.
tw_op_handler_t::tw_op_handler_t(boost::asio::io_context& io, delegate_t* delegate) : io_(io), delegate_(delegate) {}

tw_op_handler_t::~tw_op_handler_t() = default;

// Supplies an empty result beside the error, since callbacks other than done_t also expect a
// value. The last branch serves the path list callback.
void tw_op_handler_t::fail(callback_t& done, const vx::Error& error) {
    std::visit(
        [&](auto& callback) {
            using callback_type = std::decay_t<decltype(callback)>;
            if constexpr (std::is_same_v<callback_type, done_t>) {
                callback(error);
            } else if constexpr (std::is_same_v<callback_type, qentry_done_t>) {
                callback(error, vx::QEntry());
            } else if constexpr (std::is_same_v<callback_type, report_done_t>) {
                callback(error, vx::ScanReport());
            } else {
                callback(error, paths_t());
            }
        },
        done);
}

bool tw_op_handler_t::enqueue(callback_t done, std::uint32_t& serial) {
    CF_ASSERT_IO_THREAD(io_);
    if (failure_.has_code()) {
        // Posted rather than called directly, so the callback does not run inside the caller's own
        // async_ call. The lambda captures no handler pointer and keeps its own copy of the error.
        boost::asio::post(io_, [done = std::move(done), error = failure_]() mutable { fail(done, error); });
        return true;
    }
    serial = ++serial_;
    // Stored before the delegate sees the serial, so a delegate that responds at once still finds
    // its callback.
    pending_.insert_or_assign(serial, std::move(done));
    return false;
}

void tw_op_handler_t::async_cure(const std::string& path, report_done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_cure_request(serial, path);
}

void tw_op_handler_t::async_quarantine(const vx::QEntry& entry, qentry_done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_quarantine_request(serial, entry);
}

void tw_op_handler_t::async_delete(const std::string& path, tw_file_key_t key, done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_delete_request(serial, path, file_stat_of(key));
}

void tw_op_handler_t::async_restore_qentry(const vx::QEntry& entry, const std::string& restore_path,
                                           tw_file_key_t key, done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_restore_qentry_request(serial, entry, restore_path, file_stat_of(key));
}

void tw_op_handler_t::async_discovery(const paths_t& first, const paths_t& second, paths_done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_discovery_request(serial, first, second);
}

void tw_op_handler_t::async_update_qentry(const vx::QEntry& entry, done_t done) {
    std::uint32_t serial = 0;
    if (enqueue(std::move(done), serial)) return;
    delegate_->handle_update_qentry_request(serial, entry);
}

template <class Callback>
bool tw_op_handler_t::take(std::uint32_t serial, Callback& out) {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = pending_.find(serial);
    // A type mismatch leaves the entry pending: a delete response carrying the serial of a cure is
    // refused, and the cure can still be answered.
    if (it == pending_.end() || !std::holds_alternative<Callback>(it->second)) return false;
    out = std::move(std::get<Callback>(it->second));
    // Erased before the caller runs the callback, so a second response with the same serial gets
    // EC_INVALID_ARGUMENT.
    pending_.erase(it);
    return true;
}

boost::system::error_code tw_op_handler_t::handle_cure_response(std::uint32_t serial, const vx::ScanReport& report) {
    report_done_t done;
    if (!take(serial, done)) return invalid_argument();
    // The response has no error argument, so the callback gets a default Error and must read the
    // outcome from the report.
    done(vx::Error(), report);
    return {};
}

boost::system::error_code tw_op_handler_t::handle_quarantine_response(std::uint32_t serial, const vx::Error& error,
                                                                      const vx::QEntry& entry) {
    qentry_done_t done;
    if (!take(serial, done)) return invalid_argument();
    done(error, entry);
    return {};
}

boost::system::error_code tw_op_handler_t::handle_delete_response(std::uint32_t serial, const vx::Error& error) {
    done_t done;
    if (!take(serial, done)) return invalid_argument();
    done(error);
    return {};
}

boost::system::error_code tw_op_handler_t::handle_restore_qentry_response(std::uint32_t serial,
                                                                          const vx::Error& error) {
    // Delete, restore and update all wait with a done_t, so one body completes any of them.
    return handle_delete_response(serial, error);
}

boost::system::error_code tw_op_handler_t::handle_update_qentry_response(std::uint32_t serial,
                                                                         const vx::Error& error) {
    return handle_delete_response(serial, error);
}

boost::system::error_code tw_op_handler_t::handle_discovery_response(std::uint32_t serial, const vx::Error& error,
                                                                     const paths_t& paths) {
    paths_done_t done;
    if (!take(serial, done)) return invalid_argument();
    done(error, paths);
    return {};
}

void tw_op_handler_t::cancel(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    // A success code is replaced, because enqueue recognises the cancelled state by failure_
    // holding an error.
    cf_set_proto_error(failure_, error ? error : vx::make_error_code(vx::EC_UNEXPECTED_ERROR));
    // Taken out first: a callback that issues a new request finds the handler
    // cancelled and an empty map.
    auto taken = std::move(pending_);
    // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
    pending_.clear();
    // The local copy gives every callback in the loop the same error, even if one of them calls
    // cancel again.
    const vx::Error failure = failure_;
    for (auto& [serial, done] : taken) fail(done, failure);
}
