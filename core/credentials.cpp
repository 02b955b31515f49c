#include "core/credentials.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cf/app.h"
#include "cf/log.h"
#include "cf/exception.h"
#include "core/platform.h"
#include "core/user_access.h"

namespace {

// The daemon's own identity, read before main runs and before any thread
// can switch: what every switch goes back to.
struct daemon_identity_t {
    tw_thread_ids_t ids = tw_thread_credentials();
    int dumpable = tw_process_dumpable();
};

const daemon_identity_t& daemon_identity() {
    static const daemon_identity_t identity;
    return identity;
}

// Read at load time, while the process has one thread that acts as itself.
[[maybe_unused]] const daemon_identity_t& identity_at_load = daemon_identity();

std::atomic<bool>& switching_enabled() {
    static std::atomic<bool> enabled(tw_platform_thread_credentials);
    return enabled;
}

thread_local const tw_credentials_t* acting_as = nullptr;

[[noreturn]] void cannot_switch_back(int err) noexcept {
    // Without a sink yet the line would only be buffered and lost with _exit.
    cf_ensure_log_sink(CF_NOTICE);
    CF_LOG(CF_ERROR, "Credentials: cannot act as the daemon again: " << std::strerror(err));
    cf_exit_now(vx::EC_INVALID_STATE);
}

// One identity a thread can act with: a user's, or the daemon's own.
struct identity_t {
    std::uint32_t uid;
    std::uint32_t gid;
    const std::vector<std::uint32_t>& groups;
};

identity_t identity_of(const tw_credentials_t* user) {
    if (user == nullptr) {
        const tw_thread_ids_t& own = daemon_identity().ids;
        return {own.fsuid, own.fsgid, own.groups};
    }
    return {user->uid, user->gid, user->groups};
}

// Switches the calling thread from `from` to `to` (null: the daemon itself):
// the groups and the gid before the uid, so that the rights of the uid are
// never joined by groups not yet set; what is already in place is left
// alone. On a failure what changed is put back (ending the process when it
// cannot be) and the errno returned.
int switch_between(const tw_credentials_t* from, const tw_credentials_t* to) noexcept {
    const identity_t a = identity_of(from), b = identity_of(to);
    const bool groups = a.groups != b.groups, gid = a.gid != b.gid;
    if (groups) {
        if (const int err = tw_set_thread_groups(b.groups); err != 0) return err;
    }
    if (gid) {
        if (const int err = tw_set_thread_fsgid(b.gid); err != 0) {
            if (groups && tw_set_thread_groups(a.groups) != 0) cannot_switch_back(err);
            return err;
        }
    }
    if (a.uid != b.uid) {
        if (const int err = tw_set_thread_fsuid(b.uid); err != 0) {
            if ((gid && tw_set_thread_fsgid(a.gid) != 0) || (groups && tw_set_thread_groups(a.groups) != 0))
                cannot_switch_back(err);
            return err;
        }
    }
    return 0;
}

// Any change of a thread's credentials clears the process's dumpable flag.
void keep_dumpable() noexcept {
    const int wanted = daemon_identity().dumpable;
    if (wanted > 0) tw_set_process_dumpable(wanted);
}

}  // namespace

tw_credentials_t::tw_credentials_t(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups)
    : uid(uid), gid(gid), groups(std::move(groups)) {
    std::sort(this->groups.begin(), this->groups.end());
    this->groups.erase(std::unique(this->groups.begin(), this->groups.end()), this->groups.end());
}

std::string tw_credentials_t::to_string() const {
    std::string s = "uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) + " groups=";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i != 0) s += ',';
        s += std::to_string(groups[i]);
    }
    return s;
}

tw_credentials_ptr tw_bare_credentials(std::uint32_t uid) {
    if (uid == 0) return nullptr;
    return std::make_shared<const tw_credentials_t>(uid, tw_no_account_gid, std::vector<std::uint32_t>{});
}

tw_credentials_ptr tw_credentials_or_bare(const tw_credentials_ptr& user, std::uint32_t uid) {
    if (uid == 0) return nullptr;
    return user ? user : tw_bare_credentials(uid);
}

bool tw_thread_credentials_supported() noexcept { return switching_enabled().load(std::memory_order_relaxed); }

void tw_set_thread_credentials_enabled(bool enabled) noexcept {
    switching_enabled().store(enabled && tw_platform_thread_credentials, std::memory_order_relaxed);
}

tw_as_user_t::tw_as_user_t(const tw_credentials_t* user) noexcept : previous_(acting_as) {
    if (user != nullptr && user->is_root()) user = nullptr;
    if (!tw_thread_credentials_supported()) return;
    // Already acting as the one asked for: nothing to switch.
    if (user == nullptr ? previous_ == nullptr : previous_ != nullptr && *previous_ == *user) return;
    error_ = switch_between(previous_, user);
    if (error_ != 0) {
        keep_dumpable();
        // A daemon that is not root (a test's) has only its own rights to
        // act with, and no right to switch: it acts as itself.
        if (error_ == EPERM && ::geteuid() != 0) error_ = 0;
        return;
    }
    switched_ = true;
    acting_as = user;
}

tw_as_user_t::~tw_as_user_t() {
    if (!switched_) return;
    // Back the way it came: the uid first, so the thread never holds a
    // user's uid with the daemon's groups.
    const identity_t a = identity_of(acting_as), b = identity_of(previous_);
    if (a.uid != b.uid) {
        if (const int err = tw_set_thread_fsuid(b.uid); err != 0) cannot_switch_back(err);
    }
    if (a.gid != b.gid) {
        if (const int err = tw_set_thread_fsgid(b.gid); err != 0) cannot_switch_back(err);
    }
    if (a.groups != b.groups) {
        if (const int err = tw_set_thread_groups(b.groups); err != 0) cannot_switch_back(err);
    }
    acting_as = previous_;
    keep_dumpable();
}

const tw_credentials_t* tw_as_user_t::current() noexcept { return acting_as; }

void tw_reset_thread_credentials() noexcept {
    acting_as = nullptr;
    if (!tw_platform_thread_credentials || ::geteuid() != 0) return;
    const tw_thread_ids_t now = tw_thread_credentials();
    const tw_thread_ids_t& own = daemon_identity().ids;
    if (now.fsuid == own.fsuid && now.fsgid == own.fsgid && now.groups == own.groups) return;
    // Whatever the thread inherited, it takes the daemon's identity whole.
    if (const int err = tw_set_thread_fsuid(own.fsuid); err != 0) cannot_switch_back(err);
    if (const int err = tw_set_thread_fsgid(own.fsgid); err != 0) cannot_switch_back(err);
    if (const int err = tw_set_thread_groups(own.groups); err != 0) cannot_switch_back(err);
    keep_dumpable();
}

boost::thread tw_start_worker(std::function<void()> body) {
    // Signals belong to the I/O thread; the worker starts with them blocked.
    const tw_daemon_signals_blocked_t blocked;
    return boost::thread([body = std::move(body)]() mutable {
        tw_reset_thread_credentials();
        body();
    });
}

tw_credentials_t tw_look_up_credentials(std::uint32_t uid) {
    if (uid == 0) return tw_credentials_t(0, 0, {});
    std::vector<char> buffer(1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string name;
    gid_t gid = tw_no_account_gid;
    {
        // The database's backends share state with the lookups that take no buffer.
        const boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
        int result = 0;
        for (;;) {
            result = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
            if (result != ERANGE) break;
            buffer.resize(buffer.size() * 2);
        }
        if (found == nullptr) return tw_credentials_t(uid, tw_no_account_gid, {});
        name = found->pw_name ? found->pw_name : "";
        gid = found->pw_gid;
        std::vector<gid_t> groups(32);
        for (int tries = 0; tries < 8; ++tries) {
            int count = static_cast<int>(groups.size());
            if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
                groups.resize(static_cast<std::size_t>(count));
                return tw_credentials_t(uid, static_cast<std::uint32_t>(gid),
                                        std::vector<std::uint32_t>(groups.begin(), groups.end()));
            }
            // Too small: `count` says how many there are.
            groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
        }
    }
    // A group database that keeps answering differently: the primary group only.
    return tw_credentials_t(uid, static_cast<std::uint32_t>(gid), {static_cast<std::uint32_t>(gid)});
}

tw_account_credentials_t::tw_account_credentials_t(std::chrono::steady_clock::duration lifetime, lookup_t lookup,
                                                   clock_t clock)
    : lifetime_(lifetime), lookup_(std::move(lookup)), clock_(std::move(clock)) {}

tw_credentials_ptr tw_account_credentials_t::find(std::uint32_t uid) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = kept_.find(uid);
    if (it == kept_.end() || clock_() - it->second.looked_up >= lifetime_) return nullptr;
    return it->second.credentials;
}

tw_credentials_ptr tw_account_credentials_t::get(std::uint32_t uid) {
    if (tw_credentials_ptr kept = find(uid)) return kept;
    // Looked up outside the lock: a slow database holds no other uid's caller.
    auto looked_up = std::make_shared<const tw_credentials_t>(lookup_(uid));
    const auto now = clock_();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= max_kept && kept_.find(uid) == kept_.end()) {
        auto oldest = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->second.looked_up < oldest->second.looked_up) oldest = it;
        kept_.erase(oldest);
    }
    kept_[uid] = kept_t{looked_up, now};
    return looked_up;
}
