#include "core/attribute_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/credentials.h"

namespace {

// Logging must not let an allocation failure escape from noexcept paths.
void log_warning(const char* prefix, const std::exception& e) noexcept {
    try {
        CF_LOG(CF_WARNING, prefix << cf_exception_text(e));
    } catch (...) {
    }
}

}  // namespace

std::uint32_t tw_liftable_flags(const tw_credentials_t* user, const struct stat& st) noexcept {
    if (user == nullptr || user->is_root()) return tw_ff_protective;
    // What the owner may lift itself, as the kernel would let it.
    constexpr std::uint32_t user_flags = tw_ff_user_immutable | tw_ff_user_append | tw_ff_user_nounlink |
                                         tw_ff_user_readonly;
    return st.st_uid == user->uid ? user_flags : 0;
}

std::uint32_t tw_lift_inode_flags(int fd, const struct stat& st, tw_file_flags_backend_t& backend,
                                  std::uint32_t liftable) {
    // Read the flags now rather than trusting `st`: they may have changed
    // since the caller's fstat.
    const std::uint32_t current = backend.get(fd, st);
    const std::uint32_t lifted = current & tw_ff_protective & liftable;
    if (lifted == 0) return 0;
    backend.set(fd, st, current & ~lifted);
    return lifted;
}

void tw_restore_inode_flags(int fd, std::uint32_t lifted, tw_file_flags_backend_t& backend) noexcept {
    try {
        struct stat st;
        if (::fstat(fd, &st) != 0) cf_throw_errno(errno, "fstat");
        // Current flags plus the lifted ones: flags set by someone else while
        // the holder lived are kept.
        const std::uint32_t current = backend.get(fd, st);
        backend.set(fd, st, current | lifted);
    } catch (const std::exception& e) {
        log_warning("Failed to restore inode flags: ", e);
    }
}

tw_attribute_manager_t::holder_t::holder_t(tw_fd_t fd, std::uint32_t lifted, tw_attribute_manager_t& manager,
                                           const tw_file_key_t& key)
    : fd_(std::move(fd)), lifted_(lifted), manager_(manager), key_(key) {}

tw_attribute_manager_t::holder_t::~holder_t() {
    // A holder that never got registered lifted nothing and owns no entry.
    if (lifted_ != 0) manager_.release(*this);
    // The descriptor closes after the flags are back.
}

tw_attribute_manager_t::tw_attribute_manager_t() : backend_(tw_system_file_flags()) {}

tw_attribute_manager_t::tw_attribute_manager_t(tw_file_flags_backend_t& backend) : backend_(backend) {}

tw_attribute_manager_t::~tw_attribute_manager_t() = default;

std::shared_ptr<tw_attribute_manager_t::holder_t> tw_attribute_manager_t::open(const boost::filesystem::path& path,
                                                                               const tw_credentials_t* user) noexcept {
    try {
        return hold_impl(tw_fd_t(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)), path, user);
    } catch (const std::exception& e) {
        log_warning("AttributeManager: ", e);
    } catch (...) {
    }
    return {};
}

std::shared_ptr<tw_attribute_manager_t::holder_t> tw_attribute_manager_t::open_at(
    int dir, const std::string& name, const boost::filesystem::path& shown, const tw_credentials_t* user) noexcept {
    try {
        return hold_impl(tw_fd_t(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)), shown,
                         user);
    } catch (const std::exception& e) {
        log_warning("AttributeManager: ", e);
    } catch (...) {
    }
    return {};
}

std::shared_ptr<tw_attribute_manager_t::holder_t> tw_attribute_manager_t::hold(int fd,
                                                                               const tw_credentials_t* user) noexcept {
    try {
        tw_fd_t own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!own) cf_throw_errno(errno, "fcntl");
        return hold_impl(std::move(own), {}, user);
    } catch (const std::exception& e) {
        log_warning("AttributeManager: ", e);
    } catch (...) {
    }
    return {};
}

std::shared_ptr<tw_attribute_manager_t::holder_t> tw_attribute_manager_t::hold_impl(
    tw_fd_t fd, const boost::filesystem::path& shown, const tw_credentials_t* user) {
    if (!fd) throw boost::filesystem::filesystem_error("open", shown, cf_errno_code(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw boost::filesystem::filesystem_error("fstat", shown, cf_errno_code(errno));
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    const std::uint32_t liftable = tw_liftable_flags(user, st);
    if (liftable == 0) return {};

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto it = holders_.find(key);
        if (it == holders_.end()) break;
        if (auto alive = it->second.holder.lock()) {
            // Another act holds the flags lifted; this one shares that only
            // where it could have lifted them itself.
            if ((alive->lifted() & ~liftable) != 0) return {};
            return alive;  // our descriptor closes
        }
        // The last reference is gone but its flags are not back yet: wait, so
        // that we lift from the restored state and register after it is erased.
        erased_.wait(lock);
    }

    // Everything that can fail for lack of memory happens before the flags
    // change, so a lift is never left without a holder to undo it.
    std::shared_ptr<holder_t> holder(new holder_t(std::move(fd), 0, *this, key));
    entry_t& entry = holders_[key];
    std::uint32_t lifted = 0;
    try {
        lifted = tw_lift_inode_flags(holder->fd(), st, backend_, liftable);
    } catch (...) {
        holders_.erase(key);
        throw;
    }
    if (lifted == 0) {
        holders_.erase(key);
        return {};  // `holder` lifted nothing: its destruction leaves the map alone
    }
    holder->lifted_ = lifted;
    entry.holder = holder;
    entry.owner = holder.get();
    return holder;
}

void tw_attribute_manager_t::release(holder_t& holder) noexcept {
    {
        // Restore and erase in one step under the mutex: an open of the same
        // file meanwhile waits instead of seeing the flags still lifted.
        std::lock_guard<std::mutex> lock(mutex_);
        if (holder.fd_.valid()) tw_restore_inode_flags(holder.fd_.get(), holder.lifted_, backend_);
        const auto it = holders_.find(holder.key_);
        if (it != holders_.end() && it->second.owner == &holder) holders_.erase(it);
    }
    erased_.notify_all();
}
