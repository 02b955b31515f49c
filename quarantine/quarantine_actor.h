// The quarantine's file-system side for the quarantine engine: it carries out
// on the quarantine directories what the index's requests need (choosing a
// directory, reading and listing its entries, finding home and volume
// quarantines, deleting, restoring and curing entries). One directory is
// current at a time, chosen by select_qdir; the other operations act on it.
//
// Quarantine thread only, one request at a time; no lock of its own. Errors of
// the entry operations pass through unchanged; an unsupported action throws
// EC_INVALID_OPERATION. While the actor lives, every entry the quarantine
// store adds reaches the function given at construction (on the I/O thread,
// where the store announces it).
#pragma once

#include <functional>
#include <memory>

#include <boost/signals2/connection.hpp>

#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_engine.h"

class tw_inventory_t;

class quarantine_actor_t : public tw_quarantine_engine_t::quarantine_t {
public:
    using entry_added_t = tw_quarantine_engine_t::delegate_t::entry_added_t;

    quarantine_actor_t(tw_inventory_t& inventory, entry_added_t entry_added);
    ~quarantine_actor_t() override;

    // Drops the current directory first; a missing path, one through a
    // non-directory, a link loop, a link or a non-directory: empty record and
    // no current directory. Other lstat failures throw "lstat".
    vx::FileStat select_qdir(const path_t& path) override;
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override;
    void home_quarantines(paths_t& list) override;
    void volume_quarantines(paths_t& list) override;
    // Unopenable directory: a Warning and nothing; a failed read: "readdir".
    strings_t list_uuids() override;
    bool is_vmon_quarantine() override;
    path_t canonical(const path_t& path) override;
    // Delete, restore or cure; anything else (rescan included) throws
    // EC_INVALID_OPERATION and touches nothing.
    bool op_request(vx::QEntry& entry, vx::QEntryAction action, const std::string& restore_path,
                    std::uint32_t uid) override;

private:
    const tw_quarantine_dir_t& current() const;

    tw_inventory_t& inventory_;
    boost::signals2::scoped_connection entry_added_;
    std::unique_ptr<tw_quarantine_dir_t> qdir_;
};
