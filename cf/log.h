// The process log: one per process, shared by every thread.
//
// Every component logs through CF_LOG(level, a << b << c): the macro first
// compares the level with the process-wide minimum `cf_log_level` and only
// then builds the text, so a disabled line costs one atomic load and one
// comparison. The text goes to `cf_log_message`, which hands it to the one
// installed sink (a `cf_log_t`, see cf/log_sinks.h).
//
// Until the first sink is installed, lines are kept in memory in logging order
// and replayed into that sink when it arrives, filtered by the minimum level in
// force at that moment; threads that log during the replay wait for its end,
// so their lines follow the kept ones. At normal process exit (exit or a return from main,
// never _exit) the log switches to writing straight to standard error, and
// lines still kept are written there.
//
// `cf_log_mutex` is the one lock of the log. It guards the early buffer, the
// mode and the installed sink, and is held while a sink is replaced and
// opened, while a line callback runs and for each descriptor write of the
// console and file sinks. It is not recursive: no sink operation may be called,
// and nothing may be logged, while holding it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

// Levels of the process log.
inline constexpr int CF_DEBUG = 0;
inline constexpr int CF_INFO = 1;
inline constexpr int CF_NOTICE = 2;
inline constexpr int CF_WARNING = 3;
inline constexpr int CF_ERROR = 4;

// Minimum level: a line of level L is built and passed on only when
// L >= cf_log_level. Debug until the first configuration sets it.
extern std::atomic<int> cf_log_level;

// The one lock of the log (see above).
extern std::mutex cf_log_mutex;

// True when a line of `level` would be logged.
inline bool cf_log_enabled(int level) {
    return level >= cf_log_level.load(std::memory_order_relaxed);
}

// The uid whose request the calling thread is working for, set by
// cf_log_behalf_t (0: none, or root). Every line the thread writes through
// CF_LOG meanwhile is that uid's: it counts in its share of the log
// (cf/log_limit.h), whatever the line.
std::uint32_t cf_log_behalf_uid() noexcept;

// While it lives, the lines the calling thread writes through CF_LOG are
// those of `uid`'s request: one scope where a request's work begins (a step
// of a shared worker, a client's frame), so that no line it causes, at any
// level, escapes the limiter. Scopes nest; the outer one holds again once
// the inner one ends.
class cf_log_behalf_t {
public:
    explicit cf_log_behalf_t(std::uint32_t uid) noexcept;
    ~cf_log_behalf_t();
    cf_log_behalf_t(const cf_log_behalf_t&) = delete;
    cf_log_behalf_t& operator=(const cf_log_behalf_t&) = delete;

private:
    const std::uint32_t outer_;
};

// The uid a line named as `uid`'s is written for: `uid`, or for root (0)
// the user whose request the thread works for, so that no line of a user's
// request is written as root's.
inline std::uint32_t cf_log_user_of(std::uint32_t uid) noexcept { return uid != 0 ? uid : cf_log_behalf_uid(); }

// Whether a line of `level` of the calling thread's request would find room
// in its uid's share (always, outside a user's scope).
bool cf_log_room(int level);
// Writes a line of `level` of the calling thread's request: through the
// limiter inside a user's scope, else as it is.
void cf_log_line(int level, std::string text);

// Logs one line; the text is built only when the level is enabled and the
// line would be written.
//   CF_LOG(CF_INFO, "Server " << path << " listening");
#define CF_LOG(level, stream_expr)                                          \
    do {                                                                    \
        const int cf_log_lvl_ = (level);                                    \
        if (::cf_log_enabled(cf_log_lvl_) && ::cf_log_room(cf_log_lvl_)) {  \
            std::ostringstream cf_log_os_;                                  \
            cf_log_os_ << stream_expr;                                      \
            ::cf_log_line(cf_log_lvl_, std::move(cf_log_os_).str());        \
        }                                                                   \
    } while (0)

// Text a user chose (a path, a comment, a list of them) is written at most
// this long in a line: past it, its middle gives way to a marker that says
// how much was left out, so a line still shows where a path begins and ends.
inline constexpr std::size_t cf_log_text_max = 512;
// A whole line a user's request causes is written at most this long, cut the
// same way: whatever it gathers, a user's line costs the log a known size.
inline constexpr std::size_t cf_log_line_max = 2048;

// `text` as a log line carries it: whole when it has at most `max` bytes,
// else its first and last bytes (about `max` together, never a UTF-8
// character split) around "[...N bytes cut...]". The one cut of every path
// and every other text a user chose in the daemon's log.
std::string cf_log_cut(std::string_view text, std::size_t max = cf_log_text_max);

// A callback that receives a copy of one log line (no trailing newline).
using cf_log_line_fn = std::function<void(const std::string& line)>;

// Abstract log sink. Holds a line callback, called with every line written
// through the log ("Level: text"), and a tagged-line callback for tagged
// lines ("[tag-code] text"); an empty callable becomes a no-op.
//
// Rules for derived classes: `write` and `write_tagged` are called without
// `cf_log_mutex` and may take it; `open` is called with it held and must not
// take it or log; the destructor may run on any thread (the last writer
// holding the sink may release it) and must not take the mutex or log.
class cf_log_t {
public:
    cf_log_t(cf_log_line_fn line_callback, cf_log_line_fn tagged_line_callback);
    virtual ~cf_log_t();
    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;

    // Prepares the output; called once by cf_log_install before the first line.
    virtual void open() = 0;
    // Writes one line of `level`.
    virtual void write(int level, const std::string& text) = 0;
    // Writes one line that carries a tag and a numeric code.
    virtual void write_tagged(const std::string& tag, int code, const std::string& text) = 0;
    // Writes the fixed note "Error: Not enough memory" without allocating.
    virtual void out_of_memory() noexcept = 0;

    void set_line_callback(cf_log_line_fn fn);
    void set_tagged_line_callback(cf_log_line_fn fn);
    const cf_log_line_fn& line_callback() const { return line_; }
    const cf_log_line_fn& tagged_line_callback() const { return tagged_line_; }
    // False when the callback is the no-op (lets the log skip building the copy).
    bool has_line_callback() const { return has_line_; }
    bool has_tagged_line_callback() const { return has_tagged_line_; }

private:
    cf_log_line_fn line_;
    cf_log_line_fn tagged_line_;
    bool has_line_ = false;
    bool has_tagged_line_ = false;
};

// Passes one line on: to the early buffer before the first sink, to the
// installed sink and its line callback once there is one, to standard error
// (when `level` >= cf_log_level) after the exit flush. No level test of its
// own before the flush: callers test first (CF_LOG does). An exception thrown
// by the sink's write leaves to the caller.
void cf_log_message(int level, const std::string& text);

// A line with a tag and a numeric code. Before the first sink and after the
// flush it becomes an Error line "<tag>-<code>: <text>".
void cf_log_tagged(const std::string& tag, int code, const std::string& text);

// Makes `sink` the installed sink: releases the previous one, opens the new one,
// switches to direct output and replays the early buffer (only the lines at or
// above cf_log_level). An empty pointer (a configuration whose log type is
// AUTO) keeps the current sink, or installs the console sink when there is none
// yet, so the log never ends up without output.
void cf_log_install(std::shared_ptr<cf_log_t> sink);

// True when a sink is installed.
bool cf_log_has_sink();

// Writes "Error: Not enough memory" through the sink, or to standard error when
// there is none; allocates nothing. Callers then _exit(21).
void cf_log_out_of_memory() noexcept;

// Switches to writing to standard error and writes what is still buffered
// (preceded by the Debug line "Flushing log..."). Runs by itself at normal
// process exit; _exit skips it.
void cf_log_flush();

// "Debug", "Info", "Notice", "Warning", "Error"; "Unknown" for any other level.
const char* cf_log_level_name(int level);

// Exact, case-sensitive "Debug" 0, "Info" 1, "Notice" 2, "Warning" 3; anything
// else (also a null pointer) 4.
int cf_log_level_parse(const char* name);

// A configured vx::LogLevel value v: v - 1 for 1 to 5, otherwise Error (4).
int cf_log_level_from_config(int value);

// Writes all `len` bytes to `fd`, repeating writes interrupted by a signal;
// gives up silently on any other error. Returns the last write's result.
ssize_t cf_write_fd(int fd, const void* data, std::size_t len) noexcept;
