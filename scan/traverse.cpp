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
#include "core/client_budget.h"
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

// The next name `dir` lists, "." and ".." left out; false at its end, with
// `err` the errno of a failed read (0 at a plain end).
bool next_name(DIR* dir, std::string& name, int& err) {
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        name = entry->d_name;
        return true;
    }
}

// In a level opened again, passes over the `handled` names it had handled
// before it was closed: up to just past `last`, so that names removed or
// added elsewhere meanwhile move nothing; when `last` is gone, as many
// names as were handled (as for any directory changing while it is
// listed, a name may then be missed or met again). `read` counts the
// stream's names. False when the directory ends first.
bool tw_pass_handled(DIR* dir, std::uint64_t handled, const std::string& last, std::uint64_t& read, int& err,
                     const tw_scan_log_t& log, const fs::path& path) {
    std::string name;
    while (next_name(dir, name, err)) {
        ++read;
        if (name == last) return true;
    }
    if (err != 0) return false;
    TW_SCAN_DEBUG(log, "Traverse dir: changed while closed: " << tw_quoted_path(path));
    ::rewinddir(dir);
    read = 0;
    while (read < handled) {
        if (!next_name(dir, name, err)) return false;
        ++read;
    }
    return true;
}

// One level of a walk going down again to where it was, opened and
// checked: kept open as the level's stream when `keep`, else held in
// `passed` only until the next level is opened below it. The descriptor
// the next level is opened below, or -1 with errno when no stream could be
// made of it.
int step_down(tw_fd_t opened, bool keep, std::unique_ptr<DIR, dir_closer_t>& dir, tw_fd_t& passed) {
    if (!keep) {
        passed = std::move(opened);
        return passed.get();
    }
    const int fd = opened.release();
    dir.reset(::fdopendir(fd));
    if (!dir) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    passed.reset();
    return ::dirfd(dir.get());
}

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
    int err = 0;
    if (::next_name(level.dir.get(), name, err)) {
        ++level.read;
        return true;
    }
    if (err != 0)
        TW_SCAN_DEBUG(log_, "Traverse dir: readdir: " << error_text(err) << ": " << tw_quoted_path(path_of(level)));
    return false;
}

bool tw_dir_walker_t::pass_handled(level_t& level) const {
    int err = 0;
    const fs::path path = path_of(level);
    if (tw_pass_handled(level.dir.get(), std::exchange(level.handled, 0), level.last, level.read, err, log_, path))
        return true;
    if (err != 0) TW_SCAN_DEBUG(log_, "Traverse dir: readdir: " << error_text(err) << ": " << tw_quoted_path(path));
    return false;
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
        at = step_down(std::move(opened), top - k < room, level.dir, passed);
        if (at < 0) {
            const int failed = errno;
            TW_SCAN_DEBUG(log_, "Traverse dir: opendir: " << error_text(failed) << ": " << tw_quoted_path(path_of(level)));
            tell_failure(failed_, path_of(level), failed);
            while (levels.size() > k) drop_top(levels);
            return false;
        }
        if (level.dir) ++held_;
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

// The bucket array of a hash table with `count` buckets: none while it has
// only the one bucket kept inside the table.
std::uint64_t bucket_cost(std::size_t count) { return count > 1 ? tw_node_allocation(8 * count) : 0; }

}  // namespace

void tw_walk_meter_t::publish(std::uint64_t level) {
    level_.store(level, std::memory_order_relaxed);
    if (level <= mark_.load(std::memory_order_relaxed)) return;
    // Once until the charging side settles again, however far it grows.
    if (mark_.exchange(told, std::memory_order_relaxed) != told && grew_) grew_();
}

// What the user's look at one entry found when its batch was read. A link
// is followed then for what it reaches (the status kept is its target's),
// and again for the target's path when its turn comes, which must then
// reach the directory met.
struct tw_symlink_traverse_t::looked_t {
    std::string name;
    struct stat st {};
    int looked = 0;                      // the errno of the look at the entry, 0 when it was seen
    boost::system::error_code target;    // a link: why its target could not be reached
    int readable = 0;                    // a file: the errno of the read check
    bool link = false;
    bool too_long = false;               // its path passes PATH_MAX: told, never looked at
};

// A directory being listed.
struct tw_symlink_traverse_t::level_t {
    // Null while closed: deeper levels hold the walk's descriptors.
    std::unique_ptr<DIR, dir_closer_t> dir;
    // Its name in the level below, opened again below it; or, for a root
    // or a link's target, its path, walked to again with the user's checks.
    std::string name;
    boost::filesystem::path path;
    bool by_path = false;
    // What it must be whenever it is opened.
    tw_file_key_t key;
    // The size of the walk's path below this level, given back when it ends.
    std::size_t base = 0;
    // Entries read and looked at whose turn has not come; only an open
    // level keeps them.
    std::deque<looked_t> pending;
    // Names its stream gave, and the name of the last entry handled.
    std::uint64_t read = 0;
    std::string last;
    // Of a level closed and opened again: the names handled before it was
    // closed, which its new stream passes over (tw_pass_handled).
    std::uint64_t handled = 0;
};

tw_symlink_traverse_t::tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                                             const tw_scan_log_t& scan_log, tw_path_callback_t callback,
                                             tw_path_failure_t failed, tw_walk_meter_t* meter)
    : filter_(filter),
      user_(user),
      log_(scan_log),
      callback_(std::move(callback)),
      failed_(std::move(failed)),
      meter_(meter) {}

tw_symlink_traverse_t::~tw_symlink_traverse_t() {
    // What it kept goes with it, however the walk ended.
    if (meter_ != nullptr) meter_->publish(0);
}

void tw_symlink_traverse_t::run(const std::string& root) {
    // Left over only when a walk was interrupted: nothing of it goes on.
    while (!levels_.empty()) pop();
    later_.clear();
    later_keys_.clear();
    later_paths_ = 0;
    queued_ = 0;
    // Roots are absolute: a relative one is taken from "/", so a vanished
    // current directory cannot fail it.
    const fs::path given = fs::path(root).is_absolute() ? fs::path(root) : fs::path("/") / root;
    if (stopping(given)) return;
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
        hand_on_named(path);
        recount();
        return;
    }
    const tw_file_key_t key = tw_file_key_t::from_stat(found.st);
    if (!seen(key)) enter({}, path, key, true);
    recount();
    drain();
}

void tw_symlink_traverse_t::drain() {
    for (;;) {
        while (!levels_.empty()) {
            if (stopping(path_)) return;
            step();
            recount();
        }
        if (later_.empty() || stopping(later_.front().path)) return;
        const later_t next = std::move(later_.front());
        later_.pop_front();
        later_keys_.erase(next.key);
        later_paths_ -= tw_string_allocation(next.path.native().size());
        queued(-1);
        boost::this_thread::interruption_point();
        if (!seen(next.key)) enter({}, next.path, next.key, true);
        recount();
    }
}

bool tw_symlink_traverse_t::stopping(const fs::path& where) {
    if (meter_ == nullptr || !meter_->stopped()) return false;
    if (!stop_told_) {
        stop_told_ = true;
        // The scan could not go on: it says so, for where it stopped.
        TW_SCAN_DEBUG(log_, "Traverse: stopped at the memory budget: " << tw_quoted_path(where));
        if (failed_) failed_(where, vx::make_error_code(vx::EC_LIMIT_REACHED));
    }
    while (!levels_.empty()) pop();
    later_.clear();
    later_keys_.clear();
    later_paths_ = 0;
    queued_ = 0;
    recount();
    return true;
}

void tw_symlink_traverse_t::recount() {
    if (meter_ == nullptr) return;
    const std::uint64_t keys = listed_.size() + refused_.size() + later_keys_.size();
    const std::uint64_t bytes = keys * tw_walk_key_cost + bucket_cost(listed_.bucket_count()) +
                                bucket_cost(refused_.bucket_count()) + bucket_cost(later_keys_.bucket_count()) +
                                later_.size() * tw_walk_later_cost + later_paths_ +
                                named_.size() * tw_walk_named_dir_cost + bucket_cost(named_.bucket_count()) +
                                named_files_;
    if (bytes == published_) return;
    published_ = bytes;
    meter_->publish(bytes);
}

std::uint64_t tw_symlink_traverse_t::named_cost(const std::unordered_set<std::string>& names) {
    std::uint64_t cost = bucket_cost(names.bucket_count());
    for (const std::string& name : names) cost += tw_walk_named_file_cost + tw_string_allocation(name.size());
    return cost;
}

void tw_symlink_traverse_t::step() {
    if (!levels_.back().dir && !reopen()) return;
    level_t& top = levels_.back();
    if (top.pending.empty() && !read_batch()) {
        pop();
        return;
    }
    const looked_t entry = std::move(top.pending.front());
    top.pending.pop_front();
    queued(-1);
    top.last = entry.name;
    handle(entry);
}

bool tw_symlink_traverse_t::read_batch() {
    level_t& top = levels_.back();
    DIR* dir = top.dir.get();
    // Below a directory held open the walk reaches names whose whole path no
    // call can take: the scanner could not open them by that path.
    const std::string& at = path_.native();
    const std::size_t prefix = at.size() + (!at.empty() && at.back() == '/' ? 0 : 1);
    int err = 0;
    if (top.handled != 0 &&
        !tw_pass_handled(dir, std::exchange(top.handled, 0), top.last, top.read, err, log_, path_)) {
        if (err != 0)
            TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: directory_iterator: " << error_text(err) << ": "
                                                                                        << tw_quoted_path(path_));
        return false;
    }
    for (std::size_t n = 0; n < tw_walk_look_batch; ++n) {
        looked_t looked;
        if (!next_name(dir, looked.name, err)) {
            if (err != 0) {
                TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: directory_iterator: "
                                        << error_text(err) << ": " << tw_quoted_path(path_));
            }
            break;
        }
        ++top.read;
        looked.too_long = prefix + looked.name.size() >= PATH_MAX;
        top.pending.push_back(std::move(looked));
        queued(1);
    }
    if (top.pending.empty()) return false;
    // The looks are the user's own, so the kernel answers them; nothing else
    // happens meanwhile: one switch for the whole batch.
    const tw_as_user_t scope(user_);
    const int dir_fd = ::dirfd(dir);
    for (looked_t& entry : top.pending) {
        if (entry.too_long) continue;
        const char* name = entry.name.c_str();
        entry.looked = scope.error() != 0 ? scope.error()
                                          : tw_user_fstatat(user_, dir_fd, name, entry.st, AT_SYMLINK_NOFOLLOW);
        if (entry.looked != 0) continue;
        if (S_ISLNK(entry.st.st_mode)) {
            // Followed from the directory held, as the user's own process
            // would follow it: a target the user could not reach is not
            // looked at.
            entry.link = true;
            tw_walk_stat_at(dir_fd, entry.name, walk_options(user_), entry.st, entry.target);
        } else if (S_ISREG(entry.st.st_mode)) {
            entry.readable = tw_user_access(user_, dir_fd, name, R_OK, AT_SYMLINK_NOFOLLOW);
        }
    }
    return true;
}

void tw_symlink_traverse_t::handle(const looked_t& entry) {
    // A stop need not wait for the end of a large directory.
    boost::this_thread::interruption_point();
    const fs::path path = path_ / entry.name;
    if (entry.too_long) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: canonical: " << error_text(ENAMETOOLONG) << ": "
                                                                             << tw_quoted_path(path));
        tell_failure(failed_, path, ENAMETOOLONG);
        return;
    }
    if (entry.looked != 0) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: canonical: " << error_text(entry.looked) << ": "
                                                                             << tw_quoted_path(path));
        tell_failure(failed_, path, entry.looked);
        return;
    }
    if (entry.link) {
        follow(entry, path);
        return;
    }
    const bool is_dir = S_ISDIR(entry.st.st_mode);
    const tw_file_key_t key = tw_file_key_t::from_stat(entry.st);
    if (is_dir && seen(key)) return;
    if (!is_dir && !named_.empty()) {
        // The one listing of its directory meets it here; a root or a link
        // that named it earlier handed it on then.
        const auto named = named_.find(levels_.back().key);
        if (named != named_.end() && named->second.count(entry.name) != 0) return;
    }
    if (filter_.is_excluded(path.native())) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: excluded : " << tw_quoted_path(path));
        return;
    }
    if (is_dir)
        enter(entry.name, path, key, false);
    else
        hand_on(path, entry.st, entry.readable == 0);
}

void tw_symlink_traverse_t::follow(const looked_t& entry, const fs::path& path) {
    if (entry.target) {
        log_walk_failure(log_, entry.target, "tw_symlink_traverse_t::process_op: canonical: ", path);
        return;
    }
    const bool is_dir = S_ISDIR(entry.st.st_mode);
    const tw_file_key_t key = tw_file_key_t::from_stat(entry.st);
    if (is_dir && seen(key)) return;
    // Its path with no link in it, from the directory held.
    boost::system::error_code ec;
    tw_walk_resolved_t target;
    {
        const tw_as_user_t scope(user_);
        if (scope.error() != 0)
            ec = cf_errno_code(scope.error());
        else
            target = tw_walk_resolve_at(::dirfd(levels_.back().dir.get()), path_, entry.name, walk_options(user_), ec);
    }
    if (!ec && target.path.native().size() >= PATH_MAX) ec.assign(ENAMETOOLONG, boost::system::system_category());
    if (ec) {
        log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: canonical: ", path);
        return;
    }
    if (S_ISDIR(target.st.st_mode) != is_dir || (is_dir && tw_file_key_t::from_stat(target.st) != key)) {
        // Whatever the link reaches now is not what the walk met.
        TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(target.path));
        return;
    }
    if (filter_.is_excluded(target.path.native()) || filter_.is_excluded(path.native())) {
        TW_SCAN_DEBUG(log_, "tw_symlink_traverse_t::process_op: excluded : " << tw_quoted_path(target.path));
        return;
    }
    if (!is_dir) {
        hand_on_named(target.path);
        return;
    }
    const fs::path relative = target.path.lexically_relative(path_);
    if (relative.empty() || *relative.begin() != "..") {
        enter({}, target.path, key, true);
    } else if (later_keys_.insert(key).second) {
        // Elsewhere, reached through a link: after everything queued, once.
        later_.push_back(later_t{target.path, key});
        later_paths_ += tw_string_allocation(target.path.native().size());
        queued(1);
    }
}

namespace {

// Whether a directory open as `err` (0, or why not) may be walked on; a
// refusal and a link where the directory was are told as such, anything
// else as a failure of `path`.
bool opened_well(const tw_scan_log_t& log, const tw_path_failure_t& failed, int err, const fs::path& path) {
    if (err == EACCES || err == EPERM) {
        TW_SCAN_DEBUG(log, "Traverse: not permitted: " << tw_quoted_path(path));
    } else if (err == ELOOP || err == ENOTDIR) {
        TW_SCAN_DEBUG(log, "Traverse dir: replaced: " << tw_quoted_path(path));
    } else if (err != 0) {
        TW_SCAN_DEBUG(log, "tw_symlink_traverse_t::process_op: status: " << error_text(err) << ": "
                                                                         << tw_quoted_path(path));
        tell_failure(failed, path, err);
    }
    return err == 0;
}

}  // namespace

void tw_symlink_traverse_t::enter(const std::string& name, const fs::path& path, const tw_file_key_t& key,
                                  bool by_path) {
    tw_fd_t dir;
    int err = 0;
    if (by_path) {
        boost::system::error_code ec;
        dir = tw_walk_open_dir(path, walk_options(user_), ec);
        if (ec) {
            log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: status: ", path);
            tell_failure(failed_, path, ec);
            refused_.insert(key);
            return;
        }
    } else {
        // Below the directory it was met in, by the name it had there,
        // without following a link.
        const tw_as_user_t scope(user_);
        err = scope.error();
        if (err == 0) {
            dir = tw_user_openat(user_, ::dirfd(levels_.back().dir.get()), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!dir) err = errno;
        }
    }
    struct stat st;
    if (!opened_well(log_, failed_, err, path)) {
        refused_.insert(key);
        return;
    }
    // What is listed is what was met.
    if (::fstat(dir.get(), &st) != 0 || tw_file_key_t::from_stat(st) != key) {
        TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
        refused_.insert(key);
        return;
    }
    // Opened as the user, so the kernel let it read the directory; it must
    // also let it search it to reach what it holds.
    if (tw_user_access(user_, dir.get(), "", X_OK, AT_EMPTY_PATH) != 0) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        refused_.insert(key);
        return;
    }
    const int fd = dir.release();
    level_t level;
    level.dir.reset(::fdopendir(fd));
    if (!level.dir) {
        err = errno;
        ::close(fd);
        opened_well(log_, failed_, err, path);
        refused_.insert(key);
        return;
    }
    level.by_path = by_path;
    if (by_path)
        level.path = path;
    else
        level.name = name;
    level.key = key;
    push(std::move(level));
}

void tw_symlink_traverse_t::push(level_t level) {
    listed_.insert(level.key);
    ++kept_.listed;
    level.base = path_.native().size();
    if (level.by_path)
        path_ = level.path;
    else
        path_ /= level.name;
    levels_.push_back(std::move(level));
    ++open_;
    queued(1);
    shed();
}

void tw_symlink_traverse_t::pop() {
    level_t& top = levels_.back();
    if (top.dir) --open_;
    queued(-static_cast<std::ptrdiff_t>(1 + top.pending.size()));
    // Its listing met every file it held: none is to be told apart again.
    if (!named_.empty()) {
        const auto named = named_.find(top.key);
        if (named != named_.end()) {
            named_files_ -= named_cost(named->second);
            named_.erase(named);
            // Its buckets go too once nothing is named.
            if (named_.empty()) named_ = decltype(named_)();
        }
    }
    const bool by_path = top.by_path;
    const std::size_t base = top.base;
    levels_.pop_back();
    if (levels_.empty())
        path_.clear();
    else if (by_path)
        path_ = path_of(levels_.size() - 1);
    else
        path_ = fs::path(path_.native().substr(0, base));
}

fs::path tw_symlink_traverse_t::path_of(std::size_t depth) const {
    std::size_t from = depth;
    while (!levels_[from].by_path) --from;  // the outermost level is reached by path
    fs::path path = levels_[from].path;
    for (std::size_t k = from + 1; k <= depth; ++k) path /= levels_[k].name;
    return path;
}

void tw_symlink_traverse_t::shed() {
    // The outermost open levels close first: the walk returns to them last.
    // The innermost is being entered.
    for (std::size_t i = 0; open_ > tw_walk_held_dirs && i + 1 < levels_.size(); ++i) {
        level_t& level = levels_[i];
        if (!level.dir) continue;
        // What it read and did not handle is read and looked at again when
        // the walk returns: a closed level holds no list.
        level.handled = level.handled + level.read - level.pending.size();
        level.read = 0;
        queued(-static_cast<std::ptrdiff_t>(level.pending.size()));
        level.pending.clear();
        level.dir.reset();
        --open_;
    }
}

bool tw_symlink_traverse_t::reopen() {
    const std::size_t top = levels_.size() - 1;
    // From the nearest open level below, or the nearest reached by path.
    std::size_t k = top;
    while (!levels_[k].dir && !levels_[k].by_path) --k;
    fs::path path = path_of(k);
    int at = -1;
    if (levels_[k].dir) at = ::dirfd(levels_[k].dir.get());
    // The levels nearest the top stay open as they are passed, as many as
    // the bound leaves room for (the top's own at least): the walk returns
    // through them next.
    const std::size_t room = open_ < tw_walk_held_dirs ? tw_walk_held_dirs - open_ : 1;
    const tw_as_user_t scope(user_);
    tw_fd_t passed;
    for (k = at < 0 ? k : k + 1; k <= top; ++k) {
        level_t& level = levels_[k];
        tw_fd_t opened;
        int err = scope.error();
        if (level.by_path) {
            boost::system::error_code ec;
            if (err == 0) opened = tw_walk_open_dir(path, walk_options(user_), ec);
            if (ec) {
                log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: status: ", path);
                tell_failure(failed_, path, ec);
                err = -1;
            }
        } else {
            path /= level.name;
            if (err == 0) {
                opened = tw_user_openat(user_, at, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (!opened) err = errno;
            }
        }
        if (err > 0) {
            opened_well(log_, failed_, err, path);
            err = -1;
        }
        struct stat st;
        if (err == 0 && (::fstat(opened.get(), &st) != 0 || tw_file_key_t::from_stat(st) != level.key)) {
            // Whatever is there now is not what the walk was listing.
            TW_SCAN_DEBUG(log_, "Traverse dir: replaced: " << tw_quoted_path(path));
            err = -1;
        }
        if (err != 0) {
            // Nothing at or below this level can be reached as it was.
            while (levels_.size() > k) pop();
            return false;
        }
        at = step_down(std::move(opened), top - k < room, level.dir, passed);
        if (at < 0) {
            opened_well(log_, failed_, errno, path);
            while (levels_.size() > k) pop();
            return false;
        }
        if (level.dir) ++open_;
    }
    return true;
}

void tw_symlink_traverse_t::hand_on_named(const fs::path& path) {
    // Looked at again below its directory, which tells which directory
    // holds it: the file that directory's listing meets by this name.
    boost::system::error_code ec;
    const tw_walk_parent_t parent = tw_walk_to_parent(path, walk_options(user_), ec);
    struct stat dir_st {};
    struct stat st {};
    int looked = 0;
    if (!ec) {
        looked = ::fstat(parent.dir.get(), &dir_st) != 0
                     ? errno
                     : tw_user_fstatat(user_, parent.dir.get(), parent.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
        if (looked != 0) ec = cf_errno_code(looked);
    }
    if (ec) {
        log_walk_failure(log_, ec, "tw_symlink_traverse_t::process_op: canonical: ", path);
        tell_failure(failed_, path, ec);
        return;
    }
    const tw_file_key_t dir = tw_file_key_t::from_stat(dir_st);
    // Its directory's listing hands it on, or did.
    if (listed_.count(dir) != 0) return;
    std::unordered_set<std::string>& names = named_[dir];
    const std::size_t buckets = names.bucket_count();
    if (!names.insert(parent.name).second) return;
    named_files_ += tw_walk_named_file_cost + tw_string_allocation(parent.name.size()) +
                    bucket_cost(names.bucket_count()) - bucket_cost(buckets);
    const bool readable =
        S_ISREG(st.st_mode) && tw_user_access(user_, parent.dir.get(), parent.name.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0;
    hand_on(path, st, readable);
}

void tw_symlink_traverse_t::hand_on(const fs::path& path, const struct stat& st, bool readable) {
    // Files of any other type are passed over.
    if (!S_ISREG(st.st_mode)) return;
    // A file the user may not read is not scanned for it: its verdict would
    // tell what the file holds.
    if (!readable) {
        TW_SCAN_DEBUG(log_, "Traverse: not permitted: " << tw_quoted_path(path));
        return;
    }
    callback_(path, st);
}

void tw_symlink_traverse_t::queued(std::ptrdiff_t change) {
    queued_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(queued_) + change);
    kept_.most_queued = std::max(kept_.most_queued, queued_);
}

void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback,
                          const tw_path_failure_t& failed, tw_walk_meter_t* meter) {
    tw_symlink_traverse_t traverse(filter, user, scan_log, callback, failed, meter);
    for (const std::string& root : filter.roots()) traverse.run(root);
}
