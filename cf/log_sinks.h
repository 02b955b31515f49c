// The sinks of the process log (cf/log.h) and the factory that builds one
// from the configured vx::Log settings.
//
// Line forms (each ends with a newline on a descriptor):
//   console  "Warning: text"                          tagged "tag-5: text"
//   file     "2024-Mar-07 14:03:09 [4711] Warning: text"  tagged "<time> [tag-5] text"
//   syslog   "text" at the level's priority           tagged "tag-5: text" at LOG_ERR
#pragma once

#include <memory>
#include <string>

#include "cf/log.h"
#include "log.pb.h"

// Plain lines on standard error.
class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(cf_log_line_fn line_callback = {}, cf_log_line_fn tagged_line_callback = {});
    ~cf_console_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int code, const std::string& text) override;
    void out_of_memory() noexcept override;
};

// Time-stamped lines with the process id on a descriptor (a log file, or
// standard error with time stamps).
class cf_file_log_t : public cf_log_t {
public:
    // `owns_fd`: the sink closes `fd` when destroyed. Records getpid().
    cf_file_log_t(int fd, bool owns_fd, cf_log_line_fn line_callback = {},
                  cf_log_line_fn tagged_line_callback = {});
    ~cf_file_log_t() override;

    void open() override;
    // Throws std::runtime_error when the local time cannot be computed.
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int code, const std::string& text) override;
    void out_of_memory() noexcept override;

    int fd() const { return fd_; }
    bool owns_fd() const { return owns_fd_; }
    int pid() const { return pid_; }

private:
    int fd_;
    bool owns_fd_;
    int pid_;
};

// The system log. Opens it (with LOG_PID) in open() and closes it when
// destroyed, unless a later syslog sink has opened it since.
class cf_syslog_log_t : public cf_log_t {
public:
    // `ident` null or empty: the system's default identity. `facility` is a
    // syslog facility code (LOG_DAEMON, ...), see cf_syslog_facility.
    cf_syslog_log_t(const char* ident, int facility, cf_log_line_fn line_callback = {},
                    cf_log_line_fn tagged_line_callback = {});
    ~cf_syslog_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int code, const std::string& text) override;
    void out_of_memory() noexcept override;

    const std::string& ident() const { return ident_; }
    int facility() const { return facility_; }

private:
    std::string ident_;
    int facility_;
};

// The calls the syslog sink makes; replaceable so tests can capture them.
struct cf_syslog_api_t {
    void (*open)(const char* ident, int option, int facility);
    void (*write)(int priority, const char* text);  // text printed literally
    void (*close)();
};

// Replaces the syslog calls (the real openlog/syslog/closelog by default) and
// returns the previous set. Not for use while syslog sinks are alive.
cf_syslog_api_t cf_set_syslog_api(const cf_syslog_api_t& api);

// Syslog priority of a log level: Debug LOG_DEBUG ... Error LOG_ERR; any other LOG_ERR.
int cf_syslog_priority(int level);

// Syslog facility of a vx::Log::LogFacility number: DAEMON, USER, MAIL and
// LOCAL0..LOCAL7 their own; any other number LOG_DAEMON.
int cf_syslog_facility(int log_facility);

// The local time as the file sink writes it: "2024-Mar-07 14:03:09".
std::string cf_log_time_text();

// Plain console sink with no callbacks; reads no environment variable.
std::shared_ptr<cf_log_t> cf_make_console_log();

// Builds a sink from `settings`:
//   SYSLOG  cf_syslog_log_t with `ident` (when set) and the mapped facility;
//   FILE    cf_file_log_t appending to `path` (created 0600); the open never
//           waits, and only a regular file or a character device is taken.
//           Throws boost::filesystem::filesystem_error "Cannot create log"
//           with the path when it cannot be opened (the error of the first
//           attempt), when it names anything else ("Not a regular file") or
//           holds a NUL byte ("Invalid argument"; the path shows it as "\0");
//   STDERR  cf_console_log_t, or with `show_timestamp` a cf_file_log_t on
//           descriptor 2 (not owned);
//   AUTO    empty pointer (cf_log_install then keeps the current sink).
// When `line_callback` is empty, the environment variable VORLO_ADD_LOG_PIPE
// may name a descriptor that receives a copy of every line ("Level: text"),
// except with STDERR. An empty `tagged_line_callback` becomes a copy of the
// line callback.
std::shared_ptr<cf_log_t> cf_make_log(const vx::Log& settings, cf_log_line_fn line_callback = {},
                                      cf_log_line_fn tagged_line_callback = {});
