/*
 * Answers questions about a scan report tree and writes its log text by running small visitors
 * over tw_report_walk. A visitor returns true to stop at a node and false to go on, so the test
 * for a threat ends at the first one found, while counting, ranking and listing see the whole
 * tree. The class rank picks the worst threat for the status line, and the threat lines fall back
 * to that status line when no node has a threat.
 */
#include "scan/report_text.h"

#include <cctype>

#include "cf/enum_text.h"
#include "core/file.h"
#include "core/report_errors.h"

namespace {

// Indexed by the threat class - 1.
constexpr std::int16_t severities[] = {1000, 900, 10, 500, 400, 300, 200, 100};
// Must keep the order and length of severities, because the class number less 1 indexes both:
// class 3 ranks 10 and reads "possibly infected with".
constexpr const char* phrases[] = {
    "infected with",      "infected with a variant of", "possibly infected with", "an adware program",
    "a dialer program",   "a joke program",             "a riskware program",     "a hacktool program",
};
constexpr int class_count = sizeof(severities) / sizeof(severities[0]);

// Guards both tables: a type of 0 or one past the last class must not become an index.
bool known_class(int type) { return type >= 1 && type <= class_count; }

bool root_archive_is(const vx::ScanReport& report, vx::ArchiveType type) {
    return report.has_archive() && report.archive().type() == type;
}

std::string boot_prefix(const vx::ScanReport& report) { return report.boot() ? "(boot) " : ""; }

}  // namespace

bool tw_report_has_virus(const vx::ScanReport& report) {
    return tw_report_walk(report, [](const vx::ScanReport& n, std::size_t) { return n.virus_size() > 0; }) !=
           nullptr;
}

std::size_t tw_report_virus_count(const vx::ScanReport& report) {
    std::size_t count = 0;
    tw_report_walk(report, [&](const vx::ScanReport& n, std::size_t) {
        count += static_cast<std::size_t>(n.virus_size());
        return false;
    });
    return count;
}

bool tw_report_is_archive(const vx::ScanReport& report) { return root_archive_is(report, vx::SE_ARCHIVE); }

bool tw_report_is_mail(const vx::ScanReport& report) { return root_archive_is(report, vx::SE_MAIL); }

std::int16_t tw_virus_severity(const vx::Virus* virus) {
    if (!virus || !known_class(virus->type())) return 0;
    return severities[virus->type() - 1];
}

const vx::Virus* tw_report_worst_virus(const vx::ScanReport& report) {
    // Taking only a strictly greater severity in depth-first order keeps the
    // first of equal threats.
    const vx::Virus* worst = nullptr;
    tw_report_walk(report, [&](const vx::ScanReport& n, std::size_t) {
        for (const vx::Virus& v : n.virus()) {
            // A null worst ranks 0, so the first threat of a known class replaces it and one of an
            // unknown class never does.
            if (tw_virus_severity(&v) > tw_virus_severity(worst)) worst = &v;
        }
        return false;
    });
    return worst;
}

std::string tw_report_archive_summary(const vx::ScanReport& report) {
    std::string type = cf_enum_text<vx::ArchiveType>(report.archive().type());
    // The cast to unsigned char keeps tolower defined for bytes that are negative as a signed
    // char.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "infected " + type + " file, threats found: " + std::to_string(tw_report_virus_count(report));
}

std::string tw_report_status_line(const vx::ScanReport& report) {
    std::string line = boot_prefix(report) + tw_quoted_path(report.object()) + " - ";
    if (const vx::Virus* worst = tw_report_worst_virus(report)) {
        line += report.has_archive() ? tw_report_archive_summary(report) : worst->name();
    } else if (const auto error = tw_report_first_any_error(report)) {
        line += cf_enum_text<vx::ScanError>(*error);
    } else {
        line += "ok";
    }
    return line;
}

std::vector<std::string> tw_report_threat_lines(const vx::ScanReport& report) {
    if (!tw_report_has_virus(report)) return {tw_report_status_line(report)};
    const std::string prefix = boot_prefix(report);
    std::vector<std::string> lines;
    // The objects from the root down to the node being visited.
    std::vector<std::string> chain;
    tw_report_walk(report, [&](const vx::ScanReport& n, std::size_t depth) {
        // Nodes come before their items, so the chain already holds this node's ancestors and the
        // cut drops only the previous branch: after /tmp/a.zip and dir/b.exe, visiting c.zip at
        // depth 1 keeps just /tmp/a.zip.
        chain.resize(depth);
        chain.push_back(n.object());
        // Tested after the push, so that a node without threats still appears in the paths of its
        // items.
        if (n.virus_size() == 0) return false;
        std::string joined;
        for (std::size_t i = 0; i < chain.size(); ++i) joined += (i == 0 ? "" : "//") + chain[i];
        for (const vx::Virus& v : n.virus()) {
            const char* phrase = known_class(v.type()) ? phrases[v.type() - 1] : "?";
            lines.push_back(prefix + tw_quoted_path(joined) + " - " + phrase + " " + v.name());
        }
        return false;
    });
    if (report.has_archive()) {
        lines.push_back(prefix + tw_quoted_path(report.object()) + " - " + tw_report_archive_summary(report));
    }
    return lines;
}
