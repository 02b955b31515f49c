// What tw-cli writes: its exit statuses, the one error line, and the lines of
// scan results, verdicts and database rows, built from the daemon's messages.
//
// Every failure that ends the program is a `cli_error_t` carrying the exit
// status and its line, "tw-cli: WHAT: EC_NAME (n): text"; main writes the line
// to standard error and exits with the status. Paths and names are written
// with their control bytes and backslashes escaped ("\x0a", "\\"), so one
// result is always one line. Pure functions; nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "error.pb.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

// Exit statuses.
enum cli_status_t : int {
    cli_done = 0,          // done, nothing found, operation applied
    cli_threat_found = 1,  // a threat found (scan, proxy), a path denied (flow)
    cli_usage = 2,         // the command line is wrong
    cli_daemon_error = 3,  // the daemon answered with an error
    cli_no_daemon = 4,     // cannot connect, session closed, no answer in time
    cli_not_checked = 5,   // some objects not checked, no threat
    cli_interrupted = 130  // interrupted (SIGINT)
};

// The error that ends the program: `what()` is the whole line without the
// newline.
class cli_error_t : public std::runtime_error {
public:
    cli_error_t(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// "tw-cli: WHAT: EC_NAME (n): text"; a number that is no vx::ErrorCode value
// stands in place of the name.
std::string cli_error_line(const std::string& what, int code, const std::string& text);
// The line of a vx::Error (its `what`, else its code's text).
std::string cli_error_line(const std::string& what, const vx::Error& error);
// A cli_error_t for the daemon's error answer (status 3).
cli_error_t cli_daemon_error_of(const std::string& what, const vx::Error& error);
// Throws cli_daemon_error_of when `message` carries an error other than EC_OK.
void cli_check_answer(const tw::ServerMessage& message, const std::string& what);
// A cli_error_t with status 4: the daemon cannot be reached or went away.
cli_error_t cli_no_daemon_error(const std::string& what, vx::ErrorCode code, const std::string& text);
// A command line fault (status 2): "tw-cli: usage: EC_INVALID_ARGUMENT (60): TEXT".
cli_error_t cli_usage_error(const std::string& text);

// `bytes` with control bytes, DEL and backslashes escaped.
std::string cli_printable(const std::string& bytes);

// The first threat of the tree, depth first; null when there is none.
const vx::Virus* cli_first_virus(const vx::ScanReport& report);

// What a report says, for the summary.
enum class cli_verdict_t { clean, infected, not_scanned };
cli_verdict_t cli_verdict_of(const vx::ScanReport& report);

// The line of one scan report:
//   PATH: clean
//   PATH: INFECTED NAME (TYPE) [threat N]     (the bracket only with an id)
//   PATH: not scanned: EC_NAME (n) text
// NAME and TYPE are those of the first threat of the tree (depth first); the
// error is the first one of the tree, as the suite's error code.
std::string cli_report_line(const vx::ScanReport& report, std::optional<std::int64_t> threat_id = std::nullopt);

// "PATH: not scanned: EC_NAME (n) text" for a path the daemon could not check.
std::string cli_not_scanned_line(const std::string& path, int code, const std::string& text);

// The progress line of a scan: "scanned 3 of 10 files: PATH" (", found so
// far" when the traversal goes on).
std::string cli_progress_line(const tw::ScanProgress& progress);

// The summary of a scan.
struct cli_scan_counts_t {
    std::uint64_t scanned = 0;
    std::uint64_t threats = 0;
    std::uint64_t not_scanned = 0;
};
// "scanned N files: T threats, E not scanned; final status EC_NAME (n) text"
std::string cli_summary_line(const cli_scan_counts_t& counts, vx::ErrorCode final_status);

// "EC_NAME (n)": the vx::ErrorCode name of `code`, or its number alone.
std::string cli_code_name(int code);
