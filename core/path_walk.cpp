#include "core/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/credentials.h"
#include "core/platform.h"
#include "core/user_fs.h"
#include "core/user_access.h"

namespace {

using boost::system::error_code;

error_code errno_code(int err) { return error_code(err, boost::system::system_category()); }

// Puts the elements of `text` before those in `out`, "." and empty ones
// dropped (".." kept: it means the parent of the directory reached so far);
// returns how many.
std::size_t push_elements(const std::string& text, std::deque<std::string>& out) {
    std::vector<std::string> elements;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string::npos ? text.size() : slash;
        if (end > start) {
            std::string element = text.substr(start, end - start);
            if (element != ".") elements.push_back(std::move(element));
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    out.insert(out.begin(), elements.begin(), elements.end());
    return elements.size();
}

// The path of the names in `trail`, from "/".
std::string joined(const std::vector<std::string>& trail) {
    if (trail.empty()) return "/";
    std::string path;
    for (const std::string& element : trail) path += "/" + element;
    return path;
}

// The walk's state: the directory reached so far and the elements still to go.
class walker_t {
public:
    explicit walker_t(const tw_walk_options_t& options)
        : options_(options),
          as_user_(options.user != nullptr && !options.user->is_root()),
          judged_(as_user_ && !tw_thread_credentials_supported()),
          // As the user, a directory passed through is only reached, never
          // read: a search-only one stays passable.
          dir_flags_((as_user_ && !judged_ ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC) {}
    std::size_t steps() const { return steps_; }
    std::size_t links() const { return static_cast<std::size_t>(links_); }
    ~walker_t() {
        if (options_.steps) *options_.steps += steps_;
        if (options_.links) *options_.links += static_cast<std::size_t>(links_);
    }
    walker_t(const walker_t&) = delete;
    walker_t& operator=(const walker_t&) = delete;

    // Keeps in `trail` the names of the directory reached, from "/": each
    // directory stepped into is added, ".." takes the last one off, and an
    // absolute link target starts again at none. Set before `start_at` to
    // the elements of the starting directory's path.
    void track(std::vector<std::string>& trail) { trail_ = &trail; }

    // Starts at "/" with the elements of `path`.
    bool start(const boost::filesystem::path& path, error_code& ec) {
        const std::string& text = path.native();
        if (text.empty() || text.front() != '/') {
            ec = errno_code(EINVAL);
            return false;
        }
        if (text.size() >= PATH_MAX) {
            ec = errno_code(ENAMETOOLONG);
            return false;
        }
        if (!to_root(ec)) return false;
        push_elements(text, pending_);
        return true;
    }

    // Starts at the open directory `dir` (a descriptor of its own) with the
    // one element `name`.
    bool start_at(int dir, const std::string& name, error_code& ec) {
        if (name.empty() || name.find('/') != std::string::npos) {
            ec = errno_code(EINVAL);
            return false;
        }
        if (judged_) {
            dir_.reset(::openat(dir, ".", dir_flags_));
            if (dir_ && !searchable(ec)) return false;
        } else {
            // Looking "." up in `dir` asks the user's search right on it.
            const tw_as_user_t scope(options_.user);
            if (scope.error() != 0) {
                ec = errno_code(scope.error());
                return false;
            }
            dir_.reset(::openat(dir, ".", dir_flags_));
        }
        if (!dir_) {
            ec = errno_code(errno);
            return false;
        }
        pending_.push_back(name);
        return true;
    }

    // Walks until one element is left that is not "..", and leaves it in
    // `last` ("." when the path ends at the directory reached). Links met on
    // the way are followed by the rule, and so is a link in the last place
    // when `resolve_last` (its target is walked in turn). With a `budget`,
    // each element taken costs one of it, and a walk that spent it stops
    // between elements: false with `ec` clear, to be called again.
    bool walk(bool resolve_last, std::string& last, error_code& ec, std::size_t* budget = nullptr) {
        // Every lookup below is the user's own: the kernel decides.
        const tw_as_user_t scope(judged_ ? nullptr : options_.user);
        if (scope.error() != 0) {
            ec = errno_code(scope.error());
            return false;
        }
        while (!pending_.empty()) {
            if (budget != nullptr) {
                if (*budget == 0) return false;
                --*budget;
            }
            // Root's walks are root's own requests: a user's tree nested
            // deep must not make a file unscannable for root.
            if (++steps_ > tw_walk_max_elements && as_user_) {
                ec = errno_code(ENAMETOOLONG);
                return false;
            }
            std::string element = std::move(pending_.front());
            pending_.pop_front();
            if (!searchable(ec) || !judge_renames(ec)) return false;
            if (element == "..") {
                if (!step(element, ec)) return false;
                continue;
            }
            if (pending_.empty() && !resolve_last) {
                // The caller looks the last element up: that asks search of
                // the directory holding it, which the walk itself did not.
                if (!last_searchable(ec)) return false;
                last = std::move(element);
                return true;
            }
            // Most elements on the way are directories: one open steps into
            // such, and only an element it cannot enter is looked at.
            if (!pending_.empty() && try_step(element)) continue;
            struct stat st;
            if (::fstatat(dir_.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ec = errno_code(errno);
                return false;
            }
            if (S_ISLNK(st.st_mode)) {
                if (!placed_by_root(st, ec) || !follow(element, ec)) return false;
                continue;
            }
            if (pending_.empty()) {
                if (!last_searchable(ec)) return false;
                last = std::move(element);
                return true;
            }
            if (!S_ISDIR(st.st_mode)) {
                ec = errno_code(ENOTDIR);
                return false;
            }
            if (!step(element, ec)) return false;
        }
        last = ".";
        return true;
    }

    tw_fd_t take_dir() { return std::move(dir_); }
    int dir() const { return dir_.get(); }
    bool others_may_rename() const { return others_may_rename_; }

    // The opening flags of a directory the walk passes through.
    int dir_flags() const { return dir_flags_; }
    bool as_user() const { return as_user_; }
    bool judged() const { return judged_; }
    const tw_credentials_t* user() const { return options_.user; }

private:
    // As the user, whether the directory reached is searchable (the judged
    // road asks it of every directory before its entries are looked at).
    bool last_searchable(error_code& ec) {
        if (!as_user_ || judged_) return true;
        if (const int err = tw_access_effective(dir_.get(), "", X_OK, AT_EMPTY_PATH); err != 0) {
            ec = errno_code(err);
            return false;
        }
        return true;
    }

    // Where the platform cannot act as the user, whether the user may search
    // the directory reached (always for root; elsewhere the kernel asks it
    // at each lookup).
    bool searchable(error_code& ec) {
        if (!judged_) return true;
        struct stat st;
        if (::fstat(dir_.get(), &st) != 0) {
            ec = errno_code(errno);
            return false;
        }
        if (!tw_user_access_t(*options_.user).may(dir_.get(), st, X_OK)) {
            ec = errno_code(EACCES);
            return false;
        }
        return true;
    }

    // Notes a directory in which someone but root could rename an entry:
    // not root's, or writable by group or others (a sticky one included: the
    // owners of its entries may still rename them).
    bool judge_renames(error_code& ec) {
        if (!options_.judge_renames || others_may_rename_) return true;
        struct stat st;
        if (::fstat(dir_.get(), &st) != 0) {
            ec = errno_code(errno);
            return false;
        }
        others_may_rename_ = st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return true;
    }

    bool to_root(error_code& ec) {
        dir_.reset(::open("/", dir_flags_));
        if (!dir_) {
            ec = errno_code(errno);
            return false;
        }
        if (trail_) trail_->clear();
        return true;
    }

    // Into the directory `element` of the one reached, never through a link
    // (one put in its place since it was looked at fails with ELOOP).
    bool step(const std::string& element, error_code& ec) {
        if (try_step(element)) return true;
        ec = errno_code(errno);
        return false;
    }

    // Into the directory `element` when it is one (never through a link);
    // false, with nothing changed, for anything else or any failure.
    bool try_step(const std::string& element) {
        const int fd = ::openat(dir_.get(), element.c_str(), dir_flags_ | O_NOFOLLOW);
        if (fd < 0) return false;
        dir_.reset(fd);
        if (trail_) {
            if (element != "..")
                trail_->push_back(element);
            else if (!trail_->empty())
                trail_->pop_back();
        }
        return true;
    }

    // With roots_links_only: whether the link looked at as `link`, in the
    // directory reached, is one no one but root could have put there.
    bool placed_by_root(const struct stat& link, error_code& ec) {
        if (!options_.roots_links_only) return true;
        struct stat dir;
        if (::fstat(dir_.get(), &dir) != 0) {
            ec = errno_code(errno);
            return false;
        }
        if (link.st_uid != 0 || dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ec = errno_code(ELOOP);
            return false;
        }
        return true;
    }

    // Reads the link `element` of the directory reached and puts its target's
    // elements before the rest: an absolute target starts again at "/".
    bool follow(const std::string& element, error_code& ec) {
        if (!options_.follow_links || ++links_ > tw_walk_max_links) {
            ec = errno_code(ELOOP);
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(dir_.get(), element.c_str(), target, sizeof target);
        if (n < 0) {
            ec = errno_code(errno);
            return false;
        }
        if (static_cast<std::size_t>(n) >= sizeof target) {
            ec = errno_code(ENAMETOOLONG);
            return false;
        }
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.empty()) {
            ec = errno_code(ENOENT);
            return false;
        }
        if (text.front() == '/' && !to_root(ec)) return false;
        link_elements_ += push_elements(text, pending_);
        if (link_elements_ > tw_walk_max_link_elements) {
            ec = errno_code(ELOOP);
            return false;
        }
        // A link to "/" (or to a directory through "..") leaves nothing to
        // walk: the walk then ends at the directory reached.
        return true;
    }

    const tw_walk_options_t options_;
    const bool as_user_;
    const bool judged_;
    const int dir_flags_;
    tw_fd_t dir_;
    std::deque<std::string> pending_;
    int links_ = 0;
    std::size_t link_elements_ = 0;
    std::size_t steps_ = 0;
    bool others_may_rename_ = false;
    std::vector<std::string>* trail_ = nullptr;
};

// The user's scope around the calls made on what a walk reached, after the
// walk: none on the judged road, where the calls are the daemon's and the
// walk judges.
class walker_scope_t {
public:
    explicit walker_scope_t(const walker_t& walker) : scope_(walker.judged() ? nullptr : walker.user()) {}
    int error() const { return scope_.error(); }

private:
    tw_as_user_t scope_;
};

}  // namespace

std::size_t tw_walk_path_elements(const boost::filesystem::path& path) {
    const std::string& text = path.native();
    std::size_t count = 0;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string::npos ? text.size() : slash;
        if (end > start && !(end - start == 1 && text[start] == '.')) ++count;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return count;
}

namespace {

// Nothing to judge: the kernel resolves the directories above the last
// element as the walk does (links followed, at most as many, ".." taken from
// the directory reached), in one call instead of one per element, with the
// credentials the calling thread has (root's, or a user's inside its scope).
// `counted`: the walk's steps are counted (a user's), so the lookup refuses
// every link, whose target the text does not show: a path through links is
// left to the walk, which counts each element it steps through. False for
// anything but a plain last element, and on any failure: the walk then runs
// and names it exactly.
bool open_parent_at_once(const std::string& text, tw_walk_parent_t& out, int access, bool counted) {
    if (text.empty() || text.front() != '/' || text.size() >= PATH_MAX) return false;
    const auto slash = text.rfind('/');
    std::string name = text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string dir = slash == 0 ? std::string("/") : text.substr(0, slash);
    const int fd = counted ? tw_open_without_links(AT_FDCWD, dir.c_str(), access | O_DIRECTORY)
                           : ::open(dir.c_str(), access | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    out.dir.reset(fd);
    out.name = std::move(name);
    return true;
}

}  // namespace

tw_walk_parent_t tw_walk_to_parent(const boost::filesystem::path& path, const tw_walk_options_t& options,
                                   error_code& ec) {
    if (options.follow_links && !options.judge_renames && !options.roots_links_only) {
        // As the user the kernel's own lookup asks what the walk would ask
        // (search on each directory) at a fraction of its cost; a path with
        // a link on the way is walked, so that what it costs is counted.
        const bool user = options.user != nullptr && !options.user->is_root();
        if (!user) {
            tw_walk_parent_t parent;
            if (open_parent_at_once(path.native(), parent, O_RDONLY, false)) return parent;
        } else if (tw_thread_credentials_supported()) {
            const tw_as_user_t scope(options.user);
            tw_walk_parent_t parent;
            if (scope.error() == 0 && open_parent_at_once(path.native(), parent, O_PATH, true) &&
                tw_access_effective(parent.dir.get(), "", X_OK, AT_EMPTY_PATH) == 0) {
                if (options.steps) *options.steps += tw_walk_path_elements(path);
                return parent;
            }
        }
    }
    walker_t walker(options);
    std::string last;
    if (!walker.start(path, ec) || !walker.walk(false, last, ec)) return {};
    const bool others_may_rename = walker.others_may_rename();
    return {walker.take_dir(), std::move(last), others_may_rename};
}

tw_fd_t tw_walk_open_dir(const boost::filesystem::path& path, const tw_walk_options_t& options, error_code& ec) {
    tw_dir_walk_t walk(path, options);
    std::size_t unbounded = SIZE_MAX;
    walk.go(unbounded, ec);
    return ec ? tw_fd_t() : walk.take_dir();
}

class tw_dir_walk_t::impl_t {
public:
    impl_t(boost::filesystem::path path, const tw_walk_options_t& options)
        : path_(std::move(path)), walker_(options), user_(options.user), reach_only_(options.reach_only) {
        walker_.track(trail_);
    }

    bool go(std::size_t& budget, error_code& ec) {
        if (ended_) {
            ec = result_;
            return true;
        }
        ended_ = walk(budget, ec);
        result_ = ec;
        return ended_;
    }

    tw_fd_t take_dir() { return ended_ && !result_ ? std::move(dir_) : tw_fd_t(); }
    const boost::filesystem::path& reached() const { return reached_; }
    std::size_t steps() const { return walker_.steps(); }
    std::size_t links() const { return walker_.links(); }

private:
    bool walk(std::size_t& budget, error_code& ec) {
        if (!started_) {
            started_ = true;
            if (!walker_.start(path_, ec)) return true;
        }
        std::string last;
        if (!walker_.walk(true, last, ec, &budget)) return static_cast<bool>(ec);
        // The directory reached is opened as the user would open it: to list
        // it, or, reached only, as the walk passes through one.
        if (last == "." && (!walker_.as_user() || reach_only_)) {
            dir_ = walker_.take_dir();
            reached_ = joined(trail_);
            return true;
        }
        const int flags = reach_only_ ? walker_.dir_flags() : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        const walker_scope_t scope(walker_);
        if (scope.error() != 0) {
            ec = errno_code(scope.error());
            return true;
        }
        const int fd = ::openat(walker_.dir(), last.c_str(), flags | (last == "." ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            ec = errno_code(errno);
            return true;
        }
        dir_.reset(fd);
        if (last != ".") trail_.push_back(std::move(last));
        if (walker_.judged() && !reach_only_ && !judged_readable(ec)) return true;
        reached_ = joined(trail_);
        return true;
    }

    // Where the platform cannot act as the user: whether the user may list
    // the directory opened.
    bool judged_readable(error_code& ec) {
        struct stat st;
        if (::fstat(dir_.get(), &st) != 0) {
            ec = errno_code(errno);
        } else if (!tw_user_access_t(*user_).may(dir_.get(), st, R_OK)) {
            ec = errno_code(EACCES);
        }
        if (ec) dir_.reset();
        return !ec;
    }

    const boost::filesystem::path path_;
    std::vector<std::string> trail_;
    walker_t walker_;
    const tw_credentials_t* user_;
    const bool reach_only_;
    bool started_ = false;
    bool ended_ = false;
    error_code result_;
    tw_fd_t dir_;
    boost::filesystem::path reached_;
};

tw_dir_walk_t::tw_dir_walk_t(boost::filesystem::path path, const tw_walk_options_t& options)
    : impl_(std::make_unique<impl_t>(std::move(path), options)) {}
tw_dir_walk_t::~tw_dir_walk_t() = default;
tw_dir_walk_t::tw_dir_walk_t(tw_dir_walk_t&&) noexcept = default;
tw_dir_walk_t& tw_dir_walk_t::operator=(tw_dir_walk_t&&) noexcept = default;
bool tw_dir_walk_t::go(std::size_t& budget, error_code& ec) { return impl_->go(budget, ec); }
tw_fd_t tw_dir_walk_t::take_dir() { return impl_->take_dir(); }
const boost::filesystem::path& tw_dir_walk_t::reached() const { return impl_->reached(); }
std::size_t tw_dir_walk_t::steps() const { return impl_->steps(); }
std::size_t tw_dir_walk_t::links() const { return impl_->links(); }

tw_walk_file_t tw_walk_open_file(const boost::filesystem::path& path, int flags, const tw_walk_options_t& options,
                                 error_code& ec) {
    tw_walk_parent_t parent = tw_walk_to_parent(path, options, ec);
    if (ec) return {};
    tw_walk_file_t file;
    file.fd = tw_user_openat(options.user, parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
    if (!file.fd) {
        ec = errno_code(errno);
        return {};
    }
    const int fd = file.fd.get();
    if (::fstat(fd, &file.st) != 0) {
        ec = errno_code(errno);
        return {};
    }
    file.dir = std::move(parent.dir);
    file.name = std::move(parent.name);
    file.others_may_rename = parent.others_may_rename;
    return file;
}

namespace {

// The status of what a walk that resolved its last element ended at: the
// element it left (no link when it looked; one put there since is not
// followed) or the directory reached.
bool stat_last(const walker_t& walker, const std::string& last, struct stat& st, error_code& ec) {
    const walker_scope_t scope(walker);
    if (scope.error() != 0) {
        ec = errno_code(scope.error());
        return false;
    }
    const int done = last == "." ? ::fstat(walker.dir(), &st) : ::fstatat(walker.dir(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (done != 0) {
        ec = errno_code(errno);
        return false;
    }
    return true;
}

// The elements of the absolute, link-free `path`.
std::vector<std::string> elements_of(const boost::filesystem::path& path) {
    std::deque<std::string> elements;
    push_elements(path.native(), elements);
    return {elements.begin(), elements.end()};
}

// Ends a resolve whose walk went well: the status and the path of what it
// reached, from the names the walk kept in `trail`.
tw_walk_resolved_t resolved(const walker_t& walker, std::vector<std::string>& trail, const std::string& last,
                            error_code& ec) {
    tw_walk_resolved_t out;
    if (!stat_last(walker, last, out.st, ec)) return {};
    if (last != ".") trail.push_back(last);
    out.path = joined(trail);
    return out;
}

}  // namespace

bool tw_walk_stat_at(int dir, const std::string& name, const tw_walk_options_t& options, struct stat& st,
                     error_code& ec) {
    walker_t walker(options);
    std::string last;
    if (!walker.start_at(dir, name, ec) || !walker.walk(true, last, ec)) return false;
    return stat_last(walker, last, st, ec);
}

tw_walk_resolved_t tw_walk_resolve(const boost::filesystem::path& path, const tw_walk_options_t& options,
                                   error_code& ec) {
    walker_t walker(options);
    std::vector<std::string> trail;
    walker.track(trail);
    std::string last;
    if (!walker.start(path, ec) || !walker.walk(true, last, ec)) return {};
    return resolved(walker, trail, last, ec);
}

tw_walk_resolved_t tw_walk_resolve_at(int dir, const boost::filesystem::path& dir_path, const std::string& name,
                                      const tw_walk_options_t& options, error_code& ec) {
    walker_t walker(options);
    std::vector<std::string> trail = elements_of(dir_path);
    walker.track(trail);
    std::string last;
    if (!walker.start_at(dir, name, ec) || !walker.walk(true, last, ec)) return {};
    return resolved(walker, trail, last, ec);
}
