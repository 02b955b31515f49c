/*
 * Counts what client sessions hold and decides whether they may hold more. A container charges its
 * budget, the budget passes the charge to an account, and the account checks the limits and then
 * moves its share in the ledger, which keeps the totals per uid and those of all non-root uids.
 * Each share is thus recorded twice, in the account and in the ledger's total, and the two must
 * change together. Forced charges skip the checks but are still counted, so later tries see them.
 */
#include "session/client_limits.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cf/thread_check.h"

namespace {

// The enumerators count from 0 without gaps, so each is its own slot in the arrays: sessions is 0
// and copy_rebuilds 13, the last of 14. A new one needs tw_client_resource_count raised with it.
std::size_t index_of(tw_client_resource_t r) { return static_cast<std::size_t>(r); }

// A container's charges, made to the account of its session while it lives;
// or, for a budget that keeps its own account (`keep`), while the budget does.
class account_budget_t final : public tw_client_budget_t {
public:
    // account_ alone does not keep the account alive. With `keep`, kept_ holds a second, owning
    // pointer to the same account.
    account_budget_t(const std::shared_ptr<tw_client_account_t>& account, tw_client_resource_t r, bool keep = false)
        : account_(account), kept_(keep ? account : nullptr), resource_(r) {}

    // Once the account is gone the charge is refused, so a container that outlives its session
    // takes no new items.
    bool try_charge(std::uint64_t bytes) override {
        const auto account = account_.lock();
        return account && account->try_add(resource_, bytes);
    }
    // Passes every bound, so the share may end above what try_charge would allow. Without an
    // account nothing is counted.
    void charge(std::uint64_t bytes) override {
        if (const auto account = account_.lock()) account->set(resource_, account->own(resource_) + bytes);
    }
    // The share stops at zero if more is released than it holds, and a release after the account
    // has gone does nothing, since the account gave its share back already.
    void release(std::uint64_t bytes) override {
        if (const auto account = account_.lock()) account->remove(resource_, bytes);
    }

private:
    const std::weak_ptr<tw_client_account_t> account_;
    const std::shared_ptr<tw_client_account_t> kept_;
    const tw_client_resource_t resource_;
};

}  // namespace

bool tw_client_is_queued(tw_client_resource_t r) {
    switch (r) {
    case tw_client_resource_t::proxy_requests:
    case tw_client_resource_t::flow_files:
    case tw_client_resource_t::temporary_threats:
    case tw_client_resource_t::threat_requests:
    case tw_client_resource_t::quarantine_requests:
    case tw_client_resource_t::scan_requests: return true;
    default: return false;
    }
}

// Every queued resource is memory too, so queued work counts against both budgets. Sessions, scan
// tasks, token checks and descriptors are counted in pieces, not bytes, and must stay out of this
// sum.
bool tw_client_is_memory(tw_client_resource_t r) {
    return r == tw_client_resource_t::reply_bytes || r == tw_client_resource_t::unfinished_bytes ||
           r == tw_client_resource_t::socket_buffers || r == tw_client_resource_t::copy_rebuilds ||
           tw_client_is_queued(r);
}

std::uint64_t tw_descriptor_limit() {
    struct rlimit limit {};
    // An unlimited or unreadable limit becomes 1,048,576, a finite number from which the reserve
    // can be computed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return limit.rlim_cur;
}

std::uint64_t tw_socket_send_buffer(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size < 0) return 0;
    return static_cast<std::uint64_t>(size);
}

std::uint64_t tw_default_socket_buffer() {
    // Asked once and kept for the life of the process, including the 0 of a failed attempt; the
    // memory budget then has no extra room for socket buffers.
    static const std::uint64_t size = [] {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::uint64_t{0};
        const std::uint64_t asked = tw_socket_send_buffer(fds[0]);
        ::close(fds[0]);
        ::close(fds[1]);
        return asked;
    }();
    return size;
}

// Bounds not set here stay 0, which means none: socket buffers, for instance, are held back only
// by the memory budget of their uid.
tw_client_limits_t tw_default_client_limits(std::uint64_t descriptor_limit, std::uint64_t socket_buffer) {
    using r = tw_client_resource_t;
    tw_client_limits_t limits;
    limits.per_uid[index_of(r::sessions)] = tw_client_sessions_per_uid;
    limits.per_session[index_of(r::reply_bytes)] = tw_client_reply_bytes_per_session;
    limits.per_uid[index_of(r::reply_bytes)] = tw_client_reply_bytes_per_uid;
    limits.per_uid[index_of(r::unfinished_bytes)] = tw_client_unfinished_bytes_per_uid;
    limits.per_uid[index_of(r::scan_tasks)] = tw_client_scan_tasks_per_uid;
    limits.per_session[index_of(r::token_checks)] = tw_client_token_checks_per_session;
    limits.per_uid[index_of(r::token_checks)] = tw_client_token_checks_per_uid;
    limits.memory_per_uid = tw_client_memory_per_uid + tw_client_sessions_per_uid * socket_buffer;
    // Taken from the budget without the socket buffers' room, so larger kernel buffers do not let
    // more work queue up.
    limits.queued_memory_per_uid = tw_client_memory_per_uid - tw_client_memory_reserve;
    const std::uint64_t reserve = std::max<std::uint64_t>(tw_client_descriptor_reserve_min, descriptor_limit / 4);
    // With a limit of 1,024 the reserve is 256 and 768 sessions remain. With 300, subtracting
    // would leave 44, so the floor of 64 applies; comparing before subtracting also keeps the
    // unsigned result from wrapping when the limit is below the reserve.
    limits.non_root_sessions = descriptor_limit > reserve + 64 ? descriptor_limit - reserve : 64;
    limits.per_uid[index_of(r::descriptors)] = tw_client_descriptors_per_uid;
    // The same floor again: 768 sessions less 192 engine slots would leave 576 descriptors.
    limits.non_root_descriptors = limits.non_root_sessions > tw_engine_slots_for_users + 64
                                      ? limits.non_root_sessions - tw_engine_slots_for_users
                                      : 64;
    limits.accept_burst = tw_client_accept_burst;
    limits.accepts_per_second = tw_client_accepts_per_second;
    return limits;
}

const char* tw_client_resource_name(tw_client_resource_t r) {
    switch (r) {
    case tw_client_resource_t::sessions: return "sessions";
    case tw_client_resource_t::reply_bytes: return "reply bytes";
    case tw_client_resource_t::unfinished_bytes: return "unfinished frame bytes";
    case tw_client_resource_t::scan_tasks: return "scan tasks";
    case tw_client_resource_t::token_checks: return "token checks";
    case tw_client_resource_t::descriptors: return "descriptors";
    case tw_client_resource_t::socket_buffers: return "socket buffers";
    case tw_client_resource_t::proxy_requests: return "pending proxy requests";
    case tw_client_resource_t::flow_files: return "pending flow files";
    case tw_client_resource_t::temporary_threats: return "temporary threats";
    case tw_client_resource_t::threat_requests: return "threat requests";
    case tw_client_resource_t::quarantine_requests: return "quarantine requests";
    case tw_client_resource_t::scan_requests: return "scan requests";
    case tw_client_resource_t::copy_rebuilds: return "rebuilds of the users' copies";
    }
    // Reached only by a value that is not an enumerator.
    return "?";
}

std::string tw_client_limits_text(const tw_client_limits_t& limits) {
    std::ostringstream out;
    for (std::size_t i = 0; i < tw_client_resource_count; ++i) {
        const auto r = static_cast<tw_client_resource_t>(i);
        // A resource bounded per uid alone reads like "sessions 0/256".
        out << (i ? ", " : "") << tw_client_resource_name(r) << " " << limits.session_bound(r) << "/"
            << limits.uid_bound(r);
    }
    out << " (per session/per uid, 0: none); memory " << limits.memory_per_uid << " bytes per uid, of which queued work "
        << limits.queued_memory_per_uid << "; non-root sessions " << limits.non_root_sessions
        << ", their descriptors " << limits.non_root_descriptors
        << "; a user's connections accepted " << limits.accept_burst << " at once, then "
        << limits.accepts_per_second << " a second; "
        << tw_client_frames_per_turn << " frames per turn, " << tw_list_dir_entries_per_step
        << " listed entries per step; requests wait while " << tw_client_reply_high_water
        << " reply bytes are not taken, and such replies are taken within " << tw_client_reply_deadline.count()
        << " s; frames complete within " << tw_client_frame_deadline.count()
        << " s; tokens of " << tw_client_token_size << " bytes at most; " << tw_temporary_threats_per_client
        << " temporary threats of " << tw_temporary_threat_bytes_per_client << " bytes per session";
    return out.str();
}

std::uint64_t tw_client_ledger_t::used(uid_t uid, tw_client_resource_t r) const {
    // Looked up with find, since operator[] would add an entry for a uid that holds nothing.
    const auto it = usage_.find(uid);
    return it == usage_.end() ? 0 : it->second[index_of(r)];
}

std::uint64_t tw_client_ledger_t::memory_used(uid_t uid, bool queued_only) const {
    const auto it = usage_.find(uid);
    if (it == usage_.end()) return 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < tw_client_resource_count; ++i) {
        const auto r = static_cast<tw_client_resource_t>(i);
        if (queued_only ? tw_client_is_queued(r) : tw_client_is_memory(r)) total += it->second[i];
    }
    return total;
}

// Replaces one account's old share with its new one in the uid's total and, for sessions and
// descriptors of non-root uids, in the common total as well.
void tw_client_ledger_t::move(uid_t uid, tw_client_resource_t r, std::uint64_t from, std::uint64_t to) {
    // Returning early also avoids creating an empty entry when a share goes from 0 to 0, as most
    // do when an account gives back everything.
    if (from == to) return;
    usage_t& usage = usage_[uid];
    std::uint64_t& total = usage[index_of(r)];
    // With a total of 300, a share going from 100 to 150 gives 350. The min keeps the unsigned
    // total from wrapping below zero.
    total = total - std::min(total, from) + to;
    if (r == tw_client_resource_t::sessions && uid != 0)
        non_root_sessions_ = non_root_sessions_ - std::min(non_root_sessions_, from) + to;
    if (r == tw_client_resource_t::descriptors && uid != 0)
        non_root_descriptors_ = non_root_descriptors_ - std::min(non_root_descriptors_, from) + to;
    // Must come last: erasing the entry ends the life of `usage` and `total`, which refer into it.
    if (std::all_of(usage.begin(), usage.end(), [](std::uint64_t n) { return n == 0; })) usage_.erase(uid);
}

tw_client_account_t::tw_client_account_t(std::shared_ptr<tw_client_ledger_t> ledger, uid_t uid)
    : ledger_(std::move(ledger)), uid_(uid) {}

bool tw_client_account_t::try_set(tw_client_resource_t r, std::uint64_t amount, bool past_budget) {
    CF_ASSERT_IO_THREAD(ledger_->executor_);
    if (!fits(r, amount, past_budget)) return false;
    move_share(r, amount);
    return true;
}

// Tests the bounds one after another, for the new share as a whole and not for the increase;
// reaching a bound exactly is allowed.
bool tw_client_account_t::fits(tw_client_resource_t r, std::uint64_t amount, bool past_budget) const {
    CF_ASSERT_IO_THREAD(ledger_->executor_);
    if (released_) return false;
    const std::uint64_t mine = own(r);
    // Lowering or keeping a share passes even when the uid is over a bound, as it can be after a
    // forced charge.
    if (amount <= mine) return true;
    const tw_client_limits_t& limits = ledger_->limits();
    const std::uint64_t session_bound = limits.session_bound(r);
    const std::uint64_t uid_bound = limits.uid_bound(r);
    if (session_bound != 0 && amount > session_bound) return false;
    // The old share is taken out before the new one is added. With 60 token checks in the uid's
    // total, 10 of them this session's, asking for 15 gives 65, which is refused at a bound of 64
    // although 15 is within the session's 16.
    if (uid_bound != 0 && ledger_->used(uid_, r) - mine + amount > uid_bound) return false;
    if (r == tw_client_resource_t::sessions && uid_ != 0 && limits.non_root_sessions != 0 &&
        ledger_->non_root_sessions_ - mine + amount > limits.non_root_sessions)
        return false;
    if (r == tw_client_resource_t::descriptors && uid_ != 0 && limits.non_root_descriptors != 0 &&
        ledger_->non_root_descriptors_ - mine + amount > limits.non_root_descriptors)
        return false;
    // `past_budget` waives only the two memory budgets; the session's and the uid's bounds above
    // have been applied already.
    if (!past_budget && tw_client_is_memory(r)) {
        // The sums already contain this share, so only the increase is added. At 95 MiB of queued
        // work, 2 MiB more is refused at a part of 96 MiB, even if the whole budget has room.
        const std::uint64_t more = amount - mine;
        if (limits.memory_per_uid != 0 && ledger_->memory_used(uid_) + more > limits.memory_per_uid) return false;
        // Queued work stops short of the budget, so that its answers and the
        // client's frames still find room.
        if (tw_client_is_queued(r) && limits.queued_memory_per_uid != 0 &&
            ledger_->memory_used(uid_, true) + more > limits.queued_memory_per_uid)
            return false;
    }
    return true;
}

void tw_client_account_t::set(tw_client_resource_t r, std::uint64_t amount) {
    CF_ASSERT_IO_THREAD(ledger_->executor_);
    move_share(r, amount);
}

void tw_client_account_t::move_share(tw_client_resource_t r, std::uint64_t amount) {
    // After the release no share can be raised again, so a late charge leaves nothing behind in
    // the ledger.
    if (released_) return;
    std::uint64_t& mine = own_[index_of(r)];
    // The ledger needs the old share to subtract it, so it is told before `mine` is overwritten.
    ledger_->move(uid_, r, mine, amount);
    mine = amount;
}

// Asks whether there is room for at least one more, so a share equal to its bound already fails:
// 15 of 16 passes, 16 does not. The memory budgets and the common totals of non-root uids are not
// looked at.
bool tw_client_account_t::below_bounds(tw_client_resource_t r) const {
    CF_ASSERT_IO_THREAD(ledger_->executor_);
    const tw_client_limits_t& limits = ledger_->limits();
    const std::uint64_t session_bound = limits.session_bound(r);
    const std::uint64_t uid_bound = limits.uid_bound(r);
    return (session_bound == 0 || own(r) < session_bound) && (uid_bound == 0 || ledger_->used(uid_, r) < uid_bound);
}

void tw_client_account_t::release() {
    CF_ASSERT_IO_THREAD(ledger_->executor_);
    give_back();
}

void tw_client_account_t::give_back() {
    if (released_) return;
    for (std::size_t i = 0; i < tw_client_resource_count; ++i) move_share(static_cast<tw_client_resource_t>(i), 0);
    // Set after the loop, because move_share does nothing once it is true and the shares would
    // stay in the ledger.
    released_ = true;
}

std::shared_ptr<tw_client_budget_t> tw_client_budget(const std::shared_ptr<tw_client_account_t>& account,
                                                     tw_client_resource_t r) {
    return std::make_shared<account_budget_t>(account, r);
}

tw_uid_budgets_t tw_client_uid_budgets(std::shared_ptr<tw_client_ledger_t> ledger, tw_client_resource_t r) {
    return [ledger = std::move(ledger), r](uid_t uid) -> std::shared_ptr<tw_client_budget_t> {
        // The budget must keep this account: nothing else owns it, and with a weak pointer alone
        // it would die at once and every charge would be refused. Bounds per session apply to each
        // such budget by itself, bounds per uid to all of them together.
        return std::make_shared<account_budget_t>(std::make_shared<tw_client_account_t>(ledger, uid), r, true);
    };
}

bool tw_descriptor_charge_t::take(tw_client_account_t* account) {
    // True means that nothing stands in the way, not that something was charged. A charge already
    // held is not taken twice, even when another account is passed.
    if (account_ || !account) return true;
    // All n_ descriptors are taken or none, and account_ is set only on success, so reset gives
    // back just what was taken.
    if (!account->try_add(tw_client_resource_t::descriptors, n_)) return false;
    account_ = account;
    return true;
}

void tw_descriptor_charge_t::reset() {
    if (!account_) return;
    const std::uint64_t own = account_->own(tw_client_resource_t::descriptors);
    // If the account was released first its share is already 0, and the min keeps the subtraction
    // from wrapping.
    account_->set(tw_client_resource_t::descriptors, own - std::min(own, n_));
    // Makes a second reset, such as the destructor's after an explicit one, do nothing, and lets
    // the charge be taken again.
    account_ = nullptr;
}
