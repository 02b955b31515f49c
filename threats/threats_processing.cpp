/*
 * Carries one threat through an operation: a status check against the file on disk, an access
 * check, digests, the neutralizer's action and the stored history. process_threat() waits for a
 * turn of the asking uid and process_threat_now() then runs the steps as a chain of callbacks,
 * each handing the same threat object on. A refusal or a failed action is written into the threat
 * as an event and reaches the callback without an error; an error there means the preparation
 * failed or the operation was invalid. store_threat() is a separate step that callers start
 * afterwards. The gates are used on the I/O thread, and callbacks arriving from the delegate or
 * the store after shutdown are dropped.
 */
#include "threats/internal/threats_service.h"

#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/file.h"
#include "scan/report_text.h"

// How the service works on one threat: preparing it (a fresh look at the file
// and its digests), checking the user's right to act, handing it to the
// neutralizer, and storing it with any follow-up threat for a moved file.
namespace tw_threats {

// The first action of an operation on the file: the event a refusal records.
cf_event_t first_action(vx::ThreatOp op) {
    // The combined operations, cure or quarantine and cure or delete, fall to the default because
    // both begin with a cure. A report does not get here from refused(), which returns before
    // asking for an event.
    switch (op) {
    case vx::THREAT_OP_QUARANTINE:
        return cf_event_quarantine;
    case vx::THREAT_OP_DELETE:
        return cf_event_delete;
    case vx::THREAT_OP_IGNORE:
        return cf_event_ignore;
    default:
        return cf_event_cure;
    }
}

// A number the enum does not know is printed as digits, so a log line can still be written for an
// origin outside the descriptor.
std::string application_name(vx::Application origin) {
    const auto* value = vx::Application_descriptor()->FindValueByNumber(origin);
    return value ? value->name() : std::to_string(static_cast<int>(origin));
}

// In the share of the log of the uid the threat counts on.
void log_threat_lines(const tw_threat_t& threat, vx::Application origin, std::int32_t pid, std::uint32_t uid) {
    for (const std::string& line : tw_report_threat_lines(threat.report())) {
        CF_LOG_USER(CF_NOTICE, uid, "Threats: " << application_name(origin) << "-" << pid << ": " << line);
    }
}

// ---- processing ----

bool service_t::refused(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin, std::int32_t pid,
                        std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                        checked_file_t& file) {
    // Root too: an operation that touches the file first finds it as the
    // threat's file, or nothing is done; what the check opened is what the
    // operation then acts on.
    if (op == vx::THREAT_OP_REPORT) return false;
    // check_access() refuses by throwing and otherwise returns the file it checked, so the absence
    // of an exception is the permission. The error caught here ends up in the event, not in a
    // return value.
    error_code error;
    try {
        file = delegate_->check_access(threat, uid, user, origin, op);
        return false;
    } catch (const boost::system::system_error& e) {
        error = e.code();
    } catch (const std::exception& e) {
        // An exception that maps to no code must not leave the event with a success code:
        // outcome_of() would then answer the refused operation as done.
        error = cf_error_code_from_exception(e);
        if (!error) error = proto_code(vx::EC_PERMISSION_DENIED);
    }
    CF_LOG_LIMITED(CF_ERROR, turn_uid, "threat access refused",
                   "Threats: access refused: " << error.message() << ": " << tw_quoted_path(threat->report().object()));
    // The refusal becomes the newest event of the threat. Callers read events.back() for the
    // outcome, so nothing may be added after it before the answer is made.
    tw_threat_t::event_t& event = threat->add_event(first_action(op));
    event.origin = origin;
    event.origin_pid = pid;
    event.set_error(error);
    event.neutralized = false;
    // A cure event is read back with its report: the file as detected.
    if (event.code == cf_event_cure) event.report = threat->report();
    return true;
}

// Limits how many pieces of work run at once for one uid. Work within the limit starts before this
// returns; the rest queues in order of arrival. With a limit of N, the first N start, number N+1
// waits, and it is started once one of them calls its release. Work must call release, or its slot
// stays taken.
void service_t::in_turn(std::uint32_t turn_uid, std::function<void(const release_t&)> work) {
    CF_ASSERT_IO_THREAD(io_);
    // Uid 0 is not limited: the work runs at once and gets a release that does nothing.
    if (turn_uid == 0) return work([] {});
    turn_gate_t& gate = gates_[turn_uid];
    if (gate.in_work < tw_threat_ops_in_work_per_uid && gate.waiting.empty()) {
        // The slot is counted before the work starts, because the work may release it before
        // returning, and leave_turn() may then erase this gate. The reference is not used after
        // the start for the same reason.
        ++gate.in_work;
        return start_in_turn(turn_uid, work);
    }
    gate.waiting.push_back(std::move(work));
}

void service_t::start_in_turn(std::uint32_t turn_uid, const std::function<void(const release_t&)>& work) {
    // Copies of the release share this flag, so a second call, from whichever copy, does nothing
    // and the slot is given back once.
    auto released = std::make_shared<bool>(false);
    work([self = shared_from_this(), turn_uid, released] {
        if (std::exchange(*released, true)) return;
        self->leave_turn(turn_uid);
    });
}

void service_t::leave_turn(std::uint32_t turn_uid) {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = gates_.find(turn_uid);
    // shutdown() clears the gates, so a release that comes later finds none and has nothing to
    // give back.
    if (it == gates_.end()) return;
    turn_gate_t& gate = it->second;
    --gate.in_work;
    // The next one starts on a later turn of the loop: a release may run
    // inside the completion of the work before it.
    while (gate.in_work < tw_threat_ops_in_work_per_uid && !gate.waiting.empty()) {
        // The slot is taken now, not when the posted work runs, so work arriving in between cannot
        // push the uid over its limit.
        ++gate.in_work;
        post([self = shared_from_this(), turn_uid, work = std::move(gate.waiting.front())] {
            self->start_in_turn(turn_uid, work);
        });
        gate.waiting.pop_front();
    }
    // An idle gate is removed, which keeps the map to uids that have work running or waiting. The
    // next in_turn() creates it again.
    if (gate.in_work == 0 && gate.waiting.empty()) gates_.erase(it);
}

void service_t::process_threat(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin,
                               std::int32_t pid, bool shell_trace, std::uint32_t uid, const tw_credentials_ptr& user,
                               std::uint32_t turn_uid, done_t done) {
    // The turn covers the preparation and the action, but not what the caller does with the
    // result: release comes before done, so storing the threat does not hold a slot.
    in_turn(turn_uid, [self = shared_from_this(), threat, op, origin, pid, shell_trace, uid, user, turn_uid,
                       done = std::move(done)](const release_t& release) {
        self->process_threat_now(threat, op, origin, pid, shell_trace, uid, user,
                                 [release, done](const error_code& error, const threat_ptr& t) {
                                     release();
                                     done(error, t);
                                 },
                                 turn_uid);
    });
}

void service_t::process_threat_now(const threat_ptr& threat, vx::ThreatOp op, vx::Application origin,
                                   std::int32_t pid, bool shell_trace, std::uint32_t uid,
                                   const tw_credentials_ptr& user, done_t done, std::uint32_t turn_uid) {
    // Threats with a positive id were read from the history; new ones (id 0) and temporary ones
    // (negative id) are logged here.
    if (threat->threat_id <= 0) log_threat_lines(*threat, origin, pid, charged_uid(turn_uid, *threat));
    refresh(threat, [self = shared_from_this(), op, origin, pid, shell_trace, uid, user, turn_uid,
                     done = std::move(done)](const error_code& error, const threat_ptr& t) {
        // refresh() calls back before it returns, so its error is posted to keep done from running
        // inside the caller's own call.
        if (error) return self->post([done, t, error] { done(error, t); });
        // Counted before the detection is added, so that a report can tell whether it recorded
        // anything. A new threat goes from 0 events to 1 and succeeds; one that came with 1 event
        // still has 1 and is answered with EC_INVALID_OPERATION.
        const std::size_t before = t->events.size();
        if (t->events.empty()) {
            tw_threat_t::event_t& detection = t->add_event(cf_event_detection);
            detection.origin = origin;
            detection.origin_pid = pid;
            detection.set_error({});
        }
        checked_file_t file;
        if (self->refused(t, op, origin, pid, uid, user, turn_uid, file)) {
            // The refusal is the answer, whether the asker may read the
            // file for its digests or not.
            return self->async_digests(t, nullptr, user, turn_uid,
                                       [done](const error_code&, const threat_ptr& refused) { done({}, refused); });
        }
        // The digests are the checked file's: its path is never opened again.
        self->async_digests(t, file, user, turn_uid, [self, op, origin, pid, shell_trace, uid, user, turn_uid, before, file, done](
                                         const error_code& digest_error, const threat_ptr& checked) mutable {
            // Without digests no action is tried; the threat goes back with the error and the
            // events it has so far.
            if (digest_error) return done(digest_error, checked);
            tw_threat_neutralizer_t& n = *self->neutralizer_;
            // The neutralizer returns a threat and no error: whether the action worked is read
            // from the newest event, and done gets an empty error either way.
            const auto finished = [done](const threat_ptr& result) {
                contained("neutralizer completion", [&] { done({}, result); });
            };
            // The actions that may move or delete the file take over the checked file. Cure and
            // ignore are not given it. An operation without a case of its own is treated as a
            // report.
            switch (op) {
            case vx::THREAT_OP_CURE:
                return n.cure(checked, origin, pid, shell_trace, uid, user, turn_uid, finished);
            case vx::THREAT_OP_QUARANTINE:
                return n.quarantine(checked, origin, pid, uid, user, turn_uid, std::move(file), finished);
            case vx::THREAT_OP_CURE_OR_QUARANTINE:
                return n.cure_or_quarantine(checked, origin, pid, uid, user, turn_uid, std::move(file), finished);
            case vx::THREAT_OP_CURE_OR_DELETE:
                return n.cure_or_delete(checked, origin, pid, uid, user, turn_uid, std::move(file), finished);
            case vx::THREAT_OP_DELETE:
                return n.delete_(checked, origin, pid, uid, user, turn_uid, std::move(file), finished);
            case vx::THREAT_OP_IGNORE:
                return n.ignore(checked, origin, pid, uid, user, turn_uid, finished);
            case vx::THREAT_OP_REPORT:
            default: {
                const error_code result =
                    checked->events.size() == before ? proto_code(vx::EC_INVALID_OPERATION) : error_code();
                return done(result, checked);
            }
            }
        });
    });
}

// The preparation without an access check, for callers that make their own or need none. No
// checked file is passed on, so the delegate gets a null one for the digests.
void service_t::async_prepare(const threat_ptr& threat, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                              done_t done) {
    refresh(threat, [self = shared_from_this(), user, turn_uid, done = std::move(done)](const error_code& error,
                                                                                     const threat_ptr& t) {
        if (error) return self->post([done, t, error] { done(error, t); });
        self->async_digests(t, nullptr, user, turn_uid, done);
    });
}

void service_t::async_digests(const threat_ptr& threat, const checked_file_t& file, const tw_credentials_ptr& user,
                              std::uint32_t turn_uid, done_t done) {
    // A boot threat goes on without digests, and digests already known are not computed again.
    // Both must be present: with SHA-1 alone, the two are computed anew. The ready answer is
    // posted, so done does not run before this method returns.
    if (threat->report().boot() || (!threat->sha1.empty() && !threat->sha256.empty())) {
        return post([done, threat] { done({}, threat); });
    }
    delegate_->async_compute_hashes(threat, file, user, turn_uid, [self = shared_from_this(), threat, done](
                                                      const error_code& error, const tw_hash_set_t& hashes) {
        if (self->stopping_) return;
        contained("async_compute_hashes", [&] {
            // On an error the digests stay as they were, but the threat is still handed on,
            // because callers need it to answer or to register it again.
            if (!error) {
                threat->sha1 = hashes.sha1;
                threat->sha256 = hashes.sha256;
            }
            done(error, threat);
        });
    });
}

// Fills in the status and owner of the file once per threat and checks that the path still leads
// to the detected file. A ctime other than 0 marks a status already taken, and the file is then
// not looked at again. The callback runs before this method returns, on success and on error.
void service_t::refresh(const threat_ptr& threat, const done_t& done) {
    if (threat->stat().has_ctime() && threat->stat().ctime() != 0) return done({}, threat);

    vx::FileStat fresh;
    std::string owner;
    error_code error;
    try {
        delegate_->get_file_info(threat->report().object(), fresh, owner);
    } catch (const std::exception& e) {
        error = cf_error_code_from_exception(e);
        if (!error) error = proto_code(vx::EC_UNEXPECTED_ERROR);
        // A file that is gone is an ordinary outcome and is returned without a warning in the log;
        // other failures are logged.
        if (error != boost::system::errc::no_such_file_or_directory) {
            CF_LOG(CF_WARNING, "Threats: " << cf_exception_text(e));
        }
    }
    // Device and inode recorded with the threat must match those now at the path. If inode 100 was
    // detected and the path now leads to inode 101, the operation stops with EC_FILE_WAS_CHANGED.
    // Boot threats are exempt.
    if (!error && !threat->report().boot() &&
        (fresh.dev() != threat->stat().dev() || fresh.ino() != threat->stat().ino())) {
        error = proto_code(vx::EC_FILE_WAS_CHANGED);
    }
    // On an error the old status stays without a ctime, so a later attempt looks at the file
    // again.
    if (error) return done(error, threat);
    threat->set_stat(std::move(fresh));
    threat->owner_user = owner;
    done({}, threat);
}

// The follow-up is judged on the threat given here, not on the copy that kept_history() may have
// shortened, so a uid over its event limit still gets the threat at the new location considered.
void service_t::store_threat(std::uint32_t turn_uid, const threat_ptr& threat, stored_t done) {
    store_kept(turn_uid, threat, std::move(done));
    // The follow-up is judged on the events as the operation left them.
    store_follow_up(turn_uid, threat);
}

void service_t::store_kept(std::uint32_t turn_uid, const threat_ptr& threat, stored_t done) {
    const threat_ptr kept = kept_history(turn_uid, threat);
    // The limits left nothing to store. The answer is a success with history id 0, which
    // notify_subscribers() ignores and sync_request() treats as a failure.
    if (!kept) return contained("async_store", [&] { done({}, 0); });
    kept->charged_uid = charged_uid(turn_uid, *kept);
    store_.async_store(turn_uid, kept,
                       [self = shared_from_this(), done = std::move(done)](const error_code& error, long history_id,
                                                                           std::uint64_t copy_ticket) {
                           if (self->stopping_) return;
                           // The commit is noted before done runs, because done usually notifies
                           // subscribers and ticket_for() can then reuse this ticket instead of
                           // asking the copy again.
                           if (!error && history_id > 0) self->copy_committed(history_id, copy_ticket);
                           contained("async_store", [&] { done(error, history_id); });
                       });
}

// A cure or a move that left the file elsewhere still infected: the new
// location is a threat of its own.
void service_t::store_follow_up(std::uint32_t turn_uid, const threat_ptr& threat) {
    if (!threat->path_changed() || threat->events.empty()) return;
    // A follow-up needs a last report that names a virus and is not cured. A newest event that
    // neutralized the threat rules it out too, unless its report has a new path. So a failed cure
    // that left the file at another path gets one, and a quarantine without a new path does not.
    const vx::ScanReport last = threat->last_scan_report();
    const tw_threat_t::event_t& newest = threat->events.back();
    if (!tw_report_has_virus(last) || last.cured() || (newest.neutralized && !newest.report.has_new_path())) return;

    vx::ScanReport report = last;
    // The new path must become the object before it is cleared, or the location would be lost.
    report.set_object(report.new_path());
    report.clear_new_path();
    if (report.has_error() && report.error() == vx::SE_CAN_NOT_BE_CURED) report.clear_error();
    // Id 0 makes it a new threat for the store. It keeps the device and inode of the original, and
    // refresh() accepts the new path only if the file there still has them.
    auto follow_up = std::make_shared<tw_threat_t>(
        0, std::time(nullptr), tw_file_key_t(threat->stat().dev(), threat->stat().ino()), std::move(report));
    follow_up->remote_user = threat->remote_user;
    tw_threat_t::event_t& detection = follow_up->add_event(cf_event_detection);
    detection.origin = newest.origin;
    detection.origin_pid = newest.origin_pid;
    detection.set_error({});
    log_threat_lines(*follow_up, static_cast<vx::Application>(newest.origin), newest.origin_pid,
                     charged_uid(turn_uid, *follow_up));
    // The file the cure moved is the daemon's to read, in the asker's turn.
    async_prepare(follow_up, nullptr, turn_uid, [self = shared_from_this(), turn_uid](const error_code& error,
                                                                                      const threat_ptr& t) {
        // If the file cannot be prepared, the follow-up is dropped. The operation itself has its
        // own answer and is not affected.
        if (error) return;
        // This goes to store_kept() and not to store_threat(), so no follow-up of the follow-up is
        // looked for.
        self->store_kept(turn_uid, std::make_shared<tw_threat_t>(*t),
                         [self](const error_code& e, std::int64_t history_id) {
                             if (!e) self->notify_subscribers(history_id);
                         });
    });
}

// ---- the neutralizer's delegate ----

void service_t::async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                             std::uint32_t turn_uid, checked_file_t file, tw_threat_neutralizer_t::error_done_t done) {
    // The service stands between the neutralizer and its own delegate. The checked file is moved
    // along, so the delegate acts on what the access check returned and not on a second lookup by
    // path.
    delegate_->async_delete(threat, uid, user, turn_uid, std::move(file), std::move(done));
}
void service_t::async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                           std::uint32_t turn_uid, tw_threat_neutralizer_t::report_done_t done) {
    delegate_->async_cure(threat, uid, user, turn_uid, std::move(done));
}
// A boot cure passes neither a uid and credentials nor a turn, unlike the file operations around
// it.
void service_t::async_cure_boot(const threat_ptr& threat, bool shell_trace, tw_threat_neutralizer_t::report_done_t done) {
    delegate_->async_cure_boot(threat, shell_trace, std::move(done));
}
void service_t::async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                 std::uint32_t turn_uid, checked_file_t file,
                                 tw_threat_neutralizer_t::error_done_t done) {
    delegate_->async_quarantine(threat, uid, user, turn_uid, std::move(file), std::move(done));
}
void service_t::async_eliminate(const threat_ptr& threat, tw_threat_neutralizer_t::error_done_t done) {
    delegate_->async_eliminate(threat, std::move(done));
}
// A refusal leaves this call as the delegate's exception, since there is no other result to show
// it.
checked_file_t service_t::check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                       vx::Application origin, vx::ThreatOp op) {
    return delegate_->check_access(threat, uid, user, origin, op);
}

}  // namespace tw_threats
