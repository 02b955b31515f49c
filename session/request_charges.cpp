/*
 * Keeps a budget charge for each waiting client request, under its kind and serial, until the
 * request is answered.
 */
#include "session/internal/request_charges.h"

bool tw_request_charges_t::take(int kind, std::uint32_t serial, std::uint64_t bytes) {
    tw_budget_charge_t charge(budget_);
    if (!charge.try_add(bytes + entry_cost)) return false;
    // Equal keys keep their order: the new one goes after the older ones.
    pending_.emplace(std::make_pair(kind, serial), std::move(charge));
    return true;
}

void tw_request_charges_t::force(int kind, std::uint32_t serial, std::uint64_t bytes) {
    tw_budget_charge_t charge(budget_);
    charge.add(bytes + entry_cost);
    pending_.emplace(std::make_pair(kind, serial), std::move(charge));
}

// lower_bound finds the oldest of equal keys, so two requests with serial 5 are released in turn;
// an unknown key changes nothing.
void tw_request_charges_t::answered(int kind, std::uint32_t serial) {
    const auto it = pending_.lower_bound(std::make_pair(kind, serial));
    if (it != pending_.end() && it->first == std::make_pair(kind, serial)) pending_.erase(it);
}
