// The objects of the rights table and the kernel's side of it: what a user
// U (uid 4242, primary group 4242, supplementary group 4343) may do to each
// object, asked of the kernel by U's own system call, and the daemon's
// answers that agree with it.
//
// Each object is a directory holding an infected file (the stand-in engine's
// signature), built fresh for one request: root's 0705 directory and 0604
// file of U's supplementary group (the group class refuses what the others'
// class would grant); the same tree at 0755/0644 with an ACL entry denying
// U; another user V's 0600 file with an ACL entry granting U read; U's own
// 0077 file (refused by the owner class); V's 0666 file in a sticky 1777
// directory; root's immutable 0666 file in U's directory; U's append-only
// file; U's file in U's immutable directory; U's file in U's append-only
// directory (a name may be made there, none removed); U's file on a
// read-only bind mount of a tree of U's.
//
// Each request is decided by one call of U's: LIST_DIR by opening the
// directory; PROXY, a flow and START_SCAN by opening the file to read (a
// scan following links: through a link of U's to the directory); CURE by
// opening it to write (the engine rewrites it in place), QUARANTINE and
// DELETE by removing its name, CURE_OR_* by the cure (the stand-in engine
// cures every infected file); RESTORE, U's or root's with the rights of the
// entry's owner, by creating a name in the directory.
//
// Needs root to build (owners, ACLs, flags, mounts); the calls run in a
// child at U's identity. Failures are reported through GoogleTest, or
// thrown by the ACL and attribute helpers.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "action.pb.h"
#include "tests/support/acl.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_se.h"

namespace tw_test::rights {

constexpr uid_t user = 4242;  // U
constexpr gid_t user_gid = 4242;
constexpr gid_t login_group = 4343;  // U's supplementary group
constexpr uid_t other = 5252;        // V

enum class object_t {
    negative_group, acl_denies, acl_grants, owner_refused, sticky, immutable_file, append_only, immutable_dir,
    append_only_dir, read_only_mount,
};
inline const std::vector<std::pair<object_t, std::string>> objects = {
    {object_t::negative_group, "root's tree of U's group, closed to the group"},
    {object_t::acl_denies, "root's open tree with an ACL entry denying U"},
    {object_t::acl_grants, "V's 0600 file with an ACL entry granting U read"},
    {object_t::owner_refused, "U's own 0077 file"},
    {object_t::sticky, "V's 0666 file in a sticky directory"},
    {object_t::immutable_file, "root's immutable 0666 file in U's directory"},
    {object_t::append_only, "U's append-only file"},
    {object_t::immutable_dir, "U's file in U's immutable directory"},
    {object_t::append_only_dir, "U's file in U's append-only directory"},
    {object_t::read_only_mount, "U's file on a read-only bind mount"},
};

enum class request_t {
    list, proxy, flow, scan, scan_following_links, cure, quarantine, delete_file, cure_or_quarantine, cure_or_delete,
    restore, roots_restore,
};
inline const std::vector<std::pair<request_t, std::string>> requests = {
    {request_t::list, "LIST_DIR"},
    {request_t::proxy, "PROXY"},
    {request_t::flow, "flow"},
    {request_t::scan, "START_SCAN"},
    {request_t::scan_following_links, "START_SCAN following links"},
    {request_t::cure, "CURE"},
    {request_t::quarantine, "QUARANTINE"},
    {request_t::delete_file, "DELETE"},
    {request_t::cure_or_quarantine, "CURE_OR_QUARANTINE"},
    {request_t::cure_or_delete, "CURE_OR_DELETE"},
    {request_t::restore, "RESTORE"},
    {request_t::roots_restore, "root's RESTORE"},
};

inline std::optional<vx::ThreatOp> threat_op_of(request_t request) {
    switch (request) {
        case request_t::cure: return vx::THREAT_OP_CURE;
        case request_t::quarantine: return vx::THREAT_OP_QUARANTINE;
        case request_t::delete_file: return vx::THREAT_OP_DELETE;
        case request_t::cure_or_quarantine: return vx::THREAT_OP_CURE_OR_QUARANTINE;
        case request_t::cure_or_delete: return vx::THREAT_OP_CURE_OR_DELETE;
        default: return std::nullopt;
    }
}

// Whether the right `request` needs on `object` is one that U's read right
// does not decide and only the write or the removal itself, made as U,
// proves: a threat operation on a file whose owner class closes it to its
// owner, on another's file in a sticky directory, or on a file that a
// protective flag keeps, on itself or on its directory.
inline bool proved_only_by_the_act(object_t object, request_t request) {
    if (!threat_op_of(request)) return false;
    switch (object) {
        case object_t::owner_refused:
        case object_t::sticky:
        case object_t::immutable_file:
        case object_t::append_only:
        case object_t::immutable_dir:
        case object_t::append_only_dir: return true;
        default: return false;
    }
}

// The places of an object built at `at`: its directory, the infected file
// in it, a directory of U's holding a link to the directory, and the name a
// restore creates.
inline std::string place_of(const std::string& at) { return at + "/place"; }
inline std::string file_of(const std::string& at) { return at + "/place/infected"; }
inline std::string links_of(const std::string& at) { return at + "/links"; }
inline std::string linked_file_of(const std::string& at) { return at + "/links/to_place/infected"; }
inline std::string restored_of(const std::string& at) { return at + "/place/restored"; }

inline std::string infected() { return "head " + stand_in_se_signature() + " tail"; }
// What the stand-in engine leaves of it when it cures it in place.
inline const std::string cured = "head  tail";

// 0, or the errno of an open of `path` with `flags` (closed at once).
inline int opened(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// U's own system call that decides `request` on the object built at `copy`:
// 0 or its errno.
inline int users_own_call(request_t request, const std::string& copy) {
    switch (request) {
        case request_t::list: return opened(place_of(copy), O_RDONLY | O_DIRECTORY);
        case request_t::proxy:
        case request_t::flow:
        case request_t::scan: return opened(file_of(copy), O_RDONLY);
        case request_t::scan_following_links: return opened(linked_file_of(copy), O_RDONLY);
        case request_t::cure:
        case request_t::cure_or_quarantine:
        case request_t::cure_or_delete: return opened(file_of(copy), O_WRONLY);
        case request_t::quarantine:
        case request_t::delete_file: return ::unlink(file_of(copy).c_str()) == 0 ? 0 : errno;
        case request_t::restore:
        case request_t::roots_restore: return opened(restored_of(copy), O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    return EINVAL;
}

inline std::string errno_name(int error) {
    if (error == 0) return "OK";
    const char* name = ::strerrorname_np(error);
    return name ? name : std::to_string(error);
}

// The daemon's answers that match the kernel's answer `kernel` (an errno
// name, "OK") to U's own call for `request`: its result where the call
// succeeded; where it failed, what the request gives for a refusal (a file
// U may not read is let through by a flow, as a missing one is, and left
// out of a scan), the access error for the rest, or the read-only file
// system's own code where that was the kernel's answer.
inline std::set<std::string> answers_for(request_t request, const std::string& kernel) {
    const bool granted = kernel == "OK";
    switch (request) {
        case request_t::list: return {granted ? "0" : "24"};
        case request_t::proxy: return {granted ? "infected" : "24"};
        case request_t::flow: return {granted ? "deny" : "allow"};
        case request_t::scan:
        case request_t::scan_following_links: return {granted ? "reported" : "not reported"};
        default:
            if (granted) return {"0"};
            if (kernel == "EROFS") return {"24", "28"};
            return {"24"};
    }
}

// Builds `object` at `at`: its directory `place_of(at)` holding the file
// `file_of(at)`, and beside it U's directory `links_of(at)` with a link to
// the place. A mount's tree of U's lies at `source`; the mount point is
// added to `mounts`.
inline void build_object(object_t object, const std::string& at, const std::string& source,
                         std::vector<std::string>& mounts) {
    const std::string place = place_of(at), file = file_of(at);
    ASSERT_NO_FATAL_FAILURE(make_dir(at, 0, 0755));
    switch (object) {
        case object_t::negative_group:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, 0, 0705));
            ASSERT_NO_FATAL_FAILURE(make_file(file, 0, 0604, infected()));
            for (const auto& path : {place, file}) ASSERT_EQ(::chown(path.c_str(), 0, login_group), 0);
            break;
        case object_t::acl_denies:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, 0, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, 0, 0644, infected()));
            for (const auto& path : {place, file}) set_acl(path, {{acl_entry_t::user, user, 0}});
            break;
        case object_t::acl_grants:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, other, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, other, 0600, infected()));
            set_acl(file, {{acl_entry_t::user, user, 4}});
            break;
        case object_t::owner_refused:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, user, 0077, infected()));
            break;
        case object_t::sticky:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, 0, 01777));
            ASSERT_NO_FATAL_FAILURE(make_file(file, other, 0666, infected()));
            break;
        case object_t::immutable_file:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, 0, 0666, infected()));
            set_inode_attrs(file, FS_IMMUTABLE_FL, true);
            break;
        case object_t::append_only:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, user, 0644, infected()));
            set_inode_attrs(file, FS_APPEND_FL, true);
            break;
        case object_t::immutable_dir:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, user, 0644, infected()));
            set_inode_attrs(place, FS_IMMUTABLE_FL, true);
            break;
        case object_t::append_only_dir:
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(file, user, 0644, infected()));
            set_inode_attrs(place, FS_APPEND_FL, true);
            break;
        case object_t::read_only_mount:
            ASSERT_NO_FATAL_FAILURE(make_dir(source, user, 0755));
            ASSERT_NO_FATAL_FAILURE(make_file(source + "/infected", user, 0644, infected()));
            ASSERT_NO_FATAL_FAILURE(make_dir(place, user, 0755));
            ASSERT_EQ(::mount(source.c_str(), place.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            mounts.push_back(place);
            ASSERT_EQ(::mount(nullptr, place.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            break;
    }
    ASSERT_NO_FATAL_FAILURE(make_dir(links_of(at), user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_link(links_of(at) + "/to_place", place, user));
}

}  // namespace tw_test::rights
