// Description of the program's own executable file (version, times, size,
// owner, MD5), the file digests it uses and its JSON form.
#pragma once

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "application.pb.h"

// The record of the file named by argv[0]; throws std::runtime_error
// "Unknown exe path" when argc is 0 or less.
vx::AppExeInfo app_exe_info_from_args(const char* version, int argc, char** argv);

// The record of `path` after resolving symbolic links, "." and "..", so it
// describes the file itself. Throws boost::filesystem::filesystem_error "stat"
// when the file cannot be reached, boost::system::system_error
// EC_NOT_A_REGULAR_FILE for anything but a regular file, and the digest's
// cf_proto_exception_t when it cannot be read.
vx::AppExeInfo make_app_exe_info(const char* version, const boost::filesystem::path& path);

// Raw digests of a file's contents (16 and 32 bytes), read in 8 KiB blocks.
// Any failure becomes a cf_proto_exception_t whose text is "MD5: " (or
// "SHA256: "), the failure's text, ": " and the quoted path.
std::string file_md5(const boost::filesystem::path& path);
std::string file_sha256(const boost::filesystem::path& path);

// Writes the record as compact JSON (lowerCamelCase names, bytes in base64,
// 64-bit integers as strings), "{}" when it cannot be converted; no newline.
std::ostream& print_message_json(std::ostream& os, const vx::AppExeInfo& info);

// 8 base64 characters carrying the first 48 bits of HMAC-SHA-256(key, message).
// Throws boost::system::system_error EC_UNEXPECTED_ERROR "Cannot compute password".
std::string compute_password(const std::string& key, const std::string& message);
