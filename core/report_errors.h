// Errors in a scan report tree.
//
// The engine reports an error per node of a report tree (the file and each
// item inside it). Some errors only say that the scan stopped at a configured
// limit (nesting depth, compression ratio, object size, time); a file is
// counted under at most one error, and a real failure anywhere in the tree
// takes precedence over a limit.
#pragma once

#include <optional>

#include "scan_report.pb.h"

// True for the limit errors: 30 to 34, 37 and 40 (35 and 36 are not).
bool tw_is_limit_error(int error) noexcept;

// Walks the tree depth first (a node's own error before its items, in order)
// and returns the error of the first node whose error is set and is not a
// limit error.
std::optional<vx::ScanError> tw_report_first_error(const vx::ScanReport& report);

// The same walk, returning the first limit error.
std::optional<vx::ScanError> tw_report_first_limit(const vx::ScanReport& report);
