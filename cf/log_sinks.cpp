#include "cf/log_sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "cf/exception.h"
#include "cf/fd.h"

namespace {

constexpr char k_out_of_memory_note[] = "Error: Not enough memory";
constexpr char k_out_of_memory_line[] = "Error: Not enough memory\n";

// ---- syslog calls, replaceable by tests ----

void real_openlog(const char* ident, int option, int facility) { ::openlog(ident, option, facility); }
void real_syslog(int priority, const char* text) { ::syslog(priority, "%s", text); }
void real_closelog() { ::closelog(); }

cf_syslog_api_t g_syslog_api{real_openlog, real_syslog, real_closelog};

// syslog is one per process: the sink that opened it last owns it. A sink
// released while a writer still held it (so destroyed after its successor
// opened syslog) must not close the successor's syslog.
std::mutex g_syslog_owner_mutex;
const cf_syslog_log_t* g_syslog_owner = nullptr;

// "<tag>-<code>: <text>" (console and syslog tagged form).
std::string tagged_text(const std::string& tag, int code, const std::string& text) {
    std::string s = tag;
    s += '-';
    s += std::to_string(code);
    s += ": ";
    s += text;
    return s;
}

void append_2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// ---- VORLO_ADD_LOG_PIPE ----

// Signed 32-bit decimal: one optional sign, then digits only.
std::optional<int> parse_descriptor_number(const char* text) {
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '\0') return std::nullopt;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

// Whether the descriptor named by the variable's text is usable. Decided once
// per text for the whole process: a number that names no open descriptor when
// first seen stays unusable, so log lines never go into whatever the process
// opens under that number later (a socket, a database).
bool add_log_descriptor_usable(const std::string& text, int fd) {
    static std::mutex mutex;
    static std::optional<std::pair<std::string, bool>> decided;
    std::lock_guard<std::mutex> lock(mutex);
    if (!decided || decided->first != text) decided.emplace(text, ::fcntl(fd, F_GETFD) != -1);
    return decided->second;
}

// The line callback that copies every line to the descriptor named by
// VORLO_ADD_LOG_PIPE; empty when the variable is unset or invalid.
cf_log_line_fn add_log_pipe_callback() {
    const char* value = std::getenv("VORLO_ADD_LOG_PIPE");
    if (!value) return {};
    const std::optional<int> fd = parse_descriptor_number(value);
    if (!fd || !add_log_descriptor_usable(value, *fd)) {
        CF_LOG(CF_ERROR, "Log Factory: Wrong environment variable VORLO_ADD_LOG_PIPE");
        return {};
    }
    CF_LOG(CF_DEBUG, "Log Factory: Additional log - " << *fd);
    const int n = *fd;
    // Called under cf_log_mutex, so lines of different threads never interleave.
    return [n](const std::string& line) {
        cf_write_fd(n, line.data(), line.size());
        cf_write_fd(n, "\n", 1);
    };
}

// ---- log file ----

// The path as a log line shows it: an embedded NUL byte as "\0".
std::string displayed_path(const std::string& path) {
    std::string shown;
    for (char c : path) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

[[noreturn]] void refuse_log_file(const std::string& path, const boost::system::error_code& reason) {
    throw boost::filesystem::filesystem_error("Cannot create log", displayed_path(path), reason);
}

bool is_log_file_type(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

// The descriptor of the configured log file, opened for appending. The path
// comes from the configuration, which may name anything: the open must not
// wait (a FIFO without a reader would stop the daemon for good), and only a
// regular file or a character device (/dev/null, a console) may receive the
// lines; a FIFO, a socket, a block device or a directory is refused. A path with
// a NUL byte would be cut short by the system call and name another file.
int open_log_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) refuse_log_file(path, vx::make_error_code(vx::EC_INVALID_ARGUMENT));
    constexpr int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    cf_fd_t fd(::open(path.c_str(), flags | O_CREAT, 0600));
    if (!fd) {
        // An existing file in a directory the daemon may not write to.
        const int first_error = errno;
        fd.reset(::open(path.c_str(), flags));
        if (!fd) refuse_log_file(path, cf_errno_code(first_error));
    }
    const char* failed_call = nullptr;
    const boost::system::error_code refused =
        cf_settle_open(fd.get(), is_log_file_type, vx::EC_NOT_A_REGULAR_FILE, true, failed_call);
    if (refused) refuse_log_file(path, refused);
    return fd.release();
}

}  // namespace

// ---- console ----

cf_console_log_t::cf_console_log_t(cf_log_line_fn line_callback, cf_log_line_fn tagged_line_callback)
    : cf_log_t(std::move(line_callback), std::move(tagged_line_callback)) {}

cf_console_log_t::~cf_console_log_t() = default;

void cf_console_log_t::open() {}

void cf_console_log_t::write(int level, const std::string& text) {
    std::string line = cf_log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(cf_log_mutex);
    cf_write_fd(2, line.data(), line.size());
}

void cf_console_log_t::write_tagged(const std::string& tag, int code, const std::string& text) {
    std::string line = tagged_text(tag, code, text);
    line += '\n';
    std::lock_guard<std::mutex> lock(cf_log_mutex);
    cf_write_fd(2, line.data(), line.size());
}

void cf_console_log_t::out_of_memory() noexcept {
    cf_write_fd(2, k_out_of_memory_line, sizeof k_out_of_memory_line - 1);
}

// ---- file ----

std::string cf_log_time_text() {
    // Whole seconds of local time; throws std::runtime_error when it cannot be computed.
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto ymd = now.date().year_month_day();
    const auto tod = now.time_of_day();
    std::string s;
    s.reserve(20);
    const unsigned year = ymd.year;
    append_2(s, year / 100);
    append_2(s, year % 100);
    s += '-';
    s += months[ymd.month - 1];
    s += '-';
    append_2(s, ymd.day);
    s += ' ';
    append_2(s, static_cast<unsigned>(tod.hours()));
    s += ':';
    append_2(s, static_cast<unsigned>(tod.minutes()));
    s += ':';
    append_2(s, static_cast<unsigned>(tod.seconds()));
    return s;
}

cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, cf_log_line_fn line_callback,
                             cf_log_line_fn tagged_line_callback)
    : cf_log_t(std::move(line_callback), std::move(tagged_line_callback)),
      fd_(fd),
      owns_fd_(owns_fd),
      pid_(static_cast<int>(::getpid())) {}

cf_file_log_t::~cf_file_log_t() {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void cf_file_log_t::open() {}

void cf_file_log_t::write(int level, const std::string& text) {
    std::string line = cf_log_time_text();
    line += " [";
    line += std::to_string(pid_);
    line += "] ";
    line += cf_log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(cf_log_mutex);
    cf_write_fd(fd_, line.data(), line.size());
}

void cf_file_log_t::write_tagged(const std::string& tag, int code, const std::string& text) {
    std::string line = cf_log_time_text();
    line += " [";
    line += tag;
    line += '-';
    line += std::to_string(code);
    line += "] ";
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(cf_log_mutex);
    cf_write_fd(fd_, line.data(), line.size());
}

void cf_file_log_t::out_of_memory() noexcept {
    cf_write_fd(fd_, k_out_of_memory_line, sizeof k_out_of_memory_line - 1);
}

// ---- syslog ----

cf_syslog_api_t cf_set_syslog_api(const cf_syslog_api_t& api) {
    std::lock_guard<std::mutex> lock(g_syslog_owner_mutex);
    return std::exchange(g_syslog_api, api);
}

int cf_syslog_priority(int level) {
    switch (level) {
    case CF_DEBUG: return LOG_DEBUG;
    case CF_INFO: return LOG_INFO;
    case CF_NOTICE: return LOG_NOTICE;
    case CF_WARNING: return LOG_WARNING;
    default: return LOG_ERR;
    }
}

int cf_syslog_facility(int log_facility) {
    // Indexed by the vx::Log::LogFacility number minus 2; 4 to 9 are unnamed.
    static constexpr int table[16] = {
        LOG_USER,   LOG_MAIL,   LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON,
        LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
    };
    if (log_facility < 2 || log_facility > 17) return LOG_DAEMON;
    return table[log_facility - 2];
}

cf_syslog_log_t::cf_syslog_log_t(const char* ident, int facility, cf_log_line_fn line_callback,
                                 cf_log_line_fn tagged_line_callback)
    : cf_log_t(std::move(line_callback), std::move(tagged_line_callback)),
      ident_(ident ? ident : ""),
      facility_(facility) {}

cf_syslog_log_t::~cf_syslog_log_t() {
    std::lock_guard<std::mutex> lock(g_syslog_owner_mutex);
    if (g_syslog_owner == this) {
        g_syslog_api.close();
        g_syslog_owner = nullptr;
    }
}

void cf_syslog_log_t::open() {
    std::lock_guard<std::mutex> lock(g_syslog_owner_mutex);
    // Normally the previous sink has closed syslog already; when a writer still
    // holds it, close on its behalf so the new identity and facility apply.
    if (g_syslog_owner && g_syslog_owner != this) g_syslog_api.close();
    // openlog keeps the pointer: ident_ lives as long as this sink.
    g_syslog_api.open(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
    g_syslog_owner = this;
}

void cf_syslog_log_t::write(int level, const std::string& text) {
    g_syslog_api.write(cf_syslog_priority(level), text.c_str());
}

void cf_syslog_log_t::write_tagged(const std::string& tag, int code, const std::string& text) {
    g_syslog_api.write(LOG_ERR, tagged_text(tag, code, text).c_str());
}

void cf_syslog_log_t::out_of_memory() noexcept { g_syslog_api.write(LOG_ERR, k_out_of_memory_note); }

// ---- factory ----

std::shared_ptr<cf_log_t> cf_make_console_log() { return std::make_shared<cf_console_log_t>(); }

std::shared_ptr<cf_log_t> cf_make_log(const vx::Log& settings, cf_log_line_fn line_callback,
                                      cf_log_line_fn tagged_line_callback) {
    bool line_from_environment = false;
    if (!line_callback) {
        line_from_environment = true;
        line_callback = add_log_pipe_callback();
    }
    if (!tagged_line_callback) tagged_line_callback = line_callback;

    switch (settings.type()) {
    case vx::Log::FILE:
        return std::make_shared<cf_file_log_t>(open_log_file(settings.path()), true, std::move(line_callback),
                                               std::move(tagged_line_callback));
    case vx::Log::STDERR:
        // Standard error is already where the copy would go: nothing is copied.
        if (line_from_environment) line_callback = nullptr;
        if (settings.show_timestamp()) return std::make_shared<cf_file_log_t>(2, false, std::move(line_callback));
        return std::make_shared<cf_console_log_t>(std::move(line_callback));
    case vx::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(settings.has_ident() ? settings.ident().c_str() : nullptr,
                                                 cf_syslog_facility(settings.facility()),
                                                 std::move(line_callback), std::move(tagged_line_callback));
    default:
        return nullptr;
    }
}
