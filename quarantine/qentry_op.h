// An operation on one quarantine entry as the quarantine engine runs it:
// delete, restore or cure, in steps on the quarantine thread. Between two
// steps the operation may wait on another process: a client's restore
// handler (restore), the healer and then a client's update handler (cure),
// or on the account database: root's restore of a user's entry looks up the
// owner's credentials (kept a short while, tw_account_credentials_t) on the
// runtime's worker in the request's turn, never on the quarantine thread,
// which every user shares.
// The wait belongs to whoever drives the operation: it asks the peer on the
// I/O thread (`ask`), keeps the time limit of that kind of wait
// (quarantine_engine.h) and resumes the operation with the answer, or with
// none once the limit has passed, which fails the operation as the loss of
// that peer's link fails it: a cure with the healer's report of a lost
// engine (SE_UNEXPECTED_ERROR, nothing changed), a restore or update with
// EC_LINK_DISCONNECTED, an account lookup (the driver gives it a handler's
// limit) with EC_NOT_READY. Meanwhile the thread serves everyone else.
//
// Whatever the operation checked and acts through stays held in it across a
// wait: the directory (shared with whoever holds it), the entry's data file,
// the staged copy, the file flags lifted, the restore's directory. The file a
// cure hands the engine by name stays open until the healer answers, even
// when the operation gave up on it, so the name never leads elsewhere. The checks
// and the acts, their order and their errors are those quarantine_dir.h
// gives delete_qentry, restore_qentry and cure_qentry: the requester's right
// to the entry is tested before anything else, and a restore brings back the
// mode tw_restore_mode allows. An operation that ended logs its Notice line
// ("Quarantine: deleted: ", "restored to ", "cured: ").
//
// Threads: `start` and `resume` on the quarantine thread, never on the I/O
// thread (they may block on the file system); `ask` on the I/O thread
// (asserted in sanitizer builds). The driver calls them one at a time:
// `start`, then while `waiting()` names a peer, `ask` and `resume`. The object
// may be destroyed on either thread; it then lets go of what it holds
// (flags restored, the staged copy removed). Failures throw out of `start`
// and `resume`; the operation is over then and its entry as it was, except
// what the peer did while it had the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/credentials.h"
#include "error.pb.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_dir.h"
#include "scan_report.pb.h"

class tw_qentry_op_t {
public:
    enum class wait_t { none, healer, restore_handler, update_handler, account };
    // The healer's report, a client handler's answer (code 0 or none:
    // success), or the account database's credentials (null: the lookup
    // failed).
    using answer_t = std::variant<vx::ScanReport, vx::Error, tw_credentials_ptr>;

    // `action` for `user` (null or root: root's request; any other user
    // must own the entry and its data file, tw_require_entry_owner, tested
    // before anything else) on the entry `entry_id` of `dir`. Nothing is done
    // before `start`.
    //
    // Delete: tw_quarantine_dir_t::delete_qentry, without a wait.
    //
    // Restore: moves the entry's file to `restore_path` (absolute; empty: the
    // place it was quarantined from) and removes the entry; with a client's
    // restore handler for the data file's path (entries of the daemon's kind
    // only) the client does it and the daemon changes nothing. The restore
    // acts with the requester's own credentials, or with those of the
    // entry's owner (the account database's) when root asks for a user's
    // entry: the directory is reached as that user, and the kernel decides
    // whether it may make a file there, by a file made there as that user
    // (tw_user_prove_create), before root's request lifts any flag, so that
    // the owner's immutable directory refuses root's restore of its entry
    // too; only then does root rename the entry's file in,
    // never over anything, checked after the rename to be that file (else it
    // goes back, as the user). No flag is lifted for a user's request. The
    // restored file keeps its owner and group, loses any ACL of its own
    // before anyone else can reach it, and gets the mode tw_restore_mode
    // allows. Errors: EC_NOT_ABSOLUTE_PATH (20), EC_DATA_CORRUPTED (26, a
    // stored place outside the form "../a/b"), "open" (the restore directory),
    // EC_PERMISSION_DENIED (24: refused by the kernel to that user, an
    // immutable directory included), EC_NOT_A_REGULAR_FILE (33),
    // "tw_move_file" with EC_FILE_EXISTS (27), EC_FILE_WAS_CHANGED (32) or the
    // system error, EC_NOT_READY (9: the owner's account could not be looked
    // up), or the handler's code.
    //
    // Cure: has the healer rescan the entry's file with cure, in the turn of
    // `turn_uid`, and records the outcome. Cured by deletion: the entry goes
    // (unless the engine left a cleaned copy); cured or clean: the info file
    // is rewritten (write_info; through a client's update handler when it
    // takes it); still a threat or an error: the mapped error code
    // (EC_CAN_NOT_BE_CURED by default) and nothing changes. A cleaned copy is
    // taken only from the staging directory; it becomes the data file, owned
    // by the entry's owner.
    //
    // Any other action: EC_INVALID_OPERATION, at once.
    static std::unique_ptr<tw_qentry_op_t> make(std::shared_ptr<const tw_quarantine_dir_t> dir,
                                                vx::QEntryAction action, tw_credentials_ptr user,
                                                std::uint32_t turn_uid,
                                                const std::string& entry_id, const std::string& restore_path,
                                                const tw_qentry_services_t& services);
    virtual ~tw_qentry_op_t();
    tw_qentry_op_t(const tw_qentry_op_t&) = delete;
    tw_qentry_op_t& operator=(const tw_qentry_op_t&) = delete;

    // Runs until the operation ends or waits.
    void start();
    // Goes on with the peer's answer; none: it did not answer in time.
    void resume(std::optional<answer_t> answer);
    // The peer the operation waits for; none before `start` and once ended.
    wait_t waiting() const { return waiting_; }
    // Asks that peer; `answer` gets what it says, on the I/O thread, at most
    // once (never, when it never answers).
    void ask(std::function<void(answer_t)> answer) const;

    // Once ended: the entry as the operation left it, with its history
    // record appended, and whether its info file still stands.
    const std::shared_ptr<vx::QEntry>& entry() const { return entry_; }
    bool entry_exists() const;
    const tw_quarantine_dir_t& dir() const { return *dir_; }

protected:
    tw_qentry_op_t(std::shared_ptr<const tw_quarantine_dir_t> dir, std::string entry_id,
                   const tw_qentry_services_t& services);

    // Steps of the operation, on the quarantine thread: each runs until the
    // operation ends (`end`) or waits (`wait_for`).
    virtual void first_step() = 0;
    virtual void next_step(std::optional<answer_t> answer) = 0;
    virtual void ask_peer(std::function<void(answer_t)> answer) const = 0;

    void wait_for(wait_t peer) { waiting_ = peer; }
    void end(std::shared_ptr<vx::QEntry> entry);

    const std::shared_ptr<const tw_quarantine_dir_t> dir_;
    const std::string entry_id_;
    const tw_qentry_services_t services_;

private:
    wait_t waiting_ = wait_t::none;
    std::shared_ptr<vx::QEntry> entry_;
};
