// How bad a scan report is and how the daemon writes it to its log.
//
// A report is a tree: the scanned object at the root, each archive member,
// mailbox part or packed layer an item below it, each node with its own
// threats. These functions rank threat classes, find the worst threat of a
// tree and build the one-line status and the threat description lines.
// Every walk is depth first (a node before its items, items in order) and
// iterative. Pure functions of the report, safe on any thread; nothing fails.
// The error walks they build on are in core/report_errors.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan_report.pb.h"

// True when any node names a threat.
bool tw_report_has_virus(const vx::ScanReport& report);

// Number of threats in all nodes.
std::size_t tw_report_virus_count(const vx::ScanReport& report);

// The root is an archive (SE_ARCHIVE), or a mailbox (SE_MAIL).
bool tw_report_is_archive(const vx::ScanReport& report);
bool tw_report_is_mail(const vx::ScanReport& report);

// Rank of a threat class: known virus 1000, variant 900, adware 500, dialer
// 400, joke 300, riskware 200, hacktool 100, a heuristic suspicion only 10;
// any other type, and no threat (null), 0.
std::int16_t tw_virus_severity(const vx::Virus* virus);

// The threat of highest severity in the tree; of equal ones the first found.
// Null when there is none of severity above 0. Points into `report`.
const vx::Virus* tw_report_worst_virus(const vx::ScanReport& report);

// "infected archive file, threats found: 3": the root's archive type in lower
// case (its number when it has no text) and the threats of the whole tree.
std::string tw_report_archive_summary(const vx::ScanReport& report);

// "(boot) " for a boot record, the quoted object, " - ", then the worst
// threat's name (the archive summary for an archive root), else the text of
// the first error, else "ok".
std::string tw_report_status_line(const vx::ScanReport& report);

// One line per threat: the quoted chain of objects from the root down to its
// node joined by "//", " - ", the phrase of its class ("infected with", ...,
// "?" for an unknown class) and its name; for an archive root then a line with
// the archive summary. A tree without threats gives its status line. Every
// line of a boot record starts with "(boot) ".
std::vector<std::string> tw_report_threat_lines(const vx::ScanReport& report);
