// Inside the quarantine engine: the state a request in steps keeps between
// them, with what its steps learned through the index's calls (the actor's
// request_t, quarantine_actor.h). Not for use outside quarantine_engine.cpp
// and quarantine_discovery.cpp.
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

// A discovery between its steps.
struct tw_quarantine_engine_t::impl_t::discovery_run_t {
    discovery_run_t(quarantine_client_ptr client, std::uint32_t turn) : state(std::move(client)), turn_uid(turn) {}

    // The client asking (null: the filling of a new index, numbered
    // `opening`), whose turns it takes, what it named and as whom.
    quarantine_client_ptr state;
    std::uint32_t turn_uid;
    std::uint64_t opening = 0;
    strings_t paths;
    std::uint32_t asker = 0;
    request_t request;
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
    request_t request;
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
    request_t request;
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
