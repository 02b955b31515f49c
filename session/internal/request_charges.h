// Requests a channel took from its client and has not answered yet, each
// charged what it costs in memory to the session's budget (core/
// client_budget.h) from when the session takes it until its answer goes:
// through a token check, the service's queues and, for a cure, the healer's
// queue, which only such requests feed. A channel refuses a request the
// budget has no room for with its own answer, EC_LIMIT_REACHED.
//
// Answers are matched by the request's kind and serial, the oldest first,
// so a client that reuses a serial is charged for each of its requests; a
// kind whose answers carry no serial uses 0 and goes oldest first. An answer
// that matches nothing (a request refused at once, a notice nobody asked
// for) gives nothing back. What is left goes back at `clear` or when the
// session's account is released.
//
// I/O thread only, like the channel that owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "core/client_budget.h"

class tw_request_charges_t {
public:
    // Charges to `budget` (none: nothing is charged).
    explicit tw_request_charges_t(std::shared_ptr<tw_client_budget_t> budget) : budget_(std::move(budget)) {}

    // Charges a request of `kind` and `serial` `bytes` (with the room it
    // will take once it runs: the check and the charge are one, so what the
    // budget took it never passes later); false, with nothing charged, when
    // the budget has no room for them.
    bool take(int kind, std::uint32_t serial, std::uint64_t bytes);
    // The same whatever the budget says: for a request that frees more than
    // it costs, which a full budget must not keep from freeing it.
    void force(int kind, std::uint32_t serial, std::uint64_t bytes);
    // The answer of the oldest request of `kind` and `serial` went.
    void answered(int kind, std::uint32_t serial);
    // Gives every charge back.
    void clear() { pending_.clear(); }

    // The bookkeeping of one pending request, counted in its charge.
    static constexpr std::uint64_t entry_cost = 80;

private:
    const std::shared_ptr<tw_client_budget_t> budget_;
    // The oldest of a key first.
    std::multimap<std::pair<int, std::uint32_t>, tw_budget_charge_t> pending_;
};
