/*
 * Builds file records from a status record and opens files through one shared routine, open_impl.
 * That routine returns the descriptor, or the error with the name of the failed call;
 * throw_on_error turns this result into an exception, store_error into an assignment to ec. The
 * file and block-device forms differ only in the type they accept, the refusal code and whether
 * creation is allowed.
 */
#include "core/file.h"

#include <errno.h>
#include <fcntl.h>

#include <utility>

#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "file.pb.h"

// p is moved into path, so display_path copies the member path; this works because path is
// declared before display_path.
tw_file_t::tw_file_t(std::string p, const struct stat& st)
    : path(std::move(p)),
      dev(static_cast<std::uint64_t>(st.st_dev)),
      ino(static_cast<std::uint64_t>(st.st_ino)),
      size(static_cast<std::int64_t>(st.st_size)),
      ctime(static_cast<std::int64_t>(st.st_ctim.tv_sec)),
      display_path(path) {}

tw_file_t::tw_file_t(std::string p, const vx::FileStat& st)
    : path(std::move(p)),
      dev(st.dev()),
      ino(st.ino()),
      size(static_cast<std::int64_t>(st.size())),
      ctime(static_cast<std::int64_t>(st.ctime())),
      display_path(path) {}

tw_file_t::~tw_file_t() = default;

namespace {

// Outcome of one open: the descriptor, or the error and the failed call.
struct open_result_t {
    tw_fd_t fd;
    boost::system::error_code ec;
    const char* op = nullptr;
};

// The common body of the file and block-device opens: `exclusive` skips every
// check after the open, `accepts` tells the required file type, `refusal` is
// the error for any other type.
open_result_t open_impl(const char* path, int flags, mode_t mode, bool may_create, bool (*accepts)(mode_t),
                        vx::ErrorCode refusal) {
    open_result_t r;
    const bool exclusive = may_create && (flags & O_CREAT) && (flags & O_EXCL);
    // Remembers whether O_NONBLOCK is added here: plain O_RDONLY gets it, and cf_settle_open is
    // told so; with O_RDONLY | O_NONBLOCK the flag is the caller's own and add_nonblock stays
    // false.
    const bool add_nonblock = !exclusive && !(flags & O_RDWR) && !(flags & O_NONBLOCK);
    if (add_nonblock) flags |= O_NONBLOCK;
    // A missing device path must fail with ENOENT instead of leaving a new regular file there.
    if (!may_create) flags &= ~O_CREAT;

    r.fd.reset(::open(path, flags | O_CLOEXEC, mode));
    if (!r.fd) {
        r.ec = cf_errno_code(errno);
        r.op = "open";
        return r;
    }
    // O_CREAT with O_EXCL succeeds only on a file this call has just made, so its type needs no
    // check.
    if (exclusive) return r;

    r.ec = cf_settle_open(r.fd.get(), accepts, refusal, add_nonblock, r.op);
    // Closes the refused descriptor, so the error comes with an empty holder.
    if (r.ec) r.fd.reset();
    return r;
}

bool is_regular(mode_t mode) { return S_ISREG(mode); }
bool is_block_device(mode_t mode) { return S_ISBLK(mode); }

tw_fd_t throw_on_error(open_result_t r, const boost::filesystem::path& path) {
    if (r.ec) throw boost::filesystem::filesystem_error(r.op, path, r.ec);
    return std::move(r.fd);
}

tw_fd_t store_error(open_result_t r, boost::system::error_code& ec) {
    if (r.ec) ec = r.ec;
    return std::move(r.fd);
}

}  // namespace

tw_fd_t tw_open_file(const boost::filesystem::path& path, int flags, std::uint16_t mode) {
    return throw_on_error(open_impl(path.c_str(), flags, mode, true, is_regular, vx::EC_NOT_A_REGULAR_FILE), path);
}

tw_fd_t tw_open_file(const boost::filesystem::path& path, int flags, std::uint16_t mode,
                     boost::system::error_code& ec) {
    return store_error(open_impl(path.c_str(), flags, mode, true, is_regular, vx::EC_NOT_A_REGULAR_FILE), ec);
}

tw_fd_t tw_open_block_device(const boost::filesystem::path& path, int flags) {
    return throw_on_error(open_impl(path.c_str(), flags, 0, false, is_block_device, vx::EC_NOT_A_DRIVE), path);
}

tw_fd_t tw_open_block_device(const boost::filesystem::path& path, int flags, boost::system::error_code& ec) {
    return store_error(open_impl(path.c_str(), flags, 0, false, is_block_device, vx::EC_NOT_A_DRIVE), ec);
}

std::string tw_quoted_path(const boost::filesystem::path& path) {
    std::string out = "\"";
    for (char c : cf_log_cut(path.native())) {
        // For example a"b&c becomes "a&"b&&c" with the outer quotes.
        if (c == '"' || c == '&') {
            out += '&';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string tw_plain_quoted(const std::string& path) { return "\"" + cf_log_cut(path) + "\""; }
