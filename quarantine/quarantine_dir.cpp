#include "quarantine/quarantine_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/attribute_manager.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/platform.h"
#include "core/quarantine_name.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/entry_io.h"
#include "quarantine/internal/qdir_lock.h"
#include "quarantine/steps.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using boost::filesystem::filesystem_error;
using fs_path = boost::filesystem::path;
using holder_ptr = std::shared_ptr<tw_attribute_manager_t::holder_t>;

// Reads `fd` from its offset into `bytes` until the end or one byte past
// `max` (so a caller tells "more than max" from "exactly max"); false with
// errno on a failed read.
bool read_at_most(int fd, std::size_t max, std::string& bytes) {
    bytes.clear();
    char buffer[65536];
    while (bytes.size() <= max) {
        const std::size_t want = std::min(sizeof buffer, max + 1 - bytes.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

tw_entry_file_t tw_open_entry_file(int dir, const std::string& name, int flags, const fs_path& shown) {
    tw_entry_file_t file;
    file.fd.reset(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) {
        if (errno == tw_errno_nofollow_link) {
            throw filesystem_error("open", shown, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        }
        throw filesystem_error("open", shown, cf_errno_code(errno));
    }
    if (::fstat(file.fd.get(), &file.st) != 0) throw filesystem_error("fstat", shown, cf_errno_code(errno));
    return file;
}

void tw_append_entry_record(vx::QEntry& entry, vx::QEntryAction action) {
    vx::QEntryOperation* op = entry.add_history();
    op->set_action(action);
    op->set_action_time(static_cast<std::uint64_t>(std::time(nullptr)));
    op->set_result(vx::EC_OK);
}

tw_quarantine_dir_t::tw_quarantine_dir_t(tw_held_qdir_t held)
    : held_(std::move(held)), chunk_id_(tw_chunk_id(held_.key().dev, held_.key().ino)) {}

tw_quarantine_dir_t::tw_quarantine_dir_t(const fs_path& path, const tw_file_key_t& key)
    : tw_quarantine_dir_t(tw_hold_quarantine_dir(path, key)) {}

tw_quarantine_dir_t::tw_quarantine_dir_t(const fs_path& path, const struct stat& st)
    : tw_quarantine_dir_t(path, tw_file_key_t::from_stat(st)) {}

fs_path tw_quarantine_dir_t::data_path(const std::string& entry_id) const {
    return tw_info_file_path(path(), entry_id).replace_extension(".d2");
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::read_qentry(const std::string& entry_id) const {
    return open_entry(entry_id).entry;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::read_qentry(const fs_path& info_path) const {
    if (!tw_is_info_file_name(info_path)) cf_throw(vx::EC_RECORD_NOT_FOUND);
    return read_qentry(info_path.stem().string());
}

tw_quarantine_dir_t::opened_t tw_quarantine_dir_t::open_entry(const std::string& entry_id) const {
    // Only a UUID names a file of this directory and nothing beside it.
    if (!tw_is_uuid_text(entry_id)) cf_throw(vx::EC_INVALID_ARGUMENT);
    opened_t opened;
    opened.id = entry_id;
    const fs_path info_path = tw_info_file_path(path(), entry_id);
    // A link at the info file's name is a bad entry, never a way to read
    // another file.
    const tw_fd_t fd(::openat(dir_fd(), tw_info_name(entry_id).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) cf_throw(vx::EC_RECORD_NOT_FOUND);
        if (errno == tw_errno_nofollow_link) {
            throw filesystem_error("tw_open_file", info_path, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        }
        throw filesystem_error("tw_open_file", info_path, cf_errno_code(errno));
    }
    struct stat info_st;
    if (::fstat(fd.get(), &info_st) != 0) throw filesystem_error("fstat", info_path, cf_errno_code(errno));
    if (!S_ISREG(info_st.st_mode)) {
        throw filesystem_error("tw_open_file", info_path, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
    }
    opened.info = tw_file_key_t::from_stat(info_st);
    // A user may leave anything in a home quarantine; a record is a few
    // kilobytes, so a file far beyond that is damage, not a record to load.
    // The owner may grow the file after its size was taken: the read stops at
    // the bound whatever the file has become.
    const long long bound = tw_info_file_bound(authority());
    if (info_st.st_size > bound) {
        throw filesystem_error("Parse", info_path, vx::make_error_code(vx::EC_DATA_CORRUPTED));
    }
    tw_quarantine_step("read.info_opened");
    std::string bytes;
    if (!read_at_most(fd.get(), static_cast<std::size_t>(bound), bytes)) {
        throw filesystem_error("read", info_path, cf_errno_code(errno));
    }
    auto entry = std::make_shared<vx::QEntry>();
    if (bytes.size() > static_cast<std::size_t>(bound) || !entry->ParseFromString(bytes)) {
        throw filesystem_error("Parse", info_path, vx::make_error_code(vx::EC_DATA_CORRUPTED));
    }
    if (entry->entry_id() != entry_id) {
        throw filesystem_error("read_qentry", info_path, vx::make_error_code(vx::EC_DATA_CORRUPTED));
    }

    const fs_path data = data_path(entry_id);
    if (::fstatat(dir_fd(), tw_data_name(entry_id).c_str(), &opened.data, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw filesystem_error("lstat", data, cf_errno_code(errno));
        unlink_if_alone(entry_id, opened.info);
        // The store placed the data file while we waited for its lock.
        if (::fstatat(dir_fd(), tw_data_name(entry_id).c_str(), &opened.data, AT_SYMLINK_NOFOLLOW) != 0) {
            cf_throw(vx::EC_RECORD_NOT_FOUND);
        }
    }
    if (!S_ISREG(opened.data.st_mode)) {
        throw filesystem_error("read_qentry", data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
    }
    const std::uint64_t recorded = entry->has_stat() ? entry->stat().size() : 0;
    if (static_cast<std::uint64_t>(opened.data.st_size) != recorded) {
        CF_LOG_USER(CF_DEBUG, authority().owner, "Changed quarantine data file detected: " << tw_quoted_path(data));
    }
    entry->set_chunk_id(chunk_id_);
    entry->set_quarantine_dir(path().string());
    opened.entry = std::move(entry);
    return opened;
}

// An info file without its data file is either a leftover or an entry whose
// data file the store is about to move in: the store holds the directory's
// lock from the info write through the move, so under that lock a data file
// still missing means a leftover. Only the info file that was read goes.
void tw_quarantine_dir_t::unlink_if_alone(const std::string& entry_id, const tw_file_key_t& info) const {
    const auto lock = tw_lock_quarantine_dir(key());
    struct stat st;
    if (::fstatat(dir_fd(), tw_data_name(entry_id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    tw_quarantine_step("sync.alone");
    CF_LOG_USER(CF_DEBUG, authority().owner,
                "Alone quarantine info file detected: " << tw_quoted_path(tw_info_file_path(path(), entry_id)));
    boost::system::error_code ignored;
    tw_remove_at(dir_fd(), tw_info_name(entry_id), info, false, ignored);
}

std::vector<std::string> tw_quarantine_dir_t::list_uuids() const {
    listing_t listing(*this);
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    listing.go(budget);
    return listing.take();
}

tw_quarantine_dir_t::listing_t::listing_t(const tw_quarantine_dir_t& dir)
    : dir_(dir),
      reader_(dir_.dir_fd()),
      bound_(dir_.authority().users() ? tw_quarantine_user_dir_names : std::numeric_limits<std::size_t>::max()) {}

bool tw_quarantine_dir_t::listing_t::go(std::size_t& budget) {
    boost::system::error_code ec;
    const bool ended = reader_.read(
        [&](const std::string& name) {
            if (read_ == bound_) {
                more_ = true;
                return false;
            }
            ++read_;
            if (tw_is_info_file_name(name)) stems_.push_back(fs_path(name).stem().string());
            return true;
        },
        budget, ec);
    if (ec) throw filesystem_error("readdir", dir_.path(), ec);
    return ended;
}

std::vector<std::string> tw_quarantine_dir_t::listing_t::take() {
    if (more_) {
        // Its owner made the names: the line is the owner's.
        CF_LOG_USER(CF_WARNING, dir_.authority().owner,
                    "Quarantine: more names than a user's directory may hold, the first "
                        << tw_quarantine_user_dir_names << " listed: " << tw_quoted_path(dir_.path()));
    }
    std::sort(stems_.begin(), stems_.end());
    tw_quarantine_step("sync.listed");
    return std::move(stems_);
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::delete_qentry(const tw_credentials_t* user,
                                                               const std::string& entry_id,
                                                               const tw_qentry_services_t& services) const {
    if (user && user->is_root()) user = nullptr;
    const opened_t opened = open_entry(entry_id);
    const vx::QEntry& entry = *opened.entry;
    const std::uint32_t uid = user ? user->uid : 0;
    tw_require_entry_owner(uid, authority(), entry, opened.data);
    tw_check_quarantine_data_file(authority(), entry, opened.data);

    const fs_path data = data_path(entry_id);
    // Root's request lifts the flags of the data file checked, through a
    // descriptor of it: whatever the owner of a user's quarantine directory
    // put at its name meanwhile keeps its flags. A user's request lifts none.
    // Anything else at the name, or nothing, is left to the removal below,
    // which takes only the file checked.
    const tw_file_key_t key = tw_file_key_t::from_stat(opened.data);
    const tw_fd_t file(
        ::openat(dir_fd(), tw_data_name(entry_id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    tw_quarantine_step("delete_opened");
    struct stat st {};
    const bool checked = file && ::fstat(file.get(), &st) == 0 && tw_file_key_t::from_stat(st) == key;
    const holder_ptr holder = checked ? services.attributes.hold(file.get(), user) : nullptr;
    tw_quarantine_step("delete_checked");
    boost::system::error_code ec;
    tw_remove_at(dir_fd(), tw_data_name(entry_id), key, false, ec);
    if (ec) {
        const filesystem_error error("tw_delete_file", data, ec);
        if (ec != boost::system::errc::no_such_file_or_directory) throw error;
        CF_LOG_USER(CF_WARNING, uid, cf_exception_text(error));
    }
    tw_quarantine_step("delete_data_unlinked");
    if (::unlinkat(dir_fd(), tw_info_name(entry_id).c_str(), 0) != 0) {
        const int err = errno;
        CF_LOG_USER(CF_WARNING, uid,
                    "tw_delete_file: " << cf_errno_code(err).message() << ": "
                                       << tw_quoted_path(tw_info_file_path(path(), entry_id)));
    }
    tw_append_entry_record(*opened.entry, vx::QENTRY_ACTION_DELETE);
    return opened.entry;
}

std::optional<tw_quarantine_dir_t::update_request_t> tw_quarantine_dir_t::write_info(
    const vx::QEntry& record, const tw_qentry_services_t& services) const {
    if (!tw_is_uuid_text(record.entry_id())) cf_throw(vx::EC_INVALID_ARGUMENT);
    vx::QEntry entry = record;
    entry.clear_chunk_id();
    const fs_path info = tw_info_file_path(path(), entry.entry_id());
    if (tw_quarantine_handlers_allowed(authority())) {
        if (auto handler = services.op_handlers.find_update_qentry_handler(info.string())) {
            entry.set_quarantine_dir(path().string());
            return update_request_t{std::move(handler), std::move(entry)};
        }
    }
    entry.clear_quarantine_dir();
    // Without an owner the rewritten file keeps the owner of the one it
    // replaces: the new file is made by the daemon, so "leave the owner as
    // created" would hand a user's entry to the daemon's user.
    uid_t owner = static_cast<uid_t>(-1);
    struct stat current;
    if (const auto entry_owner = tw_quarantine_entry_owner(authority(), entry)) {
        owner = static_cast<uid_t>(*entry_owner);
    } else if (::fstatat(dir_fd(), tw_info_name(entry.entry_id()).c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(current.st_mode)) {
        owner = current.st_uid;
    }
    tw_write_info_file_at(dir_fd(), entry, info, owner, tw_info_file_bound(authority()));
    return std::nullopt;
}

namespace {

class held_entries_t : public tw_qdir_entries_t {
public:
    explicit held_entries_t(std::shared_ptr<const tw_quarantine_dir_t> dir) : dir_(std::move(dir)), listing_(*dir_) {}
    bool list(std::size_t& budget, std::vector<std::string>& ids) override {
        try {
            if (!listing_.go(budget)) return false;
            ids = listing_.take();
        } catch (const boost::filesystem::filesystem_error& e) {
            CF_LOG_USER(CF_WARNING, dir_->authority().owner, "Quarantine: " << cf_exception_text(e));
            ids.clear();
        }
        return true;
    }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override {
        return dir_->read_qentry(entry_id);
    }

private:
    std::shared_ptr<const tw_quarantine_dir_t> dir_;
    tw_quarantine_dir_t::listing_t listing_;
};

}  // namespace

std::unique_ptr<tw_qdir_entries_t> tw_hold_entries(std::shared_ptr<const tw_quarantine_dir_t> dir) {
    return std::make_unique<held_entries_t>(std::move(dir));
}
