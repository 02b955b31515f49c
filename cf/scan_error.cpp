#include "cf/scan_error.h"

#include <array>
#include <cstdint>

#include "error.pb.h"
#include "scan_report.pb.h"

namespace {

// One byte per scan error 1..50; every value without an entry of its own is
// an unexpected error.
constexpr std::array<std::uint8_t, 50> make_table() {
    std::array<std::uint8_t, 50> t{};
    for (auto& v : t)
        v = vx::EC_UNEXPECTED_ERROR;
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
    if (scan_error < 1 || scan_error > static_cast<int>(scan_error_table.size()))
        return vx::EC_UNEXPECTED_ERROR;
    return scan_error_table[scan_error - 1];
}
