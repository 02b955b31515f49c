// POSIX ACLs and inode attributes for tests, written straight to the file
// system (the extended attributes "system.posix_acl_access" and
// "system.posix_acl_default", and the FS_IOC_SETFLAGS attribute word), so no
// ACL library or tool is needed. Linux only; root.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw_test {

// One entry of an ACL: a named user or group with its rights (r=4, w=2, x=1).
struct acl_entry_t {
    enum kind_t : std::uint16_t { user = 0x02, group = 0x08 };
    kind_t kind;
    std::uint32_t id;
    std::uint16_t rights;
};

// The stored form of an ACL with the base entries of `mode` and `named`
// ones; the mask is the union of the named entries' and the group's rights,
// as setfacl makes it.
inline std::string acl_bytes(mode_t mode, std::vector<acl_entry_t> named) {
    struct entry_t {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t undefined_id = 0xffffffffu;
    std::vector<entry_t> entries;
    entries.push_back({0x01, static_cast<std::uint16_t>((mode >> 6) & 7), undefined_id});
    std::sort(named.begin(), named.end(),
              [](const acl_entry_t& a, const acl_entry_t& b) { return a.kind != b.kind ? a.kind < b.kind : a.id < b.id; });
    std::uint16_t mask = static_cast<std::uint16_t>((mode >> 3) & 7);
    for (const acl_entry_t& e : named)
        if (e.kind == acl_entry_t::user) entries.push_back({0x02, e.rights, e.id});
    entries.push_back({0x04, static_cast<std::uint16_t>((mode >> 3) & 7), undefined_id});
    for (const acl_entry_t& e : named) {
        if (e.kind == acl_entry_t::group) entries.push_back({0x08, e.rights, e.id});
        mask = static_cast<std::uint16_t>(mask | e.rights);
    }
    if (!named.empty()) entries.push_back({0x10, mask, undefined_id});
    entries.push_back({0x20, static_cast<std::uint16_t>(mode & 7), undefined_id});
    std::string bytes(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(bytes.data(), &version, 4);
    for (const entry_t& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
    return bytes;
}

// Gives `path` an access ACL (`default_acl`: a default ACL, for a
// directory) of its mode's base entries and `named`. Throws on failure.
inline void set_acl(const std::string& path, std::vector<acl_entry_t> named, bool default_acl = false) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    const std::string bytes = acl_bytes(st.st_mode, std::move(named));
    const char* name = default_acl ? "system.posix_acl_default" : "system.posix_acl_access";
    if (::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) != 0)
        throw std::runtime_error("setxattr " + path + ": " + std::strerror(errno));
}

// Whether `path` carries an access ACL beyond its mode bits.
inline bool has_access_acl(const std::string& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 4 + 3 * 8;
}

// Sets (`on`) or clears the inode attributes `attrs` (FS_IMMUTABLE_FL,
// FS_APPEND_FL) of the file or directory `path`. Throws on failure.
inline void set_inode_attrs(const std::string& path, int attrs, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    int now = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                    (now = on ? (now | attrs) : (now & ~attrs), ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
    const int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("FS_IOC_SETFLAGS " + path + ": " + std::strerror(err));
}

// The inode attribute word of `path` (0 when it has none to give).
inline int inode_attrs(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    int now = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) now = 0;
    ::close(fd);
    return now;
}

// Whether the file system of `dir` keeps ACLs and inode attributes (the
// tests of both skip elsewhere): tried on a scratch file.
inline std::string rights_unavailable(const std::string& dir) {
    if (::geteuid() != 0) return "needs root";
    const std::string probe = dir + "/.rights-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create a file in " + dir;
    ::close(fd);
    std::string why;
    try {
        set_acl(probe, {{acl_entry_t::user, 12345, 4}});
        set_inode_attrs(probe, FS_IMMUTABLE_FL, true);
        set_inode_attrs(probe, FS_IMMUTABLE_FL, false);
    } catch (const std::exception& e) {
        why = std::string("the file system keeps no ACLs or attributes: ") + e.what();
    }
    ::unlink(probe.c_str());
    return why;
}

}  // namespace tw_test
