#include "scan/proxy_cmds.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/config.h"
#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "core/stat_collector.h"
#include "core/user_access.h"
#include "scan/cache.h"
#include "scan/verdict_pipeline.h"
#include "scan/gridd.h"
#include "scan/lock_set.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "scan/scan_queue.h"
#include "scan/se_connector.h"
#include "scan/timed_queue.h"

// Every line of a proxy begins with the address of its engine.
#define PROXY_LOG(level, stream_expr) \
    CF_LOG(level, "ProxyScan " << static_cast<const void*>(this) << ": " << stream_expr)
#define PROXY_DEBUG(stream_expr)                                                   \
    do {                                                                           \
        if (inventory_.config().debug_proxy_scan()) PROXY_LOG(CF_DEBUG, stream_expr); \
    } while (false)

namespace {

[[noreturn]] void throw_error(vx::ErrorCode code) { throw boost::system::system_error(vx::make_error_code(code)); }

}  // namespace

class tw_proxy_cmds_t::impl_t : public tw_se_connector_t::delegate,
                                public tw_scan_queue_t<tw_proxy_file_t>::delegate,
                                public std::enable_shared_from_this<impl_t> {
public:
    using file_ptr = std::shared_ptr<tw_proxy_file_t>;
    using queue_t = tw_scan_queue_t<tw_proxy_file_t>;

    static constexpr std::uint32_t state_open = 0;
    static constexpr std::uint32_t state_stopped = 1;
    static constexpr std::uint32_t state_closed = 2;

    impl_t(tw_inventory_t& inventory, delegate_t* delegate, vx::Application origin, std::uint32_t pid,
           std::uint32_t uid);
    ~impl_t() override;

    void open();
    void set_options(const tw::ProxyOptions& options);
    void scan(std::uint32_t serial, const std::string& path);
    // Close or teardown: the delegate hears nothing more, every key goes back.
    void stop();

    std::uint32_t state() const noexcept { return state_; }

private:
    // Engine side.
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override;
    void on_scan_info(std::uint32_t, const se::ScanFileInfo&) override {}
    void on_connector_error(const boost::system::error_code& error) override;

    // Scan-queue side.
    void on_cloud_clean(const file_ptr& file) override;
    void on_cloud_virus(const file_ptr& file, const vx::Virus& virus) override;
    void on_cloud_unknown(const file_ptr& file) override { release_held(file); }
    void on_cloud_error(const file_ptr& file) override { release_held(file); }
    void on_cannot_enqueue(const file_ptr& file) override;
    void on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) override;
    void on_sha1_computed(const file_ptr& file) override;

    void on_engine_socket(const boost::system::error_code& error, const std::string& path);
    bool answer_cached(const tw_proxy_file_t& file);
    void pump();
    void pump_step();
    void submit(const file_ptr& file);
    void on_unlocked(const file_ptr& file);
    void release_held(const file_ptr& file);
    // Engine unreachable or lost: state 1, the keys back, the delegate told once.
    void fail(const boost::system::error_code& error);
    // Gives back every key and forgets every file.
    void let_go();

    void respond(std::uint32_t serial, const vx::ScanReport& report, const tw_file_key_t& key) {
        if (delegate_) delegate_->proxy_scan_response(serial, report, key.dev, key.ino);
    }
    // Takes the file out of the pipeline and answers its request with `error`.
    void drop_failed(const file_ptr& file, const boost::system::error_code& error) {
        queue_->remove(file);
        respond_failed(file->client_serial, error);
    }
    void respond_failed(std::uint32_t serial, const boost::system::error_code& error) {
        if (delegate_) delegate_->proxy_scan_failed(serial, error);
    }

    tw_inventory_t& inventory_;
    delegate_t* delegate_;
    std::uint32_t state_ = state_open;
    vx::Application origin_;
    std::uint32_t pid_;
    // Set for a user other than root: whose rights a request is checked against.
    std::optional<tw_user_access_t> user_;
    tw::ProxyOptions options_;
    std::shared_ptr<queue_t> queue_;
    // By the proxy's request number.
    std::map<std::uint32_t, file_ptr> in_flight_;
    std::uint32_t next_request_ = 0;
    std::uint32_t max_in_flight_ = 32;
    // Gone once the proxy is stopped: a stopped proxy that lingers (in a
    // hubd request) keeps nothing of the lock registry.
    std::optional<tw_lock_set_t<file_ptr>> locks_;
    std::shared_ptr<tw_se_connector_t> connector_;
    tw_timed_queue held_;
    bool pump_posted_ = false;
    bool warned_full_ = false;
    boost::signals2::scoped_connection held_connection_;
};

tw_proxy_cmds_t::impl_t::impl_t(tw_inventory_t& inventory, delegate_t* delegate, vx::Application origin,
                                std::uint32_t pid, std::uint32_t uid)
    : inventory_(inventory),
      delegate_(delegate),
      origin_(origin),
      pid_(pid),
      queue_(queue_t::create(inventory, static_cast<queue_t::delegate*>(this), uid)),
      locks_(std::in_place, inventory.lock_registry(), inventory.shutdown_signal,
             [this](const file_ptr& file) { on_unlocked(file); }),
      held_(inventory.io_context(), liveness_) {
    if (uid != 0) user_.emplace(uid);
    queue_->hash_limit = 4 * static_cast<std::size_t>(max_in_flight_);
}

tw_proxy_cmds_t::impl_t::~impl_t() {
    held_connection_.disconnect();
    if (connector_) {
        // A read cancelled by the close may still end after this object.
        connector_->set_delegate(nullptr);
        boost::system::error_code ignored;
        if (connector_->socket()) connector_->socket()->close(ignored);
    }
}

void tw_proxy_cmds_t::impl_t::open() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    held_connection_ = held_.released.connect(
        [this](const tw_timed_queue::entry_t& entry) { on_scan_result(entry.first, entry.second); });
    inventory_.hubd().get_se([self = shared_from_this()](const boost::system::error_code& error,
                                                         const std::string& path) { self->on_engine_socket(error, path); });
}

void tw_proxy_cmds_t::impl_t::on_engine_socket(const boost::system::error_code& answer, const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    boost::system::error_code error;
    if (answer) {
        PROXY_LOG(CF_WARNING, "Cannot get ScanEngine: " << answer.message());
        error = vx::make_error_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        // Nothing may leave this callback: it runs from hubd's link, whose
        // failures end the daemon. An over-long path throws a system error.
        try {
            connector_ = tw_se_connector_t::connect(inventory_.io_context(), path);
        } catch (const std::exception& e) {
            PROXY_LOG(CF_WARNING, "Cannot connect to ScanEngine: " << cf_exception_text(e));
            error = vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (error) {
        fail(error);
        return;
    }
    connector_->set_delegate(this);
    connector_->set_proxy_options(options_);
    const auto self = shared_from_this();
    delegate_->proxy_ready();
    pump();
}

void tw_proxy_cmds_t::impl_t::set_options(const tw::ProxyOptions& options) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    options_ = options;
    if (connector_) connector_->set_proxy_options(options_);
}

void tw_proxy_cmds_t::impl_t::scan(std::uint32_t serial, const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto self = shared_from_this();
    if (!boost::filesystem::path(path).has_root_directory()) {
        const boost::system::error_code error = vx::make_error_code(vx::EC_NOT_ABSOLUTE_PATH);
        PROXY_LOG(CF_WARNING, error.message() << ": " << tw_plain_quoted(path));
        respond_failed(serial, error);
        return;
    }
    if (tw_is_quarantine_file(path)) {
        PROXY_DEBUG("Quarantine detected " << tw_plain_quoted(path));
        respond_failed(serial, vx::make_error_code(vx::EC_QUARANTINED_FILE));
        return;
    }
    // A directory above that the user may not search, or a file it may not
    // read, hides the file from it before anything about the file is told.
    struct stat st {};
    boost::system::error_code checked;
    if (!tw_check_file(path, user_ ? &*user_ : nullptr, st, checked)) {
        if (checked != vx::make_error_code(vx::EC_PERMISSION_DENIED))
            PROXY_LOG(CF_WARNING, "lstat: " << tw_plain_quoted(path) << ": " << checked.message());
        respond_failed(serial, checked);
        return;
    }
    // A FIFO or device would block or feed the engine forever; a link or a
    // directory is not what a verdict is about.
    if (!S_ISREG(st.st_mode)) {
        respond_failed(serial, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        return;
    }
    const auto file = std::make_shared<tw_proxy_file_t>(next_request_++, serial, path, st);
    if (answer_cached(*file)) return;
    // Path aliases ("//a", "/a") are requests of their own: the bound counts them.
    if (queue_->index.size() >= tw_proxy_pending_files) {
        if (!warned_full_) {
            // Once per proxy: a flood would otherwise write a line per request.
            PROXY_LOG(CF_WARNING, tw_proxy_pending_files << " requests pending: more are refused until they drain");
            warned_full_ = true;
        }
        respond_failed(serial, vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
    queue_->enqueue(file);
    pump();
}

bool tw_proxy_cmds_t::impl_t::answer_cached(const tw_proxy_file_t& file) {
    tw_cache_t::report_t cached = inventory_.cache().report(file.key(), file.ctime, options_);
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    PROXY_DEBUG("Cached result found " << tw_plain_quoted(file.path));
    cached.report->set_object(file.path);
    inventory_.stats().add_cache_hit(origin_, pid_, *cached.report);
    respond(file.client_serial, *cached.report, file.key());
    return true;
}

void tw_proxy_cmds_t::impl_t::pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    boost::asio::post(inventory_.io_context(), [self = shared_from_this()] { self->pump_step(); });
}

void tw_proxy_cmds_t::impl_t::pump_step() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    pump_posted_ = false;
    while (state_ == state_open && connector_ && in_flight_.size() < max_in_flight_ && !queue_->ready.empty()) {
        const file_ptr file = queue_->ready.front().lock();
        queue_->ready.pop_front();
        if (file) submit(file);
    }
}

void tw_proxy_cmds_t::impl_t::submit(const file_ptr& file) {
    if (answer_cached(*file)) {
        queue_->remove(file);
        return;
    }
    if (!locks_->try_lock(file->key(), file)) {
        PROXY_DEBUG("Locked " << file->path);
        return;
    }
    file->locked = true;
    PROXY_DEBUG("Submit scan " << tw_plain_quoted(file->path));
    // The engine sees the path only as the file the request was checked
    // for, held open until the answer; whatever the path names by now.
    boost::system::error_code failed;
    if (!tw_send_to_engine(inventory_, *connector_, *file, file->serial, std::nullopt, user_ ? &*user_ : nullptr,
                           failed)) {
        PROXY_DEBUG("Cannot scan " << tw_plain_quoted(file->path) << ": " << failed.message());
        file->locked = false;
        locks_->unlock(file->key());
        drop_failed(file, failed);
        return;
    }
    in_flight_[file->serial] = file;
}

void tw_proxy_cmds_t::impl_t::on_unlocked(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    PROXY_DEBUG("Unlocked " << tw_plain_quoted(file->path));
    queue_->push_ready(file);
    pump();
}

void tw_proxy_cmds_t::impl_t::on_scan_result(std::uint32_t serial, const vx::ScanReport& result) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ != state_open) return;
    const auto it = in_flight_.find(serial);
    if (it == in_flight_.end()) return;
    const auto self = shared_from_this();
    const file_ptr file = it->second;
    if (file->locked) {
        file->locked = false;
        locks_->unlock(file->key());
    }
    const tw_engine_outcome_t outcome = tw_take_engine_result(
        inventory_, origin_, *file, result,
        [&](std::chrono::steady_clock::time_point deadline) {
            PROXY_DEBUG("Threat detected: wait cloud answer for " << tw_plain_quoted(file->path));
            held_.insert(deadline, {serial, result});
            held_.run_expired();
        },
        [&] { queue_->remove(file); },
        [&](const vx::ScanReport& scanned) {
            PROXY_DEBUG("Scanned " << tw_report_status_line(scanned));
            inventory_.stats().add_report(origin_, pid_, scanned);
            respond(file->client_serial, scanned, file->key());
            // Kept alive by `self`: a proxy the client closed in its answer
            // only finds its tables empty.
            return true;
        });
    if (outcome != tw_engine_outcome_t::delivered) return;
    in_flight_.erase(serial);
    pump();
}

void tw_proxy_cmds_t::impl_t::release_held(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ != state_open) return;
    const auto self = shared_from_this();
    for (const tw_timed_queue::entry_t& entry : held_.take(file->serial)) on_scan_result(entry.first, entry.second);
    held_.run_expired();
}

void tw_proxy_cmds_t::impl_t::on_connector_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    PROXY_DEBUG("Interrupted: " << error.message());
    fail(error);
}

void tw_proxy_cmds_t::impl_t::fail(const boost::system::error_code& error) {
    if (state_ != state_open) return;
    const auto self = shared_from_this();
    state_ = state_stopped;
    let_go();
    delegate_t* const told = std::exchange(delegate_, nullptr);
    if (told) told->proxy_alarm(error);
}

void tw_proxy_cmds_t::impl_t::let_go() {
    // The scan queue and the held reports call a stopped proxy no more.
    liveness_.end();
    // Cleared first: a key given back may hand another owner's file to it at once.
    for (const auto& [serial, file] : in_flight_) file->locked = false;
    if (locks_) {
        locks_->release_all();
        locks_.reset();
    }
    held_.clear();
    in_flight_.clear();
    queue_->index.clear();
    queue_->input.clear();
    queue_->ready.clear();
}

void tw_proxy_cmds_t::impl_t::stop() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto self = shared_from_this();
    delegate_ = nullptr;
    state_ = state_closed;
    if (connector_ && connector_->socket()) {
        boost::system::error_code ignored;
        connector_->socket()->close(ignored);
    }
    let_go();
}

void tw_proxy_cmds_t::impl_t::on_cloud_clean(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    PROXY_DEBUG("Cloud clean: " << tw_plain_quoted(file->path));
    vx::ScanReport clean;
    clean.set_object(file->path);
    inventory_.stats().add_report(origin_, pid_, clean);
    respond(file->client_serial, clean, file->key());
    pump();
}

void tw_proxy_cmds_t::impl_t::on_cloud_virus(const file_ptr& file, const vx::Virus& virus) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    PROXY_DEBUG("Cloud virus: " << tw_plain_quoted(file->path));
    vx::ScanReport infected;
    infected.set_object(file->path);
    infected.set_cloud(true);
    *infected.add_virus() = virus;
    inventory_.stats().add_report(origin_, pid_, infected);
    respond(file->client_serial, infected, file->key());
    pump();
}

void tw_proxy_cmds_t::impl_t::on_cannot_enqueue(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // Every request has a number of its own: not one is left unanswered.
    PROXY_LOG(CF_WARNING, "Cannot enqueue: " << tw_plain_quoted(file->path));
    respond_failed(file->client_serial, vx::make_error_code(vx::EC_UNEXPECTED_ERROR));
}

void tw_proxy_cmds_t::impl_t::on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    PROXY_DEBUG("Cannot compute sha1: " << cf_exception_ptr_text(error) << ": " << tw_plain_quoted(file->path));
    respond_failed(file->client_serial, cf_error_code_from_exception_ptr(error));
}

void tw_proxy_cmds_t::impl_t::on_sha1_computed(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    PROXY_DEBUG("sha1 computed: " << tw_plain_quoted(file->path));
    pump();
}

// ---- The session's side ----

tw_proxy_cmds_t::tw_proxy_cmds_t() = default;

tw_proxy_cmds_t::~tw_proxy_cmds_t() { stop(); }

void tw_proxy_cmds_t::open(delegate_t* delegate, tw_inventory_t& inventory, vx::Application origin,
                           std::uint32_t pid, std::uint32_t uid) {
    CF_ASSERT_IO_THREAD(inventory.io_context());
    if (impl_ && impl_->state() == impl_t::state_open) throw_error(vx::EC_ALREADY_IN_PROGRESS);
    impl_ = std::make_shared<impl_t>(inventory, delegate, origin, pid, uid);
    impl_->open();
}

bool tw_proxy_cmds_t::set_options(const tw::ProxyOptions& options) {
    if (!impl_ || impl_->state() == impl_t::state_closed) throw_error(vx::EC_NOT_READY);
    if (impl_->state() == impl_t::state_stopped) return false;
    impl_->set_options(options);
    return true;
}

bool tw_proxy_cmds_t::scan(std::uint32_t serial, const std::string& path) {
    if (!impl_ || impl_->state() == impl_t::state_closed) throw_error(vx::EC_NOT_READY);
    if (impl_->state() == impl_t::state_stopped) return false;
    // The delegate may replace the proxy from inside the step.
    const std::shared_ptr<impl_t> proxy = impl_;
    proxy->scan(serial, path);
    return true;
}

void tw_proxy_cmds_t::close() {
    if (!impl_ || impl_->state() == impl_t::state_closed) throw_error(vx::EC_NOT_READY);
    impl_->stop();
}

void tw_proxy_cmds_t::stop() noexcept {
    if (impl_ && impl_->state() != impl_t::state_closed) impl_->stop();
}
