// A client's share of its uid's one memory budget, as the containers a client
// session drives below the session see it: a proxy's pending requests, a
// flow's pending files and asks, a threats connection's temporary threats.
// The session's account implements it (session/client_limits.h, which keeps
// the budget and says what passing it does); these containers only charge
// what each of their items costs in memory, its allocations counted (each
// charge has the measured figure beside it), from when the item is taken
// until it goes.
//
// I/O thread only, like the session behind the budget (its implementation
// asserts it). A charge (`tw_budget_charge_t`) holds its budget weakly and
// gives back what it holds when it goes, so an item may outlive its session:
// a budget whose session is gone takes nothing more, and what was charged to
// it went back when the session closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

class tw_client_budget_t {
public:
    // Adds `bytes`; false, with nothing added, when that passes what the
    // uid's queued work may take of its budget.
    virtual bool try_charge(std::uint64_t bytes) = 0;
    // Adds `bytes` whatever the budget says: for what is held already and
    // cannot be refused. It counts against every later charge.
    virtual void charge(std::uint64_t bytes) = 0;
    // Gives back `bytes` added before.
    virtual void release(std::uint64_t bytes) = 0;

protected:
    ~tw_client_budget_t() = default;
};

// What one item holds of a budget, given back when the charge is reset,
// replaced or destroyed. Without a budget (null) nothing is counted and
// every charge succeeds: the daemon's own work and links carry none.
class tw_budget_charge_t {
public:
    tw_budget_charge_t() = default;
    explicit tw_budget_charge_t(const std::shared_ptr<tw_client_budget_t>& budget)
        : budget_(budget), bound_(budget != nullptr) {}
    ~tw_budget_charge_t() { reset(); }
    tw_budget_charge_t(tw_budget_charge_t&& other) noexcept;
    tw_budget_charge_t& operator=(tw_budget_charge_t&& other) noexcept;
    tw_budget_charge_t(const tw_budget_charge_t&) = delete;
    tw_budget_charge_t& operator=(const tw_budget_charge_t&) = delete;

    // Adds `bytes` to the charge; false, with nothing added, when the budget
    // refuses or its session is gone.
    bool try_add(std::uint64_t bytes);
    // Adds `bytes` whatever the budget says (nothing once its session is gone).
    void add(std::uint64_t bytes);
    // Gives back `bytes` of what it holds (at most all of it).
    void give_back(std::uint64_t bytes) noexcept;
    // Gives back everything held; the charge stays bound to its budget.
    void reset() noexcept { give_back(bytes_); }
    // Makes the charge hold `bytes`, adding what is missing whatever the
    // budget says or giving back what is over: for a level that one owner
    // reports as it moves.
    void hold(std::uint64_t bytes);
    // What the charge holds now.
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    std::weak_ptr<tw_client_budget_t> budget_;
    bool bound_ = false;
    std::uint64_t bytes_ = 0;
};

// The budget of a uid for what the daemon keeps on that uid's behalf below
// the sessions, where no session's account is at hand (a rebuild of the
// users' copy that the uid's lock forced). The floor that keeps the ledger
// hands it down (session/client_limits.h, tw_client_uid_budgets). Called on
// the I/O thread; each budget it returns keeps an account of its own alive
// while it is held, and that account gives back whatever it still holds when
// the budget goes. Empty: nothing is charged.
using tw_uid_budgets_t = std::function<std::shared_ptr<tw_client_budget_t>(uid_t)>;

// A level that one owner reports as it moves (the bytes a uid's locks keep
// on disk until superseded copies are emptied), charged to a budget the
// owner holds itself rather than a session's. Handed another budget, what it
// holds moves there: given back to the old one, added to the new whatever it
// says. Without a budget nothing is counted.
class tw_level_charge_t {
public:
    void charge_to(std::shared_ptr<tw_client_budget_t> budget);
    void hold(std::uint64_t bytes) { charge_.hold(bytes); }
    void reset() noexcept { charge_.reset(); }
    // Lets the budget go without a word to it: at teardown, once the loop
    // that the budget's account asserts has stopped, where a budget that
    // keeps its own account (tw_uid_budgets_t) gives everything back as it
    // goes. A budget someone else still holds gets its share back as by
    // `reset`.
    void let_go() noexcept;
    std::uint64_t bytes() const noexcept { return charge_.bytes(); }

private:
    // Kept alive here: a charge holds its budget only weakly. Declared
    // first, so the charge gives back before the budget may go.
    std::shared_ptr<tw_client_budget_t> budget_;
    tw_budget_charge_t charge_;
};

// The allocation that holds a string of `size` characters: none for one
// that fits the string's own buffer, else the characters and their end
// rounded up to the allocator's 16-byte chunks with its 8-byte header.
inline std::uint64_t tw_string_allocation(std::uint64_t size) {
    constexpr std::uint64_t in_place = 15;
    if (size <= in_place) return 0;
    return (size + 1 + 8 + 15) / 16 * 16;
}
// The allocation that holds an object of `size` bytes on its own (a node of
// a set, a map or a list): the allocator's 8-byte header, rounded up to its
// 16-byte chunks, 32 bytes at least.
inline std::uint64_t tw_node_allocation(std::uint64_t size) {
    const std::uint64_t chunk = (size + 8 + 15) / 16 * 16;
    return chunk < 32 ? 32 : chunk;
}
