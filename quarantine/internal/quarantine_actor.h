// The quarantine's file-system side for the quarantine engine: it carries out
// on the quarantine directories what the index's requests need (taking and
// selecting a directory, reading and listing its entries, finding home and
// volume quarantines, deleting, restoring and curing entries). One directory
// is current at a time, held by descriptor (quarantine_dir.h); the other
// operations act on it.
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

#include <boost/signals2/connection.hpp>

#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_engine.h"

class tw_quarantine_t;

class quarantine_actor_t : public tw_quarantine_engine_t::quarantine_t {
public:
    using entry_added_t = tw_quarantine_engine_t::delegate_t::entry_added_t;

    // Hears `store`'s new entries (entry_added) for as long as it lives; the
    // operations on entries use `services`.
    quarantine_actor_t(tw_quarantine_t& store, const tw_qentry_services_t& services, entry_added_t entry_added);
    ~quarantine_actor_t() override;

    // Each drops the current directory first. select_qdir: the directory
    // recorded at `path`, held only while it is still the recorded one
    // (held_qdir.h); adopt_qdir: the directory at `path` as it is now, its
    // identity recorded; find_qdir: discovery's check of a candidate of
    // `asker` (nothing recorded, no current directory).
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
    bool entry_is_principals(const path_t& dir, const vx::QEntry& entry, std::uint32_t uid) override;
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override;
    void home_quarantines(paths_t& list) override;
    void volume_quarantines(paths_t& list) override;
    // A failed read: a Warning and nothing.
    strings_t list_uuids() override;
    // The current directory, held by the entries object for its whole life.
    std::unique_ptr<tw_qdir_entries_t> hold_entries() override;
    bool is_vmon_quarantine() override;
    // Delete, restore or cure; anything else (rescan included) throws
    // EC_INVALID_OPERATION and touches nothing.
    std::unique_ptr<tw_qentry_op_t> begin_op(const vx::QEntry& entry, vx::QEntryAction action,
                                             const std::string& restore_path, std::uint32_t uid,
                                             std::uint32_t turn_uid) override;

private:
    const tw_quarantine_dir_t& current() const;
    class adopt_look_t;
    // Makes `held` current and records its identity.
    vx::FileStat make_current(tw_held_qdir_t held);
    // Ends an adoption of `path`: `held` made current, or nothing current
    // and no identity kept.
    vx::FileStat adopted(const path_t& path, std::optional<tw_held_qdir_t> held);

    tw_qentry_services_t services_;
    boost::signals2::scoped_connection entry_added_;
    // Shared with the operations begun on it, which hold it to their end.
    std::shared_ptr<const tw_quarantine_dir_t> qdir_;
    // The identity taken for each directory path.
    std::map<std::string, tw_file_key_t> known_;
};
