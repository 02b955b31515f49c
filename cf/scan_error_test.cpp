#include "cf/scan_error.h"

#include <climits>
#include <map>

#include <gtest/gtest.h>

#include "error.pb.h"
#include "scan_report.pb.h"

namespace {

// Every scan error with an entry of its own; all other numbers are unexpected.
const std::map<int, int> mapped = {
    {vx::SE_PATH_NOT_ABSOLUTE, vx::EC_NOT_ABSOLUTE_PATH},
    {vx::SE_FILE_NOT_FOUND, vx::EC_NO_SUCH_ENTRY},
    {vx::SE_FILE_NOT_REGULAR, vx::EC_NOT_A_REGULAR_FILE},
    {vx::SE_FILE_NOT_BLOCK_DEVICE, vx::EC_NOT_A_DRIVE},
    {vx::SE_NO_ACCESS, vx::EC_PERMISSION_DENIED},
    {vx::SE_READ_ERROR, vx::EC_IO_ERROR},
    {vx::SE_WRITE_ERROR, vx::EC_IO_ERROR},
    {vx::SE_UNPACKING_ERROR, vx::EC_UNPACKING_ERROR},
    {vx::SE_PASSWORD_PROTECTED, vx::EC_UNPACKING_ERROR},
    {vx::SE_ARCH_CRC_ERROR, vx::EC_UNPACKING_ERROR},
    {vx::SE_ARCH_INVALID_HEADER, vx::EC_UNPACKING_ERROR},
    {vx::SE_ARCH_INCOMPLETE, vx::EC_UNPACKING_ERROR},
    {vx::SE_CAN_NOT_BE_CURED, vx::EC_CAN_NOT_BE_CURED},
    {vx::SE_PACKER_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_ARCHIVE_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_MAIL_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_CONTAINER_LEVEL_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_COMPRESSION_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_OBJECT_SIZE_LIMIT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_SCAN_TIMEOUT, vx::EC_SCAN_LIMIT_REACHED},
    {vx::SE_NON_SUPPORTED_DISK, vx::EC_NOT_A_DRIVE},
};

TEST(ScanErrorToProto, EveryNumberFromMinusOneTo101) {
    for (int n = -1; n <= 101; ++n) {
        auto it = mapped.find(n);
        const int expected = it == mapped.end() ? vx::EC_UNEXPECTED_ERROR : it->second;
        EXPECT_EQ(cf_scan_error_to_proto(n), expected) << "scan error " << n;
    }
}

TEST(ScanErrorToProto, ExtremesAndUnmappedNamedValues) {
    for (int n : {INT_MIN, INT_MAX, 5, 9, 10, 24, 35, 36, 41, 42, 43, 44, 46, 47, 48, 100})
        EXPECT_EQ(cf_scan_error_to_proto(n), vx::EC_UNEXPECTED_ERROR) << n;
}

}  // namespace
