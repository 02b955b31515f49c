// One client's proxy: a verdict per file path on request. The client opens
// the proxy, may set scan options, and asks about files by serial; each
// request gets one answer with its serial (two when the cloud names a virus
// before the engine reports), for its own file, even when the client reuses
// a serial or repeats a request: the proxy numbers the requests it passes on
// itself. A cached report answers at once; otherwise the file goes through
// the proxy's own verdict pipeline (scan/internal/verdict_pipeline.h): it is hashed
// and asked of the cloud while the scan engine, over the proxy's own
// connector and with the engine's default priority, scans it. An engine
// threat waits for the cloud until 2 s after it was asked, or until the cloud
// says unknown or error; a clean cloud answer that comes first stands over it.
//
// At most tw_proxy_pending_files requests are pending per proxy (from their
// check until their answer; core/client_limits.h), and each is charged what
// it costs in memory to the budget the proxy was opened with
// (core/client_budget.h): a request past either is answered at once with
// EC_LIMIT_REACHED (past the budget before its path is even checked, so a
// cached verdict too). At most 32 files are at the engine and at most
// 128 are hashed per proxy;
// the key of each file at the engine is held in the daemon's lock registry,
// so two names of one file are never at the engine together, whoever asks.
// A user other than root is answered EC_PERMISSION_DENIED for a file it could
// not read itself (read on the file, search on every directory above it, the
// path walked by descriptors), and anything but a regular file is answered
// EC_NOT_A_REGULAR_FILE; neither reaches the cache or the engine. The engine
// gets the file that was checked, held open until its answer; a path that
// names another file by then is answered EC_FILE_WAS_CHANGED.
//
// Failures: a misuse of the commands (a second open, a command without an
// open proxy or after close) throws boost::system::system_error with
// EC_ALREADY_IN_PROGRESS or EC_NOT_READY, and the session ends. A proxy whose
// engine is unreachable or lost tells its delegate once through `proxy_alarm`
// and then refuses options and scans by returning false; requests that were
// in flight get no answer. Every key it held is given back at that moment, and
// at close, not when the last reference goes.
//
// I/O thread only (the inventory's context, asserted). The session owns its
// tw_proxy_cmds_t; the proxy's engine (`impl_t`) is shared with its hubd
// request and calls the delegate only until it is stopped. The delegate may
// close or reopen the proxy from inside any of its calls. The services and
// peers it is handed must outlive every proxy.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "core/client_budget.h"
#include "core/credentials.h"
#include "scan/internal/verdict_pipeline.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_peer_paths_t;

// A file asked about by a proxy, made from the request's path and the
// status its check saw. Its `serial` is the proxy's own number for the
// request, never the client's (a client may reuse a serial while the first
// request is pending).
class tw_proxy_file_t : public tw_verdict_file_t {
public:
    tw_proxy_file_t(std::uint32_t request, std::uint32_t client_serial, std::string path, const struct stat& st)
        : tw_verdict_file_t(std::move(path), st, request), client_serial(client_serial) {}

    // The client's serial, which the answers carry.
    std::uint32_t client_serial;
    // What the pending request holds of its client's budget, until it goes.
    tw_budget_charge_t charge;
};

// What a pending request for `path` costs in memory.
std::uint64_t tw_proxy_request_cost(const std::string& path);

class tw_proxy_cmds_t {
public:
    // Implemented by the client session; called on the I/O thread.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The engine could not be reached or was lost; the proxy is stopped.
        virtual void proxy_alarm(const boost::system::error_code& error) = 0;
        // The engine link is up.
        virtual void proxy_ready() = 0;
        virtual void proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report, std::uint64_t device,
                                         std::uint64_t inode) = 0;
        virtual void proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) = 0;
    };

    class impl_t;

    // Each proxy it opens runs on `services` and asks `peers` for the
    // engine's path.
    tw_proxy_cmds_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers);
    // Stops the proxy (as `close`, without the error).
    ~tw_proxy_cmds_t();
    tw_proxy_cmds_t(const tw_proxy_cmds_t&) = delete;
    tw_proxy_cmds_t& operator=(const tw_proxy_cmds_t&) = delete;

    // OPEN_PROXY for the session's user `uid` (0: root or an accepted token;
    // files are checked and opened with `user`'s credentials, none:
    // tw_bare_credentials),
    // its pending requests charged to `budget` (none: not charged). Throws
    // EC_ALREADY_IN_PROGRESS while a proxy is open; replaces a stopped or
    // closed one. Asks the peers for the engine's socket.
    void open(delegate_t* delegate, vx::Application origin, std::uint32_t pid, std::uint32_t uid,
              std::shared_ptr<tw_client_budget_t> budget = nullptr, tw_credentials_ptr user = nullptr);
    // EC_NOT_READY without a proxy or after close; false after an engine failure.
    bool set_options(const tw::ProxyOptions& options);
    // As set_options; true when the request was taken (it is answered later).
    bool scan(std::uint32_t serial, const std::string& path);
    // CLOSE_PROXY_REQUEST: EC_NOT_READY without a proxy; else stops it.
    void close();
    // Session teardown: stops the proxy if there is one.
    void stop() noexcept;

    // The proxy's engine, kept after close until the next open (empty before
    // the first).
    const std::shared_ptr<impl_t>& impl() const noexcept { return impl_; }

private:
    const tw_verdict_services_t services_;
    tw_peer_paths_t& peers_;
    std::shared_ptr<impl_t> impl_;
};
