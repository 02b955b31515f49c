// The stand-in nimbusd: listens on a local stream socket and answers the
// daemon's cloud lookups from a table of verdicts, written from the nimbusd
// messages alone, so that the nimbusd link and its users run against a real
// socket and a peer that checks what they send.
//
// Verdicts: a table maps a digest's hex text to `clean`, `virus:TYPE:NAME`,
// `unknown` (EC_RECORD_NOT_FOUND), `error:CODE` or `silent` (never answered),
// each with an optional delay; other digests get the default verdict and
// delay. Each CHECK_FILE_REQUEST is answered with a CHECK_FILE_RESPONSE that
// carries the request's serial and a `file_result` (`virus` with both `type`
// and `name`), after the verdict's delay, on a timer of its own.
//
// Checks: every digest must be 40 upper-case hex characters, a file check
// must carry the serials 1, 2, ... in order on each connection, a detection
// none, and each message the part its tag names. A violation is written to
// standard error at once ("tw-standin-nimbusd: VIOLATION: ..."), logged, and
// kept for `violations`; the request is still answered.
//
// Log: one JSON object per line for each check ({"t_ms":..,"event":"check",
// "serial":..,"sha1":..,"path":..,"size":..}), detection ({"t_ms":..,
// "event":"detect","origin":..,"sha1":..,"virus":{"type":..,"name":..}}) and
// violation; `t_ms` is the monotonic clock in milliseconds. Kept in memory
// and, when `log_path` is set, appended to that file as it happens.
//
// Faults, per connection: close it after its N-th request, once the answers
// already due are written (a delayed or silent one never is); answer its K-th
// request with a CHECK_URL_RESPONSE (tag 1) instead; answer serial S twice.
//
// The stand-in runs its own I/O context on its own thread, started by
// `start` and joined by `stop` or the destructor; every public operation may
// be called from any thread. The log, the counts and the faults sit behind
// one mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "scan_report.pb.h"
#include "tests/support/stand_in_server.h"

namespace tw_test {

struct nimbusd_verdict_t {
    enum class kind_t { clean, virus, unknown, error, silent };
    kind_t kind = kind_t::unknown;
    vx::Virus virus;                     // kind virus
    vx::ErrorCode code = vx::EC_OK;      // kind error
    std::uint32_t delay_ms = 0;
};

// One verdict word ("clean", "virus:SE_ADWARE:Name", "virus:4:Name",
// "unknown", "error:EC_NOT_FOUND", "error:23", "silent"); throws
// std::invalid_argument naming what is wrong.
nimbusd_verdict_t parse_nimbusd_verdict(const std::string& word);

// A table of lines "SHA1HEX verdict [delay_ms]"; blank lines and lines
// starting with '#' are skipped. Throws std::invalid_argument with the line
// number when a line is malformed (the digest included: 40 upper-case hex).
std::map<std::string, nimbusd_verdict_t> parse_nimbusd_table(const std::string& text);

class stand_in_nimbusd_t {
public:
    struct faults_t {
        std::uint32_t close_after = 0;        // close a connection after its N-th request (0: never)
        std::uint32_t url_response_at = 0;    // its K-th request answered with CHECK_URL_RESPONSE (0: never)
        std::uint32_t answer_twice = 0;       // this serial answered twice (0: none)
    };

    struct options_t {
        std::string socket_path;
        std::map<std::string, nimbusd_verdict_t> table;
        nimbusd_verdict_t fallback;           // for digests not in the table
        std::string log_path;                 // JSON lines appended here too when set ("-": standard output)
        faults_t faults;
    };

    // One logged check or detection.
    struct check_t {
        std::uint32_t serial = 0;
        std::string sha1, path;
        std::uint32_t size = 0;
        std::string source_url;
    };
    struct detect_t {
        vx::Application origin = vx::Application();
        std::string sha1, path;
        std::uint32_t size = 0;
        vx::Virus virus;
    };

    explicit stand_in_nimbusd_t(options_t options);
    ~stand_in_nimbusd_t();
    stand_in_nimbusd_t(const stand_in_nimbusd_t&) = delete;
    stand_in_nimbusd_t& operator=(const stand_in_nimbusd_t&) = delete;

    // Binds the socket (replacing a stale file) and starts the thread.
    // Throws boost::system::system_error when the socket cannot be bound.
    void start();
    // Closes every connection and joins the thread; the socket file is removed.
    void stop();

    // Faults for the requests that come from now on.
    void set_faults(const faults_t& faults);
    // Closes every open connection.
    void close_all();

    std::vector<check_t> checks() const;
    std::vector<detect_t> detects() const;
    std::vector<std::string> violations() const;
    std::vector<std::string> log_lines() const;
    std::size_t connections() const;

    class connection_t;

private:
    // Called by connections on the stand-in's thread.
    faults_t faults() const;
    nimbusd_verdict_t verdict(const std::string& sha1) const;
    void record_check(const check_t& check);
    void record_detect(const detect_t& detect);
    void violation(const std::string& what);
    void log_line(const std::string& line);

    options_t options_;
    stand_in_server_t server_;

    mutable std::mutex mutex_;  // guards everything below
    faults_t faults_;
    std::vector<check_t> checks_;
    std::vector<detect_t> detects_;
    std::vector<std::string> violations_;
    std::vector<std::string> log_;
    std::FILE* log_file_ = nullptr;  // standard output for the log path "-"
};

}  // namespace tw_test
