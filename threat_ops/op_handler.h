// The daemon's side of one client that performs file operations for it (cure,
// quarantine, delete, restore and update of a quarantined entry, discovery of
// quarantines). A request is numbered (serials from 1), its completion callback
// is kept under the serial and the client session (the delegate) sends the
// request at once; the client's response completes the callback inside the
// response call. `cancel` (the client went away) fails every pending callback
// with its error, in ascending serial order, and makes every later request fail
// with the same error on a later turn of the loop, sending nothing.
//
// I/O thread only: requests, responses and cancellation all run on the
// daemon's I/O context; callers on other threads post there first. No lock.
// The object is shared by the registry record, the client session and any
// caller that found it; the delegate (the session) must outlive its use, which
// ends with `cancel`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/file_key.h"
#include "error.pb.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "scan_report.pb.h"

class tw_op_handler_t {
public:
    using paths_t = std::vector<std::string>;

    // Implemented by the client session: sends the HANDLE_*_REQUEST at once.
    class delegate_t {
    public:
        virtual ~delegate_t();
        virtual void handle_cure_request(std::uint32_t serial, const std::string& path) = 0;
        virtual void handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) = 0;
        // `stat` carries only `dev` and `ino`.
        virtual void handle_delete_request(std::uint32_t serial, const std::string& path, const vx::FileStat& stat) = 0;
        virtual void handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry,
                                                   const std::string& restore_path, const vx::FileStat& stat) = 0;
        virtual void handle_discovery_request(std::uint32_t serial, const paths_t& first, const paths_t& second) = 0;
        virtual void handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) = 0;
    };

    // The four kinds of completion, in kind order 0..3. An error with code
    // EC_OK or without a code is success.
    using done_t = std::function<void(const vx::Error&)>;
    using qentry_done_t = std::function<void(const vx::Error&, const vx::QEntry&)>;
    using report_done_t = std::function<void(const vx::Error&, const vx::ScanReport&)>;
    using paths_done_t = std::function<void(const vx::Error&, const paths_t&)>;

    tw_op_handler_t(boost::asio::io_context& io, delegate_t* delegate);
    // Drops pending callbacks without calling them.
    ~tw_op_handler_t();
    tw_op_handler_t(const tw_op_handler_t&) = delete;
    tw_op_handler_t& operator=(const tw_op_handler_t&) = delete;

    void async_cure(const std::string& path, report_done_t done);
    void async_quarantine(const vx::QEntry& entry, qentry_done_t done);
    void async_delete(const std::string& path, tw_file_key_t key, done_t done);
    void async_restore_qentry(const vx::QEntry& entry, const std::string& restore_path, tw_file_key_t key,
                              done_t done);
    void async_discovery(const paths_t& first, const paths_t& second, paths_done_t done);
    void async_update_qentry(const vx::QEntry& entry, done_t done);

    // The client's answers. EC_INVALID_ARGUMENT when the serial is not pending
    // or was issued for another kind of request (the entry then stays).
    boost::system::error_code handle_cure_response(std::uint32_t serial, const vx::ScanReport& report);
    boost::system::error_code handle_quarantine_response(std::uint32_t serial, const vx::Error& error,
                                                         const vx::QEntry& entry);
    boost::system::error_code handle_delete_response(std::uint32_t serial, const vx::Error& error);
    boost::system::error_code handle_restore_qentry_response(std::uint32_t serial, const vx::Error& error);
    boost::system::error_code handle_update_qentry_response(std::uint32_t serial, const vx::Error& error);
    boost::system::error_code handle_discovery_response(std::uint32_t serial, const vx::Error& error,
                                                        const paths_t& paths);

    // Fails every pending callback with `error`, then every later request.
    // A success code counts as EC_UNEXPECTED_ERROR: a cancelled operation
    // never reports success.
    void cancel(const boost::system::error_code& error);

    // Requests sent and not yet answered.
    std::size_t pending() const { return pending_.size(); }

private:
    using callback_t = std::variant<done_t, qentry_done_t, report_done_t, paths_done_t>;

    // Posts the failure when cancelled (true); else stores `done` under the
    // next serial and returns false with that serial in `serial`.
    bool enqueue(callback_t done, std::uint32_t& serial);
    // Moves the pending callback of `serial` and kind `Kind` out, or fails.
    template <class Callback>
    bool take(std::uint32_t serial, Callback& out);
    static void fail(callback_t& done, const vx::Error& error);

    boost::asio::io_context& io_;
    delegate_t* delegate_;
    std::uint32_t serial_ = 0;
    vx::Error failure_;
    std::map<std::uint32_t, callback_t> pending_;
};
