// Application shell: what main runs around the daemon proper.
//
// - a terminate handler that turns an uncaught exception into one logged line
//   and an exit status (through _exit: nothing is flushed on that path);
// - a protobuf log handler that routes the library's own messages into the
//   process log;
// - cf_exit, the one way out of main, which logs the status and its text;
// - the small command line answered when the program is started by hand;
// - version parsing and the compatibility check built on it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <google/protobuf/stubs/logging.h>

// std::set_terminate(cf_terminate_handler).
void cf_install_terminate_handler();

// Logs the current exception (if any) at Error and ends the process with
// _exit: the exception's error code for a standard exception, 125 for any
// other or for none, 21 when memory runs out inside the handler.
[[noreturn]] void cf_terminate_handler();

// google::protobuf::SetLogHandler(cf_protobuf_log_handler).
void cf_install_protobuf_log_handler();

// INFO -> Info, WARNING -> Warning (except the large-message warning, which is
// dropped), ERROR and FATAL -> Error. File name and line are ignored.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                             const std::string& message);

// Logs "Exit with status <n> (<text of n>)" at Notice, installing the console
// sink first when the log has none, then exit(n).
[[noreturn]] void cf_exit(int status);

// The same line, then _exit(n): no exit handlers, no static destructors. For a
// worker thread that must end the process while other threads still run.
[[noreturn]] void cf_exit_now(int status);

// Ends the process for the exception being handled (call it in a catch block,
// once the stack is unwound) through cf_exit, never without a reason logged:
// a thrown vx::ErrorCode n exits with n, its thrower having logged why; a
// standard exception logs its display text at Error and exits with its
// vx::ErrorCode; anything else logs "Unexpected exception" at Error and exits
// with 125.
[[noreturn]] void cf_exit_for_current_exception();

// Installs the console sink, with `level` as the minimum, when the log has no
// sink yet: lines logged just before the process ends then reach standard
// error instead of dying in the early buffer.
void cf_ensure_log_sink(int level);

// Answers "help,h", "version,v" and "dump-app-info" (or prints that the program
// cannot run standalone) on standard output and calls exit. A command-line
// parse error leaves as a Boost program_options exception.
[[noreturn]] void cf_run_standalone(const char* program_name, const char* version, int argc,
                                    char** argv);

// First non-empty of LC_ALL, LC_CTYPE, LANG (else "C", with a Warning); then
// sets all three to "C" in the environment.
std::string cf_default_locale_name();

// True when both versions share major and minor, or when either cannot be parsed.
bool cf_check_compatibility(const char* a, const char* b);

// (major, minor) of a dot-separated version text; throws std::runtime_error
// "Invalid version format: <text>" when the first two fields are not signed
// 32-bit decimal numbers.
std::pair<std::int32_t, std::int32_t> cf_parse_version(const std::string& text);
