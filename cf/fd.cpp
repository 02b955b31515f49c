/*
 * Checks a freshly opened descriptor and adjusts its flags, leaving it open on every path; `op` is
 * set only when a step fails.
 */
#include "cf/fd.h"

#include <errno.h>
#include <fcntl.h>

#include "cf/exception.h"

boost::system::error_code cf_settle_open(int fd, bool (*accepts)(mode_t mode), vx::ErrorCode refusal,
                                         bool make_blocking, const char*& op) noexcept {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        op = "fstat";
        return cf_errno_code(errno);
    }
    if (!accepts(st.st_mode)) {
        op = "operator()";
        return vx::make_error_code(refusal);
    }
    if (make_blocking) {
        const int fl = ::fcntl(fd, F_GETFL);
        // Only O_NONBLOCK is cleared; the other status flags are written back as read.
        if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
            op = "fcntl";
            return cf_errno_code(errno);
        }
    }
    return {};
}
