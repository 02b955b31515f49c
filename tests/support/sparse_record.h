// A record padded the cheap way a user can: a field the parser keeps whole,
// its bytes a hole, so the file is as large as asked yet costs almost nothing
// on disk and still parses as the record it was.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/fd.h"

namespace tw_test {

// Appends to the file at `path` an unknown length-delimited field (number
// 1000) of `size` zero bytes, written as a hole. False when a step failed.
inline bool pad_record_with_hole(const std::string& path, std::uint64_t size) {
    std::string field = "\xc2\x3e";
    for (std::uint64_t n = size;; n >>= 7) {
        field.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
        if (n <= 0x7f) break;
    }
    const tw_fd_t fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    struct stat st;
    return fd.valid() && ::write(fd.get(), field.data(), field.size()) == static_cast<ssize_t>(field.size()) &&
           ::fstat(fd.get(), &st) == 0 && ::ftruncate(fd.get(), st.st_size + static_cast<off_t>(size)) == 0;
}

}  // namespace tw_test
