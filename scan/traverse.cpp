#include "scan/internal/traverse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/thread/thread.hpp>

#include "cf/exception.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/path_walk.h"
#include "core/credentials.h"
#include "core/user_fs.h"
#include "scan/path_filter.h"
#include "scan/scan_log.h"

namespace fs = boost::filesystem;

namespace {

// strerror's text without its shared buffer: the walks run on several threads.
std::string error_text(int err) { return std::generic_category().message(err); }

struct dir_closer_t {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Logs why a walk with the user's checks failed at `path`: a refusal as
// such, anything else under `what` with its error.
void log_walk_failure(const tw_scan_log_t& log, const boost::system::error_code& ec, const char* what,
                      const fs::path& path) {
    if (ec == boost::system::errc::permission_denied) {
        TW_SCAN_DEBUG(log, "Traverse: not permitted: " << tw_quoted_path(path));
    } else {
        TW_SCAN_DEBUG(log, what << error_text(ec.value()) << ": " << tw_quoted_path(path));
    }
}

// Tells the walk's failure callback, when there is one, why `path` could
// not be walked. What its user may not reach or read, and what is not
// there, is passed over unsaid, as a walk of the user's own would: a scan
// tells nothing of it.
void tell_failure(const tw_path_failure_t& failed, const fs::path& path, const boost::system::error_code& ec) {
    if (!failed || ec == boost::system::errc::permission_denied || ec == boost::system::errc::no_such_file_or_directory)
        return;
    failed(path, ec);
}
void tell_failure(const tw_path_failure_t& failed, const fs::path& path, int err) {
    tell_failure(failed, path, cf_errno_code(err));
}

}  // namespace

// ---- Plain walk ----

// What the user's look at one entry found: its status, and whether the user
// may read it (a file). Directories are opened one by one when their turn
// comes, so a batch of looks holds no descriptor.
struct tw_dir_walker_t::looked_t {
    std::string name;
    struct stat st {};
    int looked = 0;    // the errno of the look at the entry, 0 when it was seen
    int readable = 0;  // for a file: the errno of the read check
    bool skipped = false;  // excluded or too long: told, never looked at
};

struct tw_dir_walker_t::level_t {
    // Null while the level is closed: deeper levels hold the walk's
    // descriptors, and it is opened again when the walk returns to it.
    std::unique_ptr<DIR, dir_closer_t> dir;
    // The length of its path: the start of the walk's path to its top level
    // (a level's path goes on from its parent's), so that no level keeps a
    // path of its own.
    std::size_t path_size = 0;
    // Its name in the level above, and what it must be when opened again.
    std::string name;
    tw_file_key_t key;
    // Entries read and looked at whose turn has not come: the walk goes
    // into a subdirectory as soon as it meets it. Only an open level keeps
    // them.
    std::deque<looked_t> pending;
    // Names this level's stream gave, "." and ".." left out.
    std::uint64_t read = 0;
    // The name of the last entry handled.
    std::string last;
    // Of a level closed and opened again: the names its new stream passes
    // over (those handled before it was closed), the last of them `last`.
    // A closed level keeps no name but that one, however wide it is.
    std::uint64_t handled = 0;
};

tw_dir_walker_t::tw_dir_walker_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                                 const tw_scan_log_t& scan_log, tw_path_callback_t callback, tw_path_failure_t failed)
    : filter_(filter), user_(user), log_(scan_log), callback_(std::move(callback)), failed_(std::move(failed)) {}

void tw_dir_walker_t::run(const std::string& root) {
    // The directories being listed, outermost first; each closes as it ends
    // or as anything leaves the walk.
    std::deque<level_t> levels;
    held_ = 0;
    path_.clear();
    process_root(root, levels);
    while (!levels.empty()) {
        if (!levels.back().dir && !reopen(levels)) continue;
        level_t& top = levels.back();
        if (top.pending.empty() && !read_batch(top)) {
            drop_top(levels);
            continue;
        }
        const looked_t entry = std::move(top.pending.front());
        top.pending.pop_front();
        top.last = entry.name;
        handle(::dirfd(top.dir.get()), entry, fs::path(path_) / entry.name, levels);
    }
}

bool tw_dir_walker_t::skipped(const fs::path& path) const {
    if (filter_.is_excluded(path.string())) {
        TW_SCAN_DEBUG(log_, "Traverse: excluded: " << tw_quoted_path(path));
        return true;
    }
    // Below a directory held open the walk reaches names whose whole path no
    // call can take: nothing could open them by that path later, so they are
    // skipped here, as the kernel would refuse them.
    if (path.native().size() >= PATH_MAX) {
        TW_SCAN_DEBUG(log_, "Traverse: lstat: " << error_text(ENAMETOOLONG) << ": " << tw_quoted_path(path));
        tell_failure(failed_, path, ENAMETOOLONG);
        return true;
    }
    return false;
}

void tw_dir_walker_t::look(int parent_fd, looked_t& entry) const {
    const char* name = entry.name.c_str();
    entry.looked = tw_user_fstatat(user_, parent_fd, name, entry.st, AT_SYMLINK_NOFOLLOW);
    if (entry.looked == 0 && S_ISREG(entry.st.st_mode))
        entry.readable = tw_user_access(user_, parent_fd, name, R_OK, AT_SYMLINK_NOFOLLOW);
}

bool tw_dir_walker_t::read_batch(level_t& level) {
    DIR* dir = level.dir.get();
    if (level.handled != 0 && !pass_handled(level)) return false;
    for (std::size_t n = 0; n < tw_walk_look_batch; ++n) {
        looked_t looked;
        if (!next_name(level, looked.name)) break;
        looked.skipped = skipped(path_of(level) / looked.name);
        level.pending.push_back(std::move(looked));
    }
    if (level.pending.empty()) return false;
    // The looks are the user's own, and nothing else happens meanwhile: one
    // switch for the whole batch.
    const tw_as_user_t scope(user_);
    const int dir_fd = ::dirfd(dir);
    for (looked_t& entry : level.pending) {
        if (entry.skipped) continue;
        if (scope.error() != 0)
            entry.looked = scope.error();
        else
            look(dir_fd, entry);
    }
    return true;
}

void tw_dir_walker_t::process_root(const std::string& root, std::deque<level_t>& levels) {
    boost::this_thread::interruption_point();
    const fs::path path(root);
    if (skipped(path)) return;
    // A root is reached by descriptors with the user's credentials; below
    // it, the walk itself only descends where the kernel lets the user.
    tw_walk_options_t options;
    options.user = user_;
    boost::system::error_code ec;
    const tw_walk_parent_t parent = tw_walk_to_parent(path, options, ec);
    if (ec) {
        log_walk_failure(log_, ec, "Traverse: lstat: ", path);
        tell_failure(failed_, path, ec);
        return;
    }
    looked_t entry;
    entry.name = parent.name;
    {
        const tw_as_user_t scope(user_);
        if (scope.error() != 0)
            entry.looked = scope.error();
        else
            look(parent.dir.get(), entry);
    }
    handle(parent.dir.get(), entry, path, levels);
}

void tw_dir_walker_t::handle(int parent_fd, const looked_t& entry, const fs::path& path,
                             std::deque<level_t>& levels) {
    boost::this_thread::interruption_point();
    if (entry.skipped) return;
    const struct stat& st = entry.st;
    if (entry.looked != 0) {
        TW_SCAN_DEBUG(log_, "Traverse: lstat: " << error_text(entry.looked) << ": " << tw_quoted_path(path));
        tell_failure(failed_, path, entry.looked);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // A file the user may not read is not scanned for it: its verdict
        // would tell what the file holds.
        if (entry.readable != 0) {
            TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
            return;
        }
        callback_(path, st);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        TW_SCAN_DEBUG(log_, "Traverse: not regular: " << tw_quoted_path(path));
        return;
    }
    // Opened as the user below the parent's descriptor without following a
    // link, so what is listed is the directory looked at, or nothing; the
    // user must also be able to search it to reach what it holds.
    tw_fd_t opened;
    int allowed = 0;
    {
        const tw_as_user_t scope(user_);
        allowed = scope.error();
        if (allowed == 0) {
            opened = tw_user_openat(user_, parent_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            allowed = !opened ? errno : tw_user_access(user_, opened.get(), "", X_OK, AT_EMPTY_PATH);
        }
    }
    if (allowed == EACCES || allowed == EPERM) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return;
    }
    if (allowed != 0) {
        TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(allowed) << ": " << tw_quoted_path(path));
        tell_failure(failed_, path, allowed);
        return;
    }
    struct stat now;
    if (::fstat(opened.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
        return;
    }
    const int fd = opened.release();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(err) << ": " << tw_quoted_path(path));
        tell_failure(failed_, path, err);
        return;
    }
    level_t level;
    level.dir.reset(dir);
    path_ = path.native();
    level.path_size = path_.size();
    level.name = entry.name;
    level.key = tw_file_key_t::from_stat(st);
    levels.push_back(std::move(level));
    ++held_;
    hold_at_most(levels);
}

bool tw_dir_walker_t::next_name(level_t& level, std::string& name) const {
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(level.dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                TW_SCAN_DEBUG(log_, "Traverse dir: readdir: " << error_text(errno) << ": " << tw_quoted_path(path_of(level)));
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        name = entry->d_name;
        ++level.read;
        return true;
    }
}

bool tw_dir_walker_t::pass_handled(level_t& level) const {
    const std::uint64_t handled = std::exchange(level.handled, 0);
    // Just past the last name handled: names removed or added elsewhere
    // meanwhile move nothing.
    std::string name;
    while (next_name(level, name))
        if (name == level.last) return true;
    // That one is gone: past as many names as were handled. As for any
    // directory changing while it is listed, a name may be missed or met
    // again.
    TW_SCAN_DEBUG(log_, "Traverse dir: changed while closed: " << tw_quoted_path(path_of(level)));
    ::rewinddir(level.dir.get());
    level.read = 0;
    while (level.read < handled)
        if (!next_name(level, name)) return false;
    return true;
}

void tw_dir_walker_t::hold_at_most(std::deque<level_t>& levels) {
    // The outermost open levels close first, the root's never: it has no
    // level above to be opened again from. The innermost is being entered.
    for (std::size_t i = 1; held_ > tw_walk_held_dirs && i + 1 < levels.size(); ++i) {
        level_t& level = levels[i];
        if (!level.dir) continue;
        // What it read and did not handle is read and looked at again when
        // the walk returns: a closed level holds no list.
        level.handled = level.handled + level.read - level.pending.size();
        level.read = 0;
        level.pending.clear();
        level.dir.reset();
        --held_;
    }
}

bool tw_dir_walker_t::reopen(std::deque<level_t>& levels) {
    const std::size_t top = levels.size() - 1;
    std::size_t from = top;
    while (!levels[from].dir) --from;  // the root's level is never closed
    // The levels nearest the top stay open as they are passed, as many as
    // the bound leaves room for (the top's own at least): the walk returns
    // through them next.
    const std::size_t room = held_ < tw_walk_held_dirs ? tw_walk_held_dirs - held_ : 1;
    const tw_as_user_t scope(user_);
    tw_fd_t passed;
    int at = ::dirfd(levels[from].dir.get());
    for (std::size_t k = from + 1; k <= top; ++k) {
        level_t& level = levels[k];
        int err = scope.error();
        tw_fd_t opened;
        if (err == 0) {
            opened = tw_user_openat(user_, at, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!opened) err = errno;
        }
        struct stat st;
        if (err == 0 && (::fstat(opened.get(), &st) != 0 || tw_file_key_t::from_stat(st) != level.key)) {
            // Whatever is there now is not what the walk was listing.
            TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path_of(level)));
            err = -1;
        } else if (err == EACCES || err == EPERM) {
            TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path_of(level)));
        } else if (err != 0) {
            TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(err) << ": " << tw_quoted_path(path_of(level)));
            tell_failure(failed_, path_of(level), err);
        }
        if (err != 0) {
            // Nothing at or below this level can be reached as it was.
            while (levels.size() > k) drop_top(levels);
            return false;
        }
        if (top - k >= room) {
            passed = std::move(opened);
            at = passed.get();
            continue;
        }
        const int fd = opened.release();
        level.dir.reset(::fdopendir(fd));
        if (!level.dir) {
            const int failed = errno;
            ::close(fd);
            TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(failed) << ": " << tw_quoted_path(path_of(level)));
            tell_failure(failed_, path_of(level), failed);
            while (levels.size() > k) drop_top(levels);
            return false;
        }
        ++held_;
        at = ::dirfd(level.dir.get());
        passed.reset();
    }
    return true;
}

void tw_dir_walker_t::drop_top(std::deque<level_t>& levels) {
    if (levels.back().dir) --held_;
    levels.pop_back();
    path_.resize(levels.empty() ? 0 : levels.back().path_size);
}

fs::path tw_dir_walker_t::path_of(const level_t& level) const { return fs::path(path_.substr(0, level.path_size)); }

void tw_walk_paths(const tw_path_filter_t& filter, const tw_credentials_t* user, const tw_scan_log_t& scan_log,
                   const tw_path_callback_t& callback, const tw_path_failure_t& failed) {
    tw_dir_walker_t walker(filter, user, scan_log, callback, failed);
    for (const std::string& root : filter.roots()) walker.run(root);
}

// ---- Symlink traversal ----

namespace {

// The scan user's walks: with its credentials (none for root's).
tw_walk_options_t walk_options(const tw_credentials_t* user) {
    tw_walk_options_t options;
    options.user = user;
    return options;
}

}  // namespace

tw_symlink_traverse_t::tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                                             const tw_scan_log_t& scan_log, tw_path_callback_t callback,
                                             tw_path_failure_t failed)
    : filter_(filter), user_(user), log_(scan_log), callback_(std::move(callback)), failed_(std::move(failed)) {}

void tw_symlink_traverse_t::run(const std::string& root) {
    // Roots are absolute: a relative one is taken from "/", so a vanished
    // current directory cannot fail it.
    const fs::path given = fs::path(root).is_absolute() ? fs::path(root) : fs::path("/") / root;
    boost::system::error_code ec;
    const tw_walk_resolved_t found = tw_walk_resolve(given, walk_options(user_), ec);
    if (ec) {
        log_walk_failure(log_, ec, "tw_symlink_traverse_t::run: canonical: ", given);
        tell_failure(failed_, given, ec);
        return;
    }
    const fs::path& path = found.path;
    // A root is matched like every other path, so both walks agree on a
    // named file that a relative mask excludes.
    if (filter_.is_excluded(path.string()) || (path != fs::path(root) && filter_.is_excluded(root))) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::run: excluded : " << tw_quoted_path(path));
        return;
    }
    if (!S_ISDIR(found.st.st_mode)) {
        hand_on(path, found.st, readable_root(path));
        return;
    }
    const tw_file_key_t key = tw_file_key_t::from_stat(found.st);
    work_.push_front(item_t{dir_done, path, key});
    work_.push_front(item_t{scan_dir, path, key});
    while (!work_.empty()) {
        const item_t item = std::move(work_.front());
        work_.pop_front();
        process_op(item);
    }
}

// A directory the traversal listed, kept while anything queued was met in
// it: reached again, when closed, from its parent by its name.
struct tw_symlink_traverse_t::node_t {
    node_t(tw_symlink_traverse_t& walk, std::shared_ptr<node_t> above, const item_t& item)
        : walk(walk), parent(std::move(above)), key(item.key), depth(parent ? parent->depth + 1 : 0) {
        if (parent)
            name = item.path.filename().string();
        else
            path = item.path;
    }
    node_t(const node_t&) = delete;
    node_t& operator=(const node_t&) = delete;
    ~node_t() {
        if (fd) walk.forget(*this);
    }

    tw_symlink_traverse_t& walk;
    // Null for a root or a link's target: walked to again by `path` with
    // the user's checks.
    const std::shared_ptr<node_t> parent;
    std::string name;
    boost::filesystem::path path;
    const tw_file_key_t key;
    const std::size_t depth;
    tw_fd_t fd;  // invalid while closed
};

void tw_symlink_traverse_t::forget(const node_t& node) {
    open_.erase(std::find(open_.begin(), open_.end(), &node));
}

void tw_symlink_traverse_t::shed(const node_t& keep) {
    // The outermost close first: the walk returns to them last.
    while (open_.size() > tw_walk_held_dirs) {
        auto outermost = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it != &keep && (outermost == open_.end() || (*it)->depth < (*outermost)->depth)) outermost = it;
        (*outermost)->fd.reset();
        open_.erase(outermost);
    }
}

bool tw_symlink_traverse_t::open_node(node_t& node, const fs::path& path) {
    // The closed directories from the nearest open one (or a root) down.
    std::vector<node_t*> chain;
    for (node_t* n = &node; n != nullptr && !n->fd; n = n->parent.get()) chain.push_back(n);
    const tw_as_user_t scope(user_);
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        node_t& n = **step;
        tw_fd_t dir;
        if (!n.parent) {
            boost::system::error_code ec;
            dir = tw_walk_open_dir(n.path, walk_options(user_), ec);
            if (ec) {
                log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: status: ", path);
                tell_failure(failed_, path, ec);
                return false;
            }
        } else {
            // Below the directory it was met in, by the name it had there.
            int err = scope.error();
            if (err == 0) {
                dir = tw_user_openat(user_, n.parent->fd.get(), n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (!dir) err = errno;
            }
            if (err == EACCES || err == EPERM) {
                TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
                return false;
            }
            if (err == ELOOP || err == ENOTDIR) {
                TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
                return false;
            }
            if (err != 0) {
                TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: status: " << error_text(err) << ": "
                                                                                  << tw_quoted_path(path));
                tell_failure(failed_, path, err);
                return false;
            }
        }
        // What is listed is what was met, at every step down.
        struct stat st;
        if (::fstat(dir.get(), &st) != 0 || tw_file_key_t::from_stat(st) != n.key) {
            TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
            return false;
        }
        n.fd = std::move(dir);
        open_.push_back(&n);
        shed(n);
    }
    return true;
}

void tw_symlink_traverse_t::process_op(const item_t& item) {
    boost::this_thread::interruption_point();
    if (item.op == dir_done) {
        visited_.erase(item.key);
        done_.insert(item.key);
        return;
    }
    if (done_.count(item.key) != 0) return;
    const auto node = std::make_shared<node_t>(*this, item.parent, item);
    if (!open_node(*node, item.path)) return;
    const int dir_fd = node->fd.get();
    // Opened as the user, so the kernel let it read the directory; it must
    // also let it search it to reach what it holds.
    if (tw_user_access(user_, dir_fd, "", X_OK, AT_EMPTY_PATH) != 0) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(item.path));
        return;
    }
    visited_.insert(item.key);
    // Nothing opens a directory while this one is listed: it stays open.
    boost::system::error_code ec;
    tw_read_dir_at(
        dir_fd,
        [&](const std::string& name) {
            process_entry(node, dir_fd, item.path, name);
            return true;
        },
        ec);
    if (ec) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: directory_iterator: " << error_text(ec.value()) << ": "
                                                                                      << tw_quoted_path(item.path));
    }
}

void tw_symlink_traverse_t::process_entry(const std::shared_ptr<node_t>& dir, int dir_fd, const fs::path& dir_path,
                                          const std::string& name) {
    // A stop need not wait for the end of a large directory.
    boost::this_thread::interruption_point();
    const fs::path path = dir_path / name;
    // Below a directory held open the walk reaches names whose whole path no
    // call can take: the scanner could not open them by that path.
    if (path.native().size() >= PATH_MAX) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: canonical: " << error_text(ENAMETOOLONG) << ": "
                                                                             << tw_quoted_path(path));
        tell_failure(failed_, path, ENAMETOOLONG);
        return;
    }
    // The looks at the entry are the user's own: the kernel answers them.
    struct stat st {};
    fs::path found = path;
    bool link = false;
    int looked = 0;
    boost::system::error_code ec;
    int readable = 0;
    {
        const tw_as_user_t scope(user_);
        looked = scope.error() != 0 ? scope.error()
                                    : tw_user_fstatat(user_, dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
        link = looked == 0 && S_ISLNK(st.st_mode);
        if (link) {
            // Followed from the directory held, as the user's own process
            // would follow it: a target the user could not reach is not
            // looked at.
            tw_walk_resolved_t target = tw_walk_resolve_at(dir_fd, dir_path, name, walk_options(user_), ec);
            if (!ec && target.path.native().size() >= PATH_MAX)
                ec.assign(ENAMETOOLONG, boost::system::system_category());
            if (!ec) {
                found = std::move(target.path);
                st = target.st;
            }
        }
        if (looked == 0 && !ec && S_ISREG(st.st_mode))
            readable = tw_user_access(user_, dir_fd, name.c_str(), R_OK, link ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    if (looked != 0) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: canonical: " << error_text(looked) << ": "
                                                                             << tw_quoted_path(path));
        tell_failure(failed_, path, looked);
        return;
    }
    if (ec) {
        log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: canonical: ", path);
        return;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    if (is_dir ? seen(key) : files_.count(found.native()) != 0) return;
    if (filter_.is_excluded(found.native()) || (link && filter_.is_excluded(path.native()))) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: excluded : " << tw_quoted_path(found));
        return;
    }
    if (!is_dir) {
        hand_on(found, st, readable == 0);
        return;
    }
    if (!link) {
        work_.push_front(item_t{dir_done, found, key});
        work_.push_front(item_t{scan_dir, found, key, dir});
        return;
    }
    const fs::path relative = found.lexically_relative(dir_path);
    if (!relative.empty() && *relative.begin() == "..") {
        // Elsewhere, reached through a link: after everything queued.
        work_.push_back(item_t{scan_dir, found, key});
        work_.push_back(item_t{dir_done, found, key});
    } else {
        work_.push_front(item_t{dir_done, found, key});
        work_.push_front(item_t{scan_dir, found, key});
    }
}

bool tw_symlink_traverse_t::readable_root(const fs::path& path) const {
    if (user_ == nullptr) return true;
    boost::system::error_code ec;
    const tw_walk_parent_t parent = tw_walk_to_parent(path, walk_options(user_), ec);
    return !ec && tw_user_access(user_, parent.dir.get(), parent.name.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

void tw_symlink_traverse_t::hand_on(const fs::path& path, const struct stat& st, bool readable) {
    if (!files_.insert(path.native()).second) return;
    // Files of any other type are passed over, once.
    if (!S_ISREG(st.st_mode)) return;
    // A file the user may not read is not scanned for it: its verdict would
    // tell what the file holds.
    if (!readable) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return;
    }
    callback_(path, st);
}

void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback,
                          const tw_path_failure_t& failed) {
    tw_symlink_traverse_t traverse(filter, user, scan_log, callback, failed);
    for (const std::string& root : filter.roots()) traverse.run(root);
}
