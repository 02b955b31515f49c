#include "quarantine/quarantine_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/attribute_manager.h"
#include "core/error_category.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/held_file.h"
#include "core/quarantine_name.h"
#include "core/credentials.h"
#include "core/user_fs.h"
#include "quarantine/internal/canonical.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/held_qdir.h"
#include "quarantine/internal/placement.h"
#include "quarantine/internal/qdir.h"
#include "quarantine/internal/qdir_lock.h"
#include "quarantine/steps.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"
#include "threat_ops/threat.h"

namespace {

using boost::filesystem::filesystem_error;
using boost::filesystem::path;
using holder_ptr = std::shared_ptr<tw_attribute_manager_t::holder_t>;

tw_file_key_t detected_key(const tw_threat_t& threat) {
    return tw_file_key_t(threat.stat().dev(), threat.stat().ino());
}

// The report a new entry records: the detection report, or, for a file that
// moved since, the newest report, naming the file where it is now and no
// longer saying that it cannot be cured there.
vx::ScanReport entry_report(const tw_threat_t& threat) {
    if (!threat.path_changed()) return threat.report();
    vx::ScanReport report = threat.last_scan_report();
    report.set_object(report.has_new_path() ? report.new_path() : threat.current_path());
    report.clear_new_path();
    if (report.has_error() && report.error() == vx::SE_CAN_NOT_BE_CURED) report.clear_error();
    return report;
}

// The new entry's record from the threat and the file's status now; the
// identity stays the detected one.
std::shared_ptr<vx::QEntry> make_entry(const tw_threat_t& threat, const struct stat& now) {
    auto entry = std::make_shared<vx::QEntry>();
    entry->set_entry_id(tw_new_uuid());
    entry->set_creation_time(static_cast<std::uint64_t>(std::time(nullptr)));
    *entry->mutable_report() = entry_report(threat);

    vx::FileStat& stat = *entry->mutable_stat();
    stat = threat.stat();
    stat.set_size(static_cast<std::uint64_t>(now.st_size));
    stat.set_uid(static_cast<std::uint32_t>(now.st_uid));
    stat.set_gid(static_cast<std::uint32_t>(now.st_gid));
    stat.set_mode(static_cast<std::uint32_t>(now.st_mode) & 0xffffu);
    stat.set_mtime(static_cast<std::uint64_t>(now.st_mtime));
    stat.set_ctime(static_cast<std::uint64_t>(now.st_ctime));

    const vx::RemoteUser& who = threat.remote_user;
    if (who.has_ip() || who.has_user() || who.has_domain()) *entry->mutable_who() = who;
    entry->set_detection_time(static_cast<std::uint64_t>(threat.moment));
    // The record keeps foreign numbers as they came; only a known value may
    // reach the message.
    if (!threat.events.empty() && vx::Application_IsValid(threat.events.front().origin)) {
        entry->set_origin(static_cast<vx::Application>(threat.events.front().origin));
    }
    return entry;
}

// `file` relative to the quarantine directory `qdir`, worked out on the
// elements alone (a file below the directory's parent gives "../rest").
std::string restore_path_of(const path& file, const path& qdir) { return file.lexically_relative(qdir).string(); }

// Flag holders on the held file and on its directory, in that order, for
// `user` (null: root's request); the manager never throws (an empty holder
// lifted nothing) and lifts for a user only what the user could lift itself.
std::pair<holder_ptr, holder_ptr> lift_flags(tw_attribute_manager_t& manager, const tw_held_file_t& file,
                                             const tw_credentials_t* user) {
    holder_ptr on_file = manager.hold(file.fd(), user);
    holder_ptr on_dir = manager.hold(file.dir(), user);
    return {std::move(on_file), std::move(on_dir)};
}

// What a user's refused act answers: the kernel's refusal (EACCES, EPERM) is
// the access error; any other failure stays as it is.
boost::system::error_code refusal(const tw_credentials_t* user, const boost::system::error_code& ec) {
    const bool refused = ec == boost::system::errc::permission_denied ||
                         ec == boost::system::errc::operation_not_permitted;
    return user && refused ? vx::make_error_code(vx::EC_PERMISSION_DENIED) : ec;
}

// The held file's status now, read on its descriptor.
struct stat status_of(const tw_held_file_t& file, const path& shown) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw filesystem_error("fstat", shown, cf_errno_code(errno));
    return st;
}

// What stands at the held file's name in its held directory now, without
// following a link: the held file itself, or the error of the operation
// (ENOENT for nothing there, EC_FILE_WAS_CHANGED for anything else). Whatever
// took the name is nobody's business of ours: nothing is lifted, placed,
// created or offered for it.
boost::system::error_code at_its_name(const tw_held_file_t& file, const tw_file_key_t& key) {
    struct stat st {};
    if (::fstatat(file.dir(), file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return cf_errno_code(errno);
    if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) return vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
    return {};
}

// Refuses a file that has other names than the one asked for: it may be
// anybody's, and its owner would lose it to the quarantine. The failure's
// text names the link count for the job's Warning.
void refuse_other_links(const struct stat& st, const path& shown) {
    if (st.st_nlink == 1) return;
    throw filesystem_error("the file has " + std::to_string(st.st_nlink) + " links, refused", shown,
                           vx::make_error_code(vx::EC_PERMISSION_DENIED));
}

// Gives the data file, held as `fd`, the directory's permission bits without
// the execute bits and no ACL of its own: the very file moved, whatever took
// its name meanwhile.
void set_data_mode(int fd, mode_t dir_mode, const path& shown) {
    boost::system::error_code ec;
    if (const int err = tw_remove_access_acl(fd)) ec = cf_errno_code(err);
    if (!ec && ::fchmod(fd, (dir_mode & 0xffb6) & 07777) != 0) ec = cf_errno_code(errno);
    tw_quarantine_step("store.mode_set");
    if (ec) CF_LOG(CF_WARNING, "chmod: " << ec.message() << ": " << tw_quoted_path(shown));
}

// Where a quarantine moves the held file: the quarantine directory held as
// `dir`, under `name`, shown as `shown`.
struct data_place_t {
    int dir;
    const std::string& name;
    const path& shown;
};

// Root's move: one rename from the file's directory into the quarantine, so
// that the file is in one of its two places at every moment. The name is
// checked before (tw_move_file_at) and the data name after: what another
// process swapped in at the file's name between the two goes back.
void move_as_root(const tw_held_file_t& file, const tw_file_key_t& key, const data_place_t& to,
                  boost::system::error_code& ec) {
    tw_move_file_at(file.dir(), file.name(), key, to.dir, to.name, ec);
    if (ec) return;
    struct stat moved {};
    if (::fstatat(to.dir, to.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        tw_file_key_t::from_stat(moved) == key) {
        return;
    }
    if (const int err = tw_renameat_noreplace(to.dir, to.name.c_str(), file.dir(), file.name().c_str())) {
        CF_LOG(CF_WARNING, "Quarantine: what took the file's name cannot go back: " << cf_errno_code(err).message()
                                                                                   << ": " << tw_quoted_path(to.shown));
    }
    ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
}

// A user's move, proved by the act: root links the held file into the
// quarantine, then the user's own removal of its name (tw_user_remove_held)
// must take the file's one other link; otherwise the link goes again. A
// process killed between the two leaves the file at its place with its link
// in the quarantine, an entry that every operation refuses for its two links.
void move_as_user(const tw_credentials_t& user, const tw_held_file_t& file, const tw_file_key_t& key,
                  const data_place_t& to, boost::system::error_code& ec) {
    if (const int err = tw_link_open_file(file.fd(), to.dir, to.name.c_str())) {
        // The quarantine lies on another mount: the user hears first what
        // the kernel answers its own removal of the name (a read-only mount,
        // a refused directory), as it would hear for a file root could move.
        if (err == EXDEV) tw_user_prove_removal(&user, file.dir(), file.name(), file.fd(), ec);
        // A file with no name left, or one that took the file's name.
        if (!ec && err == ENOENT) ec = at_its_name(file, key);
        if (!ec) ec = err == EEXIST ? vx::make_error_code(vx::EC_FILE_EXISTS) : cf_errno_code(err);
        return;
    }
    tw_quarantine_step("store.linked");
    struct stat linked {};
    if (::fstat(file.fd(), &linked) != 0) {
        ec = cf_errno_code(errno);
    } else if (linked.st_nlink > 2) {
        // A link made since the count: the file stays where it is.
        ec = vx::make_error_code(vx::EC_PERMISSION_DENIED);
    } else {
        tw_user_remove_held(&user, file.dir(), file.name(), file.fd(), ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        tw_remove_at(to.dir, to.name, key, false, ignored);
    }
}

}  // namespace

// One request: its inputs, read on the worker, and what the worker leaves for
// the I/O thread. The flag holders and the held file go with it, so they are
// released only after the callback ran.
struct tw_quarantine_t::job_t {
    std::shared_ptr<const tw_threat_t> threat;
    std::shared_ptr<tw_held_file_t> file;
    // Whom the job acts for (null: with root rights).
    tw_credentials_ptr user;
    // The user whose rights the job proves by its acts; null for root's.
    const tw_credentials_t* acting() const { return user && !user->is_root() ? user.get() : nullptr; }
    // I/O thread: how the request is answered.
    std::function<void(const boost::system::error_code&, const std::shared_ptr<vx::QEntry>&)> completion;
    // Worker's outcome.
    std::pair<holder_ptr, holder_ptr> holders;
    boost::system::error_code result;
    std::shared_ptr<vx::QEntry> entry;
    // A client registered for the path takes over, on the I/O thread.
    std::shared_ptr<tw_op_handler_t> handler;
};

tw_quarantine_t::tw_quarantine_t(boost::asio::io_context& io, tw_attribute_manager_t& attributes,
                                 tw_op_handler_registry_t& op_handlers)
    : io_(io), attributes_(attributes), op_handlers_(op_handlers), worker_(io) {}

tw_quarantine_t::~tw_quarantine_t() {
    liveness_.end();
    worker_.stop();
}

bool tw_quarantine_t::is_quarantine_file(const std::string& path) { return tw_is_quarantine_file(path); }

void tw_quarantine_t::async_quarantine(std::uint32_t turn_uid, tw_credentials_ptr user,
                                       const std::shared_ptr<tw_threat_t>& threat, std::shared_ptr<tw_held_file_t> file,
                                       quarantine_done_t done) {
    CF_ASSERT_IO_THREAD(io_);
    auto job = std::make_shared<job_t>();
    job->user = std::move(user);
    // The worker reads its own copy: the caller's record keeps changing here.
    job->threat = std::make_shared<const tw_threat_t>(*threat);
    job->file = std::move(file);
    job->completion = liveness_.guard(
        [this, done = std::move(done)](const boost::system::error_code& ec, const std::shared_ptr<vx::QEntry>& entry) {
            if (done) done(ec);
            if (!ec && entry) entry_added(entry);
        });
    job_t* const raw = job.get();
    worker_.submit(
        turn_uid, [this, raw] { do_quarantine(*raw); },
        [job] {
            if (!job->handler) return job->completion(job->result, job->entry);
            // The client makes the entry itself; its answer completes the request.
            job->entry->set_restore_path("");
            job->handler->async_quarantine(
                std::move(*job->entry), [completion = job->completion](const vx::Error& error, const vx::QEntry& returned) {
                    std::shared_ptr<vx::QEntry> announced;
                    if (error.code() == vx::EC_OK) announced = std::make_shared<vx::QEntry>(returned);
                    completion(vx::make_error_code(error.code()), announced);
                });
        });
}

void tw_quarantine_t::async_delete(std::uint32_t turn_uid, tw_credentials_ptr user,
                                   const std::shared_ptr<tw_threat_t>& threat, std::shared_ptr<tw_held_file_t> file,
                                   const delete_done_t& done) {
    CF_ASSERT_IO_THREAD(io_);
    auto job = std::make_shared<job_t>();
    job->threat = std::make_shared<const tw_threat_t>(*threat);
    job->file = std::move(file);
    job->user = std::move(user);
    job->completion = liveness_.guard(
        [done](const boost::system::error_code& ec, const std::shared_ptr<vx::QEntry>&) {
            if (done) done(ec);
        });
    job_t* const raw = job.get();
    worker_.submit(
        turn_uid, [this, raw] { do_delete(*raw); },
        [job] {
            if (!job->handler) return job->completion(job->result, nullptr);
            const tw_held_file_t& file = *job->file;
            job->handler->async_delete(file.path(), file.key(), [completion = job->completion](const vx::Error& error) {
                completion(vx::make_error_code(error.code()), nullptr);
            });
        });
}

void tw_quarantine_t::do_quarantine(job_t& job) {
    tw_quarantine_step("store.begin");
    try {
        const tw_threat_t& threat = *job.threat;
        const path file = tw_canonical(threat.current_path());
        if (!job.file || !job.file->valid() || job.file->dir() < 0) {
            throw filesystem_error("tw_move_file", file, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        }
        tw_held_file_t& held_file = *job.file;
        const struct stat now = status_of(held_file, file);
        const tw_file_key_t key = detected_key(threat);
        if (!S_ISREG(now.st_mode) || tw_file_key_t::from_stat(now) != key) {
            throw filesystem_error("tw_move_file", file, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        }
        if (const boost::system::error_code moved = at_its_name(held_file, key)) {
            throw filesystem_error("tw_move_file", file, moved);
        }
        refuse_other_links(now, file);
        std::shared_ptr<vx::QEntry> entry = make_entry(threat, now);

        // A user's request is proved by its own removal of the name; a
        // handler that takes it over acts as root, so it is proved first.
        const tw_credentials_t* const user = job.acting();
        if (auto handler = op_handlers_.find_quarantine_handler(file.string())) {
            if (user) {
                boost::system::error_code proved;
                tw_user_prove_removal(user, held_file.dir(), held_file.name(), held_file.fd(), proved);
                if (proved) throw filesystem_error("tw_move_file", file, refusal(user, proved));
            }
            job.handler = std::move(handler);
            job.entry = std::move(entry);
            tw_quarantine_step("store.done");
            return;
        }

        job.holders = lift_flags(attributes_, held_file, user);
        const path qdir = tw_select_quarantine(file);
        CF_LOG(CF_DEBUG, "Using quarantine: " << tw_quoted_path(qdir));
        entry->set_restore_path(restore_path_of(file, qdir));

        // Held along its path with no link followed: everything below goes
        // through this descriptor, and the index learns this identity.
        std::optional<tw_held_qdir_t> held = tw_take_quarantine_dir(qdir);
        if (!held) throw filesystem_error("open", qdir, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        const tw_fd_t dir = std::move(held->fd);
        const struct stat dst = held->st;
        if (tw_is_vmon_quarantine_dir_at(dir.get())) {
            cf_throw(make_error_code(TW_VMON_QUARANTINE_DIRECTORY));
        }
        // The directory's authority must make the file's owner the entry's:
        // a user's directory never takes in anybody else's file.
        const std::optional<std::uint32_t> owner = tw_quarantine_entry_owner(held->authority, *entry);
        if (!owner || *owner != entry->stat().uid()) {
            throw filesystem_error("open", qdir, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        }
        tw_quarantine_step("store.placed");

        const std::string& id = entry->entry_id();
        const std::string data_name = id + ".d2";
        const path data_path = qdir / data_name;
        {
            const tw_qdir_lock_t lock = tw_lock_quarantine_dir(tw_file_key_t::from_stat(dst));
            tw_quarantine_step("store.locked");
            tw_write_info_file_at(dir.get(), *entry, tw_info_file_path(qdir, id), static_cast<uid_t>(*owner),
                                  tw_info_file_bound(held->authority));
            tw_quarantine_step("store.info_written");
            boost::system::error_code ec;
            const data_place_t place{dir.get(), data_name, data_path};
            if (user) {
                move_as_user(*user, held_file, key, place, ec);
            } else {
                move_as_root(held_file, key, place, ec);
            }
            if (ec) {
                ::unlinkat(dir.get(), (id + ".i2").c_str(), 0);
                // A link made meanwhile is refused as one made before the count.
                if (const struct stat now = status_of(held_file, file); now.st_nlink > 1) refuse_other_links(now, file);
                throw filesystem_error("tw_move_file", file, data_path, refusal(user, ec));
            }
            tw_quarantine_step("store.moved");
            // A link made between the first count and the move: the file goes
            // back to its name untouched, and the entry is undone.
            const struct stat moved = status_of(held_file, data_path);
            if (moved.st_nlink != 1) {
                boost::system::error_code back;
                tw_move_file_at(dir.get(), data_name, key, held_file.dir(), held_file.name(), back);
                if (back) {
                    // Its name was taken meanwhile: the file stays an entry,
                    // whole, for root to deal with once the other link goes.
                    CF_LOG(CF_WARNING, "Quarantine: a file that gained a link cannot be moved back: "
                                           << back.message() << ": " << tw_quoted_path(data_path));
                } else {
                    ::unlinkat(dir.get(), (id + ".i2").c_str(), 0);
                }
                refuse_other_links(moved, file);
            }
        }
        set_data_mode(held_file.fd(), dst.st_mode, data_path);

        entry->set_chunk_id(tw_chunk_id(static_cast<std::uint64_t>(dst.st_dev), static_cast<std::uint64_t>(dst.st_ino)));
        entry->set_quarantine_dir(qdir.string());
        job.entry = std::move(entry);
        job.result = vx::make_error_code(vx::EC_OK);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e));
        job.result = cf_error_code_from_exception(e);
        job.entry.reset();
    }
    tw_quarantine_step("store.done");
}

void tw_quarantine_t::do_delete(job_t& job) {
    try {
        const tw_threat_t& threat = *job.threat;
        const path file = threat.current_path();
        const tw_file_key_t key = detected_key(threat);
        if (!job.file || !job.file->valid() || job.file->dir() < 0) {
            job.result = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
            return;
        }
        tw_held_file_t& held_file = *job.file;
        const struct stat st = status_of(held_file, file);
        if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
            job.result = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        } else if (const boost::system::error_code moved = at_its_name(held_file, key)) {
            job.result = moved;
        } else if (auto handler = op_handlers_.find_delete_handler(file.string())) {
            // The handler removes it as root: a user's right is proved first,
            // by its own removal of the name, put back.
            const tw_credentials_t* const user = job.acting();
            if (user) tw_user_prove_removal(user, held_file.dir(), held_file.name(), held_file.fd(), job.result);
            tw_quarantine_step("delete.checked");
            if (job.result) {
                job.result = refusal(user, job.result);
            } else {
                job.handler = std::move(handler);
            }
        } else {
            tw_quarantine_step("delete.checked");
            const tw_credentials_t* const user = job.acting();
            job.holders = lift_flags(attributes_, held_file, user);
            // Only the name asked for goes, only while it still holds the
            // file, and as the user: the kernel's unlink rule decides (write
            // on the directory, the sticky bit, the flags), never the file's
            // own mode. Another name of the file stays, as with unlink.
            tw_user_remove_held(user, held_file.dir(), held_file.name(), held_file.fd(), job.result);
            tw_quarantine_step("delete.removed");
            job.result = job.result ? refusal(user, job.result) : vx::make_error_code(vx::EC_OK);
        }
    } catch (const std::exception& e) {
        // The account lookup's lock, an allocation: still exactly one answer.
        job.result = cf_error_code_from_exception(e);
    }
}
