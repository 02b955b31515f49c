// The two directions between scan errors and error codes: the suite's error
// code for a scan error reported by the engine (used where a cure, a
// quarantine rescan or a neutralization fails because of a scan error), and
// the scan error a report carries when the daemon itself could not get an
// object scanned (the file could not be reached, the engine link was lost).
// Pure functions, callable from any thread.
#pragma once

#include <exception>

#include <boost/system/error_code.hpp>

#include "scan_report.pb.h"

// vx::ScanError value -> vx::ErrorCode value; EC_UNEXPECTED_ERROR for any
// value without an entry of its own (including values that are no ScanError).
int cf_scan_error_to_proto(int scan_error) noexcept;

// The scan error for a failure: a name too long, a missing path, a refused
// access and the suite's codes that say the same; SE_UNEXPECTED_ERROR for
// anything else (success included: no caller reports an error without one).
vx::ScanError cf_scan_error_from_code(const boost::system::error_code& code) noexcept;

// The same for the error code an exception carries.
vx::ScanError cf_scan_error_from_exception(const std::exception& e) noexcept;
