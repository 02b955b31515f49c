/*
 * Runs a queue of cure requests as a state machine: stage_ tells where the front request is, and
 * an answer from hubd, the engine or a handler counts only in the stage that waits for it. The
 * public methods build a request and enqueue it; process picks the route for the front one, and
 * complete_front reports, drops it and calls process again. Callbacks capture a weak reference to
 * life_ beside the raw this pointer, so one that runs after destruction returns before touching a
 * member. The engine connection is shared by successive requests until the queue empties or the
 * link fails.
 */
#include "threats/healer.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "threats/op_handler.h"
#include "threats/op_handler_registry.h"

namespace {

boost::system::error_code proto_code(int code) { return {code, vx::cf_proto_error_category()}; }

}  // namespace

tw_healer_t::tw_healer_t(tw_inventory_t& inventory) : inventory_(inventory) {}

tw_healer_t::~tw_healer_t() { close_connection(); }

void tw_healer_t::cure(const std::string& path, callback_t callback) {
    request_t request;
    request.path = path;
    request.kind = kind_t::cure;
    request.callback = std::move(callback);
    enqueue(std::move(request));
}

void tw_healer_t::cure_boot(const std::string& path, bool shell_trace, callback_t callback) {
    request_t request;
    request.path = path;
    request.kind = kind_t::cure_boot;
    request.callback = std::move(callback);
    request.shell_trace = shell_trace;
    enqueue(std::move(request));
}

// The promise is shared because std::function needs a copyable callable and a promise can only be
// moved. It can be set only once, which holds because a request is completed once. If the healer
// is destroyed first and held the last reference, the waiting future gets a broken promise error.
void tw_healer_t::cure_quarantined_file(const boost::filesystem::path& path,
                                        const std::shared_ptr<boost::promise<vx::ScanReport>>& promise) {
    request_t request;
    request.path = path.string();
    request.kind = kind_t::cure_quarantined;
    request.callback = [promise](const vx::ScanReport& report) { promise->set_value(report); };
    enqueue(std::move(request));
}

void tw_healer_t::enqueue(request_t request) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    queue_.push_back(std::move(request));
    // Size 1 means nothing was in work, so this request must start the machine. With a larger size
    // the front request is still in work, and complete_front reaches this one later.
    if (queue_.size() == 1) process();
}

void tw_healer_t::process() {
    if (queue_.empty()) {
        stage_ = stage_t::idle;
        close_connection();
        return;
    }
    request_t& front = queue_.front();
    // Quarantined files and boot records skip the handlers and go to the engine.
    if (front.kind == kind_t::cure) {
        // Asked each time it is served: a handler may have come or gone.
        if (const auto handler = inventory_.op_handlers().find_cure_handler(front.path)) {
            stage_ = stage_t::handler;
            handle_cure(*handler, front.path);
            return;
        }
    }
    if (connector_) {
        stage_ = stage_t::engine;
        if (front.kind == kind_t::cure_boot) {
            cure_boot_record(front);
        } else {
            cure_file(front);
        }
        return;
    }
    // Without a connection the request stays at the front while the path is fetched.
    // on_engine_path then connects and calls process again, which repeats the handler lookup, so a
    // handler registered meanwhile can still take the file.
    stage_ = stage_t::hubd;
    inventory_.hubd().get_se([this, life = std::weak_ptr<int>(life_)](const boost::system::error_code& error,
                                                                     const std::string& path) {
        if (!life.expired()) on_engine_path(error, path);
    });
}

void tw_healer_t::on_engine_path(const boost::system::error_code& error, const std::string& path) {
    if (stage_ != stage_t::hubd || queue_.empty()) return;
    boost::system::error_code failure;
    if (error) {
        CF_LOG(CF_WARNING, "Cure: Cannot get ScanEngine: " << error.message());
        failure = proto_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        // Any failure to connect (an over-long path throws a system error, a
        // refused one a filesystem error) fails this request, never the daemon.
        try {
            connector_ = tw_se_connector_t::connect(inventory_.io_context(), path);
        } catch (const std::exception& e) {
            CF_LOG(CF_WARNING, "Cure: Cannot connect to ScanEngine: " << cf_exception_text(e));
            failure = proto_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (failure) {
        complete_front(failure_report(failure));
        return;
    }
    connector_->set_delegate(this);
    // Set once for each new connection, before process sends anything over it; later requests
    // reuse these settings. The timeout of 600000 ms is ten minutes.
    tw::ScanRequest options;
    options.set_scan_timeout_ms(600000);
    options.set_heuristic_analysis(true);
    options.set_packer_max_level(8);
    options.set_archive_max_level(0);
    options.set_mail_max_level(0);
    options.set_container_max_level(0);
    options.set_max_compression_ratio(3000);
    connector_->set_scan_options(options);
    connector_->set_cure(true);
    connector_->set_boot_cure(true);
    process();
}

void tw_healer_t::cure_file(request_t& request) {
    try {
        // A quarantined file comes as a name of a file its caller holds open,
        // with the flags already lifted there.
        if (request.kind != kind_t::cure_quarantined) {
            tw_attribute_manager_t& attributes = inventory_.attribute_manager();
            const boost::filesystem::path path(request.path);
            // The holders are stored in the request, so they last until complete_front pops it. On
            // a resend both are opened again, each new holder before the former one is released.
            request.file_holder = attributes.open(path);
            request.directory_holder = attributes.open(path.parent_path());
        }
        connector_->scan_file_next_serial(request.path, se::MEDIUM);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Cure: " << cf_exception_text(e));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_error(cf_scan_error_from_exception(e));
        post_completion(std::move(report));
    }
}

void tw_healer_t::cure_boot_record(request_t& request) {
    try {
        // Set for each boot request, false included, because the connection may have served
        // another boot request with a different value.
        connector_->set_boot_shell_trace(request.shell_trace);
        connector_->scan_boot(request.path);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Cure boot: " << cf_exception_text(e));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_boot(true);
        report.set_error(cf_scan_error_from_exception(e));
        post_completion(std::move(report));
    }
}

void tw_healer_t::handle_cure(tw_op_handler_t& handler, const std::string& path) {
    handler.async_cure(path, [this, life = std::weak_ptr<int>(life_), path](const vx::Error& error,
                                                                           const vx::ScanReport& answer) {
        // The life check must come first, since reading stage_ already needs a live healer.
        if (life.expired() || stage_ != stage_t::handler) return;
        vx::ScanReport report = answer;
        if (error.code() != vx::EC_OK) {
            CF_LOG(CF_WARNING, "Cure: " << cf_proto_error_text(error));
            // The handler's other fields are kept; only the object and the error are overwritten.
            report.set_object(path);
            report.set_error(cf_scan_error_from_code(proto_code(error.code())));
        }
        complete_front(report);
    });
}

// Reads the front request, so it must be called while the queue is not empty and before
// complete_front pops it.
vx::ScanReport tw_healer_t::failure_report(const boost::system::error_code& code) const {
    const request_t& front = queue_.front();
    vx::ScanReport report;
    report.set_object(front.path);
    report.set_error(cf_scan_error_from_code(code));
    if (front.kind == kind_t::cure_boot) report.set_boot(true);
    return report;
}

// Used for failures met while process is still starting the request: completing from the event
// loop keeps the callback out of the caller's own cure call and keeps a run of failing requests
// from nesting process ever deeper. In the completing stage late engine results are ignored, and a
// lost link only drops the connector.
void tw_healer_t::post_completion(vx::ScanReport report) {
    stage_ = stage_t::completing;
    boost::asio::post(inventory_.io_context(),
                      [this, life = std::weak_ptr<int>(life_), report = std::move(report)] {
                          if (!life.expired()) complete_front(report);
                      });
}

void tw_healer_t::on_scan_result(std::uint32_t, const vx::ScanReport& report) {
    // Only the front request is ever at the engine; anything else is stale.
    if (stage_ != stage_t::engine || queue_.empty()) return;
    complete_front(report);
}

void tw_healer_t::on_scan_info(std::uint32_t, const se::ScanFileInfo&) {}

void tw_healer_t::on_connector_error(const boost::system::error_code& error) {
    CF_LOG(CF_DEBUG, "Cure: ScanEngine disconnected: " << error.message());
    // Dropped before process runs, which would otherwise send the request over the dead
    // connection.
    connector_.reset();
    // A front request at a handler or already failing is not the engine's.
    if (stage_ != stage_t::engine || queue_.empty()) return;
    request_t& front = queue_.front();
    // The count belongs to the request. Losses one to three raise resends from 0 to 3 and send it
    // again; the fourth finds 3 and fails it.
    if (front.resends == max_resends) {
        CF_LOG(CF_WARNING, "Cure: ScanEngine lost the link " << max_resends + 1 << " times, giving up: "
                                                              << front.path);
        complete_front(failure_report(proto_code(vx::EC_UNEXPECTED_ERROR)));
        return;
    }
    ++front.resends;
    process();
}

void tw_healer_t::complete_front(const vx::ScanReport& report) {
    // Needs a non-empty queue. Leaving the working stage before the callback makes an engine
    // result that arrives during it count as stale.
    stage_ = stage_t::idle;
    // The callback runs while its request is still at the front, so that a
    // cure it queues waits behind it instead of being served twice.
    const callback_t callback = std::move(queue_.front().callback);
    if (callback) callback(report);
    // Releases the request's file and directory holders before the next request starts.
    queue_.pop_front();
    process();
}

void tw_healer_t::close_connection() {
    if (!connector_) return;
    // Detached before closing, so that the end of the connection is not reported to a healer that
    // gave it up or is being destroyed. The close takes an error code because the destructor comes
    // through here and must not throw.
    connector_->set_delegate(nullptr);
    boost::system::error_code ignored;
    connector_->socket()->close(ignored);
    connector_.reset();
}
