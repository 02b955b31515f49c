#include "quarantine/entry_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/fd_io.h"
#include "cf/log.h"
#include "core/fd.h"
#include "core/file.h"
#include "quarantine.pb.h"

std::function<int(std::string_view, const boost::filesystem::path&)> tw_info_write_fault;

namespace {

// The process's random source, opened on first use and kept open.
int random_source() {
    static const int fd = [] {
        const int d = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (d < 0) throw boost::filesystem::filesystem_error("open", "/dev/urandom", cf_errno_code(errno));
        return d;
    }();
    return fd;
}

// 0 or the errno value the test seam injects for `step`.
int injected(std::string_view step, const boost::filesystem::path& temp) {
    return tw_info_write_fault ? tw_info_write_fault(step, temp) : 0;
}

// The temporary file of one info-file write, relative to its directory: until
// it is renamed into place, every failure removes it before the error leaves.
class temp_file_t {
public:
    temp_file_t(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~temp_file_t() {
        if (remove_) ::unlinkat(dir_, name_.c_str(), 0);
        // Closed after the unlink, as the write's failure order has it.
        fd_.reset();
    }
    temp_file_t(const temp_file_t&) = delete;
    temp_file_t& operator=(const temp_file_t&) = delete;

    // Creates the file exclusively; a leftover of an interrupted write stands
    // in the way once at most. O_NOFOLLOW: never created through a link.
    bool create(boost::system::error_code& ec) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd_.reset(::openat(dir_, name_.c_str(), flags, 0600));
        if (!fd_ && errno == EEXIST) {
            // unlinkat removes a link itself, never what it points to.
            ::unlinkat(dir_, name_.c_str(), 0);
            fd_.reset(::openat(dir_, name_.c_str(), flags, 0600));
        }
        if (!fd_) {
            ec = cf_errno_code(errno);
            return false;
        }
        remove_ = true;
        return true;
    }

    int fd() const noexcept { return fd_.get(); }
    // Renamed into place: nothing left to remove.
    void placed() noexcept { remove_ = false; }

private:
    int dir_;
    std::string name_;
    tw_fd_t fd_;
    bool remove_ = false;  // created by this write and not yet renamed
};

}  // namespace

std::string tw_uuid_text(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x4F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0xBF) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) out += '-';
    }
    return out;
}

std::string tw_new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    boost::system::error_code ec;
    cf_read(random_source(), bytes.data(), bytes.size(), ec);
    if (ec) throw boost::system::system_error(ec, "read /dev/urandom");
    return tw_uuid_text(bytes);
}

boost::filesystem::path tw_info_file_path(const boost::filesystem::path& qdir, const std::string& uuid) {
    return qdir / (uuid + ".i2");
}

// The last element taken from the text itself: every byte counts, an embedded
// zero byte included.
bool tw_is_info_file_name(const boost::filesystem::path& path) {
    constexpr std::string_view extension = ".i2";
    const std::string_view text = path.native();
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return name.size() == 36 + extension.size() && name.substr(36) == extension && tw_is_uuid_text(name.substr(0, 36));
}

std::string tw_chunk_id(std::uint64_t dev, std::uint64_t ino) {
    char text[2 * 16 + 2];
    ::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(dev),
               static_cast<unsigned long long>(ino));
    return text;
}

void tw_write_info_file(const vx::QEntry& entry, const boost::filesystem::path& path, uid_t uid) {
    using boost::filesystem::filesystem_error;
    // A record the reader cannot parse must not replace a readable one.
    if (!entry.IsInitialized()) throw filesystem_error("serialize", path, vx::make_error_code(vx::EC_INVALID_ARGUMENT));

    boost::filesystem::path dir_path = path.parent_path();
    if (dir_path.empty()) dir_path = ".";
    const tw_fd_t dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw filesystem_error("open", dir_path, cf_errno_code(errno));

    const std::string name = path.filename().string();
    boost::filesystem::path temp_path = path;
    temp_path += "~";
    temp_file_t temp(dir.get(), name + "~");
    boost::system::error_code ec;
    if (!temp.create(ec)) throw filesystem_error("open", temp_path, ec);

    int err = injected("fchown", temp_path);
    if (err == 0 && ::fchown(temp.fd(), uid, static_cast<gid_t>(-1)) != 0) err = errno;
    if (err != 0) {
        CF_LOG(CF_WARNING, "fchown: " << cf_errno_code(err).message() << ": " << tw_quoted_path(temp_path));
    }

    const std::string bytes = entry.SerializeAsString();
    if (const int e = injected("cf_write", temp_path)) {
        ec = cf_errno_code(e);
    } else {
        cf_write(temp.fd(), bytes.data(), bytes.size(), ec);
    }
    if (ec) throw filesystem_error("cf_write", temp_path, ec);

    err = injected("fsync", temp_path);
    if (err == 0) {
        while (::fsync(temp.fd()) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    if (err != 0) throw filesystem_error("fsync", temp_path, cf_errno_code(err));

    err = injected("rename", temp_path);
    if (err == 0 && ::renameat(dir.get(), (name + "~").c_str(), dir.get(), name.c_str()) != 0) err = errno;
    if (err != 0) throw filesystem_error("rename", temp_path, path, cf_errno_code(err));
    temp.placed();
}
