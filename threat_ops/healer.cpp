#include "threat_ops/healer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/peer_paths.h"
#include "core/platform.h"
#include "core/runtime.h"
#include "core/staging_dir.h"
#include "core/user_fs.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

namespace {

boost::system::error_code proto_code(int code) { return {code, vx::cf_proto_error_category()}; }

// Whether the held file keeps a protective flag now (read, never lifted).
bool keeps_protective_flag(const tw_held_file_t& file) {
    try {
        return (tw_system_file_flags().get(file.fd(), file.st()) & tw_ff_protective) != 0;
    } catch (const std::exception& e) {
        // A file system that cannot say keeps none the daemon could lift.
        CF_LOG(CF_DEBUG, "Cure: " << cf_exception_text(e));
        return false;
    }
}

// The errno of an unnamed file's creation where the file system (or the
// system) makes none.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL; }

// A new file for the cleaned copy in the directory `dir`, made as `user` (the
// kernel decides whether it may create a file there): unnamed where the file
// system makes such files, so that nobody can open it before it is placed;
// `named` then false. Invalid with errno set when the user may not create it.
tw_fd_t make_copy_file(const tw_credentials_t* user, int dir, bool& named) {
    named = false;
#ifdef O_TMPFILE
    tw_fd_t made = tw_user_openat(user, dir, ".", O_TMPFILE | O_WRONLY, 0);
    if (made || !no_unnamed_files(errno)) return made;
#endif
    named = true;
    errno = ENOTSUP;
    return {};
}

// Links the unnamed file `made` as `name` in `dir`, never replacing
// anything; 0 or the errno.
int link_unnamed(int made, int dir, const std::string& name) {
    if (::linkat(made, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the capability that linking a descriptor asks for (a daemon
    // that does not run as root): through the process's own descriptor
    // entry, which names this very file.
    if (errno != ENOENT) return errno;
    const std::string own = "/proc/self/fd/" + std::to_string(made);
    return ::linkat(AT_FDCWD, own.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

tw_fd_t tw_open_to_cure(const tw_credentials_t* user, const tw_held_file_t& file, boost::system::error_code& ec) {
    tw_fd_t fd = tw_user_openat(user, file.dir(), file.name().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    const int err = fd ? 0 : errno;
    struct stat st {};
    const bool looked = fd ? ::fstat(fd.get(), &st) == 0
                           : ::fstatat(file.dir(), file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked || !S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != file.key()) {
        // Another file, a link or nothing at the name by now.
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return {};
    }
    if (err != 0 && err != ETXTBSY) ec = cf_errno_code(err);
    return fd;
}

tw_healer_t::tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                         tw_op_handler_registry_t& op_handlers)
    : tw_healer_t(runtime, peers, attributes, op_handlers, time_limits_t{}) {}

tw_healer_t::tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                         tw_op_handler_registry_t& op_handlers, time_limits_t limits)
    : runtime_(runtime), peers_(peers), attributes_(attributes), op_handlers_(op_handlers), limits_(limits) {}

tw_healer_t::~tw_healer_t() { close_connection(); }

void tw_healer_t::cure(const std::string& path, const tw_file_key_t& key, tw_credentials_ptr user,
                       std::uint32_t turn_uid, callback_t callback) {
    request_t request;
    request.path = path;
    request.kind = kind_t::cure;
    request.key = key;
    request.user = user && !user->is_root() ? std::move(user) : nullptr;
    request.callback = std::move(callback);
    enqueue(turn_uid, std::move(request));
}

void tw_healer_t::cure_boot(const std::string& path, bool shell_trace, callback_t callback) {
    request_t request;
    request.path = path;
    request.kind = kind_t::cure_boot;
    request.callback = std::move(callback);
    request.shell_trace = shell_trace;
    enqueue(0, std::move(request));
}

void tw_healer_t::cure_quarantined_file(const boost::filesystem::path& path, std::uint32_t uid, callback_t callback,
                                        std::shared_ptr<const void> keep_open) {
    request_t request;
    request.path = path.string();
    request.kind = kind_t::cure_quarantined;
    request.callback = std::move(callback);
    request.kept_open = std::move(keep_open);
    enqueue(uid, std::move(request));
}

void tw_healer_t::enqueue(std::uint32_t turn_uid, request_t request) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (waiting_.size_of(turn_uid) + (has_work_of(turn_uid) ? 1 : 0) >= max_queued_per_uid) {
        // Told once until the uid's next request is taken: each refusal gets
        // its report.
        if (full_.insert(turn_uid).second)
            CF_LOG(CF_WARNING, "Cure: " << max_queued_per_uid << " cures queued for uid " << turn_uid
                                        << ", later ones refused: " << tw_quoted_path(request.path));
        boost::asio::post(runtime_.io_context(),
                          liveness_.guard([report = failure_report(request, proto_code(vx::EC_UNEXPECTED_ERROR)),
                                           callback = std::move(request.callback)] {
                              if (callback) callback(report);
                          }));
        return;
    }
    full_.erase(turn_uid);
    waiting_.push(turn_uid, std::move(request));
    pump();
}

bool tw_healer_t::has_work_of(std::uint32_t turn_uid) const {
    for (const auto& [id, request] : in_work_)
        if (request.turn_uid == turn_uid) return true;
    return false;
}

tw_healer_t::request_t* tw_healer_t::in_work(std::uint64_t id) {
    const auto found = in_work_.find(id);
    return found == in_work_.end() ? nullptr : &found->second;
}

void tw_healer_t::pump() {
    // Nothing started here completes inside this loop: every failure of a
    // start is posted.
    while (in_work_.size() < max_in_work) {
        auto next = waiting_.take([this](std::uint32_t uid) { return !has_work_of(uid); });
        if (!next) break;
        const std::uint64_t id = ++last_id_;
        request_t& request = in_work_.emplace(id, std::move(next->item)).first->second;
        request.id = id;
        request.turn_uid = next->uid;
        start(request);
    }
    if (in_work_.empty() && waiting_.empty()) close_connection();
}

void tw_healer_t::start(request_t& request) {
    // Every step of a cure writes its lines in its requester's share.
    const cf_log_behalf_t behalf(request.turn_uid);
    // Asked each time a cure is served: a handler may have come or gone.
    std::shared_ptr<tw_op_handler_t> handler;
    if (request.kind == kind_t::cure) handler = op_handlers_.find_cure_handler(request.path);
    request.deadline = std::make_unique<boost::asio::steady_timer>(runtime_.io_context());
    request.deadline->expires_after(handler ? limits_.handler : limits_.engine);
    request.deadline->async_wait(liveness_.guard([this, id = request.id](const boost::system::error_code& error) {
        if (!error) on_time_limit(id);
    }));
    if (handler) {
        request.stage = stage_t::handler;
        handle_cure(*handler, request);
        return;
    }
    if (connector_) {
        send_to_engine(request);
        return;
    }
    request.stage = stage_t::hubd;
    need_engine();
}

void tw_healer_t::need_engine() {
    if (asking_hubd_ || connector_) return;
    asking_hubd_ = true;
    peers_.get_se(liveness_.guard(
        [this](const boost::system::error_code& error, const std::string& path) { on_engine_path(error, path); }));
}

void tw_healer_t::on_engine_path(const boost::system::error_code& error, const std::string& path) {
    asking_hubd_ = false;
    std::vector<std::uint64_t> waiting;
    for (const auto& [id, request] : in_work_)
        if (request.stage == stage_t::hubd) waiting.push_back(id);
    // Those that waited went past their time limit meanwhile.
    if (waiting.empty()) return;
    boost::system::error_code failure;
    if (error) {
        CF_LOG(CF_WARNING, "Cure: Cannot get ScanEngine: " << error.message());
        failure = proto_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        // Any failure to connect (an over-long path throws a system error, a
        // refused one a filesystem error) fails the requests, never the daemon.
        try {
            connector_ = tw_se_connector_t::connect(runtime_.io_context(), path);
        } catch (const std::exception& e) {
            CF_LOG(CF_WARNING, "Cure: Cannot connect to ScanEngine: " << cf_exception_text(e));
            failure = proto_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (failure) {
        // Each completion may put another request to work, which asks again.
        for (const std::uint64_t id : waiting)
            if (const request_t* request = in_work(id)) complete(id, failure_report(*request, failure));
        return;
    }
    connector_->set_delegate(this);
    tw::ScanRequest options;
    options.set_scan_timeout_ms(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(engine_scan_timeout).count()));
    options.set_heuristic_analysis(true);
    options.set_packer_max_level(8);
    options.set_archive_max_level(0);
    options.set_mail_max_level(0);
    options.set_container_max_level(0);
    options.set_max_compression_ratio(3000);
    connector_->set_scan_options(options);
    connector_->set_cure(true);
    connector_->set_boot_cure(true);
    for (const std::uint64_t id : waiting)
        if (request_t* request = in_work(id)) send_to_engine(*request);
}

void tw_healer_t::send_to_engine(request_t& request) {
    const cf_log_behalf_t behalf(request.turn_uid);
    request.stage = stage_t::engine;
    if (request.kind == kind_t::cure_boot) {
        cure_boot_record(request);
    } else {
        cure_file(request);
    }
}

bool tw_healer_t::hold_file(request_t& request) {
    boost::system::error_code ec;
    tw_held_file_t::options_t options;
    options.user = request.user.get();
    options.keep_directory = true;
    // The right the cure uses is the write proved below, not a read.
    options.check_read = false;
    request.file = tw_held_file_t::open(request.path, request.key, options, ec);
    if (!ec && request.user) {
        // The engine writes the file as root: the user's own open for
        // writing proves the user may.
        tw_open_to_cure(request.user.get(), request.file, ec);
        if (ec && ec != vx::make_error_code(vx::EC_FILE_WAS_CHANGED))
            CF_LOG(CF_WARNING, "Cure: the user may not write the file: " << ec.message() << ": "
                                                                          << tw_quoted_path(request.path));
        if (ec) request.file.reset();
    }
    if (ec == vx::make_error_code(vx::EC_FILE_WAS_CHANGED)) {
        // Not the threat's file any more: nothing is lifted or sent, and
        // the report finds nothing, which the threat records as changed.
        CF_LOG(CF_WARNING, "Cure: " << ec.message() << ": " << tw_quoted_path(request.path));
        vx::ScanReport changed;
        changed.set_object(request.path);
        post_completion(request, std::move(changed));
        return false;
    }
    if (ec) {
        CF_LOG(CF_WARNING, "Cure: " << ec.message() << ": " << tw_quoted_path(request.path));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_error(cf_scan_error_from_code(ec));
        post_completion(request, std::move(report));
        return false;
    }
    return true;
}

tw_staged_file_t* tw_healer_t::staged_copy(request_t& request) {
    return request.flagged_copy.valid() ? &request.flagged_copy : request.file.staged();
}

std::string tw_healer_t::handed_path(request_t& request, boost::system::error_code& ec) {
    tw_held_file_t& file = request.file;
    const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
    // A request sent again after a lost link keeps what it was handed.
    if (request.flagged_copy.valid()) return request.flagged_copy.path();
    if (!request.user && !request.file_holder && file.handed_path().empty() && keeps_protective_flag(file)) {
        // Root's flagged file: the engine cures a copy while the flags stay
        // on, and the cure is carried back with them lifted for that write.
        if (staging) {
            request.flagged_copy = staging->stage(file.fd(), tw_staged_copy_max_size, ec, file.name());
        } else {
            ec = cf_errno_code(ENOTSUP);
        }
        if (!ec) return request.flagged_copy.path();
        if (ec != boost::system::errc::file_too_large) return {};
        // Too large to copy: cured in place, the flags lifted meanwhile.
        ec.clear();
        CF_LOG(CF_NOTICE, "Cure: a flagged file over the staging bound is cured with its flags lifted: "
                              << tw_quoted_path(request.path));
        request.file_holder = attributes_.hold(file.fd());
    }
    return file.peer_path(staging.get(), tw_staged_copy_max_size, ec);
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
        handed = handed_path(request, ec);
    }
    try {
        if (ec) cf_throw(ec, "stage");
        request.serial = connector_->scan_file_next_serial(handed, se::MEDIUM);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Cure: " << cf_exception_text(e));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_error(cf_scan_error_from_exception(e));
        post_completion(request, std::move(report));
    }
}

vx::ScanReport tw_healer_t::finish_file_cure(request_t& request, vx::ScanReport report) {
    report.set_object(request.path);
    tw_held_file_t& file = request.file;
    // Only a threat's file is held here: a quarantined file's caller carries
    // out the rest in its own directory.
    if (!file.valid()) return report;
    const tw_credentials_t* user = request.user.get();
    const auto refuse = [&](const std::string& what, vx::ScanError error = vx::SE_WRITE_ERROR) {
        CF_LOG(CF_WARNING, "Cure: " << what << ": " << tw_quoted_path(request.path));
        report.clear_new_path();
        report.set_cured(false);
        report.set_cured_by_deletion(false);
        report.set_error(error);
    };
    // A cure in place of a copy goes back into the file held.
    if (tw_staged_file_t* staged = staged_copy(request);
        staged && report.cured() && !report.cured_by_deletion() && !report.has_new_path()) {
        // Written through the name in the directory held, only while the
        // name still holds the file, by the asker's own open; root's
        // flagged file has its flags lifted for this write alone.
        boost::system::error_code ec;
        const auto lifted = attributes_.hold(file.fd(), user);
        const tw_fd_t target = tw_open_to_cure(user, file, ec);
        if (!ec && !target) ec = cf_errno_code(ETXTBSY);
        if (!ec) tw_copy_sparse(staged->fd(), target.get(), tw_staged_copy_max_size, ec);
        if (ec) refuse("the cured copy cannot be carried back: " + ec.message());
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
    if (!report.has_new_path() && !report.cured_by_deletion()) return report;
    // A file with other names is cured in place or not at all: a copy
    // beside this name, or this name removed, would leave the infected
    // bytes under the other names, which may be anybody's.
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0 || now.st_nlink != 1) {
        if (!staged_name.empty()) ::unlinkat(staging->fd(), staged_name.c_str(), 0);
        refuse("the file has " + std::to_string(now.st_nlink) + " links, refused", vx::SE_NO_ACCESS);
        return report;
    }
    // Names in the directory change, each by the asker's own act; root's
    // acts have the directory's flags lifted for them alone.
    const auto directory_lifted = attributes_.hold(file.dir(), user);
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
        remove_cured_file(request, ec);
        if (ec) {
            const bool placed = report.has_new_path();
            refuse("the file cannot be removed: " + ec.message());
            // The new file stays: it was made and is announced.
            if (placed) CF_LOG(CF_WARNING, "Cure: a cleaned copy was left beside " << tw_quoted_path(request.path));
        }
    }
    return report;
}

void tw_healer_t::remove_cured_file(request_t& request, boost::system::error_code& ec) {
    tw_held_file_t& file = request.file;
    if (!request.user) {
        const auto lifted = attributes_.hold(file.fd());
        tw_remove_at(file.dir(), file.name(), file.key(), false, ec);
        return;
    }
    // The user's own unlink decides; the name removed was the file's only
    // when the file lost a link by it (else the user removed whatever it had
    // put there, by its own right, and the file stays).
    struct stat before {}, after {};
    if (::fstat(file.fd(), &before) != 0) {
        ec = cf_errno_code(errno);
        return;
    }
    if (const int err = tw_user_unlinkat(request.user.get(), file.dir(), file.name().c_str(), 0); err != 0) {
        ec = cf_errno_code(err);
        return;
    }
    if (::fstat(file.fd(), &after) != 0) {
        ec = cf_errno_code(errno);
    } else if (after.st_nlink >= before.st_nlink) {
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
    }
}

std::string tw_healer_t::place_cleaned_copy(request_t& request, const std::string& staged_name) {
    tw_held_file_t& file = request.file;
    const tw_credentials_t* user = request.user.get();
    // The engine names the copy after the file it was handed (the file's own
    // name, or its staged copy's) and adds to it; the addition names the new
    // file beside the file held.
    const tw_staged_file_t* staged = staged_copy(request);
    const std::string& handed = staged ? staged->name() : file.name();
    if (staged_name.size() <= handed.size() || staged_name.compare(0, handed.size(), handed) != 0) return {};
    const std::string target = file.name() + staged_name.substr(handed.size());
    const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
    if (!staging) return {};
    const tw_fd_t source(::openat(staging->fd(), staged_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat source_st {};
    if (!source || ::fstat(source.get(), &source_st) != 0 || !S_ISREG(source_st.st_mode)) return {};
    bool named = false;
    tw_fd_t made = make_copy_file(user, file.dir(), named);
    if (!made && named) {
        // No unnamed file on this file system: a named one is the asker's
        // from its creation until its owner is set, so only root, or the
        // file's owner, whose copy it is, has one made.
        if (user && user->uid != file.st().st_uid) {
            CF_LOG(CF_WARNING, "Cure: the file system makes no unnamed file for another owner's cleaned copy: "
                                   << tw_quoted_path(request.path));
            return {};
        }
        made = tw_user_openat(user, file.dir(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0);
    }
    if (!made) return {};
    struct stat made_st {};
    boost::system::error_code ec;
    if (::fstat(made.get(), &made_st) != 0) ec = cf_errno_code(errno);
    // Nothing the directory's default ACL gave it, then exactly the owner's
    // file with its mode (without set-id bits), and only then its bytes.
    if (!ec) {
        if (const int err = tw_remove_access_acl(made.get()); err != 0) ec = cf_errno_code(err);
    }
    if (!ec && ::fchown(made.get(), file.st().st_uid, file.st().st_gid) != 0) ec = cf_errno_code(errno);
    if (!ec && ::fchmod(made.get(), file.st().st_mode & 0777) != 0) ec = cf_errno_code(errno);
    if (!ec) tw_copy_sparse(source.get(), made.get(), tw_staged_copy_max_size, ec);
    if (!ec && !named) {
        if (const int err = link_unnamed(made.get(), file.dir(), target); err != 0) ec = cf_errno_code(err);
    }
    if (ec) {
        CF_LOG(CF_DEBUG, "Cure: cleaned copy: " << ec.message());
        boost::system::error_code ignored;
        if (named) tw_remove_at(file.dir(), target, tw_file_key_t::from_stat(made_st), false, ignored);
        return {};
    }
    return (boost::filesystem::path(request.path).parent_path() / target).string();
}

void tw_healer_t::cure_boot_record(request_t& request) {
    try {
        connector_->set_boot_shell_trace(request.shell_trace);
        request.serial = connector_->scan_boot(request.path);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Cure boot: " << cf_exception_text(e));
        vx::ScanReport report;
        report.set_object(request.path);
        report.set_boot(true);
        report.set_error(cf_scan_error_from_exception(e));
        post_completion(request, std::move(report));
    }
}

void tw_healer_t::handle_cure(tw_op_handler_t& handler, request_t& request) {
    handler.async_cure(request.path, liveness_.guard([this, id = request.id](const vx::Error& error,
                                                                              const vx::ScanReport& answer) {
        // A request given up meanwhile is gone: a late answer changes nothing.
        const request_t* request = in_work(id);
        if (!request || request->stage != stage_t::handler) return;
        vx::ScanReport report = answer;
        if (error.code() != vx::EC_OK) {
            CF_LOG(CF_WARNING, "Cure: " << cf_proto_error_text(error));
            report.set_object(request->path);
            report.set_error(cf_scan_error_from_code(proto_code(error.code())));
        }
        complete(id, report);
    }));
}

void tw_healer_t::on_time_limit(std::uint64_t id) {
    request_t* request = in_work(id);
    if (!request || request->stage == stage_t::completing) return;
    const cf_log_behalf_t behalf(request->turn_uid);
    const bool at_handler = request->stage == stage_t::handler;
    const std::chrono::duration<double> limit = at_handler ? limits_.handler : limits_.engine;
    CF_LOG(CF_WARNING, "Cure: no answer from " << (at_handler ? "the cure handler" : "ScanEngine") << " within "
                                               << limit.count() << " s, giving up: " << tw_quoted_path(request->path));
    if (request->stage == stage_t::engine && connector_ && (request->file.valid() || request->kept_open)) {
        // The engine may still open the descriptor path it was handed: the
        // file stays open, and that name its own, until the engine answers
        // or the connection goes. Its flags come back now.
        request->file_holder.reset();
        given_up_.emplace(request->serial, given_up_t{std::move(request->file), std::move(request->flagged_copy),
                                                      std::move(request->kept_open)});
    }
    complete(id, failure_report(*request, proto_code(vx::EC_UNEXPECTED_ERROR)));
}

vx::ScanReport tw_healer_t::failure_report(const request_t& request, const boost::system::error_code& code) {
    vx::ScanReport report;
    report.set_object(request.path);
    report.set_error(cf_scan_error_from_code(code));
    if (request.kind == kind_t::cure_boot) report.set_boot(true);
    return report;
}

void tw_healer_t::post_completion(request_t& request, vx::ScanReport report) {
    request.stage = stage_t::completing;
    boost::asio::post(runtime_.io_context(), liveness_.guard([this, id = request.id, report = std::move(report)] {
                          complete(id, report);
                      }));
}

void tw_healer_t::on_scan_result(std::uint32_t serial, const vx::ScanReport& report) {
    const auto found = std::find_if(in_work_.begin(), in_work_.end(), [serial](const auto& entry) {
        return entry.second.stage == stage_t::engine && entry.second.serial == serial;
    });
    if (found == in_work_.end()) {
        drop_late_answer(serial, report);
        return;
    }
    request_t& request = found->second;
    const cf_log_behalf_t behalf(request.turn_uid);
    complete(request.id, request.kind == kind_t::cure_boot ? report : finish_file_cure(request, report));
}

void tw_healer_t::drop_late_answer(std::uint32_t serial, const vx::ScanReport& report) {
    CF_LOG(CF_DEBUG, "Cure: an answer of ScanEngine that nobody waits for, dropped: serial " << serial);
    given_up_.erase(serial);
    // A cleaned copy it made in the staging directory goes with it.
    const std::shared_ptr<tw_staging_dir_t> staging = runtime_.staging_dir();
    if (!staging || !report.has_new_path()) return;
    const std::string name = staging->name_inside(report.new_path());
    if (!name.empty()) ::unlinkat(staging->fd(), name.c_str(), 0);
}

void tw_healer_t::on_scan_info(std::uint32_t, const se::ScanFileInfo&) {}

void tw_healer_t::on_connector_error(const boost::system::error_code& error) {
    CF_LOG(CF_DEBUG, "Cure: ScanEngine disconnected: " << error.message());
    cf_drop_link(connector_);
    // Nothing the lost link carried is opened by the engine any more.
    given_up_.clear();
    // Requests at a handler or already failing are not the engine's.
    std::vector<std::uint64_t> lost;
    for (const auto& [id, request] : in_work_)
        if (request.stage == stage_t::engine) lost.push_back(id);
    for (const std::uint64_t id : lost) {
        request_t* request = in_work(id);
        if (!request) continue;
        if (request->resends == max_resends) {
            CF_LOG(CF_WARNING, "Cure: ScanEngine lost the link " << max_resends + 1 << " times, giving up: "
                                                                  << request->path);
            complete(id, failure_report(*request, proto_code(vx::EC_UNEXPECTED_ERROR)));
            continue;
        }
        ++request->resends;
        request->serial = 0;
        request->stage = stage_t::hubd;
    }
    for (const auto& [id, request] : in_work_)
        if (request.stage == stage_t::hubd) {
            need_engine();
            break;
        }
}

void tw_healer_t::complete(std::uint64_t id, const vx::ScanReport& report) {
    request_t* request = in_work(id);
    if (!request) return;
    const cf_log_behalf_t behalf(request->turn_uid);
    request->stage = stage_t::completing;
    request->deadline.reset();
    // The callback runs while its request still holds its place and its
    // uid's turn, so that a cure it queues waits behind it instead of
    // starting beside it.
    const callback_t callback = std::move(request->callback);
    const cf_liveness_t::watch_t watch = liveness_.watch();
    if (callback) callback(report);
    if (!watch.alive()) return;
    in_work_.erase(id);
    pump();
}

void tw_healer_t::close_connection() {
    given_up_.clear();
    cf_drop_link(connector_);
}
