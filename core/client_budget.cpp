#include "core/client_budget.h"

#include <algorithm>
#include <utility>

tw_budget_charge_t::tw_budget_charge_t(tw_budget_charge_t&& other) noexcept
    : budget_(std::move(other.budget_)), bound_(other.bound_), bytes_(std::exchange(other.bytes_, 0)) {}

tw_budget_charge_t& tw_budget_charge_t::operator=(tw_budget_charge_t&& other) noexcept {
    if (this == &other) return *this;
    reset();
    budget_ = std::move(other.budget_);
    bound_ = other.bound_;
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
}

bool tw_budget_charge_t::try_add(std::uint64_t bytes) {
    if (!bound_) return true;
    const std::shared_ptr<tw_client_budget_t> budget = budget_.lock();
    if (!budget || !budget->try_charge(bytes)) return false;
    bytes_ += bytes;
    return true;
}

void tw_budget_charge_t::add(std::uint64_t bytes) {
    if (!bound_) return;
    const std::shared_ptr<tw_client_budget_t> budget = budget_.lock();
    if (!budget) return;
    budget->charge(bytes);
    bytes_ += bytes;
}

void tw_budget_charge_t::give_back(std::uint64_t bytes) noexcept {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return;
    if (const std::shared_ptr<tw_client_budget_t> budget = budget_.lock()) budget->release(bytes);
    bytes_ -= bytes;
}

void tw_budget_charge_t::hold(std::uint64_t bytes) {
    if (bytes > bytes_)
        add(bytes - bytes_);
    else
        give_back(bytes_ - bytes);
}

void tw_level_charge_t::charge_to(std::shared_ptr<tw_client_budget_t> budget) {
    const std::uint64_t held = charge_.bytes();
    charge_.reset();
    budget_ = std::move(budget);
    charge_ = tw_budget_charge_t(budget_);
    // Nothing held, nothing asked of the budget: it is handed over before
    // the loop runs, where its thread may not be reached.
    if (held != 0) charge_.add(held);
}

void tw_level_charge_t::let_go() noexcept {
    // The charge holds its budget weakly: once the budget is gone it gives
    // back nothing through it.
    budget_.reset();
    charge_.reset();
}
