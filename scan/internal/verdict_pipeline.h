// The verdict pipeline: the one way a file the daemon checked gets its
// verdict, shared by its three owners (the file scanner of a client scan,
// each flow, each proxy). The steps, each written once here:
//
//   check       what a client may be told about a path (tw_check_file);
//   cache       a cached report covering the owner's options answers at once;
//   queue       the owner's scan queue hashes the file and asks the clouds;
//   door        at the engine's door: the cache again, the key locked
//               daemon-wide, so two names of one file are never at the
//               engine together;
//   hold        the very file that was checked, opened and held
//               (tw_hold_for_engine);
//   slot        one of the engine's slots (scan/engine_slots.h) of the uid
//               the request is charged to: the owner's user, or for root's
//               owners the held file's owner (tw_engine_charge_uid). Without
//               one the file lets go of its key and of the file and waits in
//               that uid's line, while the owner's files of other uids go
//               on; a user's owner asks before it opens anything;
//   send        the held file to the engine (tw_send_held);
//   merge       the engine's report held while the cloud may still answer,
//               then merged with the cloud's verdict, cached, answered and
//               shared with the clouds (`take_result`);
//   cloud       a cloud verdict answers on its own.
//
// A verdict, a cache entry or a report applies only to the file that was
// checked: the key (device, inode) fixed by the check goes with the file
// record; the engine gets that file held open (its key compared) or nothing;
// the report carries the client's path back before anyone sees it; the cache
// is written under that key and change time only.
//
// What differs between the owners is a plain struct of values
// (tw_verdict_policy_t) and the owner's hooks, which the pipeline calls as
// members of its `Owner` (no virtual call; the owner befriends the pipeline
// to keep them private):
//
//   void note(const tw_verdict_note_t<File>&)     the owner's log line of a step
//   const Options& cache_options(const File&)     what a cached report must cover
//   void answer(const file_ptr&, const vx::ScanReport&)
//                                                 a verdict (cache, engine or cloud),
//                                                 its `object` the client's path
//   void answer_failed(const file_ptr&, const boost::system::error_code&)
//                                                 the file was not sent, or not hashed
//                                                 (unless the policy sends it anyway)
//   void refused(const file_ptr&)                 the scan queue refused the file
//   void engine_failed(const boost::system::error_code&)
//                                                 the engine link is lost
//   void drained()                                a drain with the engine attached
//                                                 ended: room may have opened
// and, when the owner has them:
//   void before_drain()                           a drain begins
//   void prepare(const File&, tw_se_connector_t&) the request's options, before each send
//   bool defer(const file_ptr&, const tw_cache_t::report_t&)
//                                                 the cache says the file changed:
//                                                 true keeps it out of line; the
//                                                 owner hands it back with `requeue`
//
// Statistics are counted here, before the hook: a cache hit for a cached
// answer, a report for every other.
//
// Failures: a file that cannot be sent as checked (another file at its path
// by now, refused to the user, a failed copy) goes to `answer_failed` and
// holds no key; so does one whose hashing failed, unless the policy sends it
// anyway. The loss of the engine link goes to `engine_failed` once, after
// the files in flight gave their slots back; they are not retried. No
// report with an error is cached, nor one that a cloud verdict already
// given stands over.
//
// The pipeline owns the owner's scan queue, lock set, held reports, its
// places in the engine's lines and the engine connector attached to it.
//
// I/O thread only (the inventory's context; asserted, but for the
// destructor: see there). The pipeline is a member of its owner. The owner may stop the pipeline (`stop`) or let go of
// itself, and so of the pipeline, from inside any hook: the pipeline watches
// its liveness across each and touches nothing afterwards; posted drains,
// the lock set's retries, the engine's slots handed over and the held
// reports' timer do nothing once it is stopped or gone (a slot handed over
// then goes straight back). `stop` gives back every key, slot and held file
// at once, not when the owner is let go of. The services it is handed must
// outlive the pipeline.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "cf/exception.h"
#include "cf/liveness.h"
#include "cf/thread_check.h"
#include "core/file.h"
#include "core/held_file.h"
#include "core/runtime.h"
#include "core/report_errors.h"
#include "core/stat_collector.h"
#include "scan/lock_registry.h"
#include "core/credentials.h"
#include "scan/cache.h"
#include "scan/engine_slots.h"
#include "scan/internal/lock_set.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "scan/internal/scan_queue.h"
#include "scan/se_connector.h"
#include "scan/internal/timed_queue.h"
#include "scan/verdict_services.h"
#include "scan_report.pb.h"
#include "se_client_ipc.pb.h"

// ---- The steps that need no owner ----

// What a user may be told about the file at the absolute `path`: its status
// as the user's own lstat would see it. For a user (not null) the path is
// walked by descriptors with the user's search rights on every directory
// crossed (as written and as links resolve), the last element looked at
// below the directory reached; a directory the user may not search, or a
// regular file it may not read, is EC_PERMISSION_DENIED. For root (null) it
// is lstat. Other failures are the system error. The checks that decide
// whether a client hears anything about a file all go through here. With
// `steps`, the elements a user's walk stepped through are added to it.
bool tw_check_file(const std::string& path, const tw_credentials_t* user, struct stat& st,
                   boost::system::error_code& ec, std::size_t* steps = nullptr);

// Files of a user's pipeline opened ahead of their turn at the engine with
// one switch to the user's credentials, the one due included: each pipeline
// holds at most this many such descriptors beside those at the engine.
inline constexpr std::size_t tw_engine_open_ahead = 8;

// Opens `file` (its path, checked for `user`: null for root) as the file its
// check saw. Null with `ec` set when it cannot: EC_FILE_WAS_CHANGED when the
// path no longer names the file checked, EC_PERMISSION_DENIED, or the system
// error of the open.
std::shared_ptr<tw_held_file_t> tw_hold_for_engine(const tw_file_t& file, const tw_credentials_t* user,
                                                   boost::system::error_code& ec);

// Sends `held`, the file `file` opened by tw_hold_for_engine, to `engine`
// under `serial`, with `priority` when given; the record then holds the file
// (`file.held`) until its answer and is stamped with the send time. False
// with `ec` set when nothing could be sent: the system error of the copy made
// on a system without descriptor paths, which goes to the runtime's staging
// directory.
bool tw_send_held(tw_runtime_t& runtime, tw_se_connector_t& engine, tw_file_t& file,
                  std::shared_ptr<tw_held_file_t> held, std::uint32_t serial, std::optional<se::Priority> priority,
                  boost::system::error_code& ec);

// The name the engine's progress notes give the object at the engine: the
// path it was handed, which is shown as the client's path.
std::string tw_engine_object_shown(const tw_file_t& file, const std::string& object);

// How long an engine report that found a threat in `file` waits for the
// cloud: until 2 s after the cloud was asked, while that is still ahead and
// an answer can still come (the cloud was asked, has not answered yet, and
// `cloud_available`: no back-off). Nothing when it must not wait.
std::optional<std::chrono::steady_clock::time_point> tw_cloud_hold_deadline(const tw_file_t& file,
                                                                            bool cloud_available);

// What the clouds are told once the engine has scanned `file` (its report
// `scanned`): a threat goes to nimbusd when the file has a SHA-1, no part of
// the report failed and nimbusd is usable; a clean file is offered to gridd
// under the same conditions while gridd is switched on.
void tw_share_engine_verdict(const tw_verdict_services_t& services, vx::Application origin, const tw_file_t& file,
                             const vx::ScanReport& scanned);

// ---- What the owners set ----

// A file in a verdict pipeline; the owner's record derives from it and is
// always held by shared ownership.
class tw_verdict_file_t : public tw_file_t {
public:
    tw_verdict_file_t(std::string path, const struct stat& st, std::uint32_t serial)
        : tw_file_t(std::move(path), st), serial(serial) {}

    // The serial of its engine request and its key in the in-flight table
    // and (with the path) in the scan queue's index. The owner numbers its
    // files; a client's own numbers never serve here, so no two files of one
    // pipeline share one while pending.
    std::uint32_t serial;
    // Holds its key in the lock registry: set by the lock, cleared by the one
    // release, so a report coming back from the cloud hold gives back nothing
    // (the key may belong to another file by then).
    bool locked = false;
    // Its hashing failed and it goes to the engine without a cloud question,
    // outside the scan queue's index (tw_verdict_policy_t::engine_after_hash_failure).
    bool unhashed = false;
    // Its slot at the engine: taken at the door (or handed over in its
    // uid's turn), given back with the engine's answer.
    tw_engine_slots_t::slot_t engine_slot;
};

// What one owner's pipeline does differently from another's.
struct tw_verdict_policy_t {
    // Whose statistics the verdicts count under, and the origin the clouds are told.
    vx::Application origin = vx::APP_OTHER;
    std::uint32_t pid = 0;
    // 0: root. Else every file is checked, opened and sent with that user's
    // credentials (`user`; none: tw_bare_credentials), so the kernel decides,
    // and the user is told only about files it could read itself.
    // The engine's slots are that user's, or for root each file's owner's.
    std::uint32_t uid = 0;
    tw_credentials_ptr user;
    // Most files at the engine (or held for the cloud) at once; 0 counts as 1.
    // Four times as many are hashed at once.
    std::uint32_t in_flight_limit = 1;
    // The engine request's priority; none: the engine's default.
    std::optional<se::Priority> priority;
    // A file whose hashing failed still goes to the engine (without a cloud
    // question) instead of being answered with the failure.
    bool engine_after_hash_failure = false;
    // The engine's progress notes name the file at the engine (`display_path`).
    bool shows_progress = false;
};

// The steps the owner's log may tell.
enum class tw_verdict_step_t {
    cache_hit,    // answered from the cache at the engine's door
    locked,       // the file's key is busy: the file waits for it
    unlocked,     // the key came free: the file is back in line
    sent,         // about to be sent to the engine
    not_sent,     // could not be sent (`error`)
    held,         // an engine threat waits for the cloud
    scanned,      // the engine's verdict goes to the owner (`report`)
    cloud_clean,  // the cloud's clean verdict goes to the owner
    cloud_virus,  // the cloud's threat goes to the owner
    hashed,       // the digests are known (or the file grew past hashing)
    not_hashed,   // hashing failed (`exception`)
    not_queued,   // the scan queue refused the file
};

template <class File>
struct tw_verdict_note_t {
    tw_verdict_step_t step;
    const File& file;
    const vx::ScanReport* report = nullptr;
    const boost::system::error_code* error = nullptr;
    const std::exception_ptr* exception = nullptr;
};

// ---- The pipeline ----

template <class Owner, class File>
class tw_verdict_pipeline_t final : private tw_se_connector_t::delegate, private tw_scan_queue_t<File>::delegate {
    static_assert(std::is_base_of_v<tw_verdict_file_t, File>, "a verdict pipeline carries verdict files");

public:
    using file_ptr = std::shared_ptr<File>;
    using queue_t = tw_scan_queue_t<File>;
    using in_flight_t = std::map<std::uint32_t, file_ptr>;

    tw_verdict_pipeline_t(const tw_verdict_services_t& services, Owner& owner, const tw_verdict_policy_t& policy)
        : services_(services),
          owner_(owner),
          policy_(policy),
          queue_(queue_t::create(services, static_cast<typename queue_t::delegate*>(this), policy.uid,
                                 tw_credentials_or_bare(policy.user, policy.uid))),
          locks_(std::in_place, services.lock_registry, services.runtime.shutdown_signal,
                 [this](const file_ptr& file) { on_unlocked(file); }),
          held_(services.runtime.io_context(), this->liveness_) {
        CF_ASSERT_IO_THREAD(io());
        if (policy_.in_flight_limit == 0) policy_.in_flight_limit = 1;
        user_ = tw_credentials_or_bare(policy_.user, policy_.uid);
        queue_->hash_limit = 4 * static_cast<std::size_t>(policy_.in_flight_limit);
        held_released_ = held_.released.connect(
            [this](const tw_timed_queue::entry_t& entry) { on_scan_result(entry.first, entry.second); });
    }

    // No thread check: a stopped proxy's pipeline may go with the last hubd
    // request that holds it, once the loop has ended; its owner checks the
    // thread where it is destroyed on the loop.
    ~tw_verdict_pipeline_t() override { drop_engine(); }

    tw_verdict_pipeline_t(const tw_verdict_pipeline_t&) = delete;
    tw_verdict_pipeline_t& operator=(const tw_verdict_pipeline_t&) = delete;

    // The check step for this pipeline's user (tw_check_file).
    bool check(const std::string& path, struct stat& st, boost::system::error_code& ec,
               std::size_t* steps = nullptr) const {
        return tw_check_file(path, user(), st, ec, steps);
    }
    // Null for root.
    const tw_credentials_t* user() const noexcept { return user_.get(); }
    std::uint32_t in_flight_limit() const noexcept { return policy_.in_flight_limit; }

    // The cache step: the report cached for the file (`key` at change time
    // `ctime`) that covers `options`. A hit comes with `object` set to the
    // client's `path` and counted as a cache hit; the owner logs and answers it.
    template <class Options>
    tw_cache_t::report_t cached(const tw_file_key_t& key, std::int64_t ctime, const std::string& path,
                                const Options& options) {
        tw_cache_t::report_t found = services_.cache.template report<Options>(key, ctime, options);
        if (found.status == tw_cache_t::hit && found.report) {
            found.report->set_object(path);
            services_.stats.add_cache_hit(policy_.origin, policy_.pid, *found.report);
        }
        return found;
    }

    // Puts a checked file in line (hashing, the cloud, then the engine).
    void enqueue(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        queue_->enqueue(file);
        schedule_drain();
    }

    // Hands back a file the owner kept out of line (`defer`), if still pending.
    void requeue(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        if (this->liveness_.ended()) return;
        if (file->unhashed) {
            if (unhashed_.count(file->serial)) unhashed_ready_.push_back(file);
        } else {
            queue_->push_ready(file);
        }
        schedule_drain();
    }

    // Runs a drain on a later turn of the loop, once however often asked.
    void schedule_drain() {
        if (drain_posted_ || this->liveness_.ended()) return;
        drain_posted_ = true;
        boost::asio::post(io(), this->liveness_.guard([this] { drain(); }));
    }

    // The engine link the files go over; the pipeline hears its answers.
    void attach(std::shared_ptr<tw_se_connector_t> engine) {
        CF_ASSERT_IO_THREAD(io());
        engine_ = std::move(engine);
        engine_->set_delegate(this);
    }
    tw_se_connector_t* engine() const noexcept { return engine_.get(); }

    // Ends the pipeline for good: the engine link closed, nothing more sent,
    // held, answered or called out, every key given back and every file let
    // go of now.
    void stop() {
        CF_ASSERT_IO_THREAD(io());
        this->liveness_.end();
        drop_engine();
        held_.clear();
        // Cleared first: a key given back may hand another owner's file to it at once.
        for (const auto& [serial, file] : in_flight_) file->locked = false;
        give_back_slots();
        slot_lines_.clear();
        in_flight_.clear();
        if (locks_) {
            locks_->release_all();
            locks_.reset();
        }
        unhashed_.clear();
        unhashed_ready_.clear();
        queue_->index.clear();
        queue_->input.clear();
        queue_->ready.clear();
    }
    bool stopped() const noexcept { return this->liveness_.ended(); }

    // Files from `enqueue` until their verdict: the scan queue's index and
    // the files going to the engine unhashed.
    std::size_t pending() const noexcept { return queue_->index.size() + unhashed_.size(); }
    // The first pending file at `path` that `match` accepts (the queue's
    // index first, by serial, then the unhashed files); empty when none.
    template <class Match>
    file_ptr find_pending(const std::string& path, Match&& match) const {
        const auto [first, last] =
            queue_->index.template get<typename queue_t::by_serial_path>().equal_range(boost::make_tuple(path));
        for (auto it = first; it != last; ++it) {
            if (match(**it)) return *it;
        }
        for (const auto& [serial, file] : unhashed_) {
            if (file->path == path && match(*file)) return file;
        }
        return nullptr;
    }
    const queue_t& queue() const noexcept { return *queue_; }
    // At the engine or held for the cloud, by serial.
    const in_flight_t& in_flight() const noexcept { return in_flight_; }
    // Files waiting for a busy key.
    std::size_t parked() const { return locks_ ? locks_->parked_count() : 0; }

private:
    boost::asio::io_context& io() const { return services_.runtime.io_context(); }

    using note_t = tw_verdict_note_t<File>;
    void note(tw_verdict_step_t step, const File& file) { owner_.note(note_t{step, file}); }

    void drop_engine() { cf_drop_link(engine_); }

    // Takes the file out of the pipeline's count.
    void forget(const file_ptr& file) {
        if (file->unhashed) {
            unhashed_.erase(file->serial);
        } else {
            queue_->remove(file);
        }
    }

    void drain() {
        CF_ASSERT_IO_THREAD(io());
        drain_posted_ = false;
        const cf_liveness_t::watch_t alive = this->liveness_.watch();
        if constexpr (requires { owner_.before_drain(); }) {
            owner_.before_drain();
            if (!alive.alive()) return;
        }
        if (!engine_) return;
        while (in_flight_.size() < policy_.in_flight_limit) {
            file_ptr file;
            if (!slotted_.empty()) {
                file = slotted_.front().lock();
                slotted_.pop_front();
                // Answered meanwhile (a cloud verdict): its slot goes on.
                if (file && !is_pending(file)) {
                    file->engine_slot.reset();
                    continue;
                }
            } else if (!unhashed_ready_.empty()) {
                file = unhashed_ready_.front().lock();
                unhashed_ready_.pop_front();
            } else if (!queue_->ready.empty()) {
                file = queue_->ready.front().lock();
                queue_->ready.pop_front();
            } else {
                break;
            }
            if (!file) continue;
            to_engine(file);
            if (!alive.alive()) return;
        }
        owner_.drained();
    }

    // The engine's door: the cache again (another owner may have scanned the
    // file meanwhile), the owner's deferral, the key, the file held, a slot
    // of the uid its request is charged to, then the send. A file that
    // leaves here without being sent takes no slot along.
    void to_engine(const file_ptr& file) {
        tw_cache_t::report_t found = cached(file->key(), file->ctime, file->path, owner_.cache_options(*file));
        if (found.status == tw_cache_t::hit && found.report) {
            note(tw_verdict_step_t::cache_hit, *file);
            let_go(*file);
            forget(file);
            owner_.answer(file, *found.report);
            return;
        }
        if constexpr (requires { owner_.defer(file, found); }) {
            if (found.status == tw_cache_t::changed && owner_.defer(file, found)) {
                let_go(*file);
                return;
            }
        }
        if (!locks_->try_lock(file->key(), file)) {
            // No slot is kept idle, nor the file open, while the key is
            // someone else's.
            let_go(*file);
            note(tw_verdict_step_t::locked, *file);
            return;
        }
        file->locked = true;
        // A user's requests are its own: no file is opened for one that must wait.
        if (policy_.uid != 0 && !take_slot(file, policy_.uid)) return;
        note(tw_verdict_step_t::sent, *file);
        if constexpr (requires { owner_.prepare(*file, *engine_); }) owner_.prepare(*file, *engine_);
        boost::system::error_code failed;
        open_ahead(file);
        std::shared_ptr<tw_held_file_t> held = std::move(file->held_ahead);
        if (!held) held = tw_hold_for_engine(*file, user(), failed);
        // Root's work is charged to the owner of the very file held; one
        // that must wait for its owner's turn comes back here then.
        if (held && !take_slot(file, tw_engine_charge_uid(policy_.uid, held->st().st_uid))) return;
        if (!held || !tw_send_held(services_.runtime, *engine_, *file, std::move(held), file->serial,
                                   policy_.priority, failed)) {
            // Nothing reached the engine: no verdict can be about another file.
            owner_.note(note_t{tw_verdict_step_t::not_sent, *file, nullptr, &failed});
            file->engine_slot.reset();
            file->locked = false;
            locks_->unlock(file->key());
            forget(file);
            owner_.answer_failed(file, failed);
            return;
        }
        in_flight_.emplace(file->serial, file);
    }

    // A user's file is opened as the user, and with it the next ones in
    // line, up to tw_engine_open_ahead, under one switch of the thread's
    // credentials: a switch costs more than the open itself. Each is held as
    // the user opened it (its key checked) until its turn; one that could not
    // be opened ahead is opened again then, and answers its own failure.
    void open_ahead(const file_ptr& first) {
        const tw_credentials_t* const as = user();
        if (as == nullptr || as->is_root() || first->held_ahead) return;
        const tw_as_user_t scope(as);
        if (scope.error() != 0) return;
        hold_ahead(*first);
        std::size_t opened = 1;
        for (const auto& waiting : queue_->ready) {
            if (opened >= tw_engine_open_ahead) break;
            const file_ptr next = waiting.lock();
            if (!next || next->held_ahead) continue;
            // Only with a slot of its own: a user's file is open only while
            // it holds room at the engine, however many of its files wait.
            if (!next->engine_slot) {
                next->engine_slot = services_.engine_slots.try_take(policy_.uid);
                if (!next->engine_slot) break;
            }
            hold_ahead(*next);
            ++opened;
        }
    }
    // What a file waiting anywhere but at the engine's door holds no more.
    static void let_go(tw_verdict_file_t& file) {
        file.engine_slot.reset();
        file.held_ahead.reset();
    }
    void hold_ahead(tw_file_t& file) {
        boost::system::error_code ec;
        std::shared_ptr<tw_held_file_t> held = tw_hold_for_engine(file, user(), ec);
        if (!ec) file.held_ahead = std::move(held);
    }

    // True when `file`, whose key is taken, holds a slot of `uid` (kept, or
    // taken now). Otherwise the key goes back and the file waits in the
    // uid's line, behind any of this pipeline's files waiting there already.
    bool take_slot(const file_ptr& file, std::uint32_t uid) {
        if (file->engine_slot && file->engine_slot.uid() == uid) return true;
        file->engine_slot.reset();
        slot_line_t& line = slot_lines_[uid];
        if (line.files.empty()) file->engine_slot = services_.engine_slots.try_take(uid);
        if (file->engine_slot) {
            slot_lines_.erase(uid);
            return true;
        }
        file->locked = false;
        file->held_ahead.reset();
        locks_->unlock(file->key());
        line.files.push_back(file);
        if (!line.wait) line.wait = place_in_line(uid);
        return false;
    }

    // A place in `uid`'s line for this pipeline's oldest file there.
    tw_engine_slots_t::wait_t place_in_line(std::uint32_t uid) {
        return services_.engine_slots.wait(uid, this->liveness_.guard([this, uid](tw_engine_slots_t::slot_t slot) {
            on_slot(uid, std::move(slot));
        }));
    }

    // The turn of `uid` came: its oldest file still pending here gets the
    // slot and goes to the engine first; the rest wait for the next turn.
    void on_slot(std::uint32_t uid, tw_engine_slots_t::slot_t slot) {
        CF_ASSERT_IO_THREAD(io());
        const auto it = slot_lines_.find(uid);
        if (it == slot_lines_.end()) return;
        slot_line_t& line = it->second;
        line.wait.reset();
        file_ptr file;
        while (!file && !line.files.empty()) {
            file = line.files.front().lock();
            line.files.pop_front();
            if (file && !is_pending(file)) file.reset();
        }
        if (!line.files.empty()) {
            line.wait = place_in_line(uid);
        } else {
            slot_lines_.erase(it);
        }
        // None left to take it: the slot goes on to the next in turn.
        if (!file) return;
        file->engine_slot = std::move(slot);
        slotted_.push_back(file);
        schedule_drain();
    }

    // Still this pipeline's to answer.
    bool is_pending(const file_ptr& file) const {
        if (file->unhashed) {
            const auto it = unhashed_.find(file->serial);
            return it != unhashed_.end() && it->second == file;
        }
        const auto& by_key = queue_->index.template get<typename queue_t::by_serial_path>();
        const auto it = by_key.find(boost::make_tuple(file->path, file->serial));
        return it != by_key.end() && *it == file;
    }

    // The files at the engine or handed a slot give them back: nothing of
    // theirs is outstanding there any more.
    void give_back_slots() {
        for (const auto& [serial, file] : in_flight_) file->engine_slot.reset();
        for (const auto& weak : slotted_) {
            if (const file_ptr file = weak.lock()) file->engine_slot.reset();
        }
        slotted_.clear();
    }

    void on_unlocked(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        note(tw_verdict_step_t::unlocked, *file);
        requeue(file);
    }

    // Engine side; also each report the hold releases.
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& result) override {
        CF_ASSERT_IO_THREAD(io());
        if (this->liveness_.ended()) return;
        const auto it = in_flight_.find(serial);
        if (it == in_flight_.end()) return;
        const file_ptr file = it->second;
        if (file->locked) {
            // A key given back retries parked files, whose retries only queue
            // and post: nothing reaches an owner from inside it.
            file->locked = false;
            locks_->unlock(file->key());
        }
        if (!take_result(file, result)) return;
        in_flight_.erase(serial);
        schedule_drain();
    }

    // The merge step for the engine's `result` on `file`, whose key is given
    // back already:
    //  1. a threat found while the cloud question can still be answered is
    //     held until the cloud answers unknown or error, or the deadline: the
    //     file stays in flight;
    //  2. otherwise the file leaves the pipeline's count, the report gets the
    //     client's path as `object` and is cached unless a cloud verdict
    //     already given stands over it (a clean one over a threat, a threat
    //     over a clean result), and, unless a cloud verdict was given
    //     already, goes to the owner;
    //  3. the verdict is shared with the clouds.
    // True when the file is done with and the pipeline still stands.
    bool take_result(const file_ptr& file, const vx::ScanReport& result) {
        // The engine is done with the file.
        file->held.reset();
        file->engine_slot.reset();
        const bool virus = tw_report_has_virus(result);
        if (virus) {
            if (const auto deadline = tw_cloud_hold_deadline(*file, services_.nimbusd.is_available())) {
                note(tw_verdict_step_t::held, *file);
                held_.insert(*deadline, {file->serial, result});
                held_.run_expired();
                return false;
            }
        }
        forget(file);
        vx::ScanReport scanned = result;
        scanned.set_object(file->path);
        const std::uint32_t cloud = file->cloud_state;
        const bool cloud_stands = (cloud == tw_cloud_clean && virus) || (cloud == tw_cloud_virus && !virus);
        // The cache keeps no report with a real error (SE_ENGINE_ERROR included).
        if (!cloud_stands) services_.cache.put_report(file->key(), file->ctime, file->report_time, scanned);
        if (cloud != tw_cloud_clean && !cloud_stands) {
            owner_.note(note_t{tw_verdict_step_t::scanned, *file, &scanned});
            services_.stats.add_report(policy_.origin, policy_.pid, scanned);
            const cf_liveness_t::watch_t alive = this->liveness_.watch();
            owner_.answer(file, static_cast<const vx::ScanReport&>(scanned));
            if (!alive.alive()) return false;
        }
        tw_share_engine_verdict(services_, policy_.origin, *file, scanned);
        return true;
    }

    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override {
        CF_ASSERT_IO_THREAD(io());
        if (!policy_.shows_progress) return;
        const auto it = in_flight_.find(serial);
        if (it == in_flight_.end() || info.object_size() == 0) return;
        std::string shown = tw_engine_object_shown(*it->second, info.object(0));
        for (int i = 1; i < info.object_size(); ++i) {
            shown += i == 1 ? "//" : "/";
            shown += info.object(i);
        }
        it->second->display_path = std::move(shown);
    }

    void on_connector_error(const boost::system::error_code& error) override {
        CF_ASSERT_IO_THREAD(io());
        if (this->liveness_.ended()) return;
        // The link's requests died with it, whatever the owner does next.
        give_back_slots();
        owner_.engine_failed(error);
    }

    // Scan-queue side: the cloud's verdicts answer on their own.
    void on_cloud_clean(const file_ptr& file) override {
        CF_ASSERT_IO_THREAD(io());
        vx::ScanReport clean;
        clean.set_object(file->path);
        cloud_verdict(tw_verdict_step_t::cloud_clean, file, clean);
    }

    void on_cloud_virus(const file_ptr& file, const vx::Virus& virus) override {
        CF_ASSERT_IO_THREAD(io());
        vx::ScanReport infected;
        infected.set_object(file->path);
        infected.set_cloud(true);
        *infected.add_virus() = virus;
        cloud_verdict(tw_verdict_step_t::cloud_virus, file, infected);
    }

    void cloud_verdict(tw_verdict_step_t step, const file_ptr& file, const vx::ScanReport& report) {
        note(step, *file);
        services_.stats.add_report(policy_.origin, policy_.pid, report);
        const cf_liveness_t::watch_t alive = this->liveness_.watch();
        owner_.answer(file, report);
        if (alive.alive()) schedule_drain();
    }

    void on_cloud_unknown(const file_ptr& file) override { release_held(file); }
    void on_cloud_error(const file_ptr& file) override { release_held(file); }

    // Hands the engine's reports held for `file` on at once.
    void release_held(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        const std::vector<tw_timed_queue::entry_t> released = held_.take(file->serial);
        const cf_liveness_t::watch_t alive = this->liveness_.watch();
        for (const tw_timed_queue::entry_t& entry : released) {
            on_scan_result(entry.first, entry.second);
            if (!alive.alive()) return;
        }
        held_.run_expired();
    }

    void on_cannot_enqueue(const file_ptr& file) override {
        CF_ASSERT_IO_THREAD(io());
        note(tw_verdict_step_t::not_queued, *file);
        owner_.refused(file);
    }

    void on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) override {
        CF_ASSERT_IO_THREAD(io());
        owner_.note(note_t{tw_verdict_step_t::not_hashed, *file, nullptr, nullptr, &error});
        if (policy_.engine_after_hash_failure) {
            // Answered on the engine's word alone; the scan queue lets go of it
            // after this call.
            file->unhashed = true;
            unhashed_.emplace(file->serial, file);
            unhashed_ready_.push_back(file);
            schedule_drain();
            return;
        }
        const cf_liveness_t::watch_t alive = this->liveness_.watch();
        owner_.answer_failed(file, cf_error_code_from_exception_ptr(error));
        if (alive.alive()) schedule_drain();
    }

    void on_sha1_computed(const file_ptr& file) override {
        CF_ASSERT_IO_THREAD(io());
        note(tw_verdict_step_t::hashed, *file);
        schedule_drain();
    }

    const tw_verdict_services_t services_;
    Owner& owner_;
    tw_verdict_policy_t policy_;
    // Set for a user other than root: whose rights each file is checked with.
    tw_credentials_ptr user_;
    std::shared_ptr<queue_t> queue_;
    // Every file whose engine request is outstanding or whose report is held.
    in_flight_t in_flight_;
    // Files whose hashing failed, by serial, until their engine report; and
    // those of them waiting for their turn at the engine.
    in_flight_t unhashed_;
    std::deque<std::weak_ptr<File>> unhashed_ready_;
    // Files that found no engine slot of their uid, each uid's oldest
    // first, and this pipeline's place in that uid's line.
    struct slot_line_t {
        std::deque<std::weak_ptr<File>> files;
        tw_engine_slots_t::wait_t wait;
    };
    std::map<std::uint32_t, slot_line_t> slot_lines_;
    // Files handed a slot in their turn, to go to the engine first.
    std::deque<std::weak_ptr<File>> slotted_;
    // Gone once stopped: a stopped pipeline whose owner lingers keeps
    // nothing of the lock registry.
    std::optional<tw_lock_set_t<file_ptr>> locks_;
    std::shared_ptr<tw_se_connector_t> engine_;
    // Engine threats waiting for the cloud.
    tw_timed_queue held_;
    boost::signals2::scoped_connection held_released_;
    bool drain_posted_ = false;
};
