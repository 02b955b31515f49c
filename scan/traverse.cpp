#include "scan/internal/traverse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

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
    std::unique_ptr<DIR, dir_closer_t> dir;
    fs::path path;
    // Entries read and looked at whose turn has not come: the walk goes
    // into a subdirectory as soon as it meets it.
    std::deque<looked_t> pending;
};

tw_dir_walker_t::tw_dir_walker_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                                 const tw_scan_log_t& scan_log, tw_path_callback_t callback, tw_path_failure_t failed)
    : filter_(filter), user_(user), log_(scan_log), callback_(std::move(callback)), failed_(std::move(failed)) {}

void tw_dir_walker_t::run(const std::string& root) {
    // The directories being listed, outermost first; each closes as it ends
    // or as anything leaves the walk.
    std::deque<level_t> levels;
    process_root(root, levels);
    while (!levels.empty()) {
        level_t& top = levels.back();
        if (top.pending.empty() && !read_batch(top)) {
            levels.pop_back();
            continue;
        }
        const looked_t entry = std::move(top.pending.front());
        top.pending.pop_front();
        handle(::dirfd(top.dir.get()), entry, top.path / entry.name, levels);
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
    for (std::size_t n = 0; n < tw_walk_look_batch;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                TW_SCAN_DEBUG(log_, "Traverse dir: readdir: " << error_text(errno) << ": " << tw_quoted_path(level.path));
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        looked_t looked;
        looked.name = entry->d_name;
        looked.skipped = skipped(level.path / looked.name);
        level.pending.push_back(std::move(looked));
        ++n;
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
    std::unique_ptr<DIR, dir_closer_t> holder(dir);
    levels.push_back(level_t{std::move(holder), path, {}});
}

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
    work_.push_front(item_t{dir_done, path, key, nullptr});
    work_.push_front(item_t{scan_dir, path, key, nullptr});
    while (!work_.empty()) {
        const item_t item = std::move(work_.front());
        work_.pop_front();
        process_op(item);
    }
}

tw_fd_t tw_symlink_traverse_t::open_dir(const item_t& item) {
    if (item.parent) {
        // Below the directory it was met in, by the name it had there.
        const std::string name = item.path.filename().string();
        tw_fd_t dir = tw_user_openat(user_, item.parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (dir) return dir;
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(item.path));
        } else if (err == ELOOP || err == ENOTDIR) {
            TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(item.path));
        } else {
            TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: status: " << error_text(err) << ": "
                                                                              << tw_quoted_path(item.path));
            tell_failure(failed_, item.path, err);
        }
        return {};
    }
    boost::system::error_code ec;
    tw_fd_t dir = tw_walk_open_dir(item.path, walk_options(user_), ec);
    if (ec) {
        log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: status: ", item.path);
        tell_failure(failed_, item.path, ec);
    }
    return dir;
}

void tw_symlink_traverse_t::process_op(const item_t& item) {
    boost::this_thread::interruption_point();
    if (item.op == dir_done) {
        visited_.erase(item.key);
        done_.insert(item.key);
        return;
    }
    if (done_.count(item.key) != 0) return;
    tw_fd_t opened = open_dir(item);
    if (!opened) return;
    // What is listed is what was met and what the user's rights are judged
    // on: the directory held.
    struct stat st;
    if (::fstat(opened.get(), &st) != 0 || tw_file_key_t::from_stat(st) != item.key) {
        TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(item.path));
        return;
    }
    // Opened as the user, so the kernel let it read the directory; it must
    // also let it search it to reach what it holds.
    if (tw_user_access(user_, opened.get(), "", X_OK, AT_EMPTY_PATH) != 0) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(item.path));
        return;
    }
    visited_.insert(item.key);
    const auto dir = std::make_shared<const tw_fd_t>(std::move(opened));
    boost::system::error_code ec;
    tw_read_dir_at(
        dir->get(),
        [&](const std::string& name) {
            process_entry(dir, item.path, name);
            return true;
        },
        ec);
    if (ec) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: directory_iterator: " << error_text(ec.value()) << ": "
                                                                                      << tw_quoted_path(item.path));
    }
}

void tw_symlink_traverse_t::process_entry(const std::shared_ptr<const tw_fd_t>& dir, const fs::path& dir_path,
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
                                    : tw_user_fstatat(user_, dir->get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW);
        link = looked == 0 && S_ISLNK(st.st_mode);
        if (link) {
            // Followed from the directory held, as the user's own process
            // would follow it: a target the user could not reach is not
            // looked at.
            tw_walk_resolved_t target = tw_walk_resolve_at(dir->get(), dir_path, name, walk_options(user_), ec);
            if (!ec && target.path.native().size() >= PATH_MAX)
                ec.assign(ENAMETOOLONG, boost::system::system_category());
            if (!ec) {
                found = std::move(target.path);
                st = target.st;
            }
        }
        if (looked == 0 && !ec && S_ISREG(st.st_mode))
            readable = tw_user_access(user_, dir->get(), name.c_str(), R_OK, link ? 0 : AT_SYMLINK_NOFOLLOW);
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
        work_.push_front(item_t{dir_done, found, key, nullptr});
        work_.push_front(item_t{scan_dir, found, key, dir});
        return;
    }
    const fs::path relative = found.lexically_relative(dir_path);
    if (!relative.empty() && *relative.begin() == "..") {
        // Elsewhere, reached through a link: after everything queued.
        work_.push_back(item_t{scan_dir, found, key, nullptr});
        work_.push_back(item_t{dir_done, found, key, nullptr});
    } else {
        work_.push_front(item_t{dir_done, found, key, nullptr});
        work_.push_front(item_t{scan_dir, found, key, nullptr});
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
