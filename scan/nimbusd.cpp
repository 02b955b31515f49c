/*
 * Routes file checks and threat reports to nimbusd over one lazily made link and passes the
 * answers on as signals. A request goes out at once when the link exists; otherwise it joins a
 * queue and starts a path lookup, whose completion opens the link and empties the queues, checks
 * before detections. Connect failures and lost links both end in `reconnect`, which holds an error
 * code until the timer clears it and tries again. Beside the queues runs a count of unanswered
 * checks per uid, keyed by hex digest, which must be reduced on each way a check can end.
 */
#include "scan/nimbusd.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/config.h"

tw_nimbusd_t::tw_nimbusd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers)
    : runtime_(runtime), peers_(peers), timer_(runtime.io_context()) {
    config_connection_ = runtime.config_signal.connect([this](const tw_config_t& c) { on_config(c); });
}

// The inventory goes after its loop has ended, off the I/O thread: the
// pending read that still holds the link is dropped with the context.
tw_nimbusd_t::~tw_nimbusd_t() { cf_drop_link(link_); }

bool tw_nimbusd_t::is_available() const { return runtime_.config().use_cloud() && error_ == vx::EC_OK; }

// The timer keeps its old expiry after a back-off has ended, so the held error decides whether
// that time still means anything.
std::optional<std::chrono::steady_clock::time_point> tw_nimbusd_t::reconnect_time() const {
    if (error_ == vx::EC_OK) return std::nullopt;
    return timer_.expiry();
}

// Checks still queued behind a path request are left alone here: `connecting_` stays set, and
// `on_path` answers them unknown when hubd replies and finds the lookup off.
void tw_nimbusd_t::on_config(const tw_config_t& config) {
    if (config.use_cloud()) return;  // nothing happens until the next request
    drop_link();
    error_ = vx::EC_OK;
}

// True means an answer will be signalled or the check was sent or queued. A check made while the
// cloud is unavailable returns true without being counted, since its unknown answer is already
// posted.
bool tw_nimbusd_t::check_file(const std::string& sha1, const std::string& path, std::uint32_t size,
                              const std::string& source_url, std::uint32_t uid) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (!is_available()) {
        post_unknown({sha1});
        return true;
    }
    // Root is counted under uid 0 but has no limit and stays out of `users_checks_`. With a share
    // of 256, a uid's 257th unanswered check is refused before any counter changes.
    if (uid != 0) {
        const bool own = checks_of(uid) >= tw_nimbusd_checks_per_user;
        if (own || users_checks_ >= tw_nimbusd_checks_for_users) {
            CF_LOG_LIMITED(CF_NOTICE, uid, "cloud share",
                           "Cloud: uid " << uid << (own ? " has its " : ": users have their ")
                                         << (own ? tw_nimbusd_checks_per_user : tw_nimbusd_checks_for_users)
                                         << " checks at nimbusd; its further files go to the engine without one");
            return false;
        }
        ++users_checks_;
    }
    ++checks_by_uid_[uid];
    nb::File file;
    file.set_sha1(tw_nimbusd_hex(sha1));
    file.set_path(path);
    file.set_size(size);
    if (!source_url.empty()) file.set_source_url(source_url);
    // The key is the hex text that answers come back under. The entry has to be made before the
    // file is moved into the queue below, and it records whether the check goes out now or waits.
    counted_.emplace(file.sha1(), counted_t{uid, static_cast<bool>(link_)});
    if (link_) {
        link_->send_request(file);
        return true;
    }
    pending_checks_.push_back(std::move(file));
    connect();
    return true;
}

std::size_t tw_nimbusd_t::checks_of(std::uint32_t uid) const {
    const auto it = checks_by_uid_.find(uid);
    return it == checks_by_uid_.end() ? 0 : it->second;
}

std::size_t tw_nimbusd_t::users_checks() const { return users_checks_; }

// Two checks of one digest have two entries, and each answer removes just one, so the other stays
// counted until its own answer. An answer with no matching entry changes no count.
void tw_nimbusd_t::answered(const std::string& hex) {
    const auto [first, last] = counted_.equal_range(hex);
    for (auto it = first; it != last; ++it) {
        if (!it->second.on_link) continue;
        uncount(it->second.uid);
        counted_.erase(it);
        return;
    }
}

void tw_nimbusd_t::forget_checks(bool on_link) {
    for (auto it = counted_.begin(); it != counted_.end();) {
        if (it->second.on_link != on_link) {
            ++it;
            continue;
        }
        uncount(it->second.uid);
        it = counted_.erase(it);
    }
}

// The uid must have a counted check, as the lookup result is used untested. Entries that reach
// zero are erased, so the map holds only uids with checks outstanding.
void tw_nimbusd_t::uncount(std::uint32_t uid) {
    const auto it = checks_by_uid_.find(uid);
    if (--it->second == 0) checks_by_uid_.erase(it);
    if (uid != 0) --users_checks_;
}

void tw_nimbusd_t::detect(vx::Application origin, const vx::Virus& virus, const std::string& sha1,
                          const std::string& path, std::uint32_t size, const std::string& source_url) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (!is_available()) return;
    nb::Detect message;
    message.set_origin(origin);
    message.set_path(path);
    message.set_sha1(tw_nimbusd_hex(sha1));
    message.set_size(size);
    if (!source_url.empty()) message.set_source_url(source_url);
    *message.mutable_virus() = virus;
    if (link_) {
        link_->send_detect(message);
        return;
    }
    pending_detects_.push_back(std::move(message));
    connect();
}

// The flag is raised before hubd is asked, so ten checks queued in a row still cause one path
// request.
void tw_nimbusd_t::connect() {
    if (connecting_) return;
    connecting_ = true;
    CF_LOG(CF_DEBUG, "Cloud: Connect to Nimbus...");
    peers_.get_nimbusd(liveness_.guard(
        [this](const boost::system::error_code& error, const std::string& path) { on_path(error, path); }));
}

// Runs inside the hubd link's message handling, where anything thrown would
// end the process: every failure here becomes a back-off instead.
void tw_nimbusd_t::on_path(const boost::system::error_code& error, const std::string& path) {
    // Cleared before any early return; left set, it would stop every later `connect`.
    connecting_ = false;
    if (error) {
        CF_LOG(CF_DEBUG, "Cloud: Cannot get Nimbus: " << error.message());
        fail_pending(cf_proto_error_from_code(error));
        return;
    }
    if (!runtime_.config().use_cloud()) {
        // Switched off while hubd was asked: no link, and what waited for it
        // gets the answer of a cloud that is off.
        fail_pending_without_back_off();
        return;
    }
    std::shared_ptr<tw_nimbusd_tie_t> link;
    try {
        link = tw_nimbusd_tie_t::connect(runtime_.io_context(), path);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        CF_LOG(CF_WARNING, "Cloud: Cannot connect to Nimbus: " << cf_exception_ptr_text(failure));
        fail_pending(cf_proto_error_from_exception_ptr(failure));
        return;
    }
    CF_LOG(CF_DEBUG, "Cloud: Nimbus connected");
    error_ = vx::EC_OK;
    drop_link();
    link_ = std::move(link);
    link_->set_delegate(this);
    // Checks that waited are marked as on the link before they are sent, so an answer finds its
    // entry and a lost link forgets them. This must follow `drop_link`, which forgets the entries
    // marked for the old link.
    for (auto& [hex, check] : counted_) check.on_link = true;
    while (!pending_checks_.empty()) {
        link_->send_request(pending_checks_.front());
        pending_checks_.pop_front();
    }
    while (!pending_detects_.empty()) {
        link_->send_detect(pending_detects_.front());
        pending_detects_.pop_front();
    }
}

void tw_nimbusd_t::fail_pending(vx::ErrorCode code) {
    fail_pending_without_back_off();
    reconnect(code);
}

// The counts are given back before the posted answers run, so a listener that asks again from
// `unknown_signal` finds its room free.
void tw_nimbusd_t::fail_pending_without_back_off() {
    std::deque<std::string> unanswered;
    for (const nb::File& file : pending_checks_) unanswered.push_back(tw_nimbusd_raw(file.sha1()));
    pending_checks_.clear();
    forget_checks(false);
    pending_detects_.clear();
    if (!unanswered.empty()) post_unknown(std::move(unanswered));
}

void tw_nimbusd_t::reconnect(vx::ErrorCode code) {
    drop_link();
    // A failure that maps to no error still has to be waited out.
    error_ = code == vx::EC_OK ? vx::EC_UNEXPECTED_ERROR : code;
    // Setting a new expiry cancels a wait still pending from an earlier back-off; its handler then
    // gets `operation_aborted`, which `on_timer` ignores.
    timer_.expires_after(reconnect_interval_);
    timer_.async_wait(liveness_.guard([this](const boost::system::error_code& error) { on_timer(error); }));
}

void tw_nimbusd_t::on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) CF_LOG(CF_WARNING, "Cloud: Timer: " << error.message());
    if (link_ || !runtime_.config().use_cloud()) return;
    // Cleared before connecting, so checks made during the new attempt queue for the link instead
    // of being answered unknown.
    error_ = vx::EC_OK;
    connect();
}

void tw_nimbusd_t::drop_link() {
    if (!link_) return;
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    cf_drop_link(link_);
    // What went out on it gets no answer.
    forget_checks(true);
}

// Posting keeps the promise that no answer arrives inside the asking call. One handler emits the
// whole batch, which preserves its order.
void tw_nimbusd_t::post_unknown(std::deque<std::string> sha1s) {
    boost::asio::post(runtime_.io_context(), liveness_.guard([this, sha1s = std::move(sha1s)]() {
        for (const std::string& sha1 : sha1s) unknown_signal(sha1);
    }));
}

// As in the other answer handlers, the count drops before the signal, so a listener may use the
// freed room at once.
void tw_nimbusd_t::on_clean(const std::string& sha1) {
    answered(sha1);
    clean_signal(tw_nimbusd_raw(sha1));
}

void tw_nimbusd_t::on_unknown(const std::string& sha1, vx::ErrorCode) {
    answered(sha1);
    unknown_signal(tw_nimbusd_raw(sha1));
}

void tw_nimbusd_t::on_virus(const std::string& sha1, const vx::Virus& virus) {
    answered(sha1);
    virus_signal(tw_nimbusd_raw(sha1), virus);
}

// An error answer concerns one file: it starts no back-off and the link stays in use.
void tw_nimbusd_t::on_error(const std::string& sha1) {
    answered(sha1);
    error_signal(tw_nimbusd_raw(sha1));
}

void tw_nimbusd_t::on_disconnected(const std::exception_ptr& error) {
    CF_LOG(CF_DEBUG, "Cloud: Nimbus disconnected: " << cf_exception_ptr_text(error));
    reconnect(cf_proto_error_from_exception_ptr(error));
}
