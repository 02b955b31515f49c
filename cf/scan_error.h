// The suite's error code for a scan error reported by the engine, used where a
// cure, a quarantine rescan or a neutralization fails because of a scan error.
#pragma once

// vx::ScanError value -> vx::ErrorCode value; EC_UNEXPECTED_ERROR for any
// value without an entry of its own (including values that are no ScanError).
int cf_scan_error_to_proto(int scan_error) noexcept;
