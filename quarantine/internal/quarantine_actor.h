// The quarantine's file-system side for the quarantine engine: it answers the
// index's requests on the quarantine directories (tw_quarantine_cache_t's
// delegate: taking and selecting a directory, reading and listing its
// entries, finding home and volume quarantines) and begins the operations on
// entries (deleting, restoring and curing them). One directory is current at
// a time, held by descriptor (quarantine_dir.h); the other operations act on
// it.
//
// What one request of the service learns on the way (the entries that
// changed, the directories found and found gone, the rows left to a resync,
// whether vmon must sync) is kept in that request's request_t: a step lends
// it to the actor for one call of the index (`serving`), and the service
// reads it when the step is done. Of the service the actor asks one thing
// only (quarantine_actor_owner_t): whether an operation in flight holds an
// entry, so that a sync leaves that entry's files alone.
//
// The identity of every directory it took (device, inode, by path) is kept
// here, for the life of the engine: the index's rows are rebuilt from the disk
// and shared with other programs, so an operation selects a directory only by
// the identity the daemon recorded, never by what a path leads to now.
//
// Quarantine thread only, one request at a time; no lock of its own. Errors of
// the entry operations pass through unchanged; an unsupported action throws
// EC_INVALID_OPERATION. An operation begun on the current directory holds it
// (and runs in steps of its own, qentry_op.h) after another one is current. While the actor lives, every entry the quarantine
// store adds reaches the function given at construction (on the I/O thread,
// where the store announces it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "core/principal.h"
#include "quarantine/internal/quarantine_index.h"
#include "quarantine/qentry_op.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_engine.h"

class tw_quarantine_t;

// What the actor asks of the service that owns it (quarantine thread).
class quarantine_actor_owner_t {
public:
    // Whether an operation in flight holds the entry `uuid` of the directory
    // `dir` (its dev and ino).
    virtual bool entry_held(const vx::FileStat& dir, const std::string& uuid) const = 0;

protected:
    ~quarantine_actor_owner_t() = default;
};

class quarantine_actor_t : public tw_quarantine_cache_t::delegate_t {
public:
    using path_t = tw_quarantine_engine_t::path_t;
    using paths_t = tw_quarantine_engine_t::paths_t;
    using strings_t = tw_quarantine_engine_t::strings_t;
    using entry_added_t = tw_quarantine_engine_t::delegate_t::entry_added_t;

    // What one request of the service learns through the index's calls.
    struct request_t {
        // Set by the service: whether directories found gone are kept in
        // `removed` (else the index alone forgets them), and the principal
        // of an operation on an entry, for vmon's entries (forward_to_vmon).
        bool report_removed = false;
        std::optional<tw_principal_t> principal;
        // Set by the service for a discovery a user asked: the credentials
        // its walks are made with (find_qdir for that user's uid).
        tw_credentials_ptr asker;

        // What changed, for the subscribers.
        tw_quarantine_connection_t::ids_t changed;
        // The index met vmon's directory or finished a subscription's pass.
        bool vmon = false;
        // Directories a discovery found.
        strings_t found;
        // Directories found gone.
        strings_t removed;
        // Directories a sync left to the next index after a switch (resync_later).
        std::vector<std::pair<path_t, std::optional<tw_file_key_t>>> stale;
    };

    // For as long as it lives (one full expression: a call of the index),
    // the actor answers for `request`.
    class serving_t {
    public:
        serving_t(quarantine_actor_t& actor, request_t& request) : actor_(actor) { actor_.request_ = &request; }
        ~serving_t() { actor_.request_ = nullptr; }
        serving_t(const serving_t&) = delete;
        serving_t& operator=(const serving_t&) = delete;
        tw_quarantine_cache_t::delegate_t& operator*() const { return actor_; }

    private:
        quarantine_actor_t& actor_;
    };
    // cache.call(..., *actor.serving(request))
    serving_t serving(request_t& request) { return serving_t(*this, request); }

    // Hears `store`'s new entries (entry_added) for as long as it lives; the
    // operations on entries use `services`; asks `owner` of held entries.
    quarantine_actor_t(tw_quarantine_t& store, const tw_qentry_services_t& services, entry_added_t entry_added,
                       const quarantine_actor_owner_t& owner);
    ~quarantine_actor_t() override;

    // Each drops the current directory first. select_qdir: the directory
    // recorded at `path`, held only while it is still the recorded one
    // (held_qdir.h); adopt_qdir: the directory at `path` as it is now, its
    // identity recorded; find_qdir: discovery's check of a candidate of
    // `asker` (nothing recorded, no current directory), walked with the
    // request's `asker` credentials (a uid the request names no credentials
    // for is a fault: std::logic_error).
    // Nothing usable: an empty record and no current directory.
    vx::FileStat select_qdir(const path_t& path) override;
    vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) override;
    vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical,
                           std::size_t& elements) override;
    // find_qdir and adopt_qdir in steps; the adoption's `take` records the
    // identity and makes the directory current.
    std::unique_ptr<tw_qdir_look_t> find_qdir_in_steps(const path_t& written, std::uint32_t asker) override;
    std::unique_ptr<tw_qdir_look_t> adopt_qdir_in_steps(const path_t& path,
                                                        const std::optional<tw_file_key_t>& expected) override;
    bool forgettable(const path_t& path) override;
    // Whether `entry` is the principal `uid`'s by the rule of
    // entry_authority.h (tw_entry_is_principals: root's always; else its
    // directory's owner, or the uid a record of root's own kind names), its
    // directory being the one recorded at `dir` and held by that identity
    // (it becomes current); false when the directory cannot be held so.
    bool entry_is_principals(const path_t& dir, const vx::QEntry& entry, std::uint32_t uid);
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override;
    void home_quarantines(paths_t& list) override;
    void volume_quarantines(paths_t& list) override;
    // A failed read: a Warning and nothing.
    strings_t list_uuids() override;
    // The current directory, held by the entries object for its whole life.
    std::unique_ptr<tw_qdir_entries_t> hold_entries() override;
    bool is_vmon_quarantine() override;

    // Into the request served: what changed, the directories found and
    // found gone, the rows left to a resync, vmon's turn.
    void add_changed_id(const tw::QEntryId& id) override;
    void scan_complete() override;
    void quarantine_found(const path_t& path) override;
    void quarantine_removed(const path_t& path) override;
    void resync_later(const path_t& path, const std::optional<tw_file_key_t>& identity) override;
    // The owner's holds.
    bool held(const vx::FileStat& dir, const std::string& uuid) override;
    // An operation's principal that is not root acts on vmon's entry only
    // when the entry is its own (entry_is_principals): else an Error line,
    // at most once a minute per uid, and EC_PERMISSION_DENIED.
    void forward_to_vmon(const vx::QEntry& entry, const path_t& dir) override;

    // The operation `action` (delete, restore or cure) for `user` (null:
    // root's request) on `entry`, over the current directory, which it holds
    // from now on (qentry_op.h; a cure takes the healer's turns of
    // `turn_uid`, a restore's account lookup one of them). Nothing is done yet;
    // anything else (rescan included) throws EC_INVALID_OPERATION and
    // touches nothing.
    std::unique_ptr<tw_qentry_op_t> begin_op(const vx::QEntry& entry, vx::QEntryAction action,
                                             const std::string& restore_path, tw_credentials_ptr user,
                                             std::uint32_t turn_uid);

private:
    const tw_quarantine_dir_t& current() const;
    // The request served; an index call outside `serving` is a fault.
    request_t& request() const;
    // The credentials discovery walks with for `asker` (null for root).
    tw_credentials_ptr asker_credentials(std::uint32_t asker) const;
    class adopt_look_t;
    // Makes `held` current and records its identity.
    vx::FileStat make_current(tw_held_qdir_t held);
    // Ends an adoption of `path`: `held` made current, or nothing current
    // and no identity kept.
    vx::FileStat adopted(const path_t& path, std::optional<tw_held_qdir_t> held);

    tw_qentry_services_t services_;
    boost::signals2::scoped_connection entry_added_;
    const quarantine_actor_owner_t& owner_;
    request_t* request_ = nullptr;
    // Shared with the operations begun on it, which hold it to their end.
    std::shared_ptr<const tw_quarantine_dir_t> qdir_;
    // The identity taken for each directory path.
    std::map<std::string, tw_file_key_t> known_;
};
