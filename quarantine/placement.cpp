#include "quarantine/internal/placement.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/file.h"
#include "core/file_key.h"
#include "quarantine/internal/qdir.h"

namespace {

using boost::filesystem::filesystem_error;
using boost::filesystem::path;

// The path without its last element; "/" has none (the empty path).
std::string parent_of(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return {};
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Neither another user's nor open to others: such a directory could hand the
// file to whoever may write into it.
bool owned_safely(const struct stat& st, uid_t file_owner) {
    return (st.st_uid == 0 || st.st_uid == file_owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lines of a placement are the file owner's: a user's file under many
// levels of foreign directories writes no more than that user's share of
// the log.
void log_foreign(uid_t owner, const path& q) {
    CF_LOG_USER(CF_WARNING, owner, "Quarantine: foreign directory skipped " << tw_quoted_path(q));
}

}  // namespace

path tw_select_quarantine(const path& file) {
    if (!file.has_root_directory()) throw filesystem_error("tw_select_quarantine", file, cf_errno_code(EINVAL));
    struct stat f;
    if (::lstat(file.c_str(), &f) != 0) throw filesystem_error("lstat", file, cf_errno_code(errno));
    const std::uint64_t device = static_cast<std::uint64_t>(f.st_dev);

    std::string previous;
    std::string current = parent_of(file.string());
    bool home_known = false;
    std::optional<tw_file_key_t> home;  // empty: the owner has no usable home
    for (;;) {
        if (current.empty()) return tw_volume_quarantine("/", f.st_uid);

        // A directory beyond the top of the file's volume is never looked
        // into: a directory there may still show the file's device (a bind
        // mount of the same file system), yet a rename into it fails.
        struct stat c;
        if (::lstat(current.c_str(), &c) != 0) throw filesystem_error("lstat", path(current), cf_errno_code(errno));
        if (static_cast<std::uint64_t>(c.st_dev) != device) {
            // The file's own directory is on another volume: there is no top
            // of the file's volume to walk to, and no directory on it to use.
            if (previous.empty()) throw filesystem_error("tw_select_quarantine", file, cf_errno_code(EXDEV));
            CF_LOG_USER(CF_DEBUG, f.st_uid, "Quarantine: mountpoint detected " << tw_quoted_path(previous));
            return tw_volume_quarantine(previous, f.st_uid);
        }

        const path candidate = path(current) / tw_quarantine_dir_name;
        bool warned = false;
        struct stat q;
        if (::lstat(candidate.c_str(), &q) == 0) {
            if (S_ISDIR(q.st_mode) && static_cast<std::uint64_t>(q.st_dev) == device) {
                if (owned_safely(q, f.st_uid)) {
                    CF_LOG_USER(CF_DEBUG, f.st_uid, "Quarantine: found existing " << tw_quoted_path(candidate));
                    return candidate;
                }
                log_foreign(f.st_uid, candidate);
                warned = true;
            }
        } else if (errno != ENOENT) {
            const int err = errno;
            CF_LOG_USER(CF_WARNING, f.st_uid,
                        "Quarantine: lstat: " << cf_errno_code(err).message() << ": " << tw_quoted_path(candidate));
        }

        if (!home_known) {
            struct stat h;
            tw_get_home_stat(f.st_uid, h);
            // A usable home is a directory; the all-zero answer matches nothing.
            if (S_ISDIR(h.st_mode)) home = tw_file_key_t::from_stat(h);
            home_known = true;
        }
        if (home && tw_file_key_t::from_stat(c) == *home) {
            CF_LOG_USER(CF_DEBUG, f.st_uid, "Quarantine: home directory detected " << tw_quoted_path(current));
            if (::lstat(candidate.c_str(), &q) != 0) {
                if (errno != ENOENT) throw filesystem_error("lstat", candidate, cf_errno_code(errno));
                tw_create_owned_quarantine_dir(candidate, f.st_uid);
                return candidate;
            }
            if (!S_ISDIR(q.st_mode)) {
                tw_create_owned_quarantine_dir(candidate, f.st_uid);
                return candidate;
            }
            if (owned_safely(q, f.st_uid)) return candidate;
            if (!warned) log_foreign(f.st_uid, candidate);
        }

        previous = current;
        current = parent_of(current);
    }
}
