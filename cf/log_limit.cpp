#include "cf/log_limit.h"

#include <algorithm>

namespace {

// Lines below Warning (a user's scan with its debug lines, say) take at most
// half of a user's share, so that the user's Warnings and Errors still find
// room in a second its lesser lines filled.
constexpr std::uint64_t lesser_lines = cf_line_limiter_t::user_lines_per_second / 2;
constexpr std::uint64_t lesser_bytes = cf_line_limiter_t::user_bytes_per_second / 2;

bool lesser(int level) { return level < CF_WARNING; }

// Counts a dropped line of `level` below Warning in a user's second `w`:
// its lesser half is spent, so that its further such lines are dropped
// unbuilt while the rest stays for Warnings and Errors.
template <class Window>
void count_lesser(Window& w, int level) {
    ++w.suppressed;
    w.suppressed_level = std::max(w.suppressed_level, level);
    w.lines = std::max(w.lines, lesser_lines);
    w.bytes = std::max(w.bytes, lesser_bytes);
}

}  // namespace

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

void cf_line_limiter_t::drop(window_t& w, int level) {
    ++w.suppressed;
    w.full = true;
    w.suppressed_level = std::max(w.suppressed_level, level);
}

void cf_line_limiter_t::roll(std::uint32_t uid, window_t& w, time_point now, std::vector<suppressed_t>& due) {
    if (now - w.start < rate_window) return;
    const std::uint64_t dropped = w.suppressed;
    const int level = w.suppressed_level;
    w = window_t{.start = now};
    if (dropped == 0) return;
    const suppressed_t s{.uid = uid, .lines = dropped, .level = level};
    // The line that tells is the user's too, in the second it is written.
    w.lines = 1;
    w.bytes = cf_suppressed_text(s).size() + line_overhead;
    due.push_back(s);
}

void cf_line_limiter_t::sweep(time_point now, std::vector<suppressed_t>& due) {
    if (now < next_sweep_) return;
    next_sweep_ = now + rate_window;
    for (auto it = users_.begin(); it != users_.end();) {
        roll(it->first, it->second, now, due);
        // A user with nothing in its new second needs no entry.
        if (it->second.lines == 0 && it->second.suppressed == 0)
            it = users_.erase(it);
        else
            ++it;
    }
}

bool cf_line_limiter_t::room(std::uint32_t uid, int level) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto it = users_.find(uid);
    if (it == users_.end()) return true;
    window_t& w = it->second;
    const time_point now = clock_();
    // A second that is over has room; `admit` starts it.
    if (now - w.start >= rate_window) return true;
    if (!w.full && lesser(level)) {
        if (w.lines < lesser_lines && w.bytes < lesser_bytes) return true;
        count_lesser(w, level);
        return false;
    }
    if (!w.full && w.lines < user_lines_per_second && w.bytes < user_bytes_per_second) return true;
    drop(w, level);
    return false;
}

bool cf_line_limiter_t::admit(std::uint32_t uid, int level, std::uint64_t bytes, std::vector<suppressed_t>& due) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const time_point now = clock_();
    sweep(now, due);
    window_t& w = users_[uid];
    roll(uid, w, now, due);
    if (now - all_users_.start >= rate_window) all_users_ = window_t{.start = now};
    for (const suppressed_t& s : due) {
        // The lines that tell count in every user's second too.
        ++all_users_.lines;
        all_users_.bytes += cf_suppressed_text(s).size() + line_overhead;
    }
    if (lesser(level) && (w.lines + 1 > lesser_lines || w.bytes + bytes > lesser_bytes)) {
        count_lesser(w, level);
        return false;
    }
    if (w.lines + 1 > user_lines_per_second || w.bytes + bytes > user_bytes_per_second ||
        all_users_.lines + 1 > users_lines_per_second || all_users_.bytes + bytes > users_bytes_per_second) {
        drop(w, level);
        return false;
    }
    ++w.lines;
    w.bytes += bytes;
    ++all_users_.lines;
    all_users_.bytes += bytes;
    return true;
}

std::vector<cf_line_limiter_t::suppressed_t> cf_line_limiter_t::take_due() {
    std::vector<suppressed_t> due;
    const std::lock_guard<std::mutex> guard(mutex_);
    sweep(clock_(), due);
    return due;
}

void cf_line_limiter_t::set_clock(clock_t clock) {
    const std::lock_guard<std::mutex> guard(mutex_);
    clock_ = std::move(clock);
    written_.clear();
    users_.clear();
    all_users_ = window_t{};
    next_sweep_ = time_point{};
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

std::string cf_suppressed_text(const cf_line_limiter_t::suppressed_t& s) {
    return "Log: uid " + std::to_string(s.uid) + ": " + std::to_string(s.lines) + " lines suppressed";
}

void cf_log_user_line(int level, std::uint32_t uid, std::string text) {
    if (text.size() > cf_log_line_max) text = cf_log_cut(text, cf_log_line_max);
    cf_line_limiter_t& limiter = cf_user_lines();
    std::vector<cf_line_limiter_t::suppressed_t> due;
    bool write = true;
    if (uid == 0)
        due = limiter.take_due();
    else
        write = limiter.admit(uid, level, text.size() + cf_line_limiter_t::line_overhead, due);
    for (const cf_line_limiter_t::suppressed_t& s : due) {
        if (cf_log_enabled(s.level)) cf_log_message(s.level, cf_suppressed_text(s));
    }
    if (write) cf_log_message(level, text);
}

namespace {

thread_local std::uint32_t behalf_uid = 0;

}  // namespace

std::uint32_t cf_log_behalf_uid() noexcept { return behalf_uid; }

cf_log_behalf_t::cf_log_behalf_t(std::uint32_t uid) noexcept : outer_(behalf_uid) { behalf_uid = uid; }

cf_log_behalf_t::~cf_log_behalf_t() { behalf_uid = outer_; }

bool cf_log_room(int level) { return behalf_uid == 0 || cf_user_lines().room(behalf_uid, level); }

void cf_log_line(int level, std::string text) {
    if (behalf_uid == 0)
        cf_log_message(level, text);
    else
        cf_log_user_line(level, behalf_uid, std::move(text));
}
