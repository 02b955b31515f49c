/*
 * Turns each request on a threat into a chain of asynchronous steps and runs the chains for one
 * file one after another. An entry point picks the steps, joins them with `sequence` and hands
 * them to `start`, which queues the chain under the file's key. The front chain calls the delegate
 * and moves on from its callbacks until the completion has run, and then the queue advances. The
 * queues and the liveness flag are the shared state: closures own the object that holds them, so a
 * late callback still finds the flag and stops there.
 */
#include "threat_ops/threat_neutralizer.h"

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>

#include "cf/exception.h"
#include "cf/liveness.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/file.h"
#include "core/report_errors.h"
#include "scan/report_text.h"

namespace {

using threat_ptr = tw_threat_neutralizer_t::threat_ptr;
using checked_file_t = tw_threat_neutralizer_t::checked_file_t;
using next_t = std::function<void(const threat_ptr&)>;
using step_t = std::function<void(const threat_ptr&, const next_t&)>;

// Device, inode and detected path.
struct threat_key_t {
    std::uint64_t dev;
    std::uint64_t ino;
    std::string path;

    // Lexicographic order for the map of queues: two keys are equal only when device, inode and
    // path all agree.
    friend bool operator<(const threat_key_t& a, const threat_key_t& b) {
        return std::tie(a.dev, a.ino, a.path) < std::tie(b.dev, b.ino, b.path);
    }
};

// Takes the detected path and not current_path(), so a file that an operation has moved still maps
// to the same path. The status can be replaced through set_stat, so `start` computes the key once
// and the chain carries that copy to its end.
threat_key_t key_of(const tw_threat_t& threat) {
    return {threat.stat().dev(), threat.stat().ino(), threat.report().object()};
}

// A report whose container has a type other than these two is handled like an ordinary file.
bool is_archive_member(const tw_threat_t& threat) {
    const vx::ScanReport& report = threat.report();
    return report.has_archive() &&
           (report.archive().type() == vx::SE_ARCHIVE || report.archive().type() == vx::SE_MAIL);
}

bool is_boot(const tw_threat_t& threat) { return threat.report().boot(); }

// When this is false for a report that is not cured either, the two cure steps draw opposite
// conclusions: a failure for a file, a success for a boot record.
bool found_something(const vx::ScanReport& report) {
    return tw_report_has_virus(report) || tw_report_has_error(report);
}

// The value's name in the schema, or the number in decimal.
std::string scan_error_name(int value) {
    const google::protobuf::EnumValueDescriptor* v = vx::ScanError_descriptor()->FindValueByNumber(value);
    return v ? v->name() : std::to_string(value);
}

// Puts a vx::ErrorCode number into the suite's own error category, so that event_t::set_error
// takes it in the same form as a system error.
boost::system::error_code proto_code(int code) { return {code, vx::cf_proto_error_category()}; }

// Once an event with a new path is in the history, log lines written through this show that path
// and not the detected one.
std::string quoted(const tw_threat_t& threat) { return tw_quoted_path(threat.current_path()); }

// Runs steps[i..] and then `next`.
void run_steps(const std::shared_ptr<const std::vector<step_t>>& steps, std::size_t i, const threat_ptr& threat,
               const next_t& next) {
    // For {eliminate, cure, eliminate, finish}, i goes through 0, 1, 2 and 3, and at 4 the chain's
    // own `next` runs. Only the step's call of its `next` advances i, so a step that does not make
    // that call holds up the chain and every operation queued behind it.
    if (i == steps->size()) {
        next(threat);
        return;
    }
    (*steps)[i](threat, [steps, i, next](const threat_ptr& t) { run_steps(steps, i + 1, t, next); });
}

// The steps sit in one shared immutable vector: copying the closure copies a pointer, and a
// callback that arrives after the operation was popped from its queue still finds the steps that
// remain.
step_t sequence(std::vector<step_t> steps) {
    auto shared = std::make_shared<const std::vector<step_t>>(std::move(steps));
    return [shared](const threat_ptr& threat, const next_t& next) { run_steps(shared, 0, threat, next); };
}

}  // namespace

tw_threat_neutralizer_t::delegate_t::~delegate_t() = default;

// Holds the queues and builds the steps. Most step closures own this object through
// shared_from_this, so it must itself be owned by a shared_ptr, as the outer constructor arranges.
class tw_threat_neutralizer_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    using operation_t = std::function<void(const std::function<void()>& done)>;

    impl_t(boost::asio::io_context& io, delegate_t* delegate) : io_(io), delegate_(delegate) {}

    bool alive() const { return !liveness_.ended(); }

    void shutdown() {
        // The thread check is here and not in `forget`, which the destructor calls directly.
        CF_ASSERT_IO_THREAD(io_);
        forget();
    }

    void forget() {
        // Ended before the queues are cleared, so whatever the destruction of the queued closures
        // sets off already finds the object stopped.
        liveness_.end();
        // Queued operations hold steps that own this object, so the object and its queues keep
        // each other alive. Clearing the queues breaks that circle; without it the object would
        // not be freed while operations wait.
        queues_.clear();
    }

    // Posts the completion: a skipped operation waits for nothing.
    void skip(const threat_ptr& threat, completion_t completion) {
        CF_ASSERT_IO_THREAD(io_);
        if (!alive()) return;
        boost::asio::post(io_, [self = shared_from_this(), threat, completion = std::move(completion)] {
            // Checked a second time because a shutdown may come between the post and this handler.
            if (self->alive()) completion(threat);
        });
    }

    // Queues the chain `first` for the threat's file and runs it at once if nothing else is under
    // way there. After a shutdown the request is dropped and its completion does not run.
    void start(const threat_ptr& threat, step_t first, completion_t completion) {
        CF_ASSERT_IO_THREAD(io_);
        if (!alive()) return;
        const threat_key_t key = key_of(*threat);
        std::deque<operation_t>& queue = queues_[key];
        // A running operation stays at the front until it is done, so an empty queue, which is
        // what operator[] makes for a new key, means the file is idle. With A running, B is pushed
        // second and starts when A has been popped.
        const bool idle = queue.empty();
        queue.push_back([threat, first = std::move(first), completion = std::move(completion)](
                            const std::function<void()>& done) {
            first(threat, [completion, done](const threat_ptr& t) {
                // Runs while its operation is still at the front: a new operation the completion
                // asks for on the same file is queued behind those already waiting and does not
                // start inside it. If the completion shuts the neutralizer down, `done` sees that
                // and does nothing.
                completion(t);
                done();
            });
        });
        // The operation may finish inside this call and erase its queue, so the reference `queue`
        // must not be used afterwards.
        if (idle) start_front_operation(key);
    }

    // Steps. Each callback first checks that the neutralizer still runs.
    step_t eliminate() {
        return [self = shared_from_this()](const threat_ptr& threat, const next_t& next) {
            // The result is only logged: no event is added, and the chain goes on to the cure,
            // quarantine or deletion even when the processes could not be ended.
            self->delegate_->async_eliminate(threat, [self, threat, next](const boost::system::error_code& ec) {
                CF_LOG(CF_DEBUG, "Elimination: " << ec.message() << ": " << quoted(*threat));
                if (self->alive()) next(threat);
            });
        };
    }

    // Asks the delegate for a cure and sorts the engine's report into one event: cured, nothing
    // found, or failed. The chain goes on in each case, and later steps read the outcome from the
    // event's `neutralized` flag.
    step_t cure(vx::Application origin, std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                std::uint32_t turn_uid) {
        return [self = shared_from_this(), origin, pid, uid, user, turn_uid](const threat_ptr& threat,
                                                                             const next_t& next) {
            self->delegate_->async_cure(threat, uid, user, turn_uid, [self, threat, next, origin, pid, turn_uid](
                                                                         const vx::ScanReport& r) {
                if (!self->alive()) return;
                tw_threat_t::event_t& event = threat->add_event(cf_event_cure);
                event.origin = origin;
                event.origin_pid = pid;
                // Stored before the outcome is judged: `quoted` below then picks up a new path
                // from this report, and `finish` examines the same report later.
                event.report = r;
                if (r.cured()) {
                    CF_LOG(CF_NOTICE, "Cured: " << tw_quoted_path(r.object()));
                    event.set_error({});
                    event.neutralized = true;
                } else if (!found_something(r)) {
                    // The file was detected earlier, yet the engine now sees neither a virus nor
                    // an error in it. That is recorded as a changed file and not as a success, so
                    // in cure_or_quarantine the quarantine still follows.
                    CF_LOG_LIMITED(CF_ERROR, turn_uid, "no virus found during cure",
                                   "No virus found during cure: " << tw_quoted_path(r.object()));
                    event.set_error(proto_code(vx::EC_FILE_WAS_CHANGED));
                } else {
                    // The report's own error comes first. A report without one got here because
                    // something was found and not cured, which counts as SE_CAN_NOT_BE_CURED.
                    const int e = r.has_error() ? static_cast<int>(r.error()) : vx::SE_CAN_NOT_BE_CURED;
                    if (r.has_new_path()) CF_LOG(CF_NOTICE, "Cured: " << tw_quoted_path(r.object()));
                    CF_LOG_LIMITED(CF_ERROR, turn_uid, "cure failed",
                                   "Cure failed: " << scan_error_name(e) << ": " << quoted(*threat));
                    // Events keep errors in the vx::ErrorCode numbering, so the scan error is
                    // converted here, while the log line above gives its schema name.
                    event.set_error(proto_code(cf_scan_error_to_proto(e)));
                }
                next(threat);
            });
        };
    }

    step_t cure_boot(vx::Application origin, std::int32_t pid, bool shell_trace, std::uint32_t turn_uid) {
        return [self = shared_from_this(), origin, pid, shell_trace, turn_uid](const threat_ptr& threat,
                                                                                const next_t& next) {
            self->delegate_->async_cure_boot(
                threat, shell_trace, [self, threat, next, origin, pid, turn_uid](const vx::ScanReport& r) {
                    if (!self->alive()) return;
                    tw_threat_t::event_t& event = threat->add_event(cf_event_cure);
                    event.origin = origin;
                    event.origin_pid = pid;
                    event.report = r;
                    // Unlike in `cure`, a report that finds nothing counts as success: the boot
                    // record no longer shows the threat.
                    if (r.cured() || !found_something(r)) {
                        CF_LOG(CF_NOTICE, "Boot cured: " << quoted(*threat));
                        event.set_error({});
                        event.neutralized = true;
                    } else {
                        const int e = r.has_error() ? static_cast<int>(r.error()) : vx::SE_CAN_NOT_BE_CURED;
                        CF_LOG_LIMITED(CF_ERROR, turn_uid, "boot cure failed",
                                       "Boot cure failed: " << scan_error_name(e) << ": " << quoted(*threat));
                        event.set_error(proto_code(cf_scan_error_to_proto(e)));
                    }
                    next(threat);
                });
        };
    }

    step_t quarantine(vx::Application origin, std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                      std::uint32_t turn_uid, checked_file_t file) {
        // The closure shares ownership of `file`, so what the rights check opened stays held while
        // the operation waits behind others on the same file.
        return [self = shared_from_this(), origin, pid, uid, user, turn_uid, file](const threat_ptr& threat,
                                                                                   const next_t& next) {
            self->delegate_->async_quarantine(
                threat, uid, user, turn_uid, file,
                [self, threat, next, origin, pid, turn_uid](const boost::system::error_code& ec) {
                    if (!self->alive()) return;
                    if (ec) {
                        CF_LOG_LIMITED(CF_ERROR, turn_uid, "quarantine failed",
                                       "Quarantine failed: " << ec.message() << ": " << quoted(*threat));
                    } else {
                        CF_LOG(CF_NOTICE, "Quarantined: " << quoted(*threat));
                    }
                    // A failure is recorded with its code and `neutralized` false, and the chain
                    // goes on to the steps after it.
                    self->record(*threat, cf_event_quarantine, origin, pid, ec, !ec);
                    next(threat);
                });
        };
    }

    step_t remove(vx::Application origin, std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                  std::uint32_t turn_uid, checked_file_t file) {
        return [self = shared_from_this(), origin, pid, uid, user, turn_uid, file](const threat_ptr& threat,
                                                                                   const next_t& next) {
            self->delegate_->async_delete(
                threat, uid, user, turn_uid, file,
                [self, threat, next, origin, pid, turn_uid](const boost::system::error_code& ec) {
                    if (!self->alive()) return;
                    // A file that is already gone is as good as deleted, whether
                    // the system or the suite's own code says so.
                    const bool gone = !ec || ec == boost::system::errc::no_such_file_or_directory ||
                                      cf_proto_error_from_code(ec) == vx::EC_NO_SUCH_ENTRY;
                    if (gone) {
                        CF_LOG(CF_NOTICE, "Deleted: " << quoted(*threat));
                    } else {
                        CF_LOG_LIMITED(CF_ERROR, turn_uid, "delete failed",
                                       "Delete failed: " << ec.message() << ": " << quoted(*threat));
                    }
                    // The code is stored as it came, even when the file was already gone. Such an
                    // event has `neutralized` true together with the not-found error, so whether
                    // the threat is dealt with must be read from the flag.
                    self->record(*threat, cf_event_delete, origin, pid, ec, gone);
                    next(threat);
                });
        };
    }

    step_t ignore(vx::Application origin, std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                  std::uint32_t turn_uid) {
        return [self = shared_from_this(), origin, pid, uid, user, turn_uid](const threat_ptr& threat,
                                                                             const next_t& next) {
            // The rights check is an ordinary call that returns at once. Posting it keeps this
            // step asynchronous, so the completion does not run inside the entry point that asked
            // for the ignore.
            boost::asio::post(self->io_, [self, threat, next, origin, pid, uid, user, turn_uid] {
                if (!self->alive()) return;
                boost::system::error_code ec;
                try {
                    // Asked when the operation's turn comes, not when it was queued. The returned
                    // file is not needed, since an ignore acts on none.
                    self->delegate_->check_access(threat, uid, user, origin, vx::THREAT_OP_IGNORE);
                } catch (const boost::system::system_error& e) {
                    ec = e.code();
                }
                if (ec) {
                    CF_LOG_LIMITED(CF_ERROR, turn_uid, "ignore failed",
                                   "Ignore failed: " << ec.message() << ": " << quoted(*threat));
                } else {
                    CF_LOG(CF_NOTICE, "Ignored: " << quoted(*threat));
                }
                // An accepted ignore counts as neutralized although this step leaves the file as
                // it is.
                self->record(*threat, cf_event_ignore, origin, pid, ec, !ec);
                next(threat);
            });
        };
    }

    // A cure that left a virus behind but moved the file away neutralized it.
    static step_t finish() {
        return [](const threat_ptr& threat, const next_t& next) {
            if (!threat->events.empty()) {
                tw_threat_t::event_t& newest = threat->events.back();
                // Only the flag changes: the event keeps the error the cure gave it. Quarantine,
                // delete and ignore events carry no report, so they have no new path and pass
                // through unchanged.
                if (newest.report.has_new_path() && tw_report_has_virus(newest.report)) newest.neutralized = true;
            }
            next(threat);
        };
    }

    // Runs `step` unless the newest event (the cure just recorded) neutralized the threat.
    static step_t unless_neutralized(step_t step) {
        return [step = std::move(step)](const threat_ptr& threat, const next_t& next) {
            // Relies on its place directly after a cure step, which has just appended its event.
            // Anywhere else the newest event could belong to an earlier operation and wrongly
            // decide whether `step` runs.
            if (!threat->events.empty() && threat->events.back().neutralized) {
                next(threat);
            } else {
                step(threat, next);
            }
        };
    }

private:
    // Appends the event of a step that has no scan report. Its report stays empty, so
    // current_path() goes on to older events for the file's place. Callers check `alive` first.
    static void record(tw_threat_t& threat, cf_event_t code, vx::Application origin, std::int32_t pid,
                       const boost::system::error_code& ec, bool neutralized) {
        tw_threat_t::event_t& event = threat.add_event(code);
        event.origin = origin;
        event.origin_pid = pid;
        event.set_error(ec);
        event.neutralized = neutralized;
    }

    // Runs the operation at the front of the key's queue, which must exist and not be empty:
    // `start` calls this just after its push, and the callback below only when something is left.
    void start_front_operation(const threat_key_t& key) {
        // A copy: the operation may finish, and be popped, before it returns.
        const operation_t operation = queues_.at(key).front();
        // This is the operation's `done`. It looks the queue up again by key, because the map may
        // have changed since the operation began.
        operation([self = shared_from_this(), key] {
            if (!self->alive()) return;
            const auto it = self->queues_.find(key);
            if (it == self->queues_.end()) return;
            it->second.pop_front();
            if (it->second.empty()) {
                // Removing the empty queue keeps the map to files with work under way, so it does
                // not grow with every file ever handled.
                self->queues_.erase(it);
            } else {
                // The next operation starts inside the callback that ended the previous one, with
                // no return to the event loop between them.
                self->start_front_operation(key);
            }
        });
    }

    boost::asio::io_context& io_;
    delegate_t* const delegate_;
    // An entry exists while its front operation runs; the operations behind it wait in the order
    // they were asked for.
    std::map<threat_key_t, std::deque<operation_t>> queues_;
    // Ended by `forget`: callbacks the delegate still holds then do nothing.
    cf_liveness_t liveness_;
};

tw_threat_neutralizer_t::tw_threat_neutralizer_t(boost::asio::io_context& io, delegate_t* delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {}

tw_threat_neutralizer_t::~tw_threat_neutralizer_t() {
    // Callbacks still held by the delegate keep impl_ alive; they must find it shut down.
    impl_->forget();
}

void tw_threat_neutralizer_t::cure(const threat_ptr& threat, vx::Application origin, std::int32_t pid,
                                   bool shell_trace, std::uint32_t uid, const tw_credentials_ptr& user,
                                   std::uint32_t turn_uid, completion_t completion) {
    if (is_archive_member(*threat)) return impl_->skip(threat, std::move(completion));
    if (is_boot(*threat)) {
        // A boot record gets no elimination. `uid` and `user` are not used on this path, as the
        // boot cure takes neither.
        return impl_->start(threat, sequence({impl_->cure_boot(origin, pid, shell_trace, turn_uid), impl_t::finish()}),
                            std::move(completion));
    }
    // The second elimination reaches processes that were started from the file while the cure ran.
    impl_->start(threat,
                 sequence({impl_->eliminate(), impl_->cure(origin, pid, uid, user, turn_uid), impl_->eliminate(),
                           impl_t::finish()}),
                 std::move(completion));
}

void tw_threat_neutralizer_t::cure_or_quarantine(const threat_ptr& threat, vx::Application origin,
                                                 std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                                                 std::uint32_t turn_uid, checked_file_t file,
                                                 completion_t completion) {
    // Neither kind is cured as a file here, so the quarantine that would follow a failed cure is
    // not tried either.
    if (is_archive_member(*threat) || is_boot(*threat)) return impl_->skip(threat, std::move(completion));
    // When the cure fails and the quarantine succeeds, the history gains two events: a cure with
    // its error and `neutralized` false, then a quarantine with `neutralized` true. When the cure
    // succeeds it gains one, and `file` goes unused.
    impl_->start(threat,
                 sequence({impl_->eliminate(), impl_->cure(origin, pid, uid, user, turn_uid),
                           impl_t::unless_neutralized(
                               impl_->quarantine(origin, pid, uid, user, turn_uid, std::move(file))),
                           impl_->eliminate(), impl_t::finish()}),
                 std::move(completion));
}

void tw_threat_neutralizer_t::cure_or_delete(const threat_ptr& threat, vx::Application origin, std::int32_t pid,
                                             std::uint32_t uid, const tw_credentials_ptr& user,
                                             std::uint32_t turn_uid, checked_file_t file, completion_t completion) {
    if (is_archive_member(*threat) || is_boot(*threat)) return impl_->skip(threat, std::move(completion));
    // The same chain with a deletion as the fallback. The eliminations stand outside
    // unless_neutralized, so the last one runs whether the file was cured or deleted.
    impl_->start(threat,
                 sequence({impl_->eliminate(), impl_->cure(origin, pid, uid, user, turn_uid),
                           impl_t::unless_neutralized(impl_->remove(origin, pid, uid, user, turn_uid, std::move(file))),
                           impl_->eliminate(), impl_t::finish()}),
                 std::move(completion));
}

void tw_threat_neutralizer_t::quarantine(const threat_ptr& threat, vx::Application origin, std::int32_t pid,
                                         std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                         checked_file_t file, completion_t completion) {
    if (is_boot(*threat)) return impl_->skip(threat, std::move(completion));
    // Archive members, which the cure entry points skip, are accepted here, but without the
    // eliminations around the step.
    if (is_archive_member(*threat)) {
        return impl_->start(
            threat,
            sequence({impl_->quarantine(origin, pid, uid, user, turn_uid, std::move(file)), impl_t::finish()}),
            std::move(completion));
    }
    impl_->start(threat,
                 sequence({impl_->eliminate(), impl_->quarantine(origin, pid, uid, user, turn_uid, std::move(file)),
                           impl_->eliminate(), impl_t::finish()}),
                 std::move(completion));
}

void tw_threat_neutralizer_t::delete_(const threat_ptr& threat, vx::Application origin, std::int32_t pid,
                                      std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                      checked_file_t file, completion_t completion) {
    if (is_boot(*threat)) return impl_->skip(threat, std::move(completion));
    // As in `quarantine`, an archive member is accepted and its chain has no eliminations.
    if (is_archive_member(*threat)) {
        return impl_->start(
            threat, sequence({impl_->remove(origin, pid, uid, user, turn_uid, std::move(file)), impl_t::finish()}),
            std::move(completion));
    }
    impl_->start(threat,
                 sequence({impl_->eliminate(), impl_->remove(origin, pid, uid, user, turn_uid, std::move(file)),
                           impl_->eliminate(), impl_t::finish()}),
                 std::move(completion));
}

void tw_threat_neutralizer_t::ignore(const threat_ptr& threat, vx::Application origin, std::int32_t pid,
                                     std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                     completion_t completion) {
    // No kind of threat is skipped here. The ignore still takes its place in the file's queue, so
    // one asked for during a cure is checked and recorded after the cure's event.
    impl_->start(threat, sequence({impl_->ignore(origin, pid, uid, user, turn_uid), impl_t::finish()}),
                 std::move(completion));
}

// impl_ stays in place, so later entry points still reach it and return at its `alive` check.
void tw_threat_neutralizer_t::shutdown() { impl_->shutdown(); }
