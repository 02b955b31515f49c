/*
 * Carries out the threats engine's requests with the daemon's shared workers: the database opener,
 * hash worker, quarantine store, healer and eliminator. `check_access` decides whether an
 * operation may go ahead and returns the file it opened; hashing, quarantine and deletion then act
 * on that held file, while a cure goes by path together with device and inode. Hash results arrive
 * through one signal and are matched to waiting callbacks by file key. After `shutdown`, hash
 * requests are dropped and waiting hash callbacks are destroyed without being called.
 */
#include "threats/threats_engine_delegate.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/credentials.h"
#include "core/held_file.h"
#include "core/path_walk.h"
#include "core/runtime.h"
#include "core/stat_collector.h"
#include "core/user_access.h"
#include "core/user_fs.h"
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
    // Set first, because a hash failure already posted to the loop looks at this flag before it
    // calls back.
    stopped_ = true;
    database_opener_.shutdown();
    hash_subscription_.disconnect();
    // Destroys the stored callbacks uncalled, along with whatever they captured.
    hash_waiters_.clear();
}

void tw_threats_engine_delegate_t::async_get_database(database_callback_t callback) {
    auto timed = make_chronometer(std::move(callback), "async_get_database");
    CF_LOG(CF_DEBUG, "async_get_database");
    database_opener_.async_open<tw_threats_data_base_sqlite_t>(std::move(timed));
}

void tw_threats_engine_delegate_t::async_compute_hashes(const tw_threats_engine_t::threat_ptr& threat,
                                                        const checked_file_t& checked, const tw_credentials_ptr& user,
                                                        std::uint32_t turn_uid, hashes_callback_t callback) {
    // The waiter map and the subscription are used here without a lock, so calls have to stay on
    // the I/O thread.
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (stopped_) return;
    auto timed = make_chronometer(std::move(callback), "async_compute_hashes");
    auto file = std::make_shared<const tw_file_t>(threat->report().object(), threat->stat());
    const tw_file_key_t key(threat->stat().dev(), threat->stat().ino());
    // The worker reads a descriptor of its own: the file the check holds,
    // or one held here; never a path opened again.
    boost::system::error_code ec;
    tw_fd_t held;
    if (checked && checked->valid()) {
        // The duplicate refers to the same open file but closes independently, so the worker can
        // go on reading after the check's holder has let go. CLOEXEC keeps it out of programs the
        // daemon starts.
        held = tw_fd_t(::fcntl(checked->fd(), F_DUPFD_CLOEXEC, 0));
        if (!held) ec = cf_errno_code(errno);
    } else {
        // As the asker: its digest is read only where the kernel lets it read.
        tw_held_file_t::options_t options;
        options.user = user.get();
        // The key makes the open fail when the path now leads to another file. `own` lives only to
        // the end of this branch, hence the duplicate for the worker.
        tw_held_file_t own = tw_held_file_t::open(file->path, key, options, ec);
        if (!ec) held = tw_fd_t(::fcntl(own.fd(), F_DUPFD_CLOEXEC, 0));
        // errno is read only when the open succeeded and the duplication failed; otherwise `ec`
        // already holds the real cause and must not be overwritten.
        if (!ec && !held) ec = cf_errno_code(errno);
    }
    if (ec) {
        // A file that has vanished is reported to the caller but not logged. Other failures are
        // logged with a limit per `turn_uid`.
        if (ec != boost::system::errc::no_such_file_or_directory)
            CF_LOG_LIMITED(CF_WARNING, turn_uid, "hash failed",
                           "Cannot compute hash: " << ec.message() << ": " << tw_quoted_path(file->path));
        // Posted rather than called directly, so the callback never runs inside the caller's own
        // request. The flag is tested again when the handler runs, since a shutdown may have come
        // in between.
        boost::asio::post(services_.runtime.io_context(), liveness_.guard([this, timed, ec] {
                              if (!stopped_) timed(ec, tw_hash_set_t());
                          }));
        return;
    }
    // The signal is connected only while something waits: the first waiter connects it, and
    // `on_hashed` disconnects it when the map is empty.
    if (!hash_subscription_.connected()) {
        hash_subscription_ = services_.hash_worker.hashed.connect(
            [this](const tw_file_key_t& key, const std::exception_ptr& error, const tw_hash_set_t& hashes) {
                on_hashed(key, error, hashes);
            });
    }
    // The waiter goes in before the job is queued, so a result always finds it. It keeps `file`
    // for the path in a later warning, and `turn_uid` for that warning's limit.
    hash_waiters_.emplace(key, waiter_t{file, std::move(timed), turn_uid});
    // Every request is hashed: an earlier one for the key may be of a file
    // that has changed since.
    services_.hash_worker.enqueue(file, turn_uid, this, std::move(held));
}

void tw_threats_engine_delegate_t::on_hashed(const tw_file_key_t& key, const std::exception_ptr& error,
                                             const tw_hash_set_t& hashes) {
    const auto range = hash_waiters_.equal_range(key);
    // The signal belongs to the shared worker, so a result may be for a file nobody waits for
    // here; it is passed over.
    if (range.first == range.second) return;
    // The waiters are moved out and erased before any callback runs. A callback may ask for
    // another hash or shut the delegate down, and either would change the map while it was being
    // walked.
    std::vector<waiter_t> waiters;
    for (auto it = range.first; it != range.second; ++it) waiters.push_back(std::move(it->second));
    hash_waiters_.erase(range.first, range.second);
    // Done before the callbacks as well: one that asks for a new hash then finds the signal
    // disconnected and connects it again, instead of losing that connection afterwards.
    if (hash_waiters_.empty()) hash_subscription_.disconnect();
    const boost::system::error_code code = error ? cf_error_code_from_exception_ptr(error) : boost::system::error_code();
    for (waiter_t& waiter : waiters) {
        if (code && code != boost::system::errc::no_such_file_or_directory) {
            CF_LOG_LIMITED(CF_WARNING, waiter.turn_uid, "hash failed",
                           "Cannot compute hash: " << cf_exception_ptr_text(error) << ": "
                                                   << tw_quoted_path(waiter.file->path));
        }
        // A failure always comes with an empty set, so digests are never delivered next to an
        // error.
        waiter.callback(code, code ? tw_hash_set_t() : hashes);
    }
}

void tw_threats_engine_delegate_t::async_delete(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t,
                                                const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                                checked_file_t file, error_callback_t callback) {
    auto timed = make_chronometer(std::move(callback), "async_delete");
    // Deletion goes through the quarantine store too. Moving `file` passes on this reference to
    // the checked file, so the name removed is that of the file the check opened. The unnamed uid
    // is not used; the rights travel in `user`.
    services_.quarantine.async_delete(turn_uid, user, threat, std::move(file),
                                      [timed](boost::system::error_code ec) { timed(ec); });
}

void tw_threats_engine_delegate_t::async_cure(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t,
                                              const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                              report_callback_t callback) {
    // The healer gets a path rather than the held file, so the device and inode go along to
    // identify the threat's file at that path.
    services_.healer.cure(threat->current_path(), tw_file_key_t(threat->stat().dev(), threat->stat().ino()), user,
                          turn_uid, make_chronometer(std::move(callback), "async_cure"));
}

void tw_threats_engine_delegate_t::async_cure_boot(const tw_threats_engine_t::threat_ptr& threat, bool shell_trace,
                                                   report_callback_t callback) {
    // A boot threat's path is a device, and `check_access` returns no held file for it, so neither
    // a file key nor credentials are passed.
    services_.healer.cure_boot(threat->current_path(), shell_trace,
                               make_chronometer(std::move(callback), "async_cure_boot"));
}

void tw_threats_engine_delegate_t::async_quarantine(const tw_threats_engine_t::threat_ptr& threat, std::uint32_t,
                                                    const tw_credentials_ptr& user, std::uint32_t turn_uid,
                                                    checked_file_t file, error_callback_t callback) {
    services_.quarantine.async_quarantine(turn_uid, user, threat, std::move(file),
                                          make_chronometer(std::move(callback), "async_quarantine"));
}

void tw_threats_engine_delegate_t::async_eliminate(const tw_threats_engine_t::threat_ptr& threat, error_callback_t callback) {
    services_.eliminator.async_eliminate(threat->current_path(),
                                         make_chronometer(std::move(callback), "async_eliminate"));
}

namespace {

// The threat's file found at its current path as the user reaches it (the
// daemon: null), held with its directory: what the operation then acts on.
// A cure's right is proved by the user's own open of it for writing; a
// removal is proved later by the removal itself.
tw_threats_engine_t::delegate_t::checked_file_t check_file_access(const tw_threat_t& threat,
                                                                  const tw_credentials_t* user, vx::ThreatOp op) {
    tw_held_file_t::options_t options;
    options.user = user;
    // Quarantine and deletion remove a name from its directory, so the directory is held together
    // with the file.
    options.keep_directory = true;
    options.check_read = false;
    boost::system::error_code ec;
    auto file = std::make_shared<tw_held_file_t>(tw_held_file_t::open(
        threat.current_path(), tw_file_key_t(threat.stat().dev(), threat.stat().ino()), options, ec));
    // A denial is kept apart from the failures below, so a user who cannot reach the file is not
    // told that it has changed.
    if (ec == vx::make_error_code(vx::EC_PERMISSION_DENIED)) cf_throw(vx::EC_PERMISSION_DENIED);
    // Gone, moved, replaced, or a link now: not the threat's file.
    if (ec) cf_throw(vx::EC_FILE_WAS_CHANGED);
    // The combined operations start with a cure, so they need the right to write as well. A user
    // who may remove the file but not write it passes this check for a plain deletion, yet is
    // refused for cure-or-delete.
    const bool cures = op == vx::THREAT_OP_CURE || op == vx::THREAT_OP_CURE_OR_QUARANTINE ||
                       op == vx::THREAT_OP_CURE_OR_DELETE;
    // With root's rights `user` is null and no proof of writing is asked for.
    if (user && cures) {
        tw_open_to_cure(user, *file, ec);
        if (ec == vx::make_error_code(vx::EC_FILE_WAS_CHANGED)) cf_throw(vx::EC_FILE_WAS_CHANGED);
        if (ec) cf_throw(vx::EC_PERMISSION_DENIED);
    }
    return file;
}

// A boot record's device: the user must be able to write what its path
// leads to, as the kernel answers the user at the end of a walk made as the
// user.
bool may_write_device(const std::string& path, const tw_credentials_t* user) {
    tw_walk_options_t options;
    options.user = user;
    boost::system::error_code ec;
    // The last name is then checked relative to the directory the walk opened, so the path is not
    // resolved a second time. If the walk fails, the answer is no and `parent` is not used.
    const tw_walk_parent_t parent = tw_walk_to_parent(path, options, ec);
    return !ec && tw_user_access(user, parent.dir.get(), parent.name.c_str(), W_OK) == 0;
}

// Ignore: the threat's owner as recorded when it was found. A mode that let
// others write the file gave them no say over another's threat.
bool may_answer_for(const tw_threat_t& threat, std::uint32_t uid) {
    const vx::FileStat& st = threat.stat();
    // An unset protobuf number reads as 0, so presence is tested too and a threat without a
    // recorded owner matches nobody.
    return st.has_uid() && st.uid() == uid;
}

}  // namespace

// Three checks run in order: the credentials must belong to the uid, the asker must have the right
// this kind of operation needs, and the desktop interface has limits of its own. The result is
// empty for ignore, report and boot threats, which open no file here; callers must expect that.
tw_threats_engine_delegate_t::checked_file_t tw_threats_engine_delegate_t::check_access(
    const tw_threats_engine_t::threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
    vx::Application origin, vx::ThreatOp op) {
    const bool root = uid == 0;
    // A user's rights are its credentials': with none, none.
    if (!root && (!user || user->uid != uid)) cf_throw(vx::EC_PERMISSION_DENIED);
    const tw_credentials_t* as = root ? nullptr : user.get();
    checked_file_t file;
    const bool touches_no_file = op == vx::THREAT_OP_IGNORE || op == vx::THREAT_OP_REPORT;
    if (touches_no_file) {
        if (!root && !may_answer_for(*threat, uid)) cf_throw(vx::EC_PERMISSION_DENIED);
    } else if (threat->report().boot()) {
        if (!root && !may_write_device(threat->current_path(), as)) cf_throw(vx::EC_PERMISSION_DENIED);
    } else {
        file = check_file_access(*threat, as, op);
    }
    // From the desktop interface, a known virus or variant outside archives and mail is closed to
    // non-root users for every operation, and to root for ignoring only: root may cure it but not
    // ignore it. Coming last, this leaves an earlier error such as EC_FILE_WAS_CHANGED to be
    // reported first.
    if (origin == vx::APP_LINUX_UI && (!root || op == vx::THREAT_OP_IGNORE) && !tw_report_is_archive(threat->report()) &&
        !tw_report_is_mail(threat->report())) {
        const vx::Virus* worst = tw_report_worst_virus(threat->report());
        // A report without any virus gives null here and passes.
        if (worst && (worst->type() == vx::SE_KNOWN_VIRUS || worst->type() == vx::SE_VIRUS_VARIANT)) {
            cf_throw(vx::EC_PERMISSION_DENIED);
        }
    }
    return file;
}

void tw_threats_engine_delegate_t::get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) {
    struct stat st {};
    // lstat describes a symbolic link itself, not the file it points to.
    if (::lstat(path.c_str(), &st) != 0) {
        throw boost::filesystem::filesystem_error("lstat", path, cf_errno_code(errno));
    }
    stat.set_dev(static_cast<std::uint64_t>(st.st_dev));
    stat.set_ino(static_cast<std::uint64_t>(st.st_ino));
    stat.set_uid(st.st_uid);
    stat.set_gid(st.st_gid);
    // The low 16 bits hold both the file type and the permissions: a regular file with mode 0644
    // stays 0100644.
    stat.set_mode(st.st_mode & 0xffffu);
    // Only whole seconds are kept, so two changes within one second give the same value.
    stat.set_ctime(static_cast<std::uint64_t>(st.st_ctim.tv_sec));

    const tw_account_lookup_t lookup = tw_look_up_account(st.st_uid);
    // Without an account for the uid, `owner` keeps what the caller passed in.
    if (lookup.account) owner = lookup.account->name;
    // getpwuid_r reports through its result; errno may hold what the lookup
    // backends left.
    const int err = lookup.result ? lookup.result : (lookup.account ? 0 : lookup.left_errno);
    if (err) CF_LOG(CF_WARNING, "getpwuid_r: " << std::strerror(err));
}

// The delegate keeps no copy of this connection and its `shutdown` does not cut it. The caller has
// to disconnect it before whatever `callback` uses goes away, because destroying a plain signals2
// connection does not disconnect it.
boost::signals2::connection tw_threats_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return services_.runtime.config_signal.connect(
        [callback = std::move(callback)](const tw_config_t&) { callback(); });
}

void tw_threats_engine_delegate_t::count_neutralization(std::uint32_t origin, std::uint32_t pid,
                                                        std::uint32_t event_code) {
    // The cast does not check its value, so `origin` has to be a number of the vx::Application
    // enum.
    services_.stats.add_neutralized(static_cast<vx::Application>(origin), pid, event_code);
}
