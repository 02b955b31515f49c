// The quarantine front used by threat neutralization: it moves a threat's file
// into a quarantine directory (announcing each new entry on `entry_added`),
// deletes a threat's file, and tells the scanners which paths are quarantine
// data files.
//
// Threads: `async_quarantine`, `async_delete`, every callback, the handler
// calls and `entry_added` belong to the I/O thread (asserted). The file-system
// work runs on the store's worker. `is_quarantine_file` is pure and callable
// from any thread.
//
// Both act on the file its caller checked and holds open with its directory
// (core/held_file.h, `keep_directory`): the link count and the identity are
// read on that descriptor, the file flags lifted and restored through the
// file's and the directory's descriptors, and the move or the removal is made
// by that directory descriptor and the file's name there. Nothing is found
// again by its path, and nothing is opened again as root on a path a user
// could swap. The file's path only chooses the quarantine directory, names
// the place a restore goes back to, and finds a client's handler.
//
// Whether a user may take the file from its name is the kernel's to say, on
// the act itself, never on a reading of modes: a user's request (a non-root
// `user`) removes the name with the user's own credentials
// (tw_user_remove_held in core/user_fs.h: renamed away, checked to be the
// held file, unlinked; anything swapped in at the name goes back and is never
// removed). A quarantine for a user first links the held file into the
// quarantine as root, then the user's removal must take its one other name,
// else the link goes again; root's quarantine is one rename, the data name
// checked after it. A deletion needs no right to write the file itself, only
// what unlink needs. No flag is lifted for a user (core/attribute_manager.h):
// what the user cannot remove (a sticky directory's other files, a directory
// an ACL closes, an immutable or append-only file or directory) is refused
// with EC_PERMISSION_DENIED and nothing changes. A handler acts as root, so a
// user's request reaches it only once the user's removal of the name was
// proved (renamed away and back). A quarantine for a user killed between the
// link and the removal leaves the file at its place and linked into the
// quarantine, an entry every operation refuses for its two links.
//
// A file with more than one link is never quarantined, whoever asks: another
// name of it may be anybody's, and moving the shared file would take it from
// its owner and leave an entry no one can act on. The store refuses it
// (EC_PERMISSION_DENIED, a Warning that names the link count) before a
// handler is chosen and before anything moves, and reads the count again on
// the descriptor after the move: a file that gained a link meanwhile is moved
// back to its name and refused. A deletion removes only the name it was
// handed, as unlink does.
//
// A quarantine writes the entry's info file first, then moves the file in
// (never a copy: another volume is an error); a failed move removes the info
// file again, and the quarantine directory's lock (qdir_lock.h) is held from
// the info write through the move, so a reader never takes a half-made entry
// for a leftover. The data file's mode is then set on the held descriptor,
// its access ACL removed first.
// When a client registered as the quarantine or delete handler of the path,
// the store does nothing to the file and the client's answer is the result.
//
// Jobs run on the store's own worker (core/turn_worker.h), users in turn: a
// job is queued by the uid whose turn it takes, so one user's many requests
// delay root's flow actions and every other user's by at most one job each.
//
// Failures never leave a job: each request's callback is called exactly once
// with the error code (a quarantine failure also logs a Warning), except that
// jobs still queued when the store is destroyed are dropped unanswered, and a
// handler that never answers never completes. The threat record is copied on
// the I/O thread; the worker never touches the caller's record. The flags a
// job lifted stay lifted until its callback (and, for a quarantine, the
// announcement) has run on the I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "cf/liveness.h"
#include "core/credentials.h"
#include "core/runtime.h"
#include "core/turn_worker.h"
#include "quarantine.pb.h"

class tw_attribute_manager_t;
class tw_held_file_t;
class tw_op_handler_registry_t;
class tw_threat_t;

class tw_quarantine_t {
public:
    // Success is an error code of value 0.
    using quarantine_done_t = std::function<void(const boost::system::error_code&)>;
    using delete_done_t = std::function<void(boost::system::error_code)>;

    // Starts no thread. Callbacks run on `io`; a quarantine or delete that a
    // client handles goes to that client (`op_handlers`); flags are lifted
    // through `attributes`.
    tw_quarantine_t(boost::asio::io_context& io, tw_attribute_manager_t& attributes,
                    tw_op_handler_registry_t& op_handlers);
    // Stops the worker; queued jobs are dropped without their callbacks,
    // and a handler's later answer reaches no one.
    ~tw_quarantine_t();
    tw_quarantine_t(const tw_quarantine_t&) = delete;
    tw_quarantine_t& operator=(const tw_quarantine_t&) = delete;

    // Moves the threat's file, held as `file` (with its directory), into
    // quarantine for `user` (null: with root rights), in the turn of
    // `turn_uid`. On success `done` runs first, then `entry_added` with the
    // new entry.
    void async_quarantine(std::uint32_t turn_uid, tw_credentials_ptr user, const std::shared_ptr<tw_threat_t>& threat,
                          std::shared_ptr<tw_held_file_t> file, quarantine_done_t done);

    // Removes the name of the threat's file, held as `file` (with its
    // directory), for `user` (null: with root rights) when it is still the
    // detected regular file, in the turn of `turn_uid`.
    void async_delete(std::uint32_t turn_uid, tw_credentials_ptr user, const std::shared_ptr<tw_threat_t>& threat,
                      std::shared_ptr<tw_held_file_t> file, const delete_done_t& done);

    // True when the whole path names a quarantine data file (the rule is
    // tw_is_quarantine_file, which the scanners apply without the quarantine).
    static bool is_quarantine_file(const std::string& path);

    // Raised on the I/O thread once for every entry a quarantine produced.
    tw_signal_t<void(const std::shared_ptr<vx::QEntry>&)> entry_added;

private:
    struct job_t;

    // Bodies of the jobs, on the worker.
    void do_quarantine(job_t& job);
    void do_delete(job_t& job);

    boost::asio::io_context& io_;
    tw_attribute_manager_t& attributes_;
    tw_op_handler_registry_t& op_handlers_;
    tw_turn_worker_t worker_;
    // Ends with the store: completions that arrive later (a handler's
    // answer) do nothing.
    cf_liveness_t liveness_;
};
