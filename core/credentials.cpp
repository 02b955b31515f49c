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

// Switches the calling thread to `user`, or to the daemon itself for null.
int switch_to(const tw_credentials_t* user) noexcept {
    if (user == nullptr) {
        const tw_thread_ids_t& own = daemon_identity().ids;
        return tw_set_thread_credentials(own.fsuid, own.fsgid, own.groups);
    }
    return tw_set_thread_credentials(user->uid, user->gid, user->groups);
}

// Any change of a thread's credentials clears the process's dumpable flag.
void keep_dumpable() noexcept {
    const int wanted = daemon_identity().dumpable;
    if (wanted > 0 && tw_process_dumpable() != wanted) tw_set_process_dumpable(wanted);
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
    // A daemon that is not root (a test's) has only its own rights to act
    // with, and no right to switch.
    if (!tw_thread_credentials_supported() || ::geteuid() != 0) return;
    // Already acting as the one asked for: nothing to switch.
    if (user == nullptr ? previous_ == nullptr : previous_ != nullptr && *previous_ == *user) return;
    error_ = switch_to(user);
    if (error_ != 0) {
        // Whatever took is put back before the caller hears of it.
        if (const int back = switch_to(previous_); back != 0) cannot_switch_back(back);
        keep_dumpable();
        return;
    }
    switched_ = true;
    acting_as = user;
}

tw_as_user_t::~tw_as_user_t() {
    if (!switched_) return;
    if (const int back = switch_to(previous_); back != 0) cannot_switch_back(back);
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
    if (const int err = switch_to(nullptr); err != 0) cannot_switch_back(err);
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
