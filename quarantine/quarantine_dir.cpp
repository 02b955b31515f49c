#include "quarantine/quarantine_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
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
#include "core/config.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/runtime.h"
#include "core/path_walk.h"
#include "core/platform.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "core/staging_dir.h"
#include "core/user_access.h"
#include "quarantine/internal/canonical.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/qdir_lock.h"
#include "quarantine/steps.h"
#include "scan/report_text.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using boost::filesystem::filesystem_error;
using fs_path = boost::filesystem::path;
using holder_ptr = std::shared_ptr<tw_attribute_manager_t::holder_t>;

std::string info_name(const std::string& id) { return id + ".i2"; }
std::string data_name(const std::string& id) { return id + ".d2"; }

// An entry's file opened in the held directory, never through a link, and its
// status from the descriptor.
struct opened_file_t {
    tw_fd_t fd;
    struct stat st {};
};

opened_file_t open_in(int dir, const std::string& name, int flags, const fs_path& shown) {
    opened_file_t file;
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
T wait_on_io(boost::asio::io_context& io, Start start) {
#ifdef TW_THREAD_CHECKS
    if (cf_running_in_this_thread(io)) {
        cf_thread_check_failed(__PRETTY_FUNCTION__, "a worker thread (never the I/O thread)");
    }
#endif
    auto promise = std::make_shared<boost::promise<T>>();
    boost::unique_future<T> future = promise->get_future();
    boost::asio::post(io, [promise, start = std::move(start)]() mutable {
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

// The daemon's staging directory, opened with the configuration that names
// its place (which logged why when it could not); none fails the cure.
std::shared_ptr<tw_staging_dir_t> open_staging_dir(tw_runtime_t& runtime) {
    std::shared_ptr<tw_staging_dir_t> staging = runtime.staging_dir();
    if (!staging) cf_throw_errno(ENOENT, "staging directory");
    return staging;
}
// The engine's cleaned copy, a file of the staging directory: removed by the
// daemon whatever comes of it.
class engine_copy_t {
public:
    engine_copy_t(std::shared_ptr<tw_staging_dir_t> dir, std::string name)
        : dir_(std::move(dir)), name_(std::move(name)) {}
    ~engine_copy_t() { ::unlinkat(dir_->fd(), name_.c_str(), 0); }
    engine_copy_t(const engine_copy_t&) = delete;
    engine_copy_t& operator=(const engine_copy_t&) = delete;

    int dir() const { return dir_->fd(); }
    const std::string& name() const { return name_; }

private:
    std::shared_ptr<tw_staging_dir_t> dir_;
    std::string name_;
};

}  // namespace

tw_quarantine_dir_t::tw_quarantine_dir_t(tw_held_qdir_t held)
    : held_(std::move(held)), chunk_id_(tw_chunk_id(held_.key().dev, held_.key().ino)) {}

tw_quarantine_dir_t::tw_quarantine_dir_t(const fs_path& path, const tw_file_key_t& key)
    : tw_quarantine_dir_t(tw_hold_quarantine_dir(path, key)) {}

tw_quarantine_dir_t::tw_quarantine_dir_t(const fs_path& path, const struct stat& st)
    : tw_quarantine_dir_t(path, tw_file_key_t::from_stat(st)) {}

struct tw_quarantine_dir_t::opened_t {
    std::string id;
    std::shared_ptr<vx::QEntry> entry;
    tw_file_key_t info;  // the info file read
    struct stat data {};  // the data file, not followed
};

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
    const tw_fd_t fd(::openat(dir_fd(), info_name(entry_id).c_str(),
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

    const fs_path data = tw_info_file_path(path(), entry_id).replace_extension(".d2");
    if (::fstatat(dir_fd(), data_name(entry_id).c_str(), &opened.data, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw filesystem_error("lstat", data, cf_errno_code(errno));
        unlink_if_alone(entry_id, opened.info);
        // The store placed the data file while we waited for its lock.
        if (::fstatat(dir_fd(), data_name(entry_id).c_str(), &opened.data, AT_SYMLINK_NOFOLLOW) != 0) {
            cf_throw(vx::EC_RECORD_NOT_FOUND);
        }
    }
    if (!S_ISREG(opened.data.st_mode)) {
        throw filesystem_error("read_qentry", data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
    }
    const std::uint64_t recorded = entry->has_stat() ? entry->stat().size() : 0;
    if (static_cast<std::uint64_t>(opened.data.st_size) != recorded) {
        CF_LOG(CF_DEBUG, "Changed quarantine data file detected: " << tw_quoted_path(data));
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
    if (::fstatat(dir_fd(), data_name(entry_id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    tw_quarantine_step("sync.alone");
    CF_LOG(CF_DEBUG, "Alone quarantine info file detected: " << tw_quoted_path(tw_info_file_path(path(), entry_id)));
    boost::system::error_code ignored;
    tw_remove_at(dir_fd(), info_name(entry_id), info, false, ignored);
}

std::vector<std::string> tw_quarantine_dir_t::list_uuids() const {
    std::vector<std::string> stems;
    const std::size_t bound = authority().users() ? tw_quarantine_user_dir_names : std::numeric_limits<std::size_t>::max();
    std::size_t read = 0;
    bool more = false;
    boost::system::error_code ec;
    tw_read_dir_at(
        dir_fd(),
        [&](const std::string& name) {
            if (read == bound) {
                more = true;
                return false;
            }
            ++read;
            if (tw_is_info_file_name(name)) stems.push_back(fs_path(name).stem().string());
            return true;
        },
        ec);
    if (ec) throw filesystem_error("readdir", path(), ec);
    if (more) {
        CF_LOG(CF_WARNING, "Quarantine: more names than a user's directory may hold, the first "
                               << tw_quarantine_user_dir_names << " listed: " << tw_quoted_path(path()));
    }
    std::sort(stems.begin(), stems.end());
    tw_quarantine_step("sync.listed");
    return stems;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::delete_qentry(std::uint32_t uid, const std::string& entry_id,
                                                               const tw_qentry_services_t& services) const {
    const opened_t opened = open_entry(entry_id);
    const vx::QEntry& entry = *opened.entry;
    tw_require_entry_owner(uid, authority(), entry, opened.data);
    tw_check_quarantine_data_file(authority(), entry, opened.data);

    const fs_path data = tw_info_file_path(path(), entry_id).replace_extension(".d2");
    const holder_ptr holder = services.attributes.open_at(dir_fd(), data_name(entry_id), data);
    tw_quarantine_step("delete_checked");
    boost::system::error_code ec;
    tw_remove_at(dir_fd(), data_name(entry_id), tw_file_key_t::from_stat(opened.data), false, ec);
    if (ec) {
        const filesystem_error error("tw_delete_file", data, ec);
        if (ec != boost::system::errc::no_such_file_or_directory) throw error;
        CF_LOG(CF_WARNING, cf_exception_text(error));
    }
    tw_quarantine_step("delete_data_unlinked");
    if (::unlinkat(dir_fd(), info_name(entry_id).c_str(), 0) != 0) {
        CF_LOG(CF_WARNING, "tw_delete_file: " << cf_errno_code(errno).message() << ": "
                                              << tw_quoted_path(tw_info_file_path(path(), entry_id)));
    }
    append_record(*opened.entry, vx::QENTRY_ACTION_DELETE);
    return opened.entry;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::restore_qentry(std::uint32_t uid, const std::string& entry_id,
                                                                const std::string& restore_path,
                                                                const tw_qentry_services_t& services) const {
    const opened_t opened = open_entry(entry_id);
    const std::shared_ptr<vx::QEntry>& entry = opened.entry;
    // Whose the entry is comes first: before the place is judged and before a
    // client's handler is chosen, so that nobody learns anything of an entry
    // that is not theirs and no handler is offered one.
    tw_require_entry_owner(uid, authority(), *entry, opened.data);
    const fs_path data = tw_info_file_path(path(), entry_id).replace_extension(".d2");

    fs_path target;
    if (restore_path.empty()) {
        if (!stored_restore_path_ok(entry->restore_path())) cf_throw(vx::EC_DATA_CORRUPTED);
        // "../a/b" from the directory: its parent's a/b, never a walk
        // through the directory itself, which only its owner may search.
        target = (path() / entry->restore_path()).lexically_normal();
    } else {
        target = restore_path;
    }
    if (!target.has_root_directory()) cf_throw(vx::EC_NOT_ABSOLUTE_PATH);
    // Only the directory part is resolved: whatever stands at the target's
    // name (a link included, dangling or not) is a taken name, never a path to
    // write through.
    const fs_path name = target.filename();
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw filesystem_error("tw_move_file", data, target, vx::make_error_code(vx::EC_FILE_EXISTS));
    }

    const std::uint32_t owner = tw_quarantine_entry_owner(authority(), *entry, opened.data);

    // The restore acts with a user's rights: the requester's, or, when root
    // asks, those of the entry's owner, so a user who swapped a directory
    // above the original place for a link to a system directory gains
    // nothing. The directory is reached by descriptors as that user could.
    std::optional<tw_user_access_t> actor;
    if (uid != 0) {
        actor.emplace(uid);
    } else if (owner != 0) {
        // The file's own group counts even when the account lists another.
        std::set<std::uint32_t> groups = tw_user_access_t(owner).groups();
        groups.insert(static_cast<std::uint32_t>(opened.data.st_gid));
        actor.emplace(owner, std::move(groups));
    }
    const fs_path dir_path = target.parent_path();
    boost::system::error_code ec;
    const tw_walk_options_t options{actor ? &*actor : nullptr, true};
    const tw_fd_t place = tw_walk_open_dir(dir_path, options, ec);
    if (!place) {
        if (ec == boost::system::errc::permission_denied) cf_throw(vx::EC_PERMISSION_DENIED);
        throw filesystem_error("open", dir_path, ec);
    }
    struct stat dir_st;
    if (::fstat(place.get(), &dir_st) != 0) throw filesystem_error("fstat", dir_path, cf_errno_code(errno));
    if (actor && !actor->can_write(static_cast<std::uint32_t>(dir_st.st_uid), static_cast<std::uint32_t>(dir_st.st_gid),
                                   static_cast<std::uint32_t>(dir_st.st_mode & 0xFFFF))) {
        cf_throw(vx::EC_PERMISSION_DENIED);
    }
    // The place as recorded and logged: the directory reached, in its
    // canonical form.
    target = tw_canonical(dir_path) / name;

    const auto handler = tw_quarantine_handlers_allowed(authority())
                             ? services.op_handlers.find_restore_qentry_handler(data.string())
                             : nullptr;
    if (!handler) {
        // The file that moves is the one opened here: a regular file with no
        // other name and of the entry's owner, so neither a link nor a hard
        // link to someone else's file planted in a user's quarantine ends up
        // restored with a new mode.
        const opened_file_t file = open_in(dir_fd(), data_name(entry_id), O_RDONLY, data);
        tw_check_quarantine_data_file(authority(), *entry, file.st);

        const holder_ptr data_holder = services.attributes.open_at(dir_fd(), data_name(entry_id), data);
        const holder_ptr dir_holder = services.attributes.open_at(place.get(), ".", dir_path);
        tw_quarantine_step("restore_checked");
        tw_move_file_at(dir_fd(), data_name(entry_id), tw_file_key_t::from_stat(file.st), place.get(), name.string(),
                        ec);
        if (ec) throw filesystem_error("tw_move_file", data, target, ec);
        tw_quarantine_step("restore_moved");
        // The quarantined file lost its execute bits; the recorded mode brings
        // them back, as far as the entry's authority lets it, set on the
        // descriptor of the file that was moved.
        if (const auto mode = tw_restore_mode(authority(), *entry, static_cast<std::uint32_t>(file.st.st_uid), uid)) {
            if (::fchmod(file.fd.get(), *mode) != 0) {
                CF_LOG(CF_WARNING, "chmod: " << cf_errno_code(errno).message() << ": " << tw_quoted_path(target));
            }
        }
        tw_quarantine_step("restore_mode_set");
        boost::system::error_code unlinked;
        tw_remove_at(dir_fd(), info_name(entry_id), opened.info, false, unlinked);
        if (unlinked) {
            CF_LOG(CF_WARNING, "tw_delete_file: " << unlinked.message() << ": "
                                                  << tw_quoted_path(tw_info_file_path(path(), entry_id)));
        }
    } else {
        const tw_file_key_t dir_key = tw_file_key_t::from_stat(dir_st);
        wait_on_io<void>(services.runtime.io_context(), [handler, copy = *entry, restore_path, dir_key](
                                                            const std::shared_ptr<boost::promise<void>>& promise) {
            handler->async_restore_qentry(copy, restore_path, dir_key, settle(promise));
        });
    }

    append_record(*entry, vx::QENTRY_ACTION_RESTORE);
    entry->mutable_history(entry->history_size() - 1)->set_restore_path(target.string());
    return entry;
}

std::shared_ptr<vx::QEntry> tw_quarantine_dir_t::cure_qentry(std::uint32_t uid, const std::string& entry_id,
                                                             const tw_qentry_services_t& services) const {
    const opened_t opened = open_entry(entry_id);
    const std::shared_ptr<vx::QEntry>& entry = opened.entry;
    tw_require_entry_owner(uid, authority(), *entry, opened.data);
    const fs_path data = tw_info_file_path(path(), entry_id).replace_extension(".d2");
    const opened_file_t file = open_in(dir_fd(), data_name(entry_id), O_RDWR, data);
    tw_check_quarantine_data_file(authority(), *entry, file.st);
    const tw_file_key_t data_key = tw_file_key_t::from_stat(file.st);
    const std::uint32_t owner = tw_quarantine_entry_owner(authority(), *entry, file.st);

    const holder_ptr data_holder = services.attributes.open_at(dir_fd(), data_name(entry_id), data);
    const holder_ptr dir_holder = services.attributes.open_at(dir_fd(), ".", path());

    // The engine opens the file the daemon holds, by a name nobody can
    // redirect; where the system has none, a copy only root can reach. The
    // staging directory is also the one place a cleaned copy may come from.
    const std::shared_ptr<tw_staging_dir_t> staging = open_staging_dir(services.runtime);
    tw_staged_file_t staged;
    std::string engine_path = tw_descriptor_path(file.fd.get());
    if (engine_path.empty()) {
        boost::system::error_code ec;
        staged = staging->stage(file.fd.get(), tw_cure_copy_max_size, ec);
        if (ec) throw filesystem_error("stage", data, ec);
        engine_path = staged.path();
    }
    tw_healer_t& healer = services.healer;
    vx::ScanReport report = wait_on_io<vx::ScanReport>(
        services.runtime.io_context(),
        [&healer, engine_path, uid](const std::shared_ptr<boost::promise<vx::ScanReport>>& promise) {
            healer.cure_quarantined_file(engine_path, uid,
                                         [promise](const vx::ScanReport& report) { promise->set_value(report); });
        });
    tw_quarantine_step("cure_reported");
    // The report names what the engine was given; the entry's own file is what
    // the record keeps.
    if (report.object() == engine_path) report.set_object(data.string());

    // A cleaned copy is taken only from the staging directory, where nobody
    // but root renames anything; any other place is refused untouched.
    std::optional<engine_copy_t> copy;
    if (report.has_new_path()) {
        std::string name = staging->name_inside(report.new_path());
        if (name.empty()) {
            CF_LOG(CF_WARNING, "Quarantine: cleaned copy outside the staging directory refused: "
                                   << tw_quoted_path(report.new_path()));
            throw filesystem_error("rename", fs_path(report.new_path()), data,
                                   vx::make_error_code(vx::EC_PERMISSION_DENIED));
        }
        copy.emplace(staging, std::move(name));
    }

    bool rewrite = true;
    if (report.cured_by_deletion()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Cured by deletion");
        // A cleaned copy becomes the entry's data below; otherwise the entry
        // goes, data file first, so no data file is ever left without its
        // info file.
        if (!copy) {
            rewrite = false;
            boost::system::error_code ec;
            tw_remove_at(dir_fd(), data_name(entry_id), data_key, false, ec);
            if (ec && ec != boost::system::errc::no_such_file_or_directory) {
                throw filesystem_error("tw_delete_file", data, ec);
            }
            tw_quarantine_step("cure_data_unlinked");
            boost::system::error_code unlinked;
            tw_remove_at(dir_fd(), info_name(entry_id), opened.info, false, unlinked);
            if (unlinked) {
                CF_LOG(CF_WARNING, "Delete: " << tw_quoted_path(tw_info_file_path(path(), entry_id)) << ": "
                                              << unlinked.message());
            }
        }
    } else if (report.cured()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Cured");
        // The engine cured the staged copy in place: its work goes back into
        // the held file.
        if (staged.valid() && !copy) {
            boost::system::error_code ec;
            tw_copy_sparse(staged.fd(), file.fd.get(), tw_cure_copy_max_size, ec);
            if (ec) throw filesystem_error("copy", data, ec);
        }
    } else if (tw_report_has_virus(report) || tw_report_has_error(report)) {
        const int error = report.has_error() ? static_cast<int>(report.error()) : vx::SE_CAN_NOT_BE_CURED;
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": " << cf_enum_text<vx::ScanError>(error));
        cf_throw(static_cast<vx::ErrorCode>(cf_scan_error_to_proto(error)));
    } else {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id << ": Detection disappeared");
    }

    if (copy) {
        // The copy becomes a new data file made by the daemon in the held
        // directory, owned by the entry's owner, with the permission bits the
        // data file had: never root's file in a user's entry, never a mode
        // from the engine's file.
        const fs_path shown(report.new_path());
        const opened_file_t cleaned = open_in(copy->dir(), copy->name(), O_RDONLY, shown);
        if (!S_ISREG(cleaned.st.st_mode)) {
            throw filesystem_error("rename", shown, data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        }
        tw_place_copy_at(dir_fd(), data_name(entry_id), cleaned.fd.get(), owner, file.st.st_gid,
                         file.st.st_mode & 0666, tw_cure_copy_max_size, data);
        report.clear_new_path();
        tw_quarantine_step("cure_data_replaced");
    }

    append_record(*entry, vx::QENTRY_ACTION_CURE);
    *entry->mutable_history(entry->history_size() - 1)->mutable_rescan_report() = report;
    if (rewrite) {
        write_info(*entry, services);
        tw_quarantine_step("cure_info_written");
    }
    return entry;
}

void tw_quarantine_dir_t::write_info(const vx::QEntry& record, const tw_qentry_services_t& services) const {
    if (!tw_is_uuid_text(record.entry_id())) cf_throw(vx::EC_INVALID_ARGUMENT);
    vx::QEntry entry = record;
    entry.clear_chunk_id();
    const fs_path info = tw_info_file_path(path(), entry.entry_id());
    if (tw_quarantine_handlers_allowed(authority())) {
        if (const auto handler = services.op_handlers.find_update_qentry_handler(info.string())) {
            entry.set_quarantine_dir(path().string());
            wait_on_io<void>(services.runtime.io_context(),
                             [handler, entry = std::move(entry)](const std::shared_ptr<boost::promise<void>>& promise) {
                                 handler->async_update_qentry(entry, settle(promise));
                             });
            return;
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
    } else if (::fstatat(dir_fd(), info_name(entry.entry_id()).c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(current.st_mode)) {
        owner = current.st_uid;
    }
    tw_write_info_file_at(dir_fd(), entry, info, owner, tw_info_file_bound(authority()));
}
