#include "quarantine/internal/held_qdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/file.h"
#include "core/path_walk.h"
#include "core/user_access.h"
#include "quarantine/internal/canonical.h"

namespace {

using boost::filesystem::path;

// The directory at `p`, opened along its elements with no link followed
// (as root), and its status; empty on any failure.
std::optional<tw_held_qdir_t> open_unfollowed(const path& p) {
    const tw_walk_options_t options{nullptr, false};
    boost::system::error_code ec;
    tw_held_qdir_t held;
    held.fd = tw_walk_open_dir(p, options, ec);
    if (ec || !held.fd) return std::nullopt;
    if (::fstat(held.fd.get(), &held.st) != 0 || !S_ISDIR(held.st.st_mode)) return std::nullopt;
    held.path = p;
    held.authority = tw_qdir_authority(held.st);
    return held;
}

}  // namespace

tw_held_qdir_t tw_hold_quarantine_dir(const path& p, const tw_file_key_t& key) {
    std::optional<tw_held_qdir_t> held = open_unfollowed(p);
    if (!held || held->key() != key) {
        throw boost::filesystem::filesystem_error("open", p, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    }
    if (!held->authority.trusted()) {
        throw boost::filesystem::filesystem_error("open", p, vx::make_error_code(vx::EC_PERMISSION_DENIED));
    }
    return std::move(*held);
}

std::optional<tw_held_qdir_t> tw_take_quarantine_dir(const path& p, const std::optional<tw_file_key_t>& expected) {
    std::optional<tw_held_qdir_t> held = open_unfollowed(p);
    if (!held) return std::nullopt;
    if (!held->authority.trusted()) {
        CF_LOG(CF_WARNING, "Quarantine: directory writable by others skipped " << tw_quoted_path(p));
        return std::nullopt;
    }
    if (expected && held->key() != *expected) return std::nullopt;
    return held;
}

std::optional<tw_held_qdir_t> tw_find_quarantine_dir(const path& written, std::uint32_t asker, path* shown,
                                                     std::size_t* elements) {
    std::optional<tw_file_key_t> seen;
    std::size_t links = 0;
    if (asker != 0) {
        // As written, as the asker could have walked it: nothing below is
        // looked at, and no link is read, unless the asker could have.
        const tw_user_access_t user(asker);
        tw_walk_options_t options{&user, true};
        options.steps = elements;
        options.links = &links;
        boost::system::error_code ec;
        const tw_fd_t fd = tw_walk_open_dir(written, options, ec);
        struct stat st;
        if (ec || !fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
        const tw_qdir_authority_t authority = tw_qdir_authority(st);
        const bool usable = authority.kind == tw_qdir_authority_t::kind_t::daemon ||
                            (authority.users() && authority.owner == asker);
        if (!usable) return std::nullopt;
        seen = tw_file_key_t::from_stat(st);
    }
    path canonical;
    try {
        // A user's walk that met no link and no ".." went down the path as
        // written: its plain text is the canonical form, found without
        // examining every element again (a deep path costs that a walk of
        // each of its prefixes).
        if (seen && links == 0 && !tw_has_dot_dot(written))
            canonical = tw_plain_text(written);
        else
            canonical = tw_canonical(written);
    } catch (const std::exception& e) {
        CF_LOG(CF_DEBUG, "Quarantine: " << cf_exception_text(e));
        return std::nullopt;
    }
    if (shown) *shown = canonical;
    // The canonical path must lead to what the asker reached: a swap between
    // the two walks finds nothing.
    return tw_take_quarantine_dir(canonical, seen);
}

bool tw_is_vmon_quarantine_dir_at(int dir) {
    struct stat st;
    return ::fstatat(dir, "VMON", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0;
}

bool tw_quarantine_dir_forgettable(const path& p) {
    const std::optional<tw_held_qdir_t> parent = open_unfollowed(p.parent_path());
    return !parent || parent->authority.kind != tw_qdir_authority_t::kind_t::daemon;
}
