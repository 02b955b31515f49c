#include "cf/log.h"

#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "cf/log_sinks.h"

std::atomic<int> cf_log_level{CF_DEBUG};

// Constant-initialised (constexpr constructor) and never really torn down, so
// it is usable by anything that logs during static initialisation or exit.
std::mutex cf_log_mutex;

namespace {

// buffering: no sink yet, lines are kept. replaying: a sink was installed and
// one thread hands it the kept lines; others wait so that order is kept.
// direct: lines go to the sink. after_flush: the process is exiting.
enum class log_mode_t { buffering, replaying, direct, after_flush };

struct entry_t {
    int level;
    std::string text;
};

// Everything below is guarded by cf_log_mutex.
struct log_state_t {
    log_mode_t mode = log_mode_t::buffering;
    // Set in direct and replaying mode.
    std::shared_ptr<cf_log_t> sink;
    // Lines logged before the first sink, in logging order; no size limit.
    std::vector<entry_t> buffer;
    // Signalled when replaying ends.
    std::condition_variable replayed;
};

// Built in static storage on first use and never destroyed: code that logs from
// other static initialisers or destructors always finds it alive, and building
// it allocates nothing (the out-of-memory path may be the first user).
log_state_t& state() {
    alignas(log_state_t) static unsigned char storage[sizeof(log_state_t)];
    static log_state_t* s = new (storage) log_state_t;
    return *s;
}

constexpr char k_out_of_memory_line[] = "Error: Not enough memory\n";

void write_to_stderr(int level, const std::string& text) {
    std::string line = cf_log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    cf_write_fd(2, line.data(), line.size());
}

// Hands one line to `sink` and its line callback.
void deliver(cf_log_t& sink, int level, const std::string& text) {
    sink.write(level, text);
    if (sink.has_line_callback()) {
        std::string line = cf_log_level_name(level);
        line += ": ";
        line += text;
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        sink.line_callback()(line);
    }
}

// Hands the kept lines at or above the current level to `sink`, then switches
// to direct mode. Threads that log meanwhile wait for the end of the replay, so
// their lines follow the kept ones; the replay is bounded by what was kept.
void replay_early_buffer(std::vector<entry_t> batch, const std::shared_ptr<cf_log_t>& sink) {
    const int min_level = cf_log_level.load(std::memory_order_relaxed);
    for (const entry_t& e : batch) {
        if (e.level < min_level) continue;
        try {
            deliver(*sink, e.level, e.text);
        } catch (...) {
            // A kept line that cannot be written is lost, like any write failure.
        }
    }
    log_state_t& s = state();
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        if (s.mode == log_mode_t::replaying) s.mode = s.sink ? log_mode_t::direct : log_mode_t::buffering;
    }
    s.replayed.notify_all();
}

void release_sink_at_exit() {
    std::shared_ptr<cf_log_t> old;
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        old = std::move(state().sink);
    }
    // Destroyed outside the lock: a file sink closes its file, a syslog sink closes syslog.
}

// Flushes at exit or a return from main, then releases the sink; _exit skips it.
struct exit_flush_t {
    ~exit_flush_t() {
        cf_log_flush();
        release_sink_at_exit();
    }
} exit_flush;

}  // namespace

cf_log_t::cf_log_t(cf_log_line_fn line_callback, cf_log_line_fn tagged_line_callback) {
    set_line_callback(std::move(line_callback));
    set_tagged_line_callback(std::move(tagged_line_callback));
}

cf_log_t::~cf_log_t() = default;

void cf_log_t::set_line_callback(cf_log_line_fn fn) {
    has_line_ = static_cast<bool>(fn);
    line_ = has_line_ ? std::move(fn) : cf_log_line_fn([](const std::string&) {});
}

void cf_log_t::set_tagged_line_callback(cf_log_line_fn fn) {
    has_tagged_line_ = static_cast<bool>(fn);
    tagged_line_ = has_tagged_line_ ? std::move(fn) : cf_log_line_fn([](const std::string&) {});
}

void cf_log_message(int level, const std::string& text) {
    log_state_t& s = state();
    std::shared_ptr<cf_log_t> sink;
    {
        std::unique_lock<std::mutex> lock(cf_log_mutex);
        s.replayed.wait(lock, [&s] { return s.mode != log_mode_t::replaying; });
        switch (s.mode) {
        case log_mode_t::replaying:  // not reached: waited for above
        case log_mode_t::buffering:
            s.buffer.push_back(entry_t{level, text});
            return;
        case log_mode_t::after_flush:
            lock.unlock();
            if (level >= cf_log_level.load(std::memory_order_relaxed)) write_to_stderr(level, text);
            return;
        case log_mode_t::direct:
            // The reference keeps the sink alive while this thread writes, even
            // when a new configuration replaces it meanwhile.
            sink = s.sink;
            break;
        }
    }
    deliver(*sink, level, text);
}

void cf_log_tagged(const std::string& tag, int code, const std::string& text) {
    std::shared_ptr<cf_log_t> sink;
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        if (state().mode == log_mode_t::direct) sink = state().sink;
    }
    if (!sink) {
        cf_log_message(CF_ERROR, tag + "-" + std::to_string(code) + ": " + text);
        return;
    }
    sink->write_tagged(tag, code, text);
    if (sink->has_tagged_line_callback()) {
        const std::string line = "[" + tag + "-" + std::to_string(code) + "] " + text;
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        sink->tagged_line_callback()(line);
    }
}

void cf_log_install(std::shared_ptr<cf_log_t> sink) {
    log_state_t& s = state();
    std::vector<entry_t> kept;
    std::shared_ptr<cf_log_t> target;
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        if (!sink) {
            // A configuration that names no sink of its own: keep what there is,
            // and never leave the log without output.
            if (s.sink) return;
            sink = std::make_shared<cf_console_log_t>();
        }
        // Release the previous sink before opening the new one (a syslog sink
        // closes syslog before the next opens it). A writer that still holds
        // it finishes its line; the sink goes when that writer lets go.
        s.sink.reset();
        try {
            sink->open();
        } catch (...) {
            // No sink: keep lines for the next one (or for standard error at exit).
            if (s.mode == log_mode_t::direct) s.mode = log_mode_t::buffering;
            throw;
        }
        s.sink = std::move(sink);
        // After the flush, or a replacement: nothing is kept, output goes on directly.
        // While another thread replays, it switches to direct when done.
        if (s.mode == log_mode_t::direct || s.mode == log_mode_t::after_flush) {
            s.mode = log_mode_t::direct;
            return;
        }
        if (s.mode == log_mode_t::replaying) return;
        s.mode = log_mode_t::replaying;
        kept.swap(s.buffer);
        target = s.sink;
    }
    replay_early_buffer(std::move(kept), target);
}

bool cf_log_has_sink() {
    std::lock_guard<std::mutex> lock(cf_log_mutex);
    return static_cast<bool>(state().sink);
}

void cf_log_out_of_memory() noexcept {
    std::shared_ptr<cf_log_t> sink;  // copying a shared_ptr allocates nothing
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        if (state().mode == log_mode_t::direct) sink = state().sink;
    }
    if (sink)
        sink->out_of_memory();
    else
        cf_write_fd(2, k_out_of_memory_line, sizeof k_out_of_memory_line - 1);
}

void cf_log_flush() {
    std::vector<entry_t> rest;
    {
        std::lock_guard<std::mutex> lock(cf_log_mutex);
        state().mode = log_mode_t::after_flush;
        rest.swap(state().buffer);
    }
    state().replayed.notify_all();
    if (rest.empty()) return;
    cf_log_message(CF_DEBUG, "Flushing log...");
    for (const entry_t& e : rest) cf_log_message(e.level, e.text);
}

const char* cf_log_level_name(int level) {
    switch (level) {
    case CF_DEBUG: return "Debug";
    case CF_INFO: return "Info";
    case CF_NOTICE: return "Notice";
    case CF_WARNING: return "Warning";
    case CF_ERROR: return "Error";
    default: return "Unknown";
    }
}

int cf_log_level_parse(const char* name) {
    if (!name) return CF_ERROR;
    static constexpr const char* names[] = {"Debug", "Info", "Notice", "Warning"};
    for (int level = CF_DEBUG; level <= CF_WARNING; ++level)
        if (std::strcmp(name, names[level]) == 0) return level;
    return CF_ERROR;
}

int cf_log_level_from_config(int value) {
    return value >= 1 && value <= 5 ? value - 1 : CF_ERROR;
}

ssize_t cf_write_fd(int fd, const void* data, std::size_t len) noexcept {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    ssize_t r = 0;
    while (done < len) {
        r = ::write(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return r;
}

namespace {

// Whether byte `c` continues a UTF-8 character rather than begins one.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cf_log_cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t head = max / 2;
    std::size_t tail_start = text.size() - (max - head);
    // A character is kept whole or not at all.
    while (head > 0 && utf8_continuation(text[head])) --head;
    while (tail_start < text.size() && utf8_continuation(text[tail_start])) ++tail_start;
    std::string cut(text.substr(0, head));
    cut += "[...";
    cut += std::to_string(tail_start - head);
    cut += " bytes cut...]";
    cut += text.substr(tail_start);
    return cut;
}
