// The file-flag manager. Files can carry flags that forbid writing,
// appending, renaming or unlinking even for root. Before the daemon cures,
// quarantines, restores or deletes a file it asks the manager to lift those
// flags; the manager hands out a shared holder, and while any holder of a file
// (by device and inode) is alive the flags stay lifted. When the last holder
// goes, the lifted flags are put back on top of whatever flags the file has by
// then.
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

// Lifts the protective flags (tw_ff_protective) of the open file `fd` whose
// status is `st`: returns the flags it removed, 0 (and no change) when the
// file has none. Throws boost::system::system_error ("fchflags", ...) on failure.
std::uint32_t tw_lift_inode_flags(int fd, const struct stat& st,
                                  tw_file_flags_backend_t& backend = tw_system_file_flags());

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
    std::shared_ptr<holder_t> open(const boost::filesystem::path& path) noexcept;
    // The same for `name` in the directory held as `dir` (never followed if a
    // link); `shown` names it in the Warning.
    std::shared_ptr<holder_t> open_at(int dir, const std::string& name, const boost::filesystem::path& shown) noexcept;

private:
    struct entry_t {
        std::weak_ptr<holder_t> holder;
        const holder_t* owner = nullptr;  // the holder this entry belongs to
    };

    std::shared_ptr<holder_t> open_impl(const boost::filesystem::path& path);
    std::shared_ptr<holder_t> open_impl(tw_fd_t fd, const boost::filesystem::path& shown);
    void release(holder_t& holder) noexcept;

    tw_file_flags_backend_t& backend_;
    std::mutex mutex_;
    // Signalled when an entry is erased; an open that found a dying holder
    // waits here until its flags are back.
    std::condition_variable erased_;
    std::unordered_map<tw_file_key_t, entry_t, tw_file_key_hash_t> holders_;
};
