// The lines users' requests make the daemon write, limited per user so that
// no user fills the disk through the log, and root's lines are never held
// back by what a user does.
//
// Every line a request of a user other than root can cause, at every level,
// goes through CF_LOG_USER (or CF_LOG_LIMITED, below): the configured level
// decides whether it is written at all, this limiter how much of it. Each
// user may write at most `user_lines_per_second` lines and
// `user_bytes_per_second` bytes in one second, and all users together at
// most `users_lines_per_second` and `users_bytes_per_second`; a line past
// either is dropped and counted. When that user's next second begins (at
// its next line, or at the next limited line of anyone), one line
// "Log: uid U: N lines suppressed" says how many were dropped, at the
// highest level among them; it counts in the new second. A line's bytes are
// its text, cut to cf_log_line_max, and `line_overhead` for what the sink
// adds (time, process id, level). Root's lines (uid 0) pass untouched.
//
// Besides, a line that repeats one failure (CF_LOG_LIMITED) is written at
// most once a minute for each (uid, kind): a user who repeats a refused
// request, or locks a database over and over, leaves one line a minute of it.
// A kind is a short fixed text naming the line ("access refused", "cure
// failed").
//
// The uid is the user whose request caused the line: the socket uid of the
// session that asked, even when a token raised the request to root's rights
// (so a raised user's failures are still limited as that user's), or a
// database's own key when the line is about a database, see its user.
// Memory: one entry per (uid, kind) written within the last minute, and one
// per uid that wrote within the last second or has lines to tell of; older
// entries go as new lines come.
//
// Thread-safe: one mutex guards the entries; it is never held while a line
// is built or written. `cf_user_lines` is the daemon's one limiter; tests
// may give it a clock of their own (`set_clock`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cf/log.h"

class cf_line_limiter_t {
public:
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;

    // How often one (uid, kind) may be written: often enough that an operator
    // sees an attack go on, seldom enough that it costs nothing.
    static constexpr std::chrono::seconds interval{60};

    // One user's share of the log each second: a scan's or a session's
    // ordinary lines fit, a flood costs at most some 700 MiB a day.
    static constexpr std::uint64_t user_lines_per_second = 20;
    static constexpr std::uint64_t user_bytes_per_second = 8 * 1024;
    // Every user's together: the rest of the disk's time is root's.
    static constexpr std::uint64_t users_lines_per_second = 100;
    static constexpr std::uint64_t users_bytes_per_second = 32 * 1024;
    // What a sink adds to a line's text: the time, the process id, the level.
    static constexpr std::uint64_t line_overhead = 40;
    // The second over which the rates count.
    static constexpr std::chrono::seconds rate_window{1};

    // A line that tells how many of one user's lines were dropped.
    struct suppressed_t {
        std::uint32_t uid;
        std::uint64_t lines;
        int level;  // the highest of the dropped lines'
    };

    explicit cf_line_limiter_t(clock_t clock = &std::chrono::steady_clock::now);

    // True when a line of (uid, kind) may be written now, and counts it as
    // written; false when one was written less than `interval` ago.
    bool allow(std::uint32_t uid, std::string_view kind);

    // Whether user `uid` (not root) may write a line in this second at all;
    // when not, the line of `level` is counted as dropped. Lets a caller skip
    // building a line that would be dropped.
    bool room(std::uint32_t uid, int level);
    // Takes one line of `bytes` (its text and the sink's overhead) of user
    // `uid` (not root): true when it may be written, else it is counted as
    // dropped. `due` receives the lines to write first: how many of a
    // user's lines were dropped in a second that is over.
    bool admit(std::uint32_t uid, int level, std::uint64_t bytes, std::vector<suppressed_t>& due);
    // The lines to write now about seconds that are over (root's lines call
    // it, so a user who went quiet is still told of).
    std::vector<suppressed_t> take_due();

    // Replaces the clock and forgets every line written (tests).
    void set_clock(clock_t clock);
    // The (uid, kind) pairs held now.
    std::size_t size() const;

private:
    using time_point = std::chrono::steady_clock::time_point;

    // One second of lines: of one user, or of every user together.
    struct window_t {
        time_point start{};
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
        std::uint64_t suppressed = 0;
        int suppressed_level = CF_DEBUG;
        // A line was dropped: the rest of the second is dropped unbuilt.
        bool full = false;
    };

    // Drops the (uid, kind) entries whose minute is over; under mutex_.
    void drop_expired(time_point now);
    // Starts a new second for `w` of `uid` when its second is over, its
    // dropped lines into `due` (counted in the new second); under mutex_.
    void roll(std::uint32_t uid, window_t& w, time_point now, std::vector<suppressed_t>& due);
    // Rolls every user's second that is over and forgets the empty ones;
    // under mutex_, at most once a second.
    void sweep(time_point now, std::vector<suppressed_t>& due);
    // Counts a dropped line of `level` in `w`, which is full for the rest of
    // its second; under mutex_.
    static void drop(window_t& w, int level);

    mutable std::mutex mutex_;
    // Guarded by mutex_: the clock, and when each pair was last written.
    clock_t clock_;
    std::map<std::pair<std::uint32_t, std::string>, time_point> written_;
    // Guarded by mutex_: the size at which expired entries are looked for next.
    std::size_t sweep_at_ = 64;
    // Guarded by mutex_: this second's lines of each user and of all users,
    // and when the users' seconds are next looked over.
    std::map<std::uint32_t, window_t> users_;
    window_t all_users_;
    time_point next_sweep_{};
};

// The daemon's one limiter of lines users' requests cause.
cf_line_limiter_t& cf_user_lines();

// The text of the line that says how many of a user's lines were dropped.
std::string cf_suppressed_text(const cf_line_limiter_t::suppressed_t& s);

// Writes one line of `level` caused by a request from the socket of `uid`,
// cut to cf_log_line_max: root's always, another user's when the limiter
// admits it, after the lines that tell of dropped ones. Callers test the
// level first (the macros do).
void cf_log_user_line(int level, std::uint32_t uid, std::string text);

// Logs one line at `level` caused by a request from the socket of `uid`,
// within that user's share of the log; the text is built only when the
// level is enabled and the user has room.
//   CF_LOG_USER(CF_WARNING, uid, "lstat: " << tw_quoted_path(path));
#define CF_LOG_USER(level, uid, stream_expr)                                                           \
    do {                                                                                               \
        const int cf_log_user_lvl_ = (level);                                                          \
        const std::uint32_t cf_log_user_uid_ = ::cf_log_user_of(uid);                                  \
        if (::cf_log_enabled(cf_log_user_lvl_) &&                                                      \
            (cf_log_user_uid_ == 0 || ::cf_user_lines().room(cf_log_user_uid_, cf_log_user_lvl_))) {   \
            std::ostringstream cf_log_user_os_;                                                        \
            cf_log_user_os_ << stream_expr;                                                            \
            ::cf_log_user_line(cf_log_user_lvl_, cf_log_user_uid_, std::move(cf_log_user_os_).str());  \
        }                                                                                              \
    } while (0)

// A line that repeats one failure: as CF_LOG_USER, and of a user other than
// root only when no line of (uid, kind) was written in the last minute. A
// line below the log's level uses up nothing.
//   CF_LOG_LIMITED(CF_ERROR, uid, "access refused", "Threats: access refused: " << what);
#define CF_LOG_LIMITED(level, uid, kind, stream_expr)                                                  \
    do {                                                                                               \
        const int cf_log_limited_lvl_ = (level);                                                       \
        const std::uint32_t cf_log_limited_uid_ = ::cf_log_user_of(uid);                               \
        if (::cf_log_enabled(cf_log_limited_lvl_) &&                                                   \
            (cf_log_limited_uid_ == 0 || ::cf_user_lines().allow(cf_log_limited_uid_, (kind)))) {     \
            CF_LOG_USER(cf_log_limited_lvl_, cf_log_limited_uid_, stream_expr);                        \
        }                                                                                              \
    } while (0)
