// Inside the quarantine engine: what one request lends the cache (the
// file-system side, the collection of what changed, the holds), and the
// state a request in steps keeps between them. Not for use outside
// quarantine_engine.cpp and quarantine_discovery.cpp.
//
// Threads: filled on the quarantine thread by a step, read on the I/O thread
// by that step's completion, never both at once: one step of a request runs
// at a time, and its completion runs after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/principal.h"
#include "quarantine/internal/quarantine_service.h"

class tw_quarantine_engine_t::impl_t::actor_t : public tw_quarantine_cache_t::delegate_t {
public:
    using path_t = tw_quarantine_engine_t::path_t;
    using paths_t = tw_quarantine_engine_t::paths_t;

    explicit actor_t(impl_t& service) : service_(service), fs_(*service.quarantine_) {}

    vx::FileStat select_qdir(const path_t& path) override { return fs_.select_qdir(path); }
    vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) override {
        return fs_.adopt_qdir(path, expected);
    }
    vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical,
                           std::size_t& elements) override {
        return fs_.find_qdir(written, asker, canonical, elements);
    }
    std::unique_ptr<tw_qdir_look_t> find_qdir_in_steps(const path_t& written, std::uint32_t asker) override {
        return fs_.find_qdir_in_steps(written, asker);
    }
    std::unique_ptr<tw_qdir_look_t> adopt_qdir_in_steps(const path_t& path,
                                                        const std::optional<tw_file_key_t>& expected) override {
        return fs_.adopt_qdir_in_steps(path, expected);
    }
    bool forgettable(const path_t& path) override { return fs_.forgettable(path); }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override { return fs_.read_entry(entry_id); }
    std::vector<std::string> list_uuids() override { return fs_.list_uuids(); }
    std::unique_ptr<tw_qdir_entries_t> hold_entries() override { return fs_.hold_entries(); }
    void home_quarantines(paths_t& list) override { fs_.home_quarantines(list); }
    void volume_quarantines(paths_t& list) override { fs_.volume_quarantines(list); }
    bool is_vmon_quarantine() override { return fs_.is_vmon_quarantine(); }
    void add_changed_id(const tw::QEntryId& id) override { *changed.Add() = id; }
    void scan_complete() override { vmon = true; }
    void quarantine_found(const path_t& path) override { found.push_back(path.string()); }
    void quarantine_removed(const path_t& path) override {
        if (report_removed) removed.push_back(path.string());
    }
    bool held(const vx::FileStat& dir, const std::string& uuid) override { return service_.entry_held(dir, uuid); }
    void resync_later(const path_t& path, const std::optional<tw_file_key_t>& identity) override {
        stale.emplace_back(path, identity);
    }

    // What changed, for the subscribers (taken by the completion).
    ids_t changed;
    // The cache met vmon's directory or finished a subscription scan.
    bool vmon = false;
    // Directories the discovery found.
    strings_t found;
    // Directories found gone, reported to the service when asked for.
    bool report_removed = false;
    strings_t removed;
    // Directories whose rows the step could not write, for resync_stale.
    std::vector<std::pair<path_t, std::optional<tw_file_key_t>>> stale;

protected:
    impl_t& service_;
    tw_quarantine_engine_t::quarantine_t& fs_;
};

// A discovery between its steps.
struct tw_quarantine_engine_t::impl_t::discovery_run_t {
    discovery_run_t(impl_t& service, quarantine_client_ptr client, std::uint32_t turn)
        : state(std::move(client)), turn_uid(turn), actor(std::make_shared<actor_t>(service)) {}

    // The client asking (null: the filling of a new index, numbered
    // `opening`), whose turns it takes, what it named and as whom.
    quarantine_client_ptr state;
    std::uint32_t turn_uid;
    std::uint64_t opening = 0;
    strings_t paths;
    std::uint32_t asker = 0;
    std::shared_ptr<actor_t> actor;
    tw_quarantine_cache_t::discovery_t discovery;
    bool begun = false;
    bool walked = false;
    bool recorded = false;
    // What the clients' handlers added, not yet given to the cache.
    std::optional<strings_t> handed;
};

// A client's subscription between its steps: the generation of the index it
// counts in (0 before its first step).
struct tw_quarantine_engine_t::impl_t::subscription_run_t {
    explicit subscription_run_t(impl_t& service) : actor(std::make_shared<actor_t>(service)) {}

    std::shared_ptr<actor_t> actor;
    std::uint64_t generation = 0;
    tw_quarantine_cache_t::subscription_t subscription;
    bool done = false;
};

// An operation on an entry between its steps.
struct tw_quarantine_engine_t::impl_t::op_run_t {
    op_run_t(quarantine_client_ptr client, const tw_principal_t& who) : state(std::move(client)), principal(who) {}

    quarantine_client_ptr state;
    std::uint32_t serial = 0;
    std::int64_t file_id = 0;
    vx::QEntryAction action = vx::QENTRY_ACTION_DELETE;
    std::string restore_path;
    std::string token;
    const tw_principal_t principal;
    std::shared_ptr<actor_t> actor;
    // The entry's row and directory as the first step found them, the
    // operation on its files, and the hold it has on the entry.
    tw_quarantine_cache_t::op_target_t target;
    std::unique_ptr<tw_qentry_op_t> op;
    std::optional<quarantine_holds_t::key_t> held;
    // The first step found the entry held by another operation: it runs
    // again once that one ends.
    bool waits_for_hold = false;
    // Handed to the completion: the waiters of the hold released.
    std::vector<std::function<void()>> released;
    // Whether the operation ended in the last step.
    bool ended = false;
    // The outcome the entry's last history record gives.
    std::optional<vx::QEntryAction> applied;
    boost::system::error_code result;
};
