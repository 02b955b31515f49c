#include "quarantine/quarantine_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/attribute_manager.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/inventory.h"
#include "core/platform.h"
#include "core/report_errors.h"
#include "core/user_access.h"
#include "quarantine/canonical.h"
#include "quarantine/entry_files.h"
#include "quarantine/qdir_lock.h"
#include "quarantine/steps.h"
#include "scan/report_text.h"
#include "threats/healer.h"
#include "threats/op_handler.h"
#include "threats/op_handler_registry.h"

namespace {

using boost::filesystem::filesystem_error;
using fs_path = boost::filesystem::path;

[[noreturn]] void fail(vx::ErrorCode code) { throw boost::system::system_error(vx::make_error_code(code)); }

std::string name_of(const fs_path& p) { return p.filename().string(); }

// A descriptor of the quarantine directory itself, not followed and still the
// directory this object was made for: every name of an entry is used relative
// to it.
tw_fd_t open_qdir(const fs_path& qdir, const tw_file_key_t& key) {
    tw_fd_t fd(::open(qdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw filesystem_error("open", qdir, cf_errno_code(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw filesystem_error("fstat", qdir, cf_errno_code(errno));
    if (tw_file_key_t::from_stat(st) != key) {
        throw filesystem_error("open", qdir, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    }
    return fd;
}

bool complete_metadata(const vx::QEntry& entry) {
    return entry.has_stat() && entry.stat().has_uid() && entry.stat().has_gid() && entry.stat().has_mode();
}

// Whose file an entry holds, for the access tests.
struct owner_t {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
};

// The data file's real owner, group and mode, not followed.
owner_t data_file_owner(int qdir, const fs_path& data) {
    struct stat st;
    if (::fstatat(qdir, name_of(data).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw filesystem_error("lstat", data, cf_errno_code(errno));
    }
    return {static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
            static_cast<std::uint32_t>(st.st_mode & 0xFFFF)};
}

// The recorded owner, group and mode; an entry lacking any of them (a
// tampered or damaged record) is judged by its data file's real ones, so a
// record stripped of its metadata never skips a test.
owner_t entry_owner(const vx::QEntry& entry, const std::string& entry_id, int qdir, const fs_path& data) {
    if (complete_metadata(entry)) {
        const vx::FileStat& st = entry.stat();
        return {st.uid(), st.gid(), st.mode() & 0xFFFF};
    }
    CF_LOG(CF_WARNING, "Incomplete quarantine metadata: " << entry_id);
    return data_file_owner(qdir, data);
}

// Changing an entry's file (delete, cure) is for root and for users who
// could write the file themselves.
void require_writer(std::uint32_t uid, const vx::QEntry& entry, const std::string& entry_id, int qdir,
                    const fs_path& data) {
    if (uid == 0) return;
    const owner_t owner = entry_owner(entry, entry_id, qdir, data);
    if (!tw_user_access_t(uid).can_write(owner.uid, owner.gid, owner.mode)) fail(vx::EC_PERMISSION_DENIED);
}

// An entry's stored place must have the one shape the store writes: "../"
// then plain names. Anything else would let an edited record aim a restore
// anywhere.
bool stored_restore_path_ok(const std::string& text) {
    if (text.compare(0, 3, "../") != 0) return false;
    std::size_t start = 3;
    bool any = false;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string element = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        any = true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return any;
}

void append_record(vx::QEntry& entry, vx::QEntryAction action) {
    vx::QEntryOperation* op = entry.add_history();
    op->set_action(action);
    op->set_action_time(static_cast<std::uint64_t>(std::time(nullptr)));
    op->set_result(vx::EC_OK);
}

// Runs `start` on the I/O thread with a promise and blocks the calling thread
// until the promise is kept; what it holds is returned, what it failed with is
// thrown here. The I/O thread never waits for the caller, so the caller must
// not be the I/O thread.
template <class T, class Start>
T wait_on_io(tw_inventory_t& inventory, Start start) {
#ifdef TW_THREAD_CHECKS
    if (cf_running_in_this_thread(inventory.io_context())) {
        cf_thread_check_failed(__PRETTY_FUNCTION__, "a worker thread (never the I/O thread)");
    }
#endif
    auto promise = std::make_shared<boost::promise<T>>();
    boost::unique_future<T> future = promise->get_future();
    boost::asio::post(inventory.io_context(), [promise, start = std::move(start)]() mutable {
        try {
            start(promise);
        } catch (...) {
            promise->set_exception(boost::current_exception());
        }
    });
    return future.get();
}

// A client handler's answer: code 0 (or none) keeps the promise, any other
// code fails it with that vx code; the client's text is dropped.
std::function<void(const vx::Error&)> settle(const std::shared_ptr<boost::promise<void>>& promise) {
    return [promise](const vx::Error& error) {
        if (!error.has_code() || error.code() == vx::EC_OK) {
            promise->set_value();
        } else {
            promise->set_exception(boost::copy_exception(
                boost::system::system_error(vx::make_error_code(static_cast<vx::ErrorCode>(error.code())))));
        }
    };
}

// The user's groups as the system knows them, plus `gid` when known: the
// file's group counts even when the account lists another.
tw_user_access_t access_of(std::uint32_t uid, std::optional<std::uint32_t> gid) {
    std::set<std::uint32_t> groups = tw_user_access_t(uid).groups();
    if (gid) groups.insert(*gid);
    return tw_user_access_t(uid, std::move(groups));
}

}  // namespace

tw_quarantine_dir_t::tw_quarantine_dir_t(fs_path dir, const struct stat& st)
    : path_(std::move(dir)),
      key_(tw_file_key_t::from_stat(st)),
      chunk_id_(tw_chunk_id(key_.dev, key_.ino)) {}

fs_path tw_quarantine_dir_t::data_path(const fs_path& info_path) const {
    fs_path data = info_path;
    data.replace_extension(".d2");
    return data;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::read_qentry(const std::string& entry_id) const {
    return read_qentry(tw_info_file_path(path_, entry_id));
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::read_qentry(const fs_path& info_path) const {
    boost::system::error_code ec;
    // A link at the info file's name is a bad entry, never a way to read
    // another file.
    const tw_fd_t fd = tw_open_file(info_path, O_NOFOLLOW, 0, ec);
    if (!fd) {
        if (ec == boost::system::errc::no_such_file_or_directory) fail(vx::EC_RECORD_NOT_FOUND);
        throw filesystem_error("tw_open_file", info_path, ec);
    }
    // A user may leave anything in a home quarantine; a record is a few
    // kilobytes, so a file far beyond that is damage, not a record to load.
    struct stat info_st;
    if (::fstat(fd.get(), &info_st) != 0) throw filesystem_error("fstat", info_path, cf_errno_code(errno));
    auto entry = std::make_shared<vx::QEntry>();
    if (info_st.st_size > tw_info_file_max_size || !entry->ParseFromFileDescriptor(fd.get())) {
        throw filesystem_error("Parse", info_path, vx::make_error_code(vx::EC_DATA_CORRUPTED));
    }
    if (info_path.stem() != fs_path(entry->entry_id())) {
        throw filesystem_error("read_qentry", info_path, vx::make_error_code(vx::EC_DATA_CORRUPTED));
    }

    const fs_path data = data_path(info_path);
    struct stat st;
    if (::lstat(data.c_str(), &st) != 0) {
        if (errno != ENOENT) throw filesystem_error("lstat", data, cf_errno_code(errno));
        unlink_if_alone(info_path);
        // The store placed the data file while we waited for its lock.
        if (::lstat(data.c_str(), &st) != 0) fail(vx::EC_RECORD_NOT_FOUND);
    }
    if (!S_ISREG(st.st_mode)) {
        throw filesystem_error("read_qentry", data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
    }
    const std::uint64_t recorded = entry->has_stat() ? entry->stat().size() : 0;
    if (static_cast<std::uint64_t>(st.st_size) != recorded) {
        CF_LOG(CF_DEBUG, "Changed quarantine data file detected: " << tw_quoted_path(data));
    }
    entry->set_chunk_id(chunk_id_);
    entry->set_quarantine_dir(path_.string());
    return entry;
}

// An info file without its data file is either a leftover or an entry whose
// data file the store is about to move in: the store holds the directory's
// lock from the info write through the move, so under that lock a data file
// still missing means a leftover.
void tw_quarantine_dir_t::unlink_if_alone(const fs_path& info_path) const {
    const auto lock = tw_lock_quarantine_dir(key_);
    struct stat st;
    if (::lstat(data_path(info_path).c_str(), &st) == 0) return;
    CF_LOG(CF_DEBUG, "Alone quarantine info file detected: " << tw_quoted_path(info_path));
    ::unlink(info_path.c_str());
}

struct tw_quarantine_dir_t::opened_t {
    fs_path info;
    fs_path data;
    std::shared_ptr<vx::QEntry> entry;
    tw_fd_t qdir;
};

tw_quarantine_dir_t::opened_t tw_quarantine_dir_t::open_entry(const std::string& entry_id) const {
    opened_t opened;
    opened.info = tw_info_file_path(path_, entry_id);
    opened.entry = read_qentry(opened.info);
    opened.data = data_path(opened.info);
    opened.qdir = open_qdir(path_, key_);
    return opened;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::delete_qentry(std::uint32_t uid, const std::string& entry_id,
                                                               tw_inventory_t& inventory) const {
    const opened_t opened = open_entry(entry_id);
    const auto& [info, data, entry, qdir] = opened;
    require_writer(uid, *entry, entry_id, qdir.get(), data);

    const auto holder = inventory.attribute_manager().open(data);
    tw_quarantine_step("delete_checked");
    if (::unlinkat(qdir.get(), name_of(data).c_str(), 0) != 0) {
        const int err = errno;
        const filesystem_error error("tw_delete_file", data, cf_errno_code(err));
        if (err != ENOENT) throw error;
        CF_LOG(CF_WARNING, cf_exception_text(error));
    }
    tw_quarantine_step("delete_data_unlinked");
    if (::unlinkat(qdir.get(), name_of(info).c_str(), 0) != 0) {
        CF_LOG(CF_WARNING, "tw_delete_file: " << cf_errno_code(errno).message() << ": " << tw_quoted_path(info));
    }
    append_record(*entry, vx::QENTRY_ACTION_DELETE);
    return entry;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::restore_qentry(std::uint32_t uid, const std::string& entry_id,
                                                                const std::string& restore_path,
                                                                tw_inventory_t& inventory) const {
    const opened_t opened = open_entry(entry_id);
    const auto& [info, data, entry, qdir] = opened;

    fs_path target;
    if (restore_path.empty()) {
        if (!stored_restore_path_ok(entry->restore_path())) fail(vx::EC_DATA_CORRUPTED);
        target = path_ / entry->restore_path();
    } else {
        target = restore_path;
    }
    if (!target.has_root_directory()) fail(vx::EC_NOT_ABSOLUTE_PATH);
    // Only the directory part is resolved: whatever stands at the target's
    // name (a link included, dangling or not) is a taken name, never a path to
    // write through.
    const fs_path name = target.filename();
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw filesystem_error("tw_move_file", data, target, vx::make_error_code(vx::EC_FILE_EXISTS));
    }
    const fs_path dir = tw_canonical(target.parent_path());
    target = dir / name;

    const tw_fd_t dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) throw filesystem_error("open", dir, cf_errno_code(errno));
    struct stat dir_st;
    if (::fstat(dir_fd.get(), &dir_st) != 0) throw filesystem_error("fstat", dir, cf_errno_code(errno));

    const auto dir_writable = [&](const tw_user_access_t& who) {
        return who.can_write(static_cast<std::uint32_t>(dir_st.st_uid), static_cast<std::uint32_t>(dir_st.st_gid),
                             static_cast<std::uint32_t>(dir_st.st_mode & 0xFFFF));
    };
    if (uid != 0) {
        const owner_t owner = entry_owner(*entry, entry_id, qdir.get(), data);
        const tw_user_access_t user(uid);
        if (!user.can_read(owner.uid, owner.gid, owner.mode)) fail(vx::EC_PERMISSION_DENIED);
        if (!restore_path.empty() && uid != owner.uid) fail(vx::EC_PERMISSION_DENIED);
        if (!dir_writable(user)) fail(vx::EC_PERMISSION_DENIED);
    } else {
        // Root restores a user's file only into a directory that user could
        // write: a user who swapped a directory above the original place for a
        // link to a system directory gains nothing. The data file's real owner
        // counts too, so a record edited to name root gains nothing either.
        if (entry->has_stat() && entry->stat().has_uid() && entry->stat().uid() != 0) {
            const std::optional<std::uint32_t> gid =
                entry->stat().has_gid() ? std::optional<std::uint32_t>(entry->stat().gid()) : std::nullopt;
            if (!dir_writable(access_of(entry->stat().uid(), gid))) fail(vx::EC_PERMISSION_DENIED);
        }
        const owner_t real = data_file_owner(qdir.get(), data);
        if (real.uid != 0 && !dir_writable(access_of(real.uid, real.gid))) fail(vx::EC_PERMISSION_DENIED);
    }

    const auto handler = inventory.op_handlers().find_restore_qentry_handler(data.string());
    if (!handler) {
        // The file that moves is the one opened here: a regular file with no
        // other name, so neither a link nor a hard link to someone else's file
        // planted in a user's quarantine ends up restored with a new mode.
        const tw_fd_t file(
            ::openat(qdir.get(), name_of(data).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) {
            if (errno == tw_errno_nofollow_link) {
                throw filesystem_error("open", data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
            }
            throw filesystem_error("open", data, cf_errno_code(errno));
        }
        struct stat st;
        if (::fstat(file.get(), &st) != 0) throw filesystem_error("fstat", data, cf_errno_code(errno));
        if (!S_ISREG(st.st_mode)) {
            throw filesystem_error("open", data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        }
        if (st.st_nlink > 1) fail(vx::EC_PERMISSION_DENIED);

        const auto data_holder = inventory.attribute_manager().open(data);
        const auto dir_holder = inventory.attribute_manager().open(dir);
        tw_quarantine_step("restore_checked");
        boost::system::error_code ec;
        tw_move_file(data, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     dir_fd.get(), name.string(), ec);
        if (ec) throw filesystem_error("tw_move_file", data, target, ec);
        tw_quarantine_step("restore_moved");
        // The quarantined file lost its execute bits; the recorded mode brings
        // them back, set on the descriptor of the file that was moved.
        if (entry->has_stat() && entry->stat().has_mode()) {
            if (::fchmod(file.get(), static_cast<mode_t>(entry->stat().mode() & 07777)) != 0) {
                CF_LOG(CF_WARNING, "chmod: " << cf_errno_code(errno).message() << ": " << tw_quoted_path(target));
            }
        }
        tw_quarantine_step("restore_mode_set");
        if (::unlinkat(qdir.get(), name_of(info).c_str(), 0) != 0) {
            CF_LOG(CF_WARNING, "tw_delete_file: " << cf_errno_code(errno).message() << ": " << tw_quoted_path(info));
        }
    } else {
        const tw_file_key_t dir_key = tw_file_key_t::from_stat(dir_st);
        wait_on_io<void>(inventory, [handler, copy = *entry, restore_path, dir_key](
                                        const std::shared_ptr<boost::promise<void>>& promise) {
            handler->async_restore_qentry(copy, restore_path, dir_key, settle(promise));
        });
    }

    append_record(*entry, vx::QENTRY_ACTION_RESTORE);
    entry->mutable_history(entry->history_size() - 1)->set_restore_path(target.string());
    return entry;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::cure_qentry(std::uint32_t uid, const std::string& entry_id,
                                                             tw_inventory_t& inventory) const {
    const opened_t opened = open_entry(entry_id);
    const auto& [info, data, entry, qdir] = opened;
    require_writer(uid, *entry, entry_id, qdir.get(), data);

    tw_healer_t& healer = inventory.healer();
    vx::ScanReport report = wait_on_io<vx::ScanReport>(
        inventory, [&healer, path = opened.data](const std::shared_ptr<boost::promise<vx::ScanReport>>& promise) {
            healer.cure_quarantined_file(path, promise);
        });
    tw_quarantine_step("cure_reported");

    bool rewrite = true;
    if (report.cured_by_deletion()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Cured by deletion");
        // A file the engine left in place of the deleted one becomes the
        // entry's data below; otherwise the entry goes, data file first, so
        // no data file is ever left without its info file.
        if (!report.has_new_path()) {
            rewrite = false;
            if (::unlinkat(qdir.get(), name_of(data).c_str(), 0) != 0 && errno != ENOENT) {
                throw filesystem_error("tw_delete_file", data, cf_errno_code(errno));
            }
            tw_quarantine_step("cure_data_unlinked");
            if (::unlinkat(qdir.get(), name_of(info).c_str(), 0) != 0) {
                CF_LOG(CF_WARNING,
                       "Delete: " << tw_quoted_path(info) << ": " << cf_errno_code(errno).message());
            }
        }
    } else if (report.cured()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Cured");
    } else if (tw_report_has_virus(report) || tw_report_has_error(report)) {
        const int error = report.has_error() ? static_cast<int>(report.error()) : vx::SE_CAN_NOT_BE_CURED;
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": " << cf_enum_text<vx::ScanError>(error));
        fail(static_cast<vx::ErrorCode>(cf_scan_error_to_proto(error)));
    } else {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Detection disappeared");
    }

    if (report.has_new_path()) {
        const fs_path replacement(report.new_path());
        if (::renameat(AT_FDCWD, replacement.c_str(), qdir.get(), name_of(data).c_str()) != 0) {
            throw filesystem_error("rename", replacement, data, cf_errno_code(errno));
        }
        report.clear_new_path();
        tw_quarantine_step("cure_data_replaced");
    }

    append_record(*entry, vx::QENTRY_ACTION_CURE);
    *entry->mutable_history(entry->history_size() - 1)->mutable_rescan_report() = report;
    if (rewrite) {
        write_info(*entry, info, inventory);
        tw_quarantine_step("cure_info_written");
    }
    return entry;
}

void write_info(vx::QEntry entry, const fs_path& info_path, tw_inventory_t& inventory) {
    entry.clear_chunk_id();
    const auto handler = inventory.op_handlers().find_update_qentry_handler(info_path.string());
    if (!handler) {
        entry.clear_quarantine_dir();
        // Without a recorded owner the rewritten file keeps the owner of the
        // one it replaces: the new file is made by the daemon, so "leave the
        // owner as created" would hand a user's entry to the daemon's user.
        uid_t owner = static_cast<uid_t>(-1);
        struct stat current;
        if (entry.has_stat() && entry.stat().has_uid()) {
            owner = static_cast<uid_t>(entry.stat().uid());
        } else if (::lstat(info_path.c_str(), &current) == 0 && S_ISREG(current.st_mode)) {
            owner = current.st_uid;
        }
        tw_write_info_file(entry, info_path, owner);
        return;
    }
    wait_on_io<void>(inventory, [handler, entry = std::move(entry)](
                                    const std::shared_ptr<boost::promise<void>>& promise) {
        handler->async_update_qentry(entry, settle(promise));
    });
}
