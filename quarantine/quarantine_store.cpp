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
#include "core/quarantine_name.h"
#include "core/user_access.h"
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

// Flag holders on the file and on its directory, opened in that order; the
// manager never throws (an empty holder lifted nothing).
std::pair<holder_ptr, holder_ptr> lift_flags(tw_attribute_manager_t& manager, const path& file) {
    holder_ptr on_file = manager.open(file);
    holder_ptr on_parent = manager.open(file.has_parent_path() ? file.parent_path() : path("."));
    return {std::move(on_file), std::move(on_parent)};
}

// Gives the data file `name` in `dir` the directory's permission bits without
// the execute bits, through a descriptor of the moved file itself: whatever
// took the name meanwhile (a link, another file) is left alone.
void set_data_mode(int dir, const std::string& name, const tw_file_key_t& key, mode_t dir_mode, const path& shown) {
    boost::system::error_code ec;
    const tw_fd_t fd = tw_open_same_file_at(dir, name, key, ec);
    if (fd && ::fchmod(fd.get(), (dir_mode & 0xffb6) & 07777) != 0) ec = cf_errno_code(errno);
    tw_quarantine_step("store.mode_set");
    if (ec) CF_LOG(CF_WARNING, "chmod: " << ec.message() << ": " << tw_quoted_path(shown));
}

}  // namespace

tw_quarantine_t::tw_quarantine_t(boost::asio::io_context& io, tw_attribute_manager_t& attributes,
                                 tw_op_handler_registry_t& op_handlers)
    : io_(io),
      attributes_(attributes),
      op_handlers_(op_handlers),
      queue_(tw_task_queue_t::create(io)) {}

tw_quarantine_t::~tw_quarantine_t() {
    liveness_.end();
    queue_->stop();
}

bool tw_quarantine_t::is_quarantine_file(const std::string& path) { return tw_is_quarantine_file(path); }

void tw_quarantine_t::async_quarantine(const std::shared_ptr<tw_threat_t>& threat, quarantine_done_t done) {
    CF_ASSERT_IO_THREAD(io_);
    auto shared_done = std::make_shared<quarantine_done_t>(std::move(done));
    completion_t completion = liveness_.guard(
        [this, shared_done](const boost::system::error_code& ec, const std::shared_ptr<vx::QEntry>& entry) {
            if (*shared_done) (*shared_done)(ec);
            if (!ec && entry) entry_added(entry);
        });
    // The worker reads its own copy: the caller's record keeps changing here.
    auto copy = std::make_shared<const tw_threat_t>(*threat);
    queue_->submit([this, copy, completion = std::move(completion)] { do_quarantine(*copy, completion); });
}

void tw_quarantine_t::async_delete(unsigned int uid, const std::shared_ptr<tw_threat_t>& threat,
                                   const delete_done_t& done) {
    CF_ASSERT_IO_THREAD(io_);
    delete_done_t guarded = liveness_.guard([done](boost::system::error_code ec) {
        if (done) done(ec);
    });
    auto copy = std::make_shared<const tw_threat_t>(*threat);
    queue_->submit([this, uid, copy, guarded = std::move(guarded)] { do_delete(uid, *copy, guarded); });
}

void tw_quarantine_t::do_quarantine(const tw_threat_t& threat, const completion_t& completion) {
    tw_quarantine_step("store.begin");
    // Declared before the work so that they are released only after the
    // result has been delivered, whatever way the job ends.
    std::pair<holder_ptr, holder_ptr> holders;
    tw_fd_t dir;
    std::shared_ptr<vx::QEntry> result;
    boost::system::error_code failure;
    try {
        const path file = tw_canonical(threat.current_path());
        struct stat now;
        if (::lstat(file.c_str(), &now) != 0) throw filesystem_error("lstat", file, cf_errno_code(errno));
        const tw_file_key_t key = detected_key(threat);
        // Another object at the path is nobody's business of ours: nothing is
        // lifted, placed, created or offered for it.
        if (!S_ISREG(now.st_mode) || tw_file_key_t::from_stat(now) != key) {
            throw filesystem_error("tw_move_file", file, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        }
        std::shared_ptr<vx::QEntry> entry = make_entry(threat, now);

        if (auto handler = op_handlers_.find_quarantine_handler(file.string())) {
            // The client makes the entry itself; the job ends once the request is sent.
            failure = queue_->post([handler, entry, completion] {
                entry->set_restore_path("");
                handler->async_quarantine(std::move(*entry), [completion](const vx::Error& error,
                                                                          const vx::QEntry& returned) {
                    std::shared_ptr<vx::QEntry> announced;
                    if (error.code() == vx::EC_OK) announced = std::make_shared<vx::QEntry>(returned);
                    completion(vx::make_error_code(error.code()), announced);
                });
            });
            // Sent: the client's answer completes the request.
            if (!failure) return;
            cf_throw(failure, "async_quarantine");
        }

        holders = lift_flags(attributes_, file);
        const path qdir = tw_select_quarantine(file);
        CF_LOG(CF_DEBUG, "Using quarantine: " << tw_quoted_path(qdir));
        entry->set_restore_path(restore_path_of(file, qdir));

        // Held along its path with no link followed: everything below goes
        // through this descriptor, and the index learns this identity.
        std::optional<tw_held_qdir_t> held = tw_take_quarantine_dir(qdir);
        if (!held) throw filesystem_error("open", qdir, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
        dir = std::move(held->fd);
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
            std::unique_lock<std::mutex> lock = tw_lock_quarantine_dir(tw_file_key_t::from_stat(dst));
            tw_quarantine_step("store.locked");
            tw_write_info_file_at(dir.get(), *entry, tw_info_file_path(qdir, id), static_cast<uid_t>(*owner),
                                  tw_info_file_bound(held->authority));
            tw_quarantine_step("store.info_written");
            boost::system::error_code ec;
            tw_move_file(file, key.dev, key.ino, dir.get(), data_name, ec);
            if (ec) {
                ::unlinkat(dir.get(), (id + ".i2").c_str(), 0);
                throw filesystem_error("tw_move_file", file, data_path, ec);
            }
            tw_quarantine_step("store.moved");
        }
        set_data_mode(dir.get(), data_name, key, dst.st_mode, data_path);

        entry->set_chunk_id(tw_chunk_id(static_cast<std::uint64_t>(dst.st_dev), static_cast<std::uint64_t>(dst.st_ino)));
        entry->set_quarantine_dir(qdir.string());
        dir.reset();
        result = std::move(entry);
        failure = vx::make_error_code(vx::EC_OK);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e));
        failure = cf_error_code_from_exception(e);
    }
    tw_quarantine_step("store.done");
    queue_->post([&] { completion(failure, result); });
}

void tw_quarantine_t::do_delete(unsigned int uid, const tw_threat_t& threat, const delete_done_t& done) {
    std::pair<holder_ptr, holder_ptr> holders;  // released after the callback
    boost::system::error_code result;
    try {
        const path file = threat.current_path();
        const tw_file_key_t key = detected_key(threat);
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0) {
            result = cf_errno_code(errno);
        } else if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
            result = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        } else if (!tw_user_access_t(uid).can_write(st.st_uid, st.st_gid, st.st_mode)) {
            result = vx::make_error_code(vx::EC_PERMISSION_DENIED);
        } else if (auto handler = op_handlers_.find_delete_handler(file.string())) {
            tw_quarantine_step("delete.checked");
            result = queue_->post([handler, file, key, done] {
                handler->async_delete(file.string(), key,
                                      [done](const vx::Error& error) { done(vx::make_error_code(error.code())); });
            });
            // Sent: the client's answer completes the request.
            if (!result) return;
        } else {
            tw_quarantine_step("delete.checked");
            holders = lift_flags(attributes_, file);
            tw_delete_file_at(file, key.dev, key.ino, result);
            tw_quarantine_step("delete.removed");
            if (!result) result = vx::make_error_code(vx::EC_OK);
        }
    } catch (const std::exception& e) {
        // The account lookup's lock, an allocation: still exactly one answer.
        result = cf_error_code_from_exception(e);
    }
    queue_->post([&] { done(result); });
}
