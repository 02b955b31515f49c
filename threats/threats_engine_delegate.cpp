#include "threats/threats_engine_delegate.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/held_file.h"
#include "core/runtime.h"
#include "core/stat_collector.h"
#include "core/user_access.h"
#include "quarantine/quarantine_store.h"
#include "scan/hash_worker.h"
#include "scan/report_text.h"
#include "threats/internal/chronometer.h"
#include "threat_ops/eliminator.h"
#include "threat_ops/healer.h"
#include "threats/threats_data_base.h"

tw_threats_engine_delegate_t::tw_threats_engine_delegate_t(const services_t& services)
    : services_(services), database_opener_(services.runtime, tw_threats_db_path) {}

tw_threats_engine_delegate_t::~tw_threats_engine_delegate_t() = default;

void tw_threats_engine_delegate_t::shutdown() {
    stopped_ = true;
    database_opener_.shutdown();
    hash_subscription_.disconnect();
    hash_waiters_.clear();
}

void tw_threats_engine_delegate_t::async_get_database(database_callback_t callback) {
    auto timed = make_chronometer(std::move(callback), "async_get_database");
    CF_LOG(CF_DEBUG, "async_get_database");
    database_opener_.async_open<tw_threats_data_base_sqlite_t>(std::move(timed));
}

void tw_threats_engine_delegate_t::async_compute_hashes(const tw_threats_engine_t::threat_ptr& threat, hashes_callback_t callback) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (stopped_) return;
    if (!hash_subscription_.connected()) {
        hash_subscription_ = services_.hash_worker.hashed.connect(
            [this](const tw_file_key_t& key, const std::exception_ptr& error, const tw_hash_set_t& hashes) {
                on_hashed(key, error, hashes);
            });
    }
    auto file = std::make_shared<const tw_file_t>(threat->report().object(), threat->stat());
    const tw_file_key_t key(threat->stat().dev(), threat->stat().ino());
    hash_waiters_.emplace(key, waiter_t(file, make_chronometer(std::move(callback), "async_compute_hashes")));
    // Every request is hashed: an earlier one for the key may be of a file
    // that has changed since.
    services_.hash_worker.enqueue(file);
}

void tw_threats_engine_delegate_t::on_hashed(const tw_file_key_t& key, const std::exception_ptr& error,
                                             const tw_hash_set_t& hashes) {
    const auto range = hash_waiters_.equal_range(key);
    if (range.first == range.second) return;
    std::vector<waiter_t> waiters;
    for (auto it = range.first; it != range.second; ++it) waiters.push_back(std::move(it->second));
    hash_waiters_.erase(range.first, range.second);
    if (hash_waiters_.empty()) hash_subscription_.disconnect();
    const boost::system::error_code code = error ? cf_error_code_from_exception_ptr(error) : boost::system::error_code();
    for (waiter_t& waiter : waiters) {
        if (code && code != boost::system::errc::no_such_file_or_directory) {
            CF_LOG(CF_WARNING, "Cannot compute hash: " << cf_exception_ptr_text(error) << ": "
                                                       << tw_quoted_path(waiter.first->path));
        }
        waiter.second(code, code ? tw_hash_set_t() : hashes);
    }
}

void tw_threats_engine_delegate_t::async_delete(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t uid,
                                                std::uint32_t turn_uid, checked_file_t file,
                                                error_callback_t callback) {
    auto timed = make_chronometer(std::move(callback), "async_delete");
    services_.quarantine.async_delete(turn_uid, uid, threat, std::move(file),
                                      [timed](boost::system::error_code ec) { timed(ec); });
}

void tw_threats_engine_delegate_t::async_cure(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t uid,
                                              std::uint32_t turn_uid, report_callback_t callback) {
    services_.healer.cure(threat->current_path(), tw_file_key_t(threat->stat().dev(), threat->stat().ino()), uid,
                          turn_uid, make_chronometer(std::move(callback), "async_cure"));
}

void tw_threats_engine_delegate_t::async_cure_boot(const tw_threats_engine_t::threat_ptr& threat, bool shell_trace,
                                                   report_callback_t callback) {
    services_.healer.cure_boot(threat->current_path(), shell_trace,
                               make_chronometer(std::move(callback), "async_cure_boot"));
}

void tw_threats_engine_delegate_t::async_quarantine(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t,
                                                    std::uint32_t turn_uid, checked_file_t file,
                                                    error_callback_t callback) {
    services_.quarantine.async_quarantine(turn_uid, threat, std::move(file),
                                          make_chronometer(std::move(callback), "async_quarantine"));
}

void tw_threats_engine_delegate_t::async_eliminate(const tw_threats_engine_t::threat_ptr& threat, error_callback_t callback) {
    services_.eliminator.async_eliminate(threat->current_path(),
                                         make_chronometer(std::move(callback), "async_eliminate"));
}

namespace {

// What the user may do to the threat's file, judged on the file found at the
// threat's current path as the user could reach it; that file, held with its
// directory, is what the operation then acts on.
tw_threats_engine_t::delegate_t::checked_file_t check_file_access(const tw_threat_t& threat,
                                                                  const tw_user_access_t* user, vx::ThreatOp op) {
    tw_held_file_t::options_t options;
    options.user = user;
    options.keep_directory = true;
    options.check_read = false;
    boost::system::error_code ec;
    auto file = std::make_shared<tw_held_file_t>(tw_held_file_t::open(
        threat.current_path(), tw_file_key_t(threat.stat().dev(), threat.stat().ino()), options, ec));
    if (ec == vx::make_error_code(vx::EC_PERMISSION_DENIED)) cf_throw(vx::EC_PERMISSION_DENIED);
    // Gone, moved, replaced, or a link now: not the threat's file.
    if (ec) cf_throw(vx::EC_FILE_WAS_CHANGED);
    if (!user) return file;
    const struct stat& st = file->st();
    const bool cures = op == vx::THREAT_OP_CURE || op == vx::THREAT_OP_CURE_OR_QUARANTINE ||
                       op == vx::THREAT_OP_CURE_OR_DELETE;
    const bool removes = op != vx::THREAT_OP_CURE;
    if (cures && !user->can_write(st.st_uid, st.st_gid, st.st_mode)) cf_throw(vx::EC_PERMISSION_DENIED);
    if (removes) {
        struct stat dir {};
        if (::fstat(file->dir(), &dir) != 0) cf_throw_errno(errno, "fstat");
        if (!user->can_remove(dir, st)) cf_throw(vx::EC_PERMISSION_DENIED);
    }
    return file;
}

// Ignore: the threat's owner as recorded when it was found. A mode that let
// others write the file gave them no say over another's threat.
bool may_answer_for(const tw_threat_t& threat, std::uint32_t uid) {
    const vx::FileStat& st = threat.stat();
    return st.has_uid() && st.uid() == uid;
}

}  // namespace

tw_threats_engine_delegate_t::checked_file_t tw_threats_engine_delegate_t::check_access(
    const tw_threats_engine_t::threat_ptr& threat, std::uint32_t uid, vx::Application origin, vx::ThreatOp op) {
    const bool root = uid == 0;
    checked_file_t file;
    const bool touches_no_file = op == vx::THREAT_OP_IGNORE || op == vx::THREAT_OP_REPORT;
    if (touches_no_file) {
        if (!root && !may_answer_for(*threat, uid)) cf_throw(vx::EC_PERMISSION_DENIED);
    } else if (threat->report().boot()) {
        // A boot record lives on a device node: the user must be able to
        // write it.
        if (!root) {
            struct stat st {};
            if (::lstat(threat->current_path().c_str(), &st) != 0)
                cf_throw_errno(errno, "lstat");
            if (!tw_user_access_t(uid).can_write(st.st_uid, st.st_gid, st.st_mode)) cf_throw(vx::EC_PERMISSION_DENIED);
        }
    } else if (root) {
        file = check_file_access(*threat, nullptr, op);
    } else {
        const tw_user_access_t user(uid);
        file = check_file_access(*threat, &user, op);
    }
    if (origin == vx::APP_LINUX_UI && (!root || op == vx::THREAT_OP_IGNORE) && !tw_report_is_archive(threat->report()) &&
        !tw_report_is_mail(threat->report())) {
        const vx::Virus* worst = tw_report_worst_virus(threat->report());
        if (worst && (worst->type() == vx::SE_KNOWN_VIRUS || worst->type() == vx::SE_VIRUS_VARIANT)) {
            cf_throw(vx::EC_PERMISSION_DENIED);
        }
    }
    return file;
}

void tw_threats_engine_delegate_t::get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw boost::filesystem::filesystem_error("lstat", path, cf_errno_code(errno));
    }
    stat.set_dev(static_cast<std::uint64_t>(st.st_dev));
    stat.set_ino(static_cast<std::uint64_t>(st.st_ino));
    stat.set_uid(st.st_uid);
    stat.set_gid(st.st_gid);
    stat.set_mode(st.st_mode & 0xffffu);
    stat.set_ctime(static_cast<std::uint64_t>(st.st_ctim.tv_sec));

    const tw_account_lookup_t lookup = tw_look_up_account(st.st_uid);
    if (lookup.account) owner = lookup.account->name;
    // getpwuid_r reports through its result; errno may hold what the lookup
    // backends left.
    const int err = lookup.result ? lookup.result : (lookup.account ? 0 : lookup.left_errno);
    if (err) CF_LOG(CF_WARNING, "getpwuid_r: " << std::strerror(err));
}

boost::signals2::connection tw_threats_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return services_.runtime.config_signal.connect(
        [callback = std::move(callback)](const tw_config_t&) { callback(); });
}

void tw_threats_engine_delegate_t::count_neutralization(std::uint32_t origin, std::uint32_t pid,
                                                        std::uint32_t event_code) {
    services_.stats.add_neutralized(static_cast<vx::Application>(origin), pid, event_code);
}
