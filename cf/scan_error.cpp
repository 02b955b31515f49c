/*
 * Translates errors in two directions: a scan error number into a protocol error code, and a Boost
 * error code or an exception into a ScanError. The first is a lookup in a table built at compile
 * time; the second compares codes, and the exception version only obtains a code and passes it on.
 * The directions are not inverse, since several scan errors share one protocol code. Input without
 * a match gives the unexpected error.
 */
#include "cf/scan_error.h"

#include <array>
#include <cstdint>

#include <boost/system/error_code.hpp>

#include "cf/exception.h"
#include "error.pb.h"

namespace {

// One byte per scan error 1..50; every value without an entry of its own is
// an unexpected error.
constexpr std::array<std::uint8_t, 50> make_table() {
    std::array<std::uint8_t, 50> t{};
    for (auto& v : t)
        v = vx::EC_UNEXPECTED_ERROR;
    // Scan errors count from 1, so error 1 sits at index 0. A value outside 1 to 50 fails to
    // compile, as the table is a constant expression. Codes must fit in a byte, because the cast
    // would silently cut larger ones.
    auto set = [&t](vx::ScanError se, vx::ErrorCode ec) { t[se - 1] = static_cast<std::uint8_t>(ec); };
    set(vx::SE_PATH_NOT_ABSOLUTE, vx::EC_NOT_ABSOLUTE_PATH);
    set(vx::SE_FILE_NOT_FOUND, vx::EC_NO_SUCH_ENTRY);
    set(vx::SE_FILE_NOT_REGULAR, vx::EC_NOT_A_REGULAR_FILE);
    set(vx::SE_FILE_NOT_BLOCK_DEVICE, vx::EC_NOT_A_DRIVE);
    set(vx::SE_NO_ACCESS, vx::EC_PERMISSION_DENIED);
    set(vx::SE_READ_ERROR, vx::EC_IO_ERROR);
    set(vx::SE_WRITE_ERROR, vx::EC_IO_ERROR);
    set(vx::SE_UNPACKING_ERROR, vx::EC_UNPACKING_ERROR);
    set(vx::SE_PASSWORD_PROTECTED, vx::EC_UNPACKING_ERROR);
    set(vx::SE_ARCH_CRC_ERROR, vx::EC_UNPACKING_ERROR);
    set(vx::SE_ARCH_INVALID_HEADER, vx::EC_UNPACKING_ERROR);
    set(vx::SE_ARCH_INCOMPLETE, vx::EC_UNPACKING_ERROR);
    set(vx::SE_CAN_NOT_BE_CURED, vx::EC_CAN_NOT_BE_CURED);
    set(vx::SE_PACKER_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_ARCHIVE_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_MAIL_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_CONTAINER_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_COMPRESSION_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_OBJECT_SIZE_LIMIT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_SCAN_TIMEOUT, vx::EC_SCAN_LIMIT_REACHED);
    set(vx::SE_NON_SUPPORTED_DISK, vx::EC_NOT_A_DRIVE);
    return t;
}

constexpr std::array<std::uint8_t, 50> scan_error_table = make_table();

}  // namespace

int cf_scan_error_to_proto(int scan_error) noexcept {
    // Keeps the index in range: 0 and 51 give the unexpected error, while 50 reads the last
    // element.
    if (scan_error < 1 || scan_error > static_cast<int>(scan_error_table.size()))
        return vx::EC_UNEXPECTED_ERROR;
    return scan_error_table[scan_error - 1];
}

vx::ScanError cf_scan_error_from_code(const boost::system::error_code& code) noexcept {
    using boost::system::errc::errc_t;
    // The category is tested first because the same number means different things in different
    // categories.
    if (code.category() == vx::cf_proto_error_category()) {
        switch (code.value()) {
        case vx::EC_NO_SUCH_ENTRY:
            return vx::SE_FILE_NOT_FOUND;
        case vx::EC_NOT_ABSOLUTE_PATH:
            return vx::SE_PATH_NOT_ABSOLUTE;
        case vx::EC_NOT_A_DRIVE:
            return vx::SE_FILE_NOT_BLOCK_DEVICE;
        case vx::EC_NOT_A_REGULAR_FILE:
            return vx::SE_FILE_NOT_REGULAR;
        case vx::EC_PERMISSION_DENIED:
            return vx::SE_NO_ACCESS;
        default:
            return vx::SE_UNEXPECTED_ERROR;
        }
    }
    // Compared as conditions, so an errno in the system or the generic
    // category maps alike.
    if (code == errc_t::filename_too_long) return vx::SE_NAME_TOO_LONG;
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
    // either.
    if (code == errc_t::no_such_file_or_directory || code == errc_t::not_a_directory)
        return vx::SE_FILE_NOT_FOUND;
    if (code == errc_t::permission_denied || code == errc_t::operation_not_permitted) return vx::SE_NO_ACCESS;
    return vx::SE_UNEXPECTED_ERROR;
}

vx::ScanError cf_scan_error_from_exception(const std::exception& e) noexcept {
    return cf_scan_error_from_code(cf_error_code_from_exception(e));
}
