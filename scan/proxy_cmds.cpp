#include "scan/proxy_cmds.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/config.h"
#include "core/peer_paths.h"
#include "core/runtime.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/report_text.h"
#include "scan/se_connector.h"

// Every line of a proxy begins with the address of its engine, and is its
// user's, within that user's share of the log.
#define PROXY_LOG(level, stream_expr) \
    CF_LOG_USER(level, uid_, "ProxyScan " << static_cast<const void*>(this) << ": " << stream_expr)
#define PROXY_DEBUG(stream_expr)                                                   \
    do {                                                                           \
        if (runtime_.config().debug_proxy_scan()) PROXY_LOG(CF_DEBUG, stream_expr); \
    } while (false)

std::uint64_t tw_proxy_request_cost(const std::string& path) {
    // The file record (with its shared block), its entries in the scan
    // queue's index and line, the hash queue's and the hash worker's, and
    // its path twice (the record's and the name it shows) with a quarter
    // more for the requests at the engine and their buffers: 601 bytes
    // measured with a path of 40, 8,816 to 9,041 with one of 3,800
    // (session/budget_bench.cpp).
    return 576 + 2 * tw_string_allocation(path.size()) + path.size() / 4;
}

class tw_proxy_cmds_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    using file_ptr = std::shared_ptr<tw_proxy_file_t>;

    // Open until the engine fails it (stopped: requests are refused) or the
    // session closes it (closed); the delegate hears only an open proxy.
    enum class state_t { open, stopped, closed };

    // Most files at the engine at once.
    static constexpr std::uint32_t max_in_flight = 32;

    impl_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, delegate_t* delegate,
           vx::Application origin, std::uint32_t pid, std::uint32_t uid, std::shared_ptr<tw_client_budget_t> budget,
           tw_credentials_ptr user);

    void open();
    void set_options(const tw::ProxyOptions& options);
    void scan(std::uint32_t serial, const std::string& path);
    // Close or teardown: the delegate hears nothing more, every key goes back.
    void stop();

    state_t state() const noexcept { return state_; }

private:
    using pipeline_t = tw_verdict_pipeline_t<impl_t, tw_proxy_file_t>;
    friend pipeline_t;

    // The pipeline's hooks.
    void note(const tw_verdict_note_t<tw_proxy_file_t>& note);
    const tw::ProxyOptions& cache_options(const tw_proxy_file_t&) const noexcept { return options_; }
    void answer(const file_ptr& file, const vx::ScanReport& report) {
        respond(file->client_serial, report, file->key());
    }
    void answer_failed(const file_ptr& file, const boost::system::error_code& error) {
        respond_failed(file->client_serial, error);
    }
    // Every request has a number of its own: not one is left unanswered.
    void refused(const file_ptr& file) {
        respond_failed(file->client_serial, vx::make_error_code(vx::EC_UNEXPECTED_ERROR));
    }
    void engine_failed(const boost::system::error_code& error);
    void drained() {}

    void on_engine_socket(const boost::system::error_code& error, const std::string& path);
    bool answer_cached(const tw_proxy_file_t& file);
    // Engine unreachable or lost: stopped, the keys back, the delegate told once.
    void fail(const boost::system::error_code& error);

    void respond(std::uint32_t serial, const vx::ScanReport& report, const tw_file_key_t& key) {
        if (state_ == state_t::open) delegate_->proxy_scan_response(serial, report, key.dev, key.ino);
    }
    void respond_failed(std::uint32_t serial, const boost::system::error_code& error) {
        if (state_ == state_t::open) delegate_->proxy_scan_failed(serial, error);
    }

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    delegate_t* const delegate_;
    // Whose lines the proxy's are.
    const std::uint32_t uid_;
    state_t state_ = state_t::open;
    tw::ProxyOptions options_;
    std::uint32_t next_request_ = 0;
    // What pending requests are charged to.
    const std::shared_ptr<tw_client_budget_t> budget_;
    bool warned_full_ = false;
    bool warned_budget_ = false;
    // Once stopped, a proxy that lingers (in a hubd request) keeps nothing
    // of the lock registry.
    pipeline_t pipeline_;
};

tw_proxy_cmds_t::impl_t::impl_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, delegate_t* delegate,
                                vx::Application origin, std::uint32_t pid, std::uint32_t uid,
                                std::shared_ptr<tw_client_budget_t> budget, tw_credentials_ptr user)
    : runtime_(services.runtime),
      peers_(peers),
      delegate_(delegate),
      uid_(uid),
      budget_(std::move(budget)),
      pipeline_(services, *this,
                tw_verdict_policy_t{.origin = origin,
                                    .pid = pid,
                                    .uid = uid,
                                    .user = std::move(user),
                                    .in_flight_limit = max_in_flight,
                                    .priority = std::nullopt,
                                    .engine_after_hash_failure = false,
                                    .shows_progress = false}) {}

void tw_proxy_cmds_t::impl_t::open() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    peers_.get_se([self = shared_from_this()](const boost::system::error_code& error,
                                                         const std::string& path) { self->on_engine_socket(error, path); });
}

void tw_proxy_cmds_t::impl_t::on_engine_socket(const boost::system::error_code& answer, const std::string& path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (state_ != state_t::open) return;
    boost::system::error_code error;
    std::shared_ptr<tw_se_connector_t> connector;
    if (answer) {
        PROXY_LOG(CF_WARNING, "Cannot get ScanEngine: " << answer.message());
        error = vx::make_error_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        // Nothing may leave this callback: it runs from hubd's link, whose
        // failures end the daemon. An over-long path throws a system error.
        try {
            connector = tw_se_connector_t::connect(runtime_.io_context(), path);
        } catch (const std::exception& e) {
            PROXY_LOG(CF_WARNING, "Cannot connect to ScanEngine: " << cf_exception_text(e));
            error = vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (error) {
        fail(error);
        return;
    }
    connector->set_proxy_options(options_);
    pipeline_.attach(std::move(connector));
    const auto self = shared_from_this();
    delegate_->proxy_ready();
    pipeline_.schedule_drain();
}

void tw_proxy_cmds_t::impl_t::set_options(const tw::ProxyOptions& options) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    options_ = options;
    if (tw_se_connector_t* const engine = pipeline_.engine()) engine->set_proxy_options(options_);
}

void tw_proxy_cmds_t::impl_t::scan(std::uint32_t serial, const std::string& path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    const auto self = shared_from_this();
    // Charged before anything is done or logged for the request: a user past
    // its budget costs the loop no walk and the log no line, and the answer,
    // whatever the file, tells nothing about it. A request answered below
    // gives the charge back as it returns.
    tw_budget_charge_t charge(budget_);
    if (!charge.try_add(tw_proxy_request_cost(path))) {
        if (!warned_budget_) {
            // Once per proxy: a flood would otherwise write a line per request.
            PROXY_LOG(CF_WARNING, "the memory budget of its user is spent: requests are refused until it drains");
            warned_budget_ = true;
        }
        respond_failed(serial, vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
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
    if (!pipeline_.check(path, st, checked)) {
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
    if (pipeline_.pending() >= tw_proxy_pending_files) {
        if (!warned_full_) {
            // Once per proxy: a flood would otherwise write a line per request.
            PROXY_LOG(CF_WARNING, tw_proxy_pending_files << " requests pending: more are refused until they drain");
            warned_full_ = true;
        }
        respond_failed(serial, vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
    file->charge = std::move(charge);
    pipeline_.enqueue(file);
}

bool tw_proxy_cmds_t::impl_t::answer_cached(const tw_proxy_file_t& file) {
    tw_cache_t::report_t cached = pipeline_.cached(file.key(), file.ctime, file.path, options_);
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    PROXY_DEBUG("Cached result found " << tw_plain_quoted(file.path));
    respond(file.client_serial, *cached.report, file.key());
    return true;
}

void tw_proxy_cmds_t::impl_t::note(const tw_verdict_note_t<tw_proxy_file_t>& note) {
    const std::string& path = note.file.path;
    if (note.step == tw_verdict_step_t::not_queued) {
        PROXY_LOG(CF_WARNING, "Cannot enqueue: " << tw_plain_quoted(path));
        return;
    }
    if (!runtime_.config().debug_proxy_scan()) return;
    switch (note.step) {
        case tw_verdict_step_t::cache_hit:
            PROXY_LOG(CF_DEBUG, "Cached result found " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::locked:
            PROXY_LOG(CF_DEBUG, "Locked " << cf_log_cut(path));
            break;
        case tw_verdict_step_t::unlocked:
            PROXY_LOG(CF_DEBUG, "Unlocked " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::sent:
            PROXY_LOG(CF_DEBUG, "Submit scan " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_sent:
            PROXY_LOG(CF_DEBUG, "Cannot scan " << tw_plain_quoted(path) << ": " << note.error->message());
            break;
        case tw_verdict_step_t::held:
            PROXY_LOG(CF_DEBUG, "Threat detected: wait cloud answer for " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::scanned:
            PROXY_LOG(CF_DEBUG, "Scanned " << tw_report_status_line(*note.report));
            break;
        case tw_verdict_step_t::cloud_clean:
            PROXY_LOG(CF_DEBUG, "Cloud clean: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::cloud_virus:
            PROXY_LOG(CF_DEBUG, "Cloud virus: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::hashed:
            PROXY_LOG(CF_DEBUG, "sha1 computed: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_hashed:
            PROXY_LOG(CF_DEBUG, "Cannot compute sha1: " << cf_exception_ptr_text(*note.exception) << ": "
                                                        << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_queued:
            break;
    }
}

void tw_proxy_cmds_t::impl_t::engine_failed(const boost::system::error_code& error) {
    PROXY_DEBUG("Interrupted: " << error.message());
    fail(error);
}

void tw_proxy_cmds_t::impl_t::fail(const boost::system::error_code& error) {
    if (state_ != state_t::open) return;
    const auto self = shared_from_this();
    state_ = state_t::stopped;
    pipeline_.stop();
    delegate_->proxy_alarm(error);
}

void tw_proxy_cmds_t::impl_t::stop() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    const auto self = shared_from_this();
    state_ = state_t::closed;
    pipeline_.stop();
}

// ---- The session's side ----

tw_proxy_cmds_t::tw_proxy_cmds_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers)
    : services_(services), peers_(peers) {}

tw_proxy_cmds_t::~tw_proxy_cmds_t() { stop(); }

void tw_proxy_cmds_t::open(delegate_t* delegate, vx::Application origin, std::uint32_t pid, std::uint32_t uid,
                           std::shared_ptr<tw_client_budget_t> budget, tw_credentials_ptr user) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (impl_ && impl_->state() == impl_t::state_t::open) cf_throw(vx::EC_ALREADY_IN_PROGRESS);
    impl_ = std::make_shared<impl_t>(services_, peers_, delegate, origin, pid, uid, std::move(budget), std::move(user));
    impl_->open();
}

bool tw_proxy_cmds_t::set_options(const tw::ProxyOptions& options) {
    if (!impl_ || impl_->state() == impl_t::state_t::closed) cf_throw(vx::EC_NOT_READY);
    if (impl_->state() == impl_t::state_t::stopped) return false;
    impl_->set_options(options);
    return true;
}

bool tw_proxy_cmds_t::scan(std::uint32_t serial, const std::string& path) {
    if (!impl_ || impl_->state() == impl_t::state_t::closed) cf_throw(vx::EC_NOT_READY);
    if (impl_->state() == impl_t::state_t::stopped) return false;
    // The delegate may replace the proxy from inside the step.
    const std::shared_ptr<impl_t> proxy = impl_;
    proxy->scan(serial, path);
    return true;
}

void tw_proxy_cmds_t::close() {
    if (!impl_ || impl_->state() == impl_t::state_t::closed) cf_throw(vx::EC_NOT_READY);
    impl_->stop();
}

void tw_proxy_cmds_t::stop() noexcept {
    if (impl_ && impl_->state() != impl_t::state_t::closed) impl_->stop();
}
