#include "quarantine/qentry_op.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/attribute_manager.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_ops.h"
#include "core/path_walk.h"
#include "core/platform.h"
#include "core/report_errors.h"
#include "core/runtime.h"
#include "core/staging_dir.h"
#include "core/credentials.h"
#include "core/user_fs.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/canonical.h"
#include "quarantine/internal/entry_io.h"
#include "quarantine/steps.h"
#include "scan/report_text.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using boost::filesystem::filesystem_error;
using fs_path = boost::filesystem::path;
using holder_ptr = std::shared_ptr<tw_attribute_manager_t::holder_t>;
using answer_t = tw_qentry_op_t::answer_t;

// The steps block on the file system: never on the I/O thread, where the
// peers they wait for answer.
void check_off_io(const tw_qentry_services_t& services, const char* operation) {
#ifdef TW_THREAD_CHECKS
    if (cf_running_in_this_thread(services.runtime.io_context())) {
        cf_thread_check_failed(operation, "a worker thread (never the I/O thread)");
    }
#else
    (void)services;
    (void)operation;
#endif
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

// A client handler's answer: code 0 (or none) is success, any other code
// fails the operation with that code; no answer in time counts as the client
// gone. The client's text is dropped.
void require_handled(const std::optional<answer_t>& answer) {
    const vx::Error* error = answer ? std::get_if<vx::Error>(&*answer) : nullptr;
    if (!error) cf_throw(vx::EC_LINK_DISCONNECTED);
    if (error->has_code() && error->code() != vx::EC_OK) cf_throw(static_cast<vx::ErrorCode>(error->code()));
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

class delete_op_t : public tw_qentry_op_t {
public:
    delete_op_t(std::shared_ptr<const tw_quarantine_dir_t> dir, tw_credentials_ptr user, std::string entry_id,
                const tw_qentry_services_t& services)
        : tw_qentry_op_t(std::move(dir), std::move(entry_id), services), user_(std::move(user)) {}

private:
    void first_step() override {
        end(dir_->delete_qentry(user_.get(), entry_id_, services_));
        CF_LOG_USER(CF_NOTICE, user_ ? user_->uid : 0, "Quarantine: deleted: " << entry_id_);
    }
    void next_step(std::optional<answer_t>) override {}
    void ask_peer(std::function<void(answer_t)>) const override {}

    // The requester (null: root).
    const tw_credentials_ptr user_;
};

class restore_op_t : public tw_qentry_op_t {
public:
    restore_op_t(std::shared_ptr<const tw_quarantine_dir_t> dir, tw_credentials_ptr user, std::uint32_t turn_uid,
                 std::string entry_id, std::string restore_path, const tw_qentry_services_t& services)
        : tw_qentry_op_t(std::move(dir), std::move(entry_id), services),
          user_(std::move(user)),
          turn_uid_(turn_uid),
          restore_path_(std::move(restore_path)) {}

private:
    void first_step() override;
    void next_step(std::optional<answer_t> answer) override {
        if (waiting() == wait_t::account) {
            const tw_credentials_ptr* found = answer ? std::get_if<tw_credentials_ptr>(&*answer) : nullptr;
            if (!found || !*found) cf_throw(vx::EC_NOT_READY, "account of the entry's owner");
            actor_ = *found;
            place();
            return;
        }
        require_handled(answer);
        finish();
    }
    void ask_peer(std::function<void(answer_t)> answer) const override {
        if (waiting() == wait_t::account) {
            look_up_owner(std::move(answer));
            return;
        }
        handler_->async_restore_qentry(*entry_, restore_path_, place_key_,
                                       [answer = std::move(answer)](const vx::Error& error) { answer(error); });
    }
    // The owner's credentials from the account database, on the runtime's
    // worker in the request's turn; `answer` on the I/O thread.
    void look_up_owner(std::function<void(answer_t)> answer) const;
    // Reaches the directory as the actor and puts the file there, or hands
    // the entry to a client's handler.
    void place();
    // The record of the restore, once the file is back.
    void finish() {
        tw_append_entry_record(*entry_, vx::QENTRY_ACTION_RESTORE);
        entry_->mutable_history(entry_->history_size() - 1)->set_restore_path(target_.string());
        CF_LOG_USER(CF_NOTICE, requester(), "Quarantine: restored to " << tw_quoted_path(target_.string()));
        end(entry_);
    }
    std::uint32_t requester() const { return user_ ? user_->uid : 0; }

    // The requester (null: root).
    const tw_credentials_ptr user_;
    const std::uint32_t turn_uid_;
    const std::string restore_path_;
    // Held from the checks to the end: the entry read, whose rights the
    // restore acts with (null: the daemon's), where it goes, the place
    // reached, the client handler that restores it.
    tw_quarantine_dir_t::opened_t opened_;
    std::shared_ptr<vx::QEntry> entry_;
    std::uint32_t owner_ = 0;
    tw_credentials_ptr actor_;
    fs_path wanted_;
    fs_path target_;
    tw_fd_t place_;
    tw_file_key_t place_key_;
    std::shared_ptr<tw_op_handler_t> handler_;
};

void restore_op_t::first_step() {
    opened_ = dir_->open_entry(entry_id_);
    entry_ = opened_.entry;
    // Whose the entry is comes first: before the place is judged and before a
    // client's handler is chosen, so that nobody learns anything of an entry
    // that is not theirs and no handler is offered one.
    tw_require_entry_owner(requester(), dir_->authority(), *entry_, opened_.data);
    const fs_path data = dir_->data_path(entry_id_);

    if (restore_path_.empty()) {
        if (!stored_restore_path_ok(entry_->restore_path())) cf_throw(vx::EC_DATA_CORRUPTED);
        // "../a/b" from the directory: its parent's a/b, never a walk
        // through the directory itself, which only its owner may search.
        wanted_ = (dir_->path() / entry_->restore_path()).lexically_normal();
    } else {
        wanted_ = restore_path_;
    }
    if (!wanted_.has_root_directory()) cf_throw(vx::EC_NOT_ABSOLUTE_PATH);
    // Only the directory part is resolved: whatever stands at the target's
    // name (a link included, dangling or not) is a taken name, never a path to
    // write through.
    const fs_path name = wanted_.filename();
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw filesystem_error("tw_move_file", data, wanted_, vx::make_error_code(vx::EC_FILE_EXISTS));
    }

    owner_ = tw_quarantine_entry_owner(dir_->authority(), *entry_, opened_.data);
    // The restore acts with a user's credentials: the requester's own, or,
    // when root asks, those of the entry's owner, so that a user who swapped
    // a directory above the original place for a link to a system directory
    // gains nothing. The owner's come from the account database, looked up
    // off this thread unless they are kept.
    if (user_) {
        actor_ = user_;
    } else if (owner_ != 0) {
        actor_ = services_.accounts->find(owner_);
        if (!actor_) {
            wait_for(wait_t::account);
            return;
        }
    }
    place();
}

void restore_op_t::look_up_owner(std::function<void(answer_t)> answer) const {
    struct lookup_t {
        std::shared_ptr<tw_account_credentials_t> accounts;
        std::uint32_t uid;
        tw_credentials_ptr found;
    };
    auto lookup = std::make_shared<lookup_t>(lookup_t{services_.accounts, owner_, nullptr});
    services_.runtime.turn_worker().submit(
        turn_uid_,
        [lookup] {
            try {
                lookup->found = lookup->accounts->get(lookup->uid);
            } catch (const std::exception& e) {
                CF_LOG(CF_WARNING, "Quarantine: account of uid " << lookup->uid << ": " << cf_exception_text(e));
            }
        },
        [lookup, answer = std::move(answer)] { answer(lookup->found); });
}

void restore_op_t::place() {
    const fs_path data = dir_->data_path(entry_id_);
    const fs_path dir_path = wanted_.parent_path();
    const std::string name = wanted_.filename().string();
    boost::system::error_code ec;
    tw_walk_options_t options{actor_.get(), true};
    options.reach_only = true;
    // With root's own rights, no user's link leads the file elsewhere than
    // where it was: the user's own rights follow theirs, as the kernel does.
    options.roots_links_only = !actor_;
    place_ = tw_walk_open_dir(dir_path, options, ec);
    if (!place_) {
        if (ec == boost::system::errc::permission_denied) cf_throw(vx::EC_PERMISSION_DENIED);
        throw filesystem_error("open", dir_path, ec);
    }
    struct stat dir_st;
    if (::fstat(place_.get(), &dir_st) != 0) throw filesystem_error("fstat", dir_path, cf_errno_code(errno));
    // The place as recorded and logged: the directory reached, in its
    // canonical form.
    target_ = tw_canonical(dir_path) / name;

    // Whether the user the restore acts for may put a file there is the
    // kernel's to say, on a file that user makes there.
    const auto require_creation = [&] {
        if (!actor_) return;
        const int err = tw_user_prove_create(actor_.get(), place_.get());
        if (err == EACCES || err == EPERM) cf_throw(vx::EC_PERMISSION_DENIED);
        if (err != 0) throw filesystem_error("open", dir_path, cf_errno_code(err));
    };

    handler_ = tw_quarantine_handlers_allowed(dir_->authority())
                   ? services_.op_handlers.find_restore_qentry_handler(data.string())
                   : nullptr;
    if (handler_) {
        // The client restores; the daemon changes nothing.
        require_creation();
        place_key_ = tw_file_key_t::from_stat(dir_st);
        wait_for(wait_t::restore_handler);
        return;
    }
    // The file that moves is the one opened here: a regular file with no
    // other name and of the entry's owner, so neither a link nor a hard link
    // to someone else's file planted in a user's quarantine ends up restored
    // with a new mode.
    const tw_entry_file_t file = tw_open_entry_file(dir_->dir_fd(), tw_data_name(entry_id_), O_RDONLY, data);
    tw_quarantine_step("restore_opened");
    tw_check_quarantine_data_file(dir_->authority(), *entry_, file.st);
    const tw_file_key_t key = tw_file_key_t::from_stat(file.st);

    // The proof comes before any flag is lifted: a user's own directory
    // that keeps a flag refuses that user, root's restore of its entry
    // included, and nothing the user makes meanwhile finds the flag lifted.
    require_creation();
    // Root's own request has the flags of the data file lifted, on the file
    // checked (whatever the owner of a user's quarantine directory put at its
    // name meanwhile keeps its flags); a user's none. The place's are lifted
    // only for a restore that acts with root's rights: one acting for a user
    // (root's restore of a user's entry included) may put the file only where
    // that user may, and lifts nothing there that the user could not.
    const holder_ptr data_holder = services_.attributes.hold(file.fd.get(), user_.get());
    const holder_ptr dir_holder = services_.attributes.open_at(place_.get(), ".", dir_path, actor_.get());
    tw_quarantine_step("restore_checked");
    // Only the mode the daemon decides lets anybody in: an ACL of the file's
    // own goes before anybody can reach it at its new name.
    if (const int err = tw_remove_access_acl(file.fd.get())) throw filesystem_error("acl", data, cf_errno_code(err));
    tw_move_file_at(dir_->dir_fd(), tw_data_name(entry_id_), key, place_.get(), name, ec);
    if (ec) throw filesystem_error("tw_move_file", data, target_, ec);
    // In a user's quarantine directory its owner may swap the data name
    // between the check and the rename: what root renamed must be the
    // entry's file, and anything else goes back, as that user moves it.
    struct stat moved {};
    if (dir_->authority().users() &&
        (::fstatat(place_.get(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
         tw_file_key_t::from_stat(moved) != key)) {
        if (const int err = tw_user_rename_noreplace(actor_.get(), place_.get(), name.c_str(), dir_->dir_fd(),
                                                     tw_data_name(entry_id_).c_str())) {
            CF_LOG(CF_WARNING, "Quarantine: what took the data name cannot go back: "
                                   << cf_errno_code(err).message() << ": " << tw_quoted_path(target_));
        }
        throw filesystem_error("tw_move_file", data, target_, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    }
    tw_quarantine_step("restore_moved");
    // The quarantined file lost its execute bits; the recorded mode brings
    // them back, as far as the entry's authority lets it, set on the
    // descriptor of the file that was moved.
    if (const auto mode = tw_restore_mode(dir_->authority(), *entry_, static_cast<std::uint32_t>(file.st.st_uid),
                                          requester())) {
        if (::fchmod(file.fd.get(), *mode) != 0) {
            CF_LOG(CF_WARNING, "chmod: " << cf_errno_code(errno).message() << ": " << tw_quoted_path(target_));
        }
    }
    tw_quarantine_step("restore_mode_set");
    boost::system::error_code unlinked;
    tw_remove_at(dir_->dir_fd(), tw_info_name(entry_id_), opened_.info, false, unlinked);
    if (unlinked) {
        CF_LOG(CF_WARNING, "tw_delete_file: " << unlinked.message() << ": "
                                              << tw_quoted_path(tw_info_file_path(dir_->path(), entry_id_)));
    }
    finish();
}

class cure_op_t : public tw_qentry_op_t {
public:
    cure_op_t(std::shared_ptr<const tw_quarantine_dir_t> dir, tw_credentials_ptr user, std::uint32_t turn_uid,
              std::string entry_id, const tw_qentry_services_t& services)
        : tw_qentry_op_t(std::move(dir), std::move(entry_id), services), user_(std::move(user)), turn_uid_(turn_uid) {}

private:
    void first_step() override;
    void next_step(std::optional<answer_t> answer) override {
        if (waiting() == wait_t::healer) {
            const vx::ScanReport* report = answer ? std::get_if<vx::ScanReport>(&*answer) : nullptr;
            carry_out(report ? *report : lost_engine_report());
            return;
        }
        require_handled(answer);
        tw_quarantine_step("cure_info_written");
        done();
    }
    void ask_peer(std::function<void(answer_t)> answer) const override {
        if (waiting() == wait_t::healer) {
            // The engine opens the file by the name it was given until it
            // answers: the descriptor that name leads to (and the staged
            // copy) stay open until then, even when the operation or the
            // healer gave up on it, so that the name never comes to lead to
            // another file the daemon opens meanwhile.
            services_.healer.cure_quarantined_file(
                engine_path_, turn_uid_, [answer = std::move(answer)](const vx::ScanReport& report) { answer(report); },
                held_);
            return;
        }
        update_->handler->async_update_qentry(update_->entry,
                                              [answer = std::move(answer)](const vx::Error& error) { answer(error); });
    }
    // What the healer reports when the engine's link is lost for good.
    vx::ScanReport lost_engine_report() const {
        vx::ScanReport report;
        report.set_object(engine_path_);
        report.set_error(vx::SE_UNEXPECTED_ERROR);
        return report;
    }
    // The engine's report carried out through the descriptors held.
    void carry_out(vx::ScanReport report);
    void done() {
        CF_LOG_USER(CF_NOTICE, user_ ? user_->uid : 0, "Quarantine: cured: " << entry_id_);
        end(entry_);
    }

    // The requester (null: root).
    const tw_credentials_ptr user_;
    const std::uint32_t turn_uid_;
    // What the engine is handed: the entry's data file open read-write and
    // the staged copy it may cure instead; and, once the engine has
    // answered, the flags of the file and the directory lifted for carrying
    // out its answer.
    struct engine_file_t {
        tw_entry_file_t file;
        holder_ptr data_holder;
        holder_ptr dir_holder;
        tw_staged_file_t staged;
    };

    // Held from the checks to the end: the entry read, the file the engine
    // works on, the staging directory, and the client handler that writes
    // the record.
    std::shared_ptr<vx::QEntry> entry_;
    tw_file_key_t info_;
    std::uint32_t owner_ = 0;
    std::shared_ptr<engine_file_t> held_ = std::make_shared<engine_file_t>();
    tw_entry_file_t& file_ = held_->file;
    tw_staged_file_t& staged_ = held_->staged;
    std::shared_ptr<tw_staging_dir_t> staging_;
    std::string engine_path_;
    std::optional<tw_quarantine_dir_t::update_request_t> update_;
};

void cure_op_t::first_step() {
    const tw_quarantine_dir_t::opened_t opened = dir_->open_entry(entry_id_);
    entry_ = opened.entry;
    info_ = opened.info;
    tw_require_entry_owner(user_ ? user_->uid : 0, dir_->authority(), *entry_, opened.data);
    const fs_path data = dir_->data_path(entry_id_);
    file_ = tw_open_entry_file(dir_->dir_fd(), tw_data_name(entry_id_), O_RDWR, data);
    tw_check_quarantine_data_file(dir_->authority(), *entry_, file_.st);
    owner_ = tw_quarantine_entry_owner(dir_->authority(), *entry_, file_.st);

    // The engine opens the file the daemon holds, by a name nobody can
    // redirect; where the system has none, a copy only root can reach. The
    // staging directory is also the one place a cleaned copy may come from.
    staging_ = open_staging_dir(services_.runtime);
    engine_path_ = tw_descriptor_path(file_.fd.get());
    if (engine_path_.empty()) {
        boost::system::error_code ec;
        staged_ = staging_->stage(file_.fd.get(), tw_cure_copy_max_size, ec);
        if (ec) throw filesystem_error("stage", data, ec);
        engine_path_ = staged_.path();
    }
    wait_for(wait_t::healer);
}

void cure_op_t::carry_out(vx::ScanReport report) {
    tw_quarantine_step("cure_reported");
    const fs_path data = dir_->data_path(entry_id_);
    const int dir = dir_->dir_fd();
    // Root's cure has the flags of the file and the directory lifted for
    // carrying out the engine's answer only, never across the engine's wait,
    // when the directory's owner could use them; a user's cure lifts none.
    // Lifted through the descriptors held since the check: whatever the
    // directory's owner put at the data name meanwhile keeps its flags.
    held_->data_holder = services_.attributes.hold(file_.fd.get(), user_.get());
    held_->dir_holder = services_.attributes.hold(dir, user_.get());
    // The report names what the engine was given; the entry's own file is what
    // the record keeps.
    if (report.object() == engine_path_) report.set_object(data.string());

    // A cleaned copy is taken only from the staging directory, where nobody
    // but root renames anything; any other place is refused untouched.
    std::optional<engine_copy_t> copy;
    if (report.has_new_path()) {
        std::string name = staging_->name_inside(report.new_path());
        if (name.empty()) {
            CF_LOG(CF_WARNING, "Quarantine: cleaned copy outside the staging directory refused: "
                                   << tw_quoted_path(report.new_path()));
            throw filesystem_error("rename", fs_path(report.new_path()), data,
                                   vx::make_error_code(vx::EC_PERMISSION_DENIED));
        }
        copy.emplace(staging_, std::move(name));
    }

    bool rewrite = true;
    if (report.cured_by_deletion()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id_ << ": Cured by deletion");
        // A cleaned copy becomes the entry's data below; otherwise the entry
        // goes, data file first, so no data file is ever left without its
        // info file.
        if (!copy) {
            rewrite = false;
            boost::system::error_code ec;
            tw_remove_at(dir, tw_data_name(entry_id_), tw_file_key_t::from_stat(file_.st), false, ec);
            if (ec && ec != boost::system::errc::no_such_file_or_directory) {
                throw filesystem_error("tw_delete_file", data, ec);
            }
            tw_quarantine_step("cure_data_unlinked");
            boost::system::error_code unlinked;
            tw_remove_at(dir, tw_info_name(entry_id_), info_, false, unlinked);
            if (unlinked) {
                CF_LOG(CF_WARNING, "Delete: " << tw_quoted_path(tw_info_file_path(dir_->path(), entry_id_)) << ": "
                                              << unlinked.message());
            }
        }
    } else if (report.cured()) {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id_ << ": Cured");
        // The engine cured the staged copy in place: its work goes back into
        // the held file.
        if (staged_.valid() && !copy) {
            boost::system::error_code ec;
            tw_copy_sparse(staged_.fd(), file_.fd.get(), tw_cure_copy_max_size, ec);
            if (ec) throw filesystem_error("copy", data, ec);
        }
    } else if (tw_report_has_virus(report) || tw_report_has_error(report)) {
        const int error = report.has_error() ? static_cast<int>(report.error()) : vx::SE_CAN_NOT_BE_CURED;
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id_ << ": " << cf_enum_text<vx::ScanError>(error));
        cf_throw(static_cast<vx::ErrorCode>(cf_scan_error_to_proto(error)));
    } else {
        CF_LOG(CF_DEBUG, "QuarantineDir: " << entry_id_ << ": Detection disappeared");
    }

    if (copy) {
        // The copy becomes a new data file made by the daemon in the held
        // directory, owned by the entry's owner, with the permission bits the
        // data file had: never root's file in a user's entry, never a mode
        // from the engine's file.
        const fs_path shown(report.new_path());
        const tw_entry_file_t cleaned = tw_open_entry_file(copy->dir(), copy->name(), O_RDONLY, shown);
        if (!S_ISREG(cleaned.st.st_mode)) {
            throw filesystem_error("rename", shown, data, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        }
        tw_place_copy_at(dir, tw_data_name(entry_id_), cleaned.fd.get(), owner_, file_.st.st_gid,
                         file_.st.st_mode & 0666, tw_cure_copy_max_size, data);
        report.clear_new_path();
        tw_quarantine_step("cure_data_replaced");
    }

    tw_append_entry_record(*entry_, vx::QENTRY_ACTION_CURE);
    *entry_->mutable_history(entry_->history_size() - 1)->mutable_rescan_report() = report;
    if (!rewrite) {
        done();
        return;
    }
    update_ = dir_->write_info(*entry_, services_);
    if (update_) {
        wait_for(wait_t::update_handler);
        return;
    }
    tw_quarantine_step("cure_info_written");
    done();
}

}  // namespace

tw_qentry_op_t::tw_qentry_op_t(std::shared_ptr<const tw_quarantine_dir_t> dir, std::string entry_id,
                               const tw_qentry_services_t& services)
    : dir_(std::move(dir)), entry_id_(std::move(entry_id)), services_(services) {}

tw_qentry_op_t::~tw_qentry_op_t() = default;

std::unique_ptr<tw_qentry_op_t> tw_qentry_op_t::make(std::shared_ptr<const tw_quarantine_dir_t> dir,
                                                     vx::QEntryAction action, tw_credentials_ptr user,
                                                     std::uint32_t turn_uid, const std::string& entry_id,
                                                     const std::string& restore_path,
                                                     const tw_qentry_services_t& services) {
    if (user && user->is_root()) user.reset();
    switch (action) {
        case vx::QENTRY_ACTION_DELETE:
            return std::make_unique<delete_op_t>(std::move(dir), std::move(user), entry_id, services);
        case vx::QENTRY_ACTION_RESTORE:
            return std::make_unique<restore_op_t>(std::move(dir), std::move(user), turn_uid, entry_id, restore_path,
                                                  services);
        case vx::QENTRY_ACTION_CURE:
            return std::make_unique<cure_op_t>(std::move(dir), std::move(user), turn_uid, entry_id, services);
        default:
            cf_throw(vx::EC_INVALID_OPERATION, "op_request");
    }
}

void tw_qentry_op_t::start() {
    check_off_io(services_, __PRETTY_FUNCTION__);
    first_step();
}

void tw_qentry_op_t::resume(std::optional<answer_t> answer) {
    check_off_io(services_, __PRETTY_FUNCTION__);
    if (waiting_ == wait_t::none) cf_throw(vx::EC_INVALID_STATE, "resume");
    next_step(std::move(answer));
}

void tw_qentry_op_t::ask(std::function<void(answer_t)> answer) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    ask_peer(std::move(answer));
}

void tw_qentry_op_t::end(std::shared_ptr<vx::QEntry> entry) {
    entry_ = std::move(entry);
    waiting_ = wait_t::none;
}

bool tw_qentry_op_t::entry_exists() const {
    struct stat st;
    return ::fstatat(dir_->dir_fd(), tw_info_name(entry_id_).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
