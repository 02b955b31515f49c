#include "cf/log_limit.h"

#include <algorithm>

cf_line_limiter_t::cf_line_limiter_t(clock_t clock) : clock_(std::move(clock)) {}

bool cf_line_limiter_t::allow(std::uint32_t uid, std::string_view kind) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const time_point now = clock_();
    if (written_.size() >= sweep_at_) {
        drop_expired(now);
        // Swept again only once as many entries again have come.
        sweep_at_ = std::max<std::size_t>(64, written_.size() * 2);
    }
    const auto [it, added] = written_.try_emplace({uid, std::string(kind)}, now);
    if (added) return true;
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
}

void cf_line_limiter_t::set_clock(clock_t clock) {
    const std::lock_guard<std::mutex> guard(mutex_);
    clock_ = std::move(clock);
    written_.clear();
}

std::size_t cf_line_limiter_t::size() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return written_.size();
}

void cf_line_limiter_t::drop_expired(time_point now) {
    std::erase_if(written_, [&](const auto& entry) { return now - entry.second >= interval; });
}

cf_line_limiter_t& cf_user_lines() {
    // Never destroyed: a worker may still log while the process exits.
    static cf_line_limiter_t* const limiter = new cf_line_limiter_t();
    return *limiter;
}
