// POSIX ACLs and inode attributes for tests, written straight to the file
// system (the extended attributes "system.posix_acl_access" and
// "system.posix_acl_default", and the FS_IOC_SETFLAGS attribute word), so no
// ACL library or tool is needed, and the state of a tree with both, to see
// that nothing of it changed. Linux only; root.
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
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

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

// The stored form of the ACL `name` ("system.posix_acl_access" or
// "system.posix_acl_default") of `path`, not followed when a link; "" for none.
inline std::string stored_acl(const std::string& path, const char* name) {
    std::string bytes(256, '\0');
    for (;;) {
        const ssize_t n = ::lgetxattr(path.c_str(), name, bytes.data(), bytes.size());
        if (n >= 0) return bytes.substr(0, static_cast<std::size_t>(n));
        if (errno != ERANGE) return "";
        bytes.resize(bytes.size() * 2);
    }
}

// What a user's request could change of one object, as seen without
// following a link: type and mode, owner, size, link count, inode
// attributes, both ACLs, and the bytes of a regular file or a link's target.
struct inode_state_t {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    nlink_t links = 0;
    int attrs = 0;
    std::string acl, default_acl, bytes;
    bool operator==(const inode_state_t&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const inode_state_t& s) {
    return out << "{mode " << std::oct << s.mode << std::dec << ", owner " << s.uid << ":" << s.gid << ", size "
               << s.size << ", links " << s.links << ", attributes " << std::hex << s.attrs << std::dec
               << ", ACL bytes " << s.acl.size() << "+" << s.default_acl.size() << "}";
}

// Every object below `dir`, the directory itself too, and its state; links
// are not followed, mounts are entered.
inline std::map<std::string, inode_state_t> tree_states(const std::string& dir) {
    std::map<std::string, inode_state_t> states;
    const auto add = [&](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        inode_state_t& s = states[path];
        s = {st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_nlink, 0, {}, {}, {}};
        if (S_ISLNK(st.st_mode)) {
            s.bytes = std::filesystem::read_symlink(path).string();
            return;
        }
        s.attrs = inode_attrs(path);
        s.acl = stored_acl(path, "system.posix_acl_access");
        s.default_acl = stored_acl(path, "system.posix_acl_default");
        if (S_ISREG(st.st_mode)) s.bytes = read_file(path);
    };
    add(dir);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) add(entry.path().string());
    return states;
}

// Clears the immutable and append-only attributes of everything below
// `dir` (the directory too), so that the tree can be removed.
inline void clear_protective_attrs(const std::string& dir) {
    std::error_code ec;
    const auto clear = [](const std::string& path) {
        constexpr int protective = FS_IMMUTABLE_FL | FS_APPEND_FL;
        if (inode_attrs(path) & protective) set_inode_attrs(path, protective, false);
    };
    clear(dir);
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec)) clear(it->path().string());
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
