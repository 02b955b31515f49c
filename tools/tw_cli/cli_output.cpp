/*
 * Builds the lines tw-cli prints about files, progress and failures, and the cli_error_t values
 * that carry the failure lines. Error texts share one form through cli_error_line, which takes its
 * parts as they are, so callers pass paths through cli_printable first. The error makers return
 * the exception for the caller to throw; only cli_check_answer throws by itself. Verdict and
 * report line both rest on cli_first_virus, so a virus outweighs errors in the same report.
 */
#include "tools/tw_cli/cli_output.h"

#include <cstdio>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/scan_error.h"
#include "core/report_errors.h"

// A number the enum does not know has no name to show, so 7 would give just "(7)", where a known
// one gives its name and then the number.
std::string cli_code_name(int code) {
    const auto* value = vx::ErrorCode_descriptor()->FindValueByNumber(code);
    const std::string number = "(" + std::to_string(code) + ")";
    return value ? value->name() + " " + number : number;
}

std::string cli_error_line(const std::string& what, int code, const std::string& text) {
    return "tw-cli: " + what + ": " + cli_code_name(code) + ": " + text;
}

std::string cli_error_line(const std::string& what, const vx::Error& error) {
    return cli_error_line(what, error.code(), cf_proto_error_text(error));
}

cli_error_t cli_daemon_error_of(const std::string& what, const vx::Error& error) {
    return cli_error_t(cli_daemon_error, cli_error_line(what, error));
}

// An error field holding EC_OK counts as success, so its presence alone does not throw.
void cli_check_answer(const tw::ServerMessage& message, const std::string& what) {
    if (message.has_error() && message.error().code() != vx::EC_OK) throw cli_daemon_error_of(what, message.error());
}

cli_error_t cli_no_daemon_error(const std::string& what, vx::ErrorCode code, const std::string& text) {
    return cli_error_t(cli_no_daemon, cli_error_line(what, code, text));
}

cli_error_t cli_usage_error(const std::string& text) {
    return cli_error_t(cli_usage, cli_error_line("usage", vx::EC_INVALID_ARGUMENT, text));
}

// Keeps a name with control characters on one output line: a newline becomes \x0a. The backslash
// is doubled so that a name really containing the text \x0a comes out as \\x0a and the two stay
// distinct. Bytes from 0x80 up pass unchanged, which leaves UTF-8 readable.
std::string cli_printable(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u == 0x7f) {
            // Room for the backslash, the x, two hex digits and the closing zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The result points into `report`, so it must not be used after the report is changed or
// destroyed. Null means that no virus was found.
const vx::Virus* cli_first_virus(const vx::ScanReport& report) {
    const vx::Virus* found = nullptr;
    tw_report_walk(report, [&](const vx::ScanReport& node, std::size_t) {
        if (node.virus_size() == 0) return false;
        found = &node.virus(0);
        return true;
    });
    return found;
}

cli_verdict_t cli_verdict_of(const vx::ScanReport& report) {
    if (cli_first_virus(report)) return cli_verdict_t::infected;
    if (tw_report_has_hard_error(report)) return cli_verdict_t::not_scanned;
    return cli_verdict_t::clean;
}

// The threat id is added only to an infected line, as in "/tmp/a: INFECTED NAME (TYPE) [threat
// 5]"; for other outcomes it is ignored.
std::string cli_report_line(const vx::ScanReport& report, std::optional<std::int64_t> threat_id) {
    std::string line = cli_printable(report.object()) + ": ";
    if (const vx::Virus* virus = cli_first_virus(report)) {
        line += "INFECTED " + cli_printable(virus->name()) + " (" + cf_enum_text<vx::VirusType>(virus->type()) + ")";
        if (threat_id) line += " [threat " + std::to_string(*threat_id) + "]";
        return line;
    }
    // The raw object name is passed on, not `line`, because the called function escapes the path
    // and adds the prefix itself; otherwise both would be there twice.
    if (const auto error = tw_report_first_error(report))
        return cli_not_scanned_line(report.object(), cf_scan_error_to_proto(*error), cf_enum_text<vx::ScanError>(*error));
    return line + "clean";
}

std::string cli_not_scanned_line(const std::string& path, int code, const std::string& text) {
    return cli_printable(path) + ": not scanned: " + cli_code_name(code) + " " + text;
}

std::string cli_progress_line(const tw::ScanProgress& progress) {
    std::string line = "scanned " + std::to_string(progress.files_scanned()) + " of " +
                       std::to_string(progress.files_to_scan()) + " files";
    // Until the traversal is done the total can still grow, so the line says so: "scanned 3 of 10
    // files found so far".
    if (!progress.traverse_done()) line += " found so far";
    if (progress.has_scanning_now()) line += ": " + cli_printable(progress.scanning_now());
    return line;
}

std::string cli_summary_line(const cli_scan_counts_t& counts, vx::ErrorCode final_status) {
    return "scanned " + std::to_string(counts.scanned) + " files: " + std::to_string(counts.threats) +
           " threats, " + std::to_string(counts.not_scanned) + " not scanned; final status " +
           cli_code_name(final_status) + " " + cf_enum_text(final_status);
}
