/*
 * Steps around a scan that do not depend on the pipeline's owner. A path is first looked at with
 * the rights of the user who asked, then held open under the key from that look, and handed to the
 * engine under a path it can reach. The file object carries the state between steps: sending
 * stores the held file in it, and the engine's answer is later turned back into the user's path
 * through it. Failures before the engine come back through the error code; a finished report may
 * then be shared with the cloud services.
 */
#include "scan/internal/verdict_pipeline.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "cf/exception.h"
#include "cf/thread_check.h"
#include "core/credentials.h"
#include "core/held_file.h"
#include "core/path_walk.h"
#include "core/platform.h"
#include "core/staging_dir.h"
#include "core/user_fs.h"
#include "scan/gridd.h"

bool tw_check_file(const std::string& path, const tw_credentials_t* user, struct stat& st,
                   boost::system::error_code& ec, std::size_t* steps) {
    // With no user there is no switch and no read check: lstat alone decides, and steps stays as
    // it was.
    if (!user) {
        if (::lstat(path.c_str(), &st) == 0) return true;
        ec = cf_errno_code(errno);
        return false;
    }
    // The walk and the looks are the user's own: one switch for all of them.
    const tw_as_user_t scope(user);
    // Going on after a failed switch would ask the questions below with the wrong identity.
    if (scope.error() != 0) {
        ec = cf_errno_code(scope.error());
        return false;
    }
    int err = 0;
    // The kernel's one lookup of a path with no link on the way, as the
    // user, asks what the user's own lstat asks (search all the way); a path
    // through a link is walked below instead, which counts each element the
    // link leads through.
    int lookup = ENOSYS;
    tw_fd_t looked;
    if (tw_thread_credentials_supported()) {
        if (path.empty() || path.front() != '/') {
            ec = cf_errno_code(EINVAL);
            return false;
        }
        // O_PATH needs no read permission and does not block on a FIFO; reading is asked about
        // separately.
        looked.reset(tw_open_without_links(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW));
        lookup = looked ? 0 : errno;
    }
    // ENOSYS also stands for a lookup never tried, so it and ELOOP lead to the walk. Any other
    // result is final: a missing file gives ENOENT here and is not walked.
    if (lookup != ELOOP && lookup != ENOSYS) {
        if (steps) *steps += tw_walk_path_elements(path);
        err = lookup;
        if (err == 0) err = ::fstat(looked.get(), &st) == 0 ? 0 : errno;
        // Then whether the user may read the file.
        if (err == 0 && S_ISREG(st.st_mode)) err = tw_access_effective(looked.get(), "", R_OK, AT_EMPTY_PATH);
    } else {
        tw_walk_options_t options;
        options.user = user;
        options.steps = steps;
        boost::system::error_code walked;
        const tw_walk_parent_t parent = tw_walk_to_parent(path, options, walked);
        if (walked == boost::system::errc::permission_denied) {
            ec = vx::make_error_code(vx::EC_PERMISSION_DENIED);
            return false;
        }
        if (walked) {
            ec = walked;
            return false;
        }
        err = tw_user_fstatat(user, parent.dir.get(), parent.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
        if (err == 0 && S_ISREG(st.st_mode))
            err = tw_user_access(user, parent.dir.get(), parent.name.c_str(), R_OK, AT_SYMLINK_NOFOLLOW);
    }
    // Both branches meet here, so a refused search and a refused read give the caller the same
    // code.
    if (err == EACCES || err == EPERM) {
        ec = vx::make_error_code(vx::EC_PERMISSION_DENIED);
        return false;
    }
    if (err != 0) {
        ec = cf_errno_code(err);
        return false;
    }
    return true;
}

std::shared_ptr<tw_held_file_t> tw_hold_for_engine(const tw_file_t& file, const tw_credentials_t* user,
                                                   boost::system::error_code& ec) {
    tw_held_file_t::options_t options;
    options.user = user;
    // By now the path may name another file; the key ties the open to the one that was checked.
    auto held = std::make_shared<tw_held_file_t>(tw_held_file_t::open(file.path, file.key(), options, ec));
    if (ec) return nullptr;
    return held;
}

bool tw_send_held(tw_runtime_t& runtime, tw_se_connector_t& engine, tw_file_t& file,
                  std::shared_ptr<tw_held_file_t> held, std::uint32_t serial, std::optional<se::Priority> priority,
                  boost::system::error_code& ec) {
    CF_ASSERT_IO_THREAD(runtime.io_context());
    const std::shared_ptr<tw_staging_dir_t> staging = runtime.staging_dir();
    const std::string& handed = held->peer_path(staging.get(), tw_staged_copy_max_size, ec);
    if (ec) return false;
    if (priority)
        engine.scan_file_with_priority(serial, handed, *priority);
    else
        engine.scan_file(serial, handed);
    // Reached only once a path was obtained, so a failed call leaves the file unchanged. The time
    // is that of sending, not of the answer.
    file.report_time = tw_cache_seconds();
    file.held = std::move(held);
    return true;
}

std::string tw_engine_object_shown(const tw_file_t& file, const std::string& object) {
    // An object other than the handed path is shown as the engine named it.
    return file.held && object == file.held->handed_path() ? file.path : object;
}

std::optional<std::chrono::steady_clock::time_point> tw_cloud_hold_deadline(const tw_file_t& file,
                                                                            bool cloud_available) {
    constexpr std::chrono::seconds cloud_wait{2};
    if (file.cloud_state != 0 || file.cloud_ask_time == std::chrono::steady_clock::time_point{} || !cloud_available)
        return std::nullopt;
    // Asked at 10.0 s, a call at 10.5 s returns 12.0 s, and a call at 12.0 s returns nothing.
    const auto deadline = file.cloud_ask_time + cloud_wait;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    return deadline;
}

void tw_share_engine_verdict(const tw_verdict_services_t& services, vx::Application origin, const tw_file_t& file,
                             const vx::ScanReport& scanned) {
    if (file.sha1.empty() || tw_report_has_error(scanned)) return;
    if (tw_report_has_virus(scanned)) {
        tw_nimbusd_t& nimbusd = services.nimbusd;
        const vx::Virus* worst = tw_report_worst_virus(scanned);
        // A threat found while nimbusd is unavailable is not reported, and it never falls through
        // to the clean branch.
        if (worst && nimbusd.is_available())
            nimbusd.detect(origin, *worst, file.sha1, file.path, static_cast<std::uint32_t>(file.size), std::string());
    } else if (tw_gridd_enabled(services.runtime.config())) {
        services.gridd.report_clean(file.sha1, scanned.core_fingerprint());
    }
}
