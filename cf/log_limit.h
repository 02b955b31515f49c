// Lines a user's request can make the daemon write, written at most once a
// minute for each (uid, kind): a user who repeats a refused request, or locks
// a database over and over, fills no log. The first line of a (uid, kind)
// is written, then nothing of that pair until a minute has passed since the
// last one written. The lines held back are dropped.
//
// A kind is a short fixed text naming the line ("access refused", "cure
// failed"); the uid is the user whose request caused the line: the socket uid
// of the session that asked, even when a token raised the request to root's
// rights (so a raised user's failures are still limited as that user's), or
// a database's own key when the line is about a database, see its user.
// Memory: one entry per (uid, kind) written within the last minute; older
// entries are dropped as new ones come, so the pairs held stay within the
// machine's users times the kinds the daemon names.
//
// Thread-safe: one mutex guards the entries; it is never held while a line
// is built or written. `cf_user_lines` is the daemon's one limiter, used by
// every such line through CF_LOG_LIMITED; tests may give it a clock of their
// own (`set_clock`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cf/log.h"

class cf_line_limiter_t {
public:
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;

    // How often one (uid, kind) may be written: often enough that an operator
    // sees an attack go on, seldom enough that it costs nothing.
    static constexpr std::chrono::seconds interval{60};

    explicit cf_line_limiter_t(clock_t clock = &std::chrono::steady_clock::now);

    // True when a line of (uid, kind) may be written now, and counts it as
    // written; false when one was written less than `interval` ago.
    bool allow(std::uint32_t uid, std::string_view kind);
    // Replaces the clock and forgets every line written (tests).
    void set_clock(clock_t clock);
    // The (uid, kind) pairs held now.
    std::size_t size() const;

private:
    using time_point = std::chrono::steady_clock::time_point;
    // Drops the entries whose minute is over; under mutex_.
    void drop_expired(time_point now);

    mutable std::mutex mutex_;
    // Guarded by mutex_: the clock, and when each pair was last written.
    clock_t clock_;
    std::map<std::pair<std::uint32_t, std::string>, time_point> written_;
    // Guarded by mutex_: the size at which expired entries are looked for next.
    std::size_t sweep_at_ = 64;
};

// The daemon's one limiter of lines users' requests cause.
cf_line_limiter_t& cf_user_lines();

// Logs one line at `level` caused by a request from the socket of `uid`:
// root's (uid 0) are all written, the daemon trusts its requests; another
// user's only when no line of (uid, kind) was written in the last minute. A
// line below the log's level uses up nothing.
//   CF_LOG_LIMITED(CF_ERROR, uid, "access refused", "Threats: access refused: " << what);
#define CF_LOG_LIMITED(level, uid, kind, stream_expr)                                                  \
    do {                                                                                               \
        const int cf_log_limited_lvl_ = (level);                                                       \
        const std::uint32_t cf_log_limited_uid_ = (uid);                                               \
        if (::cf_log_enabled(cf_log_limited_lvl_) &&                                                   \
            (cf_log_limited_uid_ == 0 || ::cf_user_lines().allow(cf_log_limited_uid_, (kind)))) {     \
            CF_LOG(cf_log_limited_lvl_, stream_expr);                                                  \
        }                                                                                              \
    } while (0)
