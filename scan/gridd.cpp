#include "scan/gridd.h"

#include <chrono>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"

namespace {

// Between two attempts while gridd's socket path cannot be had.
constexpr std::chrono::seconds retry_interval{2};

}  // namespace

tw_gridd_t::tw_gridd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers) : tw_gridd_t(runtime, peers, false) {}

tw_gridd_t::tw_gridd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, bool switched_on)
    : runtime_(runtime), peers_(peers), timer_(runtime.io_context()), switched_on_(switched_on) {}

std::unique_ptr<tw_gridd_t> tw_gridd_t::make_switched_on(tw_runtime_t& runtime, tw_peer_paths_t& peers) {
    return std::unique_ptr<tw_gridd_t>(new tw_gridd_t(runtime, peers, true));
}

// The inventory goes after its loop has ended, off the I/O thread: what
// still holds the link is dropped with the context.
tw_gridd_t::~tw_gridd_t() { cf_drop_link(link_); }

bool tw_gridd_t::enabled() const { return switched_on_ || tw_gridd_enabled(runtime_.config()); }

bool tw_gridd_t::idle() const {
    return !link_ && pending_asks_.empty() && pending_reports_.empty() && !connecting_ && !waiting_;
}

void tw_gridd_t::ask(const std::string& sha1) {
    if (!enabled()) return;  // switched off: nothing touched, from any thread
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (link_) {
        link_->ask(sha1);
        return;
    }
    pending_asks_.push_back(sha1);
    connect();
}

void tw_gridd_t::report_clean(const std::string& sha1, const std::string& fingerprint) {
    if (!enabled()) return;  // switched off: nothing touched, from any thread
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (link_) {
        link_->report_clean(sha1, fingerprint);
        return;
    }
    pending_reports_.emplace_back(sha1, fingerprint);
    connect();
}

void tw_gridd_t::connect() {
    if (connecting_) return;
    connecting_ = true;
    peers_.get_gridd(vx::CHANNEL_FILE, liveness_.guard([this](const boost::system::error_code& error,
                                                               const std::string& path) { on_path(error, path); }));
}

// Runs inside the hubd link's message handling, where anything thrown would
// end the process: a failed connect is retried like a missing path.
void tw_gridd_t::on_path(const boost::system::error_code& error, const std::string& path) {
    if (error) {
        CF_LOG(CF_DEBUG, "Grid FILE: Can not get Grid: " << error.message());
        retry_later();
        return;
    }
    std::shared_ptr<tw_gridd_file_t> link;
    try {
        link = tw_gridd_file_t::connect(runtime_, path);
    } catch (...) {
        CF_LOG(CF_DEBUG, "Grid FILE: " << cf_exception_ptr_text(std::current_exception()));
        retry_later();
        return;
    }
    connecting_ = false;
    CF_LOG(CF_DEBUG, "Grid FILE: Grid connected");
    drop_link();
    link_ = std::move(link);
    link_->set_delegate(this);
    while (!pending_asks_.empty()) {
        link_->ask(pending_asks_.front());
        pending_asks_.pop_front();
    }
    while (!pending_reports_.empty()) {
        link_->report_clean(pending_reports_.front().first, pending_reports_.front().second);
        pending_reports_.pop_front();
    }
}

// Drops both queues and tries again in 2 seconds; `connecting_` stays set
// until then, so requests meanwhile only queue.
void tw_gridd_t::retry_later() {
    pending_asks_.clear();
    pending_reports_.clear();
    waiting_ = true;
    timer_.expires_after(retry_interval);
    timer_.async_wait(liveness_.guard([this](const boost::system::error_code& error) { on_timer(error); }));
}

void tw_gridd_t::on_timer(const boost::system::error_code& error) {
    waiting_ = false;
    if (error) CF_LOG(CF_DEBUG, "Grid FILE: Timer: " << error.message());
    if (link_) return;
    connecting_ = false;
    connect();
}

void tw_gridd_t::on_clean(const std::string& sha1) { grid_clean_signal(sha1); }

void tw_gridd_t::on_disconnected(const std::exception_ptr& error) {
    if (!link_) return;
    CF_LOG(CF_DEBUG, "Grid FILE: " << cf_exception_ptr_text(error));
    pending_asks_.clear();
    pending_reports_.clear();
    drop_link();
    connect();
}

void tw_gridd_t::drop_link() {
    if (!link_) return;
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    cf_drop_link(link_);
}
