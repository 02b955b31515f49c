#include "quarantine/internal/held_qdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/file.h"
#include "core/path_walk.h"
#include "quarantine/internal/canonical.h"

namespace {

using boost::filesystem::path;

const tw_walk_options_t unfollowed{nullptr, false};

// The directory a walk reached, as held at `p`: empty unless it is one.
std::optional<tw_held_qdir_t> held_at(const path& p, tw_fd_t fd) {
    tw_held_qdir_t held;
    held.fd = std::move(fd);
    if (!held.fd || ::fstat(held.fd.get(), &held.st) != 0 || !S_ISDIR(held.st.st_mode)) return std::nullopt;
    held.path = p;
    held.authority = tw_qdir_authority(held.st);
    return held;
}

// The directory at `p`, opened along its elements with no link followed
// (as root), and its status; empty on any failure.
std::optional<tw_held_qdir_t> open_unfollowed(const path& p) {
    boost::system::error_code ec;
    tw_fd_t fd = tw_walk_open_dir(p, unfollowed, ec);
    if (ec) return std::nullopt;
    return held_at(p, std::move(fd));
}

// Runs a look in steps to its end in one go.
template <class look_t>
void whole(look_t& look) {
    std::size_t unbounded = SIZE_MAX;
    look.go(unbounded);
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

tw_qdir_take_t::tw_qdir_take_t(path p, const std::optional<tw_file_key_t>& expected)
    : path_(std::move(p)), expected_(expected), walk_(path_, unfollowed) {}

bool tw_qdir_take_t::go(std::size_t& budget) {
    if (decided_) return true;
    boost::system::error_code ec;
    if (!walk_.go(budget, ec)) return false;
    decided_ = true;
    if (!ec) held_ = held_at(path_, walk_.take_dir());
    if (!held_) return true;
    if (!held_->authority.trusted()) {
        CF_LOG(CF_WARNING, "Quarantine: directory writable by others skipped " << tw_quoted_path(path_));
        held_.reset();
    } else if (expected_ && held_->key() != *expected_) {
        held_.reset();
    }
    return true;
}

std::optional<tw_held_qdir_t> tw_take_quarantine_dir(const path& p, const std::optional<tw_file_key_t>& expected) {
    tw_qdir_take_t look(p, expected);
    whole(look);
    return look.take();
}

tw_qdir_find_t::tw_qdir_find_t(path written, tw_credentials_ptr asker)
    : written_(std::move(written)),
      user_(asker && !asker->is_root() ? std::move(asker) : nullptr),
      asker_(user_ ? user_->uid : 0) {
    if (user_) {
        // As written, as the asker could have walked it: nothing below is
        // looked at, and no link is read, unless the asker could have. The
        // directory itself is only reached: whether the asker may use it is
        // the directory's authority's to say, not its mode's.
        tw_walk_options_t options{user_.get(), true};
        options.reach_only = true;
        walk_.emplace(written_, options);
    } else {
        canonicalize(true);
    }
}

tw_qdir_find_t::~tw_qdir_find_t() = default;

std::size_t tw_qdir_find_t::elements() const { return walk_ ? walk_->steps() : 0; }

bool tw_qdir_find_t::go(std::size_t& budget) {
    if (decided_) return true;
    if (walk_ && !seen_) {
        boost::system::error_code ec;
        if (!walk_->go(budget, ec)) return false;
        const tw_fd_t fd = walk_->take_dir();
        struct stat st;
        if (ec || !fd || ::fstat(fd.get(), &st) != 0) return decide();
        const tw_qdir_authority_t authority = tw_qdir_authority(st);
        const bool usable = authority.kind == tw_qdir_authority_t::kind_t::daemon ||
                            (authority.users() && authority.owner == asker_);
        if (!usable) return decide();
        seen_ = tw_file_key_t::from_stat(st);
        // A walk that met no link and no ".." went down the path as written:
        // its plain text is the canonical form. Otherwise the walk's own
        // link-free path is, found without examining every element again (a
        // deep path costs that a walk of each of its prefixes).
        if (walk_->links() == 0 && !tw_has_dot_dot(written_)) {
            if (!canonicalize(false)) return decide();
        } else {
            canonical_ = walk_->reached();
        }
    }
    // The canonical path must lead to what the asker reached: a swap between
    // the two walks finds nothing.
    if (!taking_) taking_.emplace(canonical_, seen_);
    if (!taking_->go(budget)) return false;
    return decide();
}

bool tw_qdir_find_t::canonicalize(bool resolving) {
    try {
        canonical_ = resolving ? tw_canonical(written_) : path(tw_plain_text(written_));
        return true;
    } catch (const std::exception& e) {
        CF_LOG(CF_DEBUG, "Quarantine: " << cf_exception_text(e));
        decided_ = true;
        return false;
    }
}

bool tw_qdir_find_t::decide() {
    decided_ = true;
    return true;
}

std::optional<tw_held_qdir_t> tw_qdir_take_t::take() { return std::exchange(held_, std::nullopt); }

std::optional<tw_held_qdir_t> tw_qdir_find_t::take() { return taking_ ? taking_->take() : std::nullopt; }

std::optional<tw_held_qdir_t> tw_find_quarantine_dir(const path& written, const tw_credentials_ptr& asker,
                                                     path* shown, std::size_t* elements) {
    tw_qdir_find_t look(written, asker);
    whole(look);
    if (elements) *elements += look.elements();
    if (shown) *shown = look.canonical();
    return look.take();
}

bool tw_is_vmon_quarantine_dir_at(int dir) {
    struct stat st;
    return ::fstatat(dir, "VMON", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0;
}

bool tw_quarantine_dir_forgettable(const path& p) {
    const std::optional<tw_held_qdir_t> parent = open_unfollowed(p.parent_path());
    return !parent || parent->authority.kind != tw_qdir_authority_t::kind_t::daemon;
}
