// The file-flag manager. Files can carry flags that forbid writing,
// appending, renaming or unlinking even for root. Before the daemon cures,
// quarantines, restores or deletes a file it asks the manager to lift those
// flags; the manager hands out a shared holder, and while any holder of a file
// (by device and inode) is alive the flags stay lifted. When the last holder
// goes, the lifted flags are put back on top of whatever flags the file has by
// then.
//
// No protection is lifted for a user that the user could not lift itself:
// each call takes whom the act is for, and for a user other than root lifts
// only the user flags of that user's own files (tw_liftable_flags; on Linux
// there are none, only a process with CAP_LINUX_IMMUTABLE may clear the
// immutable and append-only attributes). An object that keeps such a flag
// then refuses the act on its own system call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "core/fd.h"
#include "core/file_key.h"
#include "core/platform.h"

struct tw_credentials_t;

// The flags that may be lifted for an act for `user` (null or root: the
// daemon's own acts) on a file whose status is `st`: every protective flag
// for root; for a user the user flags of its own file only.
std::uint32_t tw_liftable_flags(const tw_credentials_t* user, const struct stat& st) noexcept;

// Lifts the protective flags (tw_ff_protective) among `liftable` of the open
// file `fd` whose status is `st`: returns the flags it removed, 0 (and no
// change) when the file has none. Throws boost::system::system_error
// ("fchflags", ...) on failure.
std::uint32_t tw_lift_inode_flags(int fd, const struct stat& st,
                                  tw_file_flags_backend_t& backend = tw_system_file_flags(),
                                  std::uint32_t liftable = tw_ff_protective);

// Puts `lifted` back: re-reads the file's current flags and sets current |
// lifted, so flags added meanwhile stay. Never throws; a failure is logged at
// Warning as "Failed to restore inode flags: " and the error text.
void tw_restore_inode_flags(int fd, std::uint32_t lifted,
                            tw_file_flags_backend_t& backend = tw_system_file_flags()) noexcept;

class tw_attribute_manager_t {
public:
    // Keeps one file's flags lifted while it lives. Always owned through a
    // shared pointer; must not outlive its manager.
    class holder_t {
    public:
        holder_t(const holder_t&) = delete;
        holder_t& operator=(const holder_t&) = delete;
        // Restores the lifted flags and unregisters the holder.
        ~holder_t();

        const tw_file_key_t& key() const noexcept { return key_; }
        std::uint32_t lifted() const noexcept { return lifted_; }
        int fd() const noexcept { return fd_.get(); }

    private:
        friend class tw_attribute_manager_t;
        holder_t(tw_fd_t fd, std::uint32_t lifted, tw_attribute_manager_t& manager, const tw_file_key_t& key);

        tw_fd_t fd_;
        std::uint32_t lifted_;
        tw_attribute_manager_t& manager_;
        tw_file_key_t key_;
    };

    // The manager of the running system's flags.
    tw_attribute_manager_t();
    // A manager over another flags backend (tests use a fake one).
    explicit tw_attribute_manager_t(tw_file_flags_backend_t& backend);
    ~tw_attribute_manager_t();
    tw_attribute_manager_t(const tw_attribute_manager_t&) = delete;
    tw_attribute_manager_t& operator=(const tw_attribute_manager_t&) = delete;

    // Opens the file or directory at `path` (read-only, non-blocking, without
    // following a final symbolic link) and lifts its protective flags. A second
    // open of the same object while a holder lives shares that holder. An empty
    // pointer means nothing was lifted: the file has none of the flags, or an
    // error occurred and was logged at Warning ("AttributeManager: " and the
    // error text). Never throws.
    // `user` is whom the act is for (null: the daemon's own request); only
    // tw_liftable_flags for it are lifted, and a holder that another act
    // made is shared only when it lifted nothing that this one could not.
    std::shared_ptr<holder_t> open(const boost::filesystem::path& path,
                                   const tw_credentials_t* user = nullptr) noexcept;
    // The same for `name` in the directory held as `dir` (never followed if a
    // link); `shown` names it in the Warning.
    std::shared_ptr<holder_t> open_at(int dir, const std::string& name, const boost::filesystem::path& shown,
                                      const tw_credentials_t* user = nullptr) noexcept;
    // The same for a file or directory the caller holds open as `fd`: the
    // flags are lifted and later restored through a duplicate of that
    // descriptor, so no path is looked at again. Never throws.
    std::shared_ptr<holder_t> hold(int fd, const tw_credentials_t* user = nullptr) noexcept;

private:
    struct entry_t {
        std::weak_ptr<holder_t> holder;
        const holder_t* owner = nullptr;  // the holder this entry belongs to
    };

    // Lifts the flags of the file open as `fd` (invalid: the open that made
    // it failed, with errno still set); `shown` names it in errors.
    std::shared_ptr<holder_t> hold_impl(tw_fd_t fd, const boost::filesystem::path& shown,
                                        const tw_credentials_t* user);
    void release(holder_t& holder) noexcept;

    tw_file_flags_backend_t& backend_;
    std::mutex mutex_;
    // Signalled when an entry is erased; an open that found a dying holder
    // waits here until its flags are back.
    std::condition_variable erased_;
    std::unordered_map<tw_file_key_t, entry_t, tw_file_key_hash_t> holders_;
};
