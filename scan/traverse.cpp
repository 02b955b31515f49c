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
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "core/file.h"
#include "core/path_walk.h"
#include "core/user_access.h"
#include "scan/path_filter.h"
#include "scan/scan_log.h"

namespace fs = boost::filesystem;

namespace {

// strerror's text without its shared buffer: the walks run on several threads.
std::string error_text(int err) { return std::generic_category().message(err); }

struct dir_closer_t {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

// ---- Reachability ----

bool tw_reach_check_t::reachable(const fs::path& path) {
    if (user_.uid() == 0) return true;
    // Walked by descriptors as the user's own process would: every directory
    // crossed, the targets of links on the way included, must grant search.
    tw_walk_options_t options;
    options.user = &user_;
    boost::system::error_code ec;
    tw_walk_to_parent(path, options, ec);
    return !ec;
}

// ---- Plain walk ----

struct tw_dir_walker_t::level_t {
    std::unique_ptr<DIR, dir_closer_t> dir;
    fs::path path;
};

tw_dir_walker_t::tw_dir_walker_t(const tw_path_filter_t& filter, const tw_user_access_t& user,
                                 const tw_scan_log_t& scan_log, tw_path_callback_t callback)
    : filter_(filter), user_(user), log_(scan_log), callback_(std::move(callback)) {}

void tw_dir_walker_t::run(const std::string& root) {
    // The directories being listed, outermost first; each closes as it ends
    // or as anything leaves the walk.
    std::deque<level_t> levels;
    process(AT_FDCWD, root.c_str(), fs::path(root), true, levels);
    while (!levels.empty()) {
        level_t& top = levels.back();
        errno = 0;
        const struct dirent* entry = ::readdir(top.dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                TW_SCAN_DEBUG(log_, "Traverse dir: readdir: " << error_text(errno) << ": " << tw_quoted_path(top.path));
            levels.pop_back();
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        process(::dirfd(top.dir.get()), entry->d_name, top.path / entry->d_name, false, levels);
    }
}

void tw_dir_walker_t::process(int parent_fd, const char* name, const fs::path& path, bool is_root,
                              std::deque<level_t>& levels) {
    boost::this_thread::interruption_point();
    if (filter_.is_excluded(path.string())) {
        TW_SCAN_DEBUG(log_, "Traverse: excluded: " << tw_quoted_path(path));
        return;
    }
    // Below a directory held open the walk reaches names whose whole path no
    // call can take: nothing could open them by that path later, so they are
    // skipped here, as the kernel would refuse them.
    if (path.native().size() >= PATH_MAX) {
        TW_SCAN_DEBUG(log_, "Traverse: lstat: " << error_text(ENAMETOOLONG) << ": " << tw_quoted_path(path));
        return;
    }
    // A root is reached by descriptors as the user could reach it; below it,
    // the walk itself only descends where the user may search.
    tw_walk_parent_t root_parent;
    if (is_root) {
        tw_walk_options_t options;
        options.user = user_.uid() == 0 ? nullptr : &user_;
        boost::system::error_code ec;
        root_parent = tw_walk_to_parent(path, options, ec);
        if (ec == boost::system::errc::permission_denied) {
            TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
            return;
        }
        if (ec) {
            TW_SCAN_DEBUG(log_, "Traverse: lstat: " << error_text(ec.value()) << ": " << tw_quoted_path(path));
            return;
        }
        parent_fd = root_parent.dir.get();
        name = root_parent.name.c_str();
    }
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TW_SCAN_DEBUG(log_, "Traverse: lstat: " << error_text(errno) << ": " << tw_quoted_path(path));
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // A file the user may not read is not scanned for it: its verdict
        // would tell what the file holds.
        if (!user_.can_read(st.st_uid, st.st_gid, st.st_mode)) {
            TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
            return;
        }
        callback_(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        TW_SCAN_DEBUG(log_, "Traverse: not regular: " << tw_quoted_path(path));
        return;
    }
    if (!user_.can_read(st.st_uid, st.st_gid, st.st_mode) || !user_.can_search(st.st_uid, st.st_gid, st.st_mode)) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return;
    }
    // Opened below the parent's descriptor without following a link, so what
    // is listed is the directory that was checked, or nothing.
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(errno) << ": " << tw_quoted_path(path));
        return;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(err) << ": " << tw_quoted_path(path));
        return;
    }
    std::unique_ptr<DIR, dir_closer_t> holder(dir);
    levels.push_back(level_t{std::move(holder), path});
}

void tw_walk_paths(const tw_path_filter_t& filter, const tw_user_access_t& user, const tw_scan_log_t& scan_log,
                   const tw_path_callback_t& callback) {
    tw_dir_walker_t walker(filter, user, scan_log, callback);
    for (const std::string& root : filter.roots()) walker.run(root);
}

// ---- Symlink traversal ----

tw_symlink_traverse_t::tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_user_access_t& user,
                                             const tw_scan_log_t& scan_log, tw_path_callback_t callback)
    : filter_(filter), user_(user), log_(scan_log), callback_(std::move(callback)), reach_(user) {}

void tw_symlink_traverse_t::run(const std::string& root) {
    fs::path path;
    fs::file_status status;
    try {
        // Roots are absolute: resolved against "/", a vanished current
        // directory cannot fail them.
        path = fs::canonical(root, "/");
    } catch (const fs::filesystem_error& e) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::run: canonical: " << e.what());
        return;
    }
    // A root is matched like every other path, so both walks agree on a
    // named file that a relative mask excludes.
    if (filter_.is_excluded(path.string()) || (path != fs::path(root) && filter_.is_excluded(root))) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::run: excluded : " << tw_quoted_path(path));
        return;
    }
    if (!reach_.reachable(fs::path(root)) || !reach_.reachable(path)) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return;
    }
    try {
        status = fs::status(path);
    } catch (const fs::filesystem_error& e) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::run: status: " << e.what());
        return;
    }
    if (fs::is_regular_file(status)) {
        if (seen(path.string())) return;
        visited_.insert(path.string());
        if (permitted(path, false)) callback_(path);
    } else if (fs::is_directory(status)) {
        work_.emplace_front(path, dir_done);
        work_.emplace_front(path, scan_dir);
        while (!work_.empty()) {
            const entry_t entry = std::move(work_.front());
            work_.pop_front();
            process_op(entry);
        }
    }
}

bool tw_symlink_traverse_t::permitted(const fs::path& path, bool list) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: status: " << error_text(errno) << ": "
                                                                          << tw_quoted_path(path));
        return false;
    }
    if (!user_.can_read(st.st_uid, st.st_gid, st.st_mode) ||
        (list && !user_.can_search(st.st_uid, st.st_gid, st.st_mode))) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return false;
    }
    return true;
}

void tw_symlink_traverse_t::process_op(const entry_t& entry) {
    boost::this_thread::interruption_point();
    const fs::path& dir = entry.first;
    if (entry.second == dir_done) {
        visited_.erase(dir.string());
        done_.insert(dir.string());
        return;
    }
    if (done_.count(dir.string()) != 0) return;
    if (!permitted(dir, true)) return;
    visited_.insert(dir.string());
    fs::directory_iterator it;
    try {
        it = fs::directory_iterator(dir);
    } catch (const fs::filesystem_error& e) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: directory_iterator: " << e.what());
        return;
    }
    for (const fs::directory_iterator end; it != end;) {
        process_entry(dir, it->path());
        try {
            ++it;
        } catch (const fs::filesystem_error& e) {
            TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: increment: " << e.what());
            return;
        }
    }
}

void tw_symlink_traverse_t::process_entry(const fs::path& dir, const fs::path& path) {
    // A stop need not wait for the end of a large directory.
    boost::this_thread::interruption_point();
    fs::path canonical;
    try {
        canonical = fs::canonical(path, "/");
    } catch (const fs::filesystem_error& e) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: canonical: " << e.what());
        return;
    }
    const std::string key = canonical.string();
    if (seen(key)) return;
    if (filter_.is_excluded(key) || (path != canonical && filter_.is_excluded(path.string()))) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: excluded : " << tw_quoted_path(canonical));
        return;
    }
    // An entry that lives in `dir` is as reachable as `dir`; a link target
    // elsewhere must be reachable on its own.
    if (canonical.parent_path() != dir && !reach_.reachable(canonical)) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(canonical));
        return;
    }
    fs::file_status status;
    try {
        status = fs::status(canonical);
    } catch (const fs::filesystem_error& e) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: status: " << e.what());
        return;
    }
    if (fs::is_directory(status)) {
        const fs::path relative = canonical.lexically_relative(dir);
        if (!relative.empty() && *relative.begin() == "..") {
            // Elsewhere, reached through a link: after everything queued.
            work_.emplace_back(canonical, scan_dir);
            work_.emplace_back(canonical, dir_done);
        } else {
            work_.emplace_front(canonical, dir_done);
            work_.emplace_front(canonical, scan_dir);
        }
    } else {
        // Files of any other type are passed over, once.
        visited_.insert(key);
        if (fs::is_regular_file(status) && permitted(canonical, false)) callback_(canonical);
    }
}

void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_user_access_t& user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback) {
    tw_symlink_traverse_t traverse(filter, user, scan_log, callback);
    for (const std::string& root : filter.roots()) traverse.run(root);
}
