/*
 * Pins both conversions between scan errors and error codes by their results. One table holds the
 * expected code for a whole range of numbers, and a number without a row must give the unexpected
 * error. The way back is checked first with codes built by hand, then with exceptions carrying
 * such codes, so no real file or engine is needed. The two directions are not inverses:
 * SE_NON_SUPPORTED_DISK gives EC_NOT_A_DRIVE, which comes back as SE_FILE_NOT_BLOCK_DEVICE.
 */
#include "cf/scan_error.h"

#include <cerrno>
#include <climits>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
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
        // A scan error in this range that gains a code of its own needs a row in the table too;
        // without one the expected value stays EC_UNEXPECTED_ERROR and the check fails.
        auto it = mapped.find(n);
        const int expected = it == mapped.end() ? vx::EC_UNEXPECTED_ERROR : it->second;
        EXPECT_EQ(cf_scan_error_to_proto(n), expected) << "scan error " << n;
    }
}

TEST(ScanErrorToProto, ExtremesAndUnmappedNamedValues) {
    // INT_MIN and INT_MAX lie beyond the sweep above. The small numbers lie within it, but here
    // the expected code is fixed instead of looked up, so adding one of them to both the table and
    // the conversion still fails here.
    for (int n : {INT_MIN, INT_MAX, 5, 9, 10, 24, 35, 36, 41, 42, 43, 44, 46, 47, 48, 100})
        EXPECT_EQ(cf_scan_error_to_proto(n), vx::EC_UNEXPECTED_ERROR) << n;
}

// Puts an errno value in the system category. The number alone does not identify an error; the
// conversion has to see the category with it.
boost::system::error_code sys(int err) { return {err, boost::system::system_category()}; }

TEST(ScanErrorFromCode, ErrnoValuesAndTheSuitesCodesThatNameAScanError) {
    struct case_t {
        const char* name;
        boost::system::error_code code;
        vx::ScanError expected;
    };
    const std::vector<case_t> cases = {
        {"ENAMETOOLONG", sys(ENAMETOOLONG), vx::SE_NAME_TOO_LONG},
        {"ENOENT", sys(ENOENT), vx::SE_FILE_NOT_FOUND},
        {"ENOTDIR", sys(ENOTDIR), vx::SE_FILE_NOT_FOUND},
        {"EACCES", sys(EACCES), vx::SE_NO_ACCESS},
        {"EPERM", sys(EPERM), vx::SE_NO_ACCESS},
        {"ENOENT generic", {ENOENT, boost::system::generic_category()}, vx::SE_FILE_NOT_FOUND},
        {"EIO", sys(EIO), vx::SE_UNEXPECTED_ERROR},
        {"ELOOP", sys(ELOOP), vx::SE_UNEXPECTED_ERROR},
        {"EC_NO_SUCH_ENTRY", vx::EC_NO_SUCH_ENTRY, vx::SE_FILE_NOT_FOUND},
        {"EC_NOT_ABSOLUTE_PATH", vx::EC_NOT_ABSOLUTE_PATH, vx::SE_PATH_NOT_ABSOLUTE},
        {"EC_NOT_A_DRIVE", vx::EC_NOT_A_DRIVE, vx::SE_FILE_NOT_BLOCK_DEVICE},
        {"EC_NOT_A_REGULAR_FILE", vx::EC_NOT_A_REGULAR_FILE, vx::SE_FILE_NOT_REGULAR},
        {"EC_PERMISSION_DENIED", vx::EC_PERMISSION_DENIED, vx::SE_NO_ACCESS},
        {"EC_LINK_DISCONNECTED", vx::EC_LINK_DISCONNECTED, vx::SE_UNEXPECTED_ERROR},
        // The category decides: the suite's code with ENOENT's number is no errno.
        {"suite code numbered as ENOENT", boost::system::error_code(ENOENT, vx::cf_proto_error_category()),
         vx::SE_UNEXPECTED_ERROR},
        {"success", {}, vx::SE_UNEXPECTED_ERROR},
    };
    for (const case_t& c : cases) {
        // A failed EXPECT does not end the loop, so the trace tells which row a failure belongs
        // to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cf_scan_error_from_code(c.code), c.expected);
    }
}

TEST(ScanErrorFromException, TheCodeTheExceptionCarriesDecides) {
    EXPECT_EQ(cf_scan_error_from_exception(boost::system::system_error(sys(EACCES), "stat")), vx::SE_NO_ACCESS);
    // Boost's filesystem_error derives from system_error and carries its code the same way; the
    // path is only data in the exception and is not opened.
    EXPECT_EQ(cf_scan_error_from_exception(boost::filesystem::filesystem_error("open", "/x", sys(ENOENT))),
              vx::SE_FILE_NOT_FOUND);
    EXPECT_EQ(cf_scan_error_from_exception(cf_proto_exception_t(vx::EC_NOT_A_DRIVE, "no drive")),
              vx::SE_FILE_NOT_BLOCK_DEVICE);
    // Neither this exception nor the next carries an error code, so both must end in the fallback.
    EXPECT_EQ(cf_scan_error_from_exception(std::bad_alloc()), vx::SE_UNEXPECTED_ERROR);
    EXPECT_EQ(cf_scan_error_from_exception(std::runtime_error("other")), vx::SE_UNEXPECTED_ERROR);
}

}  // namespace
