#include "threat_ops/healer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/peer_paths.h"
#include "core/runtime.h"
#include "core/staging_dir.h"
#include "core/user_access.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

namespace {

boost::system::error_code proto_code(int code) { return {code, vx::cf_proto_error_category()}; }

}  // namespace

tw_healer_t::tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                         tw_op_handler_registry_t& op_handlers)
    : runtime_(runtime), peers_(peers), attributes_(attributes), op_handlers_(op_handlers) {}

tw_healer_t::~tw_healer_t() { close_connection(); }

void tw_healer_t::cure(const std::string& path, const tw_file_key_t& key, std::uint32_t uid, callback_t callback) {
    request_t request;
    request.path = path;
    request.kind = kind_t::cure;
    request.key = key;
    request.uid = uid;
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

void tw_healer_t::cure_quarantined_file(const boost::filesystem::path& path, std::uint32_t uid, callback_t callback) {
    request_t request;
    request.path = path.string();
    request.kind = kind_t::cure_quarantined;
    request.uid = uid;
    request.callback = std::move(callback);
    enqueue(std::move(request));
}

void tw_healer_t::enqueue(request_t request) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    queue_.push_back(std::move(request));
    if (queue_.size() == 1) process();
}

void tw_healer_t::process() {
    if (queue_.empty()) {
        stage_ = stage_t::idle;
        close_connection();
        return;
    }
    request_t& front = queue_.front();
    if (front.kind == kind_t::cure) {
        // Asked each time it is served: a handler may have come or gone.
        if (const auto handler = op_handlers_.find_cure_handler(front.path)) {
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
    stage_ = stage_t::hubd;
    peers_.get_se(liveness_.guard(
        [this](const boost::system::error_code& error, const std::string& path) { on_engine_path(error, path); }));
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
            connector_ = tw_se_connector_t::connect(runtime_.io_context(), path);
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

bool tw_healer_t::hold_file(request_t& request) {
    boost::system::error_code ec;
    tw_held_file_t::options_t options;
    options.keep_directory = true;
    request.file = tw_held_file_t::open(request.path, request.key, options, ec);
    if (ec == vx::make_error_code(vx::EC_FILE_WAS_CHANGED)) {
        // Not the threat's file any more: nothing is lifted or sent, and
        // the report finds nothing, which the threat records as changed.
        CF_LOG(CF_WARNING, "Cure: " << ec.message() << ": " << tw_quoted_path(request.path));
        vx::ScanReport changed;
        changed.set_object(request.path);
        post_completion(std::move(changed));
        return false;
    }
    if (ec) {
        CF_LOG(CF_WARNING, "Cure: " << ec.message() << ": " << tw_quoted_path(request.path));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_error(cf_scan_error_from_code(ec));
        post_completion(std::move(report));
        return false;
    }
    return true;
}

void tw_healer_t::cure_file(request_t& request) {
    boost::system::error_code ec;
    std::string handed;
    if (request.kind == kind_t::cure_quarantined) {
        // A quarantined file comes as a name of a file its caller holds
        // open, with the flags already lifted there: handed on as it is.
        handed = request.path;
    } else {
        // A request sent again after a lost link keeps the file it holds.
        if (!request.file.valid() && !hold_file(request)) return;
        tw_attribute_manager_t& attributes = attributes_;
        if (!request.file_holder) request.file_holder = attributes.hold(request.file.fd());
        if (!request.directory_holder && request.file.dir() >= 0)
            request.directory_holder = attributes.hold(request.file.dir());
        const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
        handed = request.file.peer_path(staging.get(), tw_staged_copy_max_size, ec);
    }
    try {
        if (ec) cf_throw(ec, "stage");
        connector_->scan_file_next_serial(handed, se::MEDIUM);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Cure: " << cf_exception_text(e));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_error(cf_scan_error_from_exception(e));
        post_completion(std::move(report));
    }
}

vx::ScanReport tw_healer_t::finish_file_cure(request_t& request, vx::ScanReport report) {
    report.set_object(request.path);
    tw_held_file_t& file = request.file;
    // Only a threat's file is held here: a quarantined file's caller carries
    // out the rest in its own directory.
    if (!file.valid()) return report;
    const auto refuse = [&](const std::string& what, vx::ScanError error = vx::SE_WRITE_ERROR) {
        CF_LOG(CF_WARNING, "Cure: " << what << ": " << tw_quoted_path(request.path));
        report.clear_new_path();
        report.set_cured(false);
        report.set_cured_by_deletion(false);
        report.set_error(error);
    };
    // A cure in place of a copy goes back into the file held.
    if (tw_staged_file_t* staged = file.staged();
        staged && report.cured() && !report.cured_by_deletion() && !report.has_new_path()) {
        // Written through the name in the directory held, only while the
        // name still holds the file.
        boost::system::error_code ec;
        const tw_fd_t target(
            ::openat(file.dir(), file.name().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!target || ::fstat(target.get(), &st) != 0 || tw_file_key_t::from_stat(st) != file.key())
            ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        if (!ec) tw_copy_sparse(staged->fd(), target.get(), tw_staged_copy_max_size, ec);
        if (ec) refuse("the cured copy cannot be carried back");
        return report;
    }
    const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
    std::string staged_name;
    if (report.has_new_path()) {
        staged_name = staging ? staging->name_inside(report.new_path()) : std::string();
        if (staged_name.empty()) {
            refuse("the cleaned copy is not in the staging directory");
            return report;
        }
    }
    if (report.has_new_path() || report.cured_by_deletion()) {
        // A file with other names is cured in place or not at all: a copy
        // beside this name, or this name removed, would leave the infected
        // bytes under the other names, which may be anybody's.
        struct stat now {};
        if (::fstat(file.fd(), &now) != 0 || now.st_nlink != 1) {
            if (!staged_name.empty()) ::unlinkat(staging->fd(), staged_name.c_str(), 0);
            refuse("the file has " + std::to_string(now.st_nlink) + " links, refused", vx::SE_NO_ACCESS);
            return report;
        }
        // Names in the directory change: a right of the directory.
        struct stat dir {};
        if (request.uid != 0 &&
            (::fstat(file.dir(), &dir) != 0 || !tw_user_access_t(request.uid).can_remove(dir, file.st()))) {
            if (!staged_name.empty()) ::unlinkat(staging->fd(), staged_name.c_str(), 0);
            refuse("no right to change names in its directory");
            return report;
        }
    }
    if (!staged_name.empty()) {
        const std::string placed = place_cleaned_copy(request, staged_name);
        ::unlinkat(staging->fd(), staged_name.c_str(), 0);
        if (placed.empty()) {
            refuse("the cleaned copy cannot be placed");
            return report;
        }
        report.set_new_path(placed);
    }
    if (report.cured_by_deletion()) {
        boost::system::error_code ec;
        tw_remove_at(file.dir(), file.name(), file.key(), false, ec);
        if (ec) {
            const bool placed = report.has_new_path();
            refuse("the file cannot be removed");
            // The new file stays: it was made and is announced.
            if (placed) CF_LOG(CF_WARNING, "Cure: a cleaned copy was left beside " << tw_quoted_path(request.path));
        }
    }
    return report;
}

std::string tw_healer_t::place_cleaned_copy(request_t& request, const std::string& staged_name) {
    tw_held_file_t& file = request.file;
    // The engine names the copy after the file it was handed (the file's own
    // name, or its staged copy's) and adds to it; the addition names the new
    // file beside the file held.
    const tw_staged_file_t* staged = file.staged();
    const std::string& handed = staged ? staged->name() : file.name();
    if (staged_name.size() <= handed.size() || staged_name.compare(0, handed.size(), handed) != 0) return {};
    const std::string target = file.name() + staged_name.substr(handed.size());
    const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
    if (!staging) return {};
    const tw_fd_t source(::openat(staging->fd(), staged_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat source_st {};
    if (!source || ::fstat(source.get(), &source_st) != 0 || !S_ISREG(source_st.st_mode)) return {};
    const tw_fd_t made(
        ::openat(file.dir(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return {};
    struct stat made_st {};
    boost::system::error_code ec;
    if (::fstat(made.get(), &made_st) != 0) ec = cf_errno_code(errno);
    if (!ec) tw_copy_sparse(source.get(), made.get(), tw_staged_copy_max_size, ec);
    // The owner's file, with its mode (without set-id bits).
    if (!ec && ::fchown(made.get(), file.st().st_uid, file.st().st_gid) != 0) ec = cf_errno_code(errno);
    if (!ec && ::fchmod(made.get(), file.st().st_mode & 0777) != 0) ec = cf_errno_code(errno);
    if (ec) {
        boost::system::error_code ignored;
        tw_remove_at(file.dir(), target, tw_file_key_t::from_stat(made_st), false, ignored);
        return {};
    }
    return (boost::filesystem::path(request.path).parent_path() / target).string();
}

void tw_healer_t::cure_boot_record(request_t& request) {
    try {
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
    handler.async_cure(path, liveness_.guard([this, path](const vx::Error& error, const vx::ScanReport& answer) {
        if (stage_ != stage_t::handler) return;
        vx::ScanReport report = answer;
        if (error.code() != vx::EC_OK) {
            CF_LOG(CF_WARNING, "Cure: " << cf_proto_error_text(error));
            report.set_object(path);
            report.set_error(cf_scan_error_from_code(proto_code(error.code())));
        }
        complete_front(report);
    }));
}

vx::ScanReport tw_healer_t::failure_report(const boost::system::error_code& code) const {
    const request_t& front = queue_.front();
    vx::ScanReport report;
    report.set_object(front.path);
    report.set_error(cf_scan_error_from_code(code));
    if (front.kind == kind_t::cure_boot) report.set_boot(true);
    return report;
}

void tw_healer_t::post_completion(vx::ScanReport report) {
    stage_ = stage_t::completing;
    boost::asio::post(runtime_.io_context(),
                      liveness_.guard([this, report = std::move(report)] { complete_front(report); }));
}

void tw_healer_t::on_scan_result(std::uint32_t, const vx::ScanReport& report) {
    // Only the front request is ever at the engine; anything else is stale.
    if (stage_ != stage_t::engine || queue_.empty()) return;
    request_t& front = queue_.front();
    if (front.kind == kind_t::cure_boot) {
        complete_front(report);
        return;
    }
    complete_front(finish_file_cure(front, report));
}

void tw_healer_t::on_scan_info(std::uint32_t, const se::ScanFileInfo&) {}

void tw_healer_t::on_connector_error(const boost::system::error_code& error) {
    CF_LOG(CF_DEBUG, "Cure: ScanEngine disconnected: " << error.message());
    connector_.reset();
    // A front request at a handler or already failing is not the engine's.
    if (stage_ != stage_t::engine || queue_.empty()) return;
    request_t& front = queue_.front();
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
    stage_ = stage_t::idle;
    // The callback runs while its request is still at the front, so that a
    // cure it queues waits behind it instead of being served twice.
    const callback_t callback = std::move(queue_.front().callback);
    if (callback) callback(report);
    queue_.pop_front();
    process();
}

void tw_healer_t::close_connection() {
    if (!connector_) return;
    connector_->set_delegate(nullptr);
    boost::system::error_code ignored;
    connector_->socket()->close(ignored);
    connector_.reset();
}
