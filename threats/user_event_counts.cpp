/*
 * Counts events per uid, threat and kind, and refuses an add that would pass the bound or the
 * uid's share of threats. recent_ runs from the uid that asked last to the one quiet longest, and
 * each uid's entry keeps its own place in that list, so the two change together. When the total is
 * full, the quietest other uid loses its counts whole.
 */
#include "threats/internal/user_event_counts.h"

#include <algorithm>

namespace tw_threats {

// The bound stops at 255 because a count is held in a uint8_t.
user_event_counts_t::user_event_counts_t(int bound, std::size_t per_uid, std::size_t total)
    : bound_(std::clamp(bound, 0, 255)), per_uid_(per_uid), total_(std::max(total, per_uid)) {}

std::size_t user_event_counts_t::size(std::uint32_t uid) const {
    const auto it = uids_.find(uid);
    return it == uids_.end() ? 0 : it->second.counts.size();
}

bool user_event_counts_t::add(std::uint32_t uid, const threat_key_t& threat, kind_t kind, int n) {
    auto user = uids_.find(uid);
    // Done ahead of the refusals, so a uid asking past its bound does not become the quietest and
    // start again.
    if (user != uids_.end()) recent_.splice(recent_.begin(), recent_, user->second.recent);
    if (n <= 0 || n > bound_) return false;
    counts_t::iterator count;
    if (user != uids_.end() && (count = user->second.counts.find(threat)) != user->second.counts.end()) {
        auto& held = count->second[static_cast<std::size_t>(kind)];
        if (held + n > bound_) return false;
        held = static_cast<std::uint8_t>(held + n);
        return true;
    }
    if (user != uids_.end() && user->second.counts.size() >= per_uid_) return false;
    if (total_held_ >= total_ && !drop_least_recent(uid)) return false;
    if (user == uids_.end()) {
        recent_.push_front(uid);
        user = uids_.emplace(uid, uid_counts_t{{}, recent_.begin()}).first;
    }
    std::array<std::uint8_t, 2> fresh{};
    fresh[static_cast<std::size_t>(kind)] = static_cast<std::uint8_t>(n);
    user->second.counts.emplace(threat, fresh);
    ++total_held_;
    return true;
}

bool user_event_counts_t::drop_least_recent(std::uint32_t keep) {
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if (*it == keep) continue;
        const auto user = uids_.find(*it);
        total_held_ -= user->second.counts.size();
        recent_.erase(user->second.recent);
        uids_.erase(user);
        return true;
    }
    return false;
}

}  // namespace tw_threats
