// The control language of the stand-in scan engine, shared by its rules
// file, its standard input and the tests that run it in-process. One
// directive per line; '#' starts a comment line:
//
//   rule GLOB          the lines up to "end" are a report template for paths
//   ...                that match GLOB (protobuf text format of a scan
//   end                report; the root's `object` may be left out)
//   delay MS           answer every request MS milliseconds after it came
//   delay GLOB MS      the same for paths that match GLOB (the later wins)
//   stall | resume     hold every answer / send the held answers now
//   hold-open GLOB     a request for a path that matches GLOB waits before
//                      the engine opens its path (a test changes the file
//                      system exactly then)
//   open-held          opens and scans every request waiting so; their
//                      answers wait in turn (a test changes it back)
//   answer-held        sends the answers that wait
//   close              close the connection accepted last
//   close-after N      close it once it has sent N more requests
//   bad-frame          send it a frame that is no engine answer
//   no-report SERIAL   send it a result without report
//   unknown-serial SERIAL  send it a clean result for SERIAL
//   notices            send it INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE
//   fingerprint TEXT   later reports carry TEXT as their core fingerprint
//   zero-cost on|off   answer clean without reading files
//   counters           print the outstanding-request counters
//
// Globs match as fnmatch without FNM_PATHNAME: "*" crosses "/". The engine
// opens the path it is given as given, following a link there; globs and the
// request log see the name a link given as the path resolves to (the daemon
// hands over a descriptor path, "/proc/PID/fd/N", whose target is the file's
// own name), so tests speak of real paths.
//
// A rule answering a cure request (SCAN_FILE_REQUEST with `cure`) also acts
// out what its template says, which gives the cure outcomes a daemon judges;
// the engine never removes or renames a file by name, it reports:
//   cured: true                     cured in place (the file is left as it is)
//   cured_by_deletion: true         cured by deletion: reported, the file is
//                                   left for the daemon to remove
//   cured_by_deletion: true         cured into another file: a copy of the
//   new_path: "+.cured"             file without the signature is written at
//                                   new_path ("+SUFFIX": in the staging
//                                   directory when the engine knows one, as
//                                   the resolved name's last element +
//                                   SUFFIX, else the given path + SUFFIX; the
//                                   report names that full path)
//   size: 1                         clean but not cured (no virus, no error)
//   error: SE_UNEXPECTED_ERROR      an engine error (any vx.ScanError value)
// Templates for scans without cure only answer; they never touch the file.
// Not thread-safe; the engine holds its own copy behind its I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan_report.pb.h"

namespace tw_test {

struct stand_in_se_directive_t {
    enum class kind_t {
        rule, delay, stall, resume, close_now, close_after, bad_frame, no_report, unknown_serial,
        notices, fingerprint, zero_cost, counters, hold_open, open_held, answer_held,
    };
    kind_t kind = kind_t::counters;
    std::string glob;      // rule, delay (empty: every path), hold-open
    std::string text;      // fingerprint
    std::uint64_t number = 0;  // delay ms, close-after count, serial, zero-cost 0/1
    vx::ScanReport report;     // rule (object possibly missing)
};

// Reads directives line by line; a rule block spans several lines.
class stand_in_se_script_t {
public:
    // The directive that `line` completes, if any. Throws std::runtime_error
    // naming the line when it is no directive or its template does not parse.
    std::optional<stand_in_se_directive_t> feed(const std::string& line);
    // Inside a rule block.
    bool open_rule() const { return rule_open_; }

private:
    bool rule_open_ = false;
    std::string rule_glob_;
    std::string rule_text_;
};

// Every directive of `text`; throws as `feed` does, or when a rule is left open.
std::vector<stand_in_se_directive_t> parse_stand_in_se_script(const std::string& text);

// Rule templates and per-glob delays, the later added first.
class stand_in_se_rules_t {
public:
    void add(const stand_in_se_directive_t& directive);  // rule or delay with a glob
    const vx::ScanReport* report_for(const std::string& path) const;
    std::optional<std::uint32_t> delay_for(const std::string& path) const;
    bool holds_open(const std::string& path) const;

private:
    struct delay_t {
        std::string glob;
        std::uint32_t ms;
    };
    struct rule_t {
        std::string glob;
        vx::ScanReport report;
    };
    std::vector<rule_t> rules_;
    std::vector<delay_t> delays_;
    std::vector<std::string> hold_open_;
};

}  // namespace tw_test
