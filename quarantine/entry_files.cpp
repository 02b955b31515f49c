#include "quarantine/entry_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/fd_io.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/platform.h"
#include "core/staging_dir.h"
#include "quarantine/entry_authority.h"
#include "quarantine/steps.h"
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
        // A default ACL of the directory gave the file an access ACL: gone
        // before its owner and mode are set, so that they alone decide.
        if (const int err = tw_remove_access_acl(fd_.get())) {
            ec = cf_errno_code(err);
            return false;
        }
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
    if (ec) cf_throw(ec, "read /dev/urandom");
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

std::optional<tw_file_key_t> tw_chunk_key(const std::string& chunk_id) {
    const std::size_t colon = chunk_id.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.size() > 16 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : text) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return value;
    };
    const std::string_view text(chunk_id);
    const auto dev = number(text.substr(0, colon));
    const auto ino = number(text.substr(colon + 1));
    if (!dev || !ino) return std::nullopt;
    return tw_file_key_t(*dev, *ino);
}

void tw_place_copy_at(int dir, const std::string& name, int source, uid_t uid, gid_t gid, mode_t mode,
                      std::uint64_t max_size, const boost::filesystem::path& shown) {
    using boost::filesystem::filesystem_error;
    boost::filesystem::path temp_path = shown;
    temp_path += "~";
    temp_file_t temp(dir, name + "~");
    boost::system::error_code ec;
    if (!temp.create(ec)) throw filesystem_error("open", temp_path, ec);
    tw_copy_sparse(source, temp.fd(), max_size, ec);
    if (ec) throw filesystem_error("copy", temp_path, ec);
    if (::fchown(temp.fd(), uid, gid) != 0) throw filesystem_error("fchown", temp_path, cf_errno_code(errno));
    if (::fchmod(temp.fd(), mode) != 0) throw filesystem_error("fchmod", temp_path, cf_errno_code(errno));
    while (::fsync(temp.fd()) != 0) {
        if (errno != EINTR) throw filesystem_error("fsync", temp_path, cf_errno_code(errno));
    }
    tw_quarantine_step("copy.temp_written");
    if (::renameat(dir, (name + "~").c_str(), dir, name.c_str()) != 0) {
        throw filesystem_error("rename", temp_path, shown, cf_errno_code(errno));
    }
    temp.placed();
}

void tw_write_info_file(const vx::QEntry& entry, const boost::filesystem::path& path, uid_t uid) {
    boost::filesystem::path dir_path = path.parent_path();
    if (dir_path.empty()) dir_path = ".";
    const tw_fd_t dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw boost::filesystem::filesystem_error("open", dir_path, cf_errno_code(errno));
    tw_write_info_file_at(dir.get(), entry, path, uid, tw_info_file_max_size);
}

void tw_write_info_file_at(int dir, const vx::QEntry& entry, const boost::filesystem::path& path, uid_t uid,
                           long long max_size) {
    using boost::filesystem::filesystem_error;
    // A record the reader cannot parse, or would not read for its size, must
    // not replace a readable one.
    if (!entry.IsInitialized()) throw filesystem_error("serialize", path, vx::make_error_code(vx::EC_INVALID_ARGUMENT));
    const std::string bytes = entry.SerializeAsString();
    if (static_cast<long long>(bytes.size()) > max_size) {
        throw filesystem_error("serialize", path, vx::make_error_code(vx::EC_LIMIT_REACHED));
    }

    const std::string name = path.filename().string();
    boost::filesystem::path temp_path = path;
    temp_path += "~";
    temp_file_t temp(dir, name + "~");
    boost::system::error_code ec;
    if (!temp.create(ec)) throw filesystem_error("open", temp_path, ec);
    tw_quarantine_step("info.temp_created");

    int err = injected("fchown", temp_path);
    if (err == 0 && ::fchown(temp.fd(), uid, static_cast<gid_t>(-1)) != 0) err = errno;
    if (err != 0) {
        CF_LOG_USER(CF_WARNING, uid, "fchown: " << cf_errno_code(err).message() << ": " << tw_quoted_path(temp_path));
    }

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
    tw_quarantine_step("info.temp_written");

    err = injected("rename", temp_path);
    if (err == 0 && ::renameat(dir, (name + "~").c_str(), dir, name.c_str()) != 0) err = errno;
    if (err != 0) throw filesystem_error("rename", temp_path, path, cf_errno_code(err));
    temp.placed();
}
