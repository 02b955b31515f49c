#include "scan/internal/verdict_pipeline.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "cf/exception.h"
#include "cf/thread_check.h"
#include "core/held_file.h"
#include "core/path_walk.h"
#include "core/staging_dir.h"
#include "core/user_access.h"
#include "scan/gridd.h"

bool tw_check_file(const std::string& path, const tw_user_access_t* user, struct stat& st,
                   boost::system::error_code& ec, std::size_t* steps) {
    if (!user) {
        if (::lstat(path.c_str(), &st) == 0) return true;
        ec = cf_errno_code(errno);
        return false;
    }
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
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = cf_errno_code(errno);
        return false;
    }
    if (S_ISREG(st.st_mode) && !user->can_read(st.st_uid, st.st_gid, st.st_mode)) {
        ec = vx::make_error_code(vx::EC_PERMISSION_DENIED);
        return false;
    }
    return true;
}

std::shared_ptr<tw_held_file_t> tw_hold_for_engine(const tw_file_t& file, const tw_user_access_t* user,
                                                   boost::system::error_code& ec) {
    tw_held_file_t::options_t options;
    options.user = user;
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
    file.report_time = tw_cache_seconds();
    file.held = std::move(held);
    return true;
}

std::string tw_engine_object_shown(const tw_file_t& file, const std::string& object) {
    return file.held && object == file.held->handed_path() ? file.path : object;
}

std::optional<std::chrono::steady_clock::time_point> tw_cloud_hold_deadline(const tw_file_t& file,
                                                                            bool cloud_available) {
    constexpr std::chrono::seconds cloud_wait{2};
    if (file.cloud_state != 0 || file.cloud_ask_time == std::chrono::steady_clock::time_point{} || !cloud_available)
        return std::nullopt;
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
        if (worst && nimbusd.is_available())
            nimbusd.detect(origin, *worst, file.sha1, file.path, static_cast<std::uint32_t>(file.size), std::string());
    } else if (tw_gridd_enabled(services.runtime.config())) {
        services.gridd.report_clean(file.sha1, scanned.core_fingerprint());
    }
}
