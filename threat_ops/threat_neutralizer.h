// Carries out what a client asks for on a threat: cure, cure-or-quarantine,
// cure-or-delete, quarantine, delete and ignore. Each operation is a chain of
// steps (end the processes that run the file, cure, quarantine, delete,
// ignore) closed by `finish`; each step that acts on the file appends one
// history event to the threat. The work itself is the delegate's (the threats
// service: healer, quarantine, eliminator, access checks).
//
// Operations on one file (device, inode and detected path: hard links detected
// under two paths are two files here) never overlap: they queue and run in the
// order the entry points were called; the first step runs inside the entry
// point when the file was idle. An operation that does not apply to the threat
// (a cure of an archive member, anything but ignore on a boot record...) is
// skipped: its completion is posted, never called inline, and adds no event.
//
// Who asks is two uids and credentials: `uid`, the rights the operation acts
// with (0: root, or a user a token raised to root's rights), which the rights
// check and an ignore by the recorded owner judge; `user`, the file-system
// credentials of that uid (core/credentials.h; null with root's rights), with
// which every file-system call made for the operation is made, so that the
// kernel decides; and `turn_uid`, the socket uid of the session that asked (0
// for the daemon's own work), whose turn the work takes on the shared workers
// (the quarantine store, the healer) and whose Error lines its failures count
// against: a user raised by a token is still one user among others there.
//
// I/O thread only. Every failure is recorded in its event and logged (a
// non-root socket's at most once a minute per kind, cf/log_limit.h); the
// chain always goes on. The completion runs exactly once per operation unless
// `shutdown` came first: after it no completion, event or queue advance
// happens (only the elimination's log line is still written), and entry points
// do nothing. Callbacks handed to the delegate keep the neutralizer's state
// alive; the delegate must outlive the neutralizer or its `shutdown`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "application.pb.h"
#include "core/credentials.h"
#include "scan_report.pb.h"
#include "threat_ops/threat.h"

class tw_held_file_t;

class tw_threat_neutralizer_t {
public:
    using threat_ptr = std::shared_ptr<tw_threat_t>;
    // The threat's file as the rights check opened it, with its directory
    // (core/held_file.h): what a quarantine or a deletion then acts on. Null
    // for operations that act on no file.
    using checked_file_t = std::shared_ptr<tw_held_file_t>;
    using completion_t = std::function<void(const threat_ptr&)>;
    using error_done_t = std::function<void(const boost::system::error_code&)>;
    using report_done_t = std::function<void(const vx::ScanReport&)>;

    // Implemented by the threats service; every callback arrives on the I/O thread.
    class delegate_t {
    public:
        virtual ~delegate_t();
        // Removes the name of `file`, the threat's file as checked for `uid`
        // (acting as `user`), in the turn of `turn_uid`.
        virtual void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                  std::uint32_t turn_uid, checked_file_t file, error_done_t done) = 0;
        // `done` gets the engine's report of the cure, which `uid` (acting as
        // `user`) asked for in the turn of `turn_uid`.
        virtual void async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                std::uint32_t turn_uid, report_done_t done) = 0;
        virtual void async_cure_boot(const threat_ptr& threat, bool shell_trace, report_done_t done) = 0;
        // Moves `file`, the threat's file as checked for `uid` (acting as
        // `user`), into quarantine in the turn of `turn_uid`.
        virtual void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                      std::uint32_t turn_uid, checked_file_t file, error_done_t done) = 0;
        // Ends the processes that run the file.
        virtual void async_eliminate(const threat_ptr& threat, error_done_t done) = 0;
        // Returns when `uid`, acting as `user`, may do `op` to the threat,
        // with the threat's file as the check opened it when `op` acts on one
        // (null for ignore, report and a boot record); throws
        // boost::system::system_error (EC_PERMISSION_DENIED...) when not.
        virtual checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                            vx::Application origin, vx::ThreatOp op) = 0;
    };

    tw_threat_neutralizer_t(boost::asio::io_context& io, delegate_t* delegate);
    // Shuts down.
    ~tw_threat_neutralizer_t();
    tw_threat_neutralizer_t(const tw_threat_neutralizer_t&) = delete;
    tw_threat_neutralizer_t& operator=(const tw_threat_neutralizer_t&) = delete;

    // `origin` and `pid` name the requester in the events; `file` is what
    // the requester's rights check opened (check_access), which a quarantine
    // or a deletion acts on.
    void cure(const threat_ptr& threat, vx::Application origin, std::int32_t pid, bool shell_trace,
              std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid, completion_t completion);
    void cure_or_quarantine(const threat_ptr& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                            const tw_credentials_ptr& user, std::uint32_t turn_uid, checked_file_t file,
                            completion_t completion);
    void cure_or_delete(const threat_ptr& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                        const tw_credentials_ptr& user, std::uint32_t turn_uid, checked_file_t file,
                        completion_t completion);
    void quarantine(const threat_ptr& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                    const tw_credentials_ptr& user, std::uint32_t turn_uid, checked_file_t file,
                    completion_t completion);
    void delete_(const threat_ptr& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                 const tw_credentials_ptr& user, std::uint32_t turn_uid, checked_file_t file, completion_t completion);
    void ignore(const threat_ptr& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid,
                const tw_credentials_ptr& user, std::uint32_t turn_uid, completion_t completion);

    // Forgets the delegate and every queued operation.
    void shutdown();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
