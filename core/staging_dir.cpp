/*
 * Makes and checks one directory through descriptors, fills it with randomly named copies of open
 * files, and copies file contents between descriptors without filling in holes.
 * tw_staging_dir_t::open() has to come first, since it returns the shared object that stage()
 * works from. Each staged file then holds a reference to that object, which keeps the directory's
 * descriptor usable until the file's name has been unlinked. tw_copy_sparse() does the copying for
 * stage() and also stands alone. Errors travel through `ec`, and the functions stop at the first
 * one.
 */
#include "core/staging_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/file_ops.h"
#include "core/path_walk.h"

namespace {

using boost::system::error_code;

error_code errno_code(int err) { return error_code(err, boost::system::system_category()); }

// 32 hex digits from the kernel's random source.
bool random_name(std::string& name) {
    // Sixteen bytes give two digits each, so a byte 0xa7 becomes "a7". getrandom may deliver fewer
    // bytes than asked or be interrupted by a signal, hence the loop. On failure errno is left for
    // the caller to report.
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    name.clear();
    for (unsigned char b : bytes) {
        name.push_back(digits[b >> 4]);
        name.push_back(digits[b & 15]);
    }
    return true;
}

// Copies [offset, end) of `source` to the same offsets of `target`.
bool copy_range(int source, int target, off_t offset, off_t end, std::vector<char>& buffer, error_code& ec) {
    while (offset < end) {
        // Bounded by the buffer: with 131072 bytes of it, a range of 300000 bytes goes in steps of
        // 131072, 131072 and 37856.
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - offset, buffer.size()));
        const ssize_t n = ::pread(source, buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = errno_code(errno);
            return false;
        }
        if (n == 0) return true;  // the source shrank meanwhile
        ssize_t done = 0;
        // pwrite may take only part of the block; the rest is written from where it stopped, at
        // the matching file offset.
        while (done < n) {
            const ssize_t w = ::pwrite(target, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                ec = errno_code(errno);
                return false;
            }
            done += w;
        }
        offset += n;
    }
    return true;
}

}  // namespace

void tw_copy_sparse(int source, int target, std::uint64_t max_size, error_code& ec) noexcept {
    struct stat st;
    if (::fstat(source, &st) != 0) {
        ec = errno_code(errno);
        return;
    }
    // Checked before the target is truncated, so a source already over the bound leaves the
    // target's bytes as they were.
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
        ec = errno_code(EFBIG);
        return;
    }
    // Emptying the target first turns everything not written below into a hole. Otherwise old
    // bytes would show through wherever the source has one.
    if (::ftruncate(target, 0) != 0) {
        ec = errno_code(errno);
        return;
    }
    std::vector<char> buffer(1 << 17);
    const off_t size = st.st_size;
    off_t offset = 0;
    // Each round finds the next stretch of data and the hole that ends it, and copies only that
    // stretch. For 7 bytes behind a 64 MiB hole, SEEK_DATA gives 67108864, SEEK_HOLE gives
    // 67108871, and one round is enough.
    while (offset < size) {
        off_t data = ::lseek(source, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            if (errno != EINVAL && errno != ENOTSUP) {
                ec = errno_code(errno);
                return;
            }
            data = offset;  // no hole support here: copy everything
        }
        if (data >= size) break;
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        // Without hole support this lseek fails too, and the stretch runs to the end. The cap at
        // `size` keeps out bytes appended since the first fstat.
        if (hole < 0 || hole > size) hole = size;
        if (!copy_range(source, target, data, hole, buffer, ec)) return;
        offset = hole;
    }
    // The length, and with it a trailing hole; a source that grew past the
    // bound meanwhile is refused rather than copied in part.
    struct stat after;
    if (::fstat(source, &after) != 0) {
        ec = errno_code(errno);
        return;
    }
    if (static_cast<std::uint64_t>(after.st_size) > max_size) {
        ec = errno_code(EFBIG);
        return;
    }
    if (::ftruncate(target, size) != 0) ec = errno_code(errno);
}

std::shared_ptr<tw_staging_dir_t> tw_staging_dir_t::open(const boost::filesystem::path& path, error_code& ec) {
    tw_walk_options_t strict;
    strict.follow_links = false;
    tw_walk_parent_t parent = tw_walk_to_parent(path, strict, ec);
    if (ec) return nullptr;
    // Either name would make the calls below act on the parent itself or on the directory above
    // it, not on a new entry.
    if (parent.name == "." || parent.name == "..") {
        ec = errno_code(EINVAL);
        return nullptr;
    }
    // Made with no rights for anyone but its owner; an existing one is kept
    // only as it would have been made.
    if (::mkdirat(parent.dir.get(), parent.name.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = errno_code(errno);
        return nullptr;
    }
    // What is at the name may be older than this call, so it is judged through the descriptor
    // opened here. The later fstat and all staging use this same descriptor, so exchanging the
    // name afterwards changes nothing.
    tw_fd_t fd(::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        ec = errno_code(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = errno_code(errno);
        return nullptr;
    }
    // Any group or other bit is enough to refuse: 0755 & 077 is 055. A directory just made by a
    // process that isn't root fails on the owner.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ec = errno_code(EPERM);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared; stage() needs the shared owner
    // for shared_from_this().
    return std::shared_ptr<tw_staging_dir_t>(new tw_staging_dir_t(std::move(fd), path));
}

tw_staged_file_t tw_staging_dir_t::stage(int source, std::uint64_t max_size, error_code& ec,
                                         const std::string& hint) {
    tw_staged_file_t staged;
    std::string lead;
    // The cut comes before the slashes are dropped, so "a/b.txt" leads with "ab.txt." and a long
    // hint with a slash in its first 64 bytes keeps fewer than 64. The longest name is 64 + 1 + 32
    // = 97 bytes.
    for (const char c : hint.substr(0, tw_staged_name_hint_max))
        if (c != '/') lead.push_back(c);
    if (!lead.empty()) lead.push_back('.');
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!random_name(staged.name_)) {
            ec = errno_code(errno);
            return {};
        }
        // random_name() starts from an empty string on each attempt, so the lead has to be put
        // back every time.
        staged.name_.insert(0, lead);
        // O_EXCL makes a taken name fail with EEXIST instead of opening somebody else's copy; only
        // that error leads to another attempt.
        const int fd = ::openat(fd_.get(), staged.name_.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            staged.fd_.reset(fd);
            break;
        }
        if (errno != EEXIST) {
            ec = errno_code(errno);
            return {};
        }
    }
    if (!staged.fd_) {
        ec = errno_code(EEXIST);
        return {};
    }
    // From here on the holder removes the name on every way out.
    staged.dir_ = shared_from_this();
    tw_copy_sparse(source, staged.fd_.get(), max_size, ec);
    if (ec) return {};
    return staged;
}

// Names are gathered first and unlinked afterwards, so the listing isn't changed while it is being
// read. Without AT_REMOVEDIR, unlinkat refuses directories, and its failures are passed over.
void tw_staging_dir_t::remove_leftovers() noexcept {
    std::vector<std::string> names;
    boost::system::error_code ignored;
    tw_read_dir_at(
        fd_.get(),
        [&](const std::string& name) {
            names.push_back(name);
            return true;
        },
        ignored);
    for (const std::string& name : names) ::unlinkat(fd_.get(), name.c_str(), 0);
}

std::string tw_staging_dir_t::name_inside(const std::string& path) const {
    const std::string& dir = path_.native();
    // The length test demands at least one character after the slash and also keeps the index into
    // `path` in range. The slash test turns away a sibling whose name merely starts the same, such
    // as "stagingx/abc" for "staging".
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
        return {};
    std::string name = path.substr(dir.size() + 1);
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    return name;
}

tw_staged_file_t::~tw_staged_file_t() { remove(); }

// The copy held so far is unlinked first, or its name would stay behind with no holder. The
// moved-from object has no directory any more, so its destructor unlinks nothing.
tw_staged_file_t& tw_staged_file_t::operator=(tw_staged_file_t&& other) noexcept {
    if (this != &other) {
        remove();
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

std::string tw_staged_file_t::path() const { return dir_ ? (dir_->path() / name_).string() : std::string(); }

// The unlink must precede dir_.reset(), since this may be the last owner of the directory's
// descriptor. A second call, or one on an empty holder, does nothing.
void tw_staged_file_t::remove() noexcept {
    if (dir_ && !name_.empty()) ::unlinkat(dir_->fd(), name_.c_str(), 0);
    dir_.reset();
    name_.clear();
    fd_.reset();
}
