// The daemon's ledger of requests outstanding at the scan engine, by uid.
// Every file a verdict pipeline (a client scan, a flow, a proxy) hands the
// engine holds one slot of the uid its work is charged to, from the send
// until the engine's answer or until its owner lets it go.
//
// Users other than root hold at most `per_user` slots each and `users` all
// together (tw_engine_slots_per_user and tw_engine_slots_for_users in
// core/client_limits.h). Root's slots never count against those shares, so
// the engine always has room for root's requests however many users want
// theirs; root's own work is bounded by each owner's in-flight limit alone.
// Whose a request is: tw_engine_charge_uid, the one rule every caller uses.
//
// A request that finds its uid, or the users together, at the share waits in
// line: each uid's waiters oldest first and the uids in turn (core/turns.h),
// so a slot that comes free goes to the next uid in turn that is below its
// own share, and one user's flood delays another user's next request by at
// most one of its own. A slot given to a waiter is counted at once and
// handed over on a later turn of the loop, never inside the call that freed
// it; a waiter that gave up meanwhile hands it straight back. The first
// waiter of a uid writes one Notice line, limited as that user's
// (cf/log_limit.h).
//
// I/O thread only: made for the loop of the context given, every operation
// asserts that loop's thread. From the runtime's shutdown notice on nothing
// is counted or handed over any more, so that owners going down after the
// loop has ended give back nothing; slots and waits may also outlive the
// ledger (a handler dropped with the loop at teardown) and do nothing then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "core/client_limits.h"
#include "core/runtime.h"

// The uid whose slots a request of a pipeline acting for `asker` takes for a
// file owned by `owner`: the asker's own for a user, the file's owner for
// root's work (a monitor or a scan of root's on a user's file spends that
// user's share, never root's room).
inline std::uint32_t tw_engine_charge_uid(std::uint32_t asker, std::uint32_t owner) noexcept {
    return asker != 0 ? asker : owner;
}

class tw_engine_slots_t {
    struct state_t;

public:
    struct limits_t {
        // Slots one uid other than root holds at most.
        std::size_t per_user = tw_engine_slots_per_user;
        // Slots every uid but root holds together at most.
        std::size_t users = tw_engine_slots_for_users;
    };

    // One slot held; given back when reset or destroyed. Move-only.
    class slot_t {
    public:
        slot_t() = default;
        slot_t(slot_t&& other) noexcept { *this = std::move(other); }
        slot_t& operator=(slot_t&& other) noexcept;
        slot_t(const slot_t&) = delete;
        slot_t& operator=(const slot_t&) = delete;
        ~slot_t() { reset(); }

        explicit operator bool() const noexcept { return held_; }
        // The uid it is counted for (meaningful while held).
        std::uint32_t uid() const noexcept { return uid_; }
        // Gives the slot back; a waiter in turn may get it.
        void reset();

    private:
        friend class tw_engine_slots_t;
        slot_t(std::weak_ptr<state_t> state, std::uint32_t uid) : state_(std::move(state)), uid_(uid), held_(true) {}
        std::weak_ptr<state_t> state_;
        std::uint32_t uid_ = 0;
        bool held_ = false;
    };

    // A place in line; destroying or resetting it gives the place up (a slot
    // already given to it but not yet handed over goes back then). Move-only.
    class wait_t {
    public:
        wait_t() = default;
        wait_t(wait_t&& other) noexcept { *this = std::move(other); }
        wait_t& operator=(wait_t&& other) noexcept;
        wait_t(const wait_t&) = delete;
        wait_t& operator=(const wait_t&) = delete;
        ~wait_t() { reset(); }

        // Put in line and not reset since (it may have had its turn).
        explicit operator bool() const noexcept { return id_ != 0; }
        void reset();

    private:
        friend class tw_engine_slots_t;
        wait_t(std::weak_ptr<state_t> state, std::uint32_t uid, std::uint64_t id)
            : state_(std::move(state)), uid_(uid), id_(id) {}
        std::weak_ptr<state_t> state_;
        std::uint32_t uid_ = 0;
        std::uint64_t id_ = 0;
    };

    // Called with the slot when a waiter's turn comes.
    using granted_t = std::function<void(slot_t)>;

    // Serves the loop of `io`; `shutdown` is the runtime's shutdown notice.
    tw_engine_slots_t(boost::asio::io_context& io, tw_signal_t<void()>& shutdown, const limits_t& limits);
    tw_engine_slots_t(boost::asio::io_context& io, tw_signal_t<void()>& shutdown)
        : tw_engine_slots_t(io, shutdown, limits_t{}) {}
    // Slots and waits still out hand nothing over any more.
    ~tw_engine_slots_t();
    tw_engine_slots_t(const tw_engine_slots_t&) = delete;
    tw_engine_slots_t& operator=(const tw_engine_slots_t&) = delete;

    // A slot for `uid` now, or an empty one when `uid` has waiters in line
    // already or would pass its share. Root's is never refused.
    slot_t try_take(std::uint32_t uid);
    // Puts a waiter of `uid` in line; `granted` gets its slot on a later turn
    // of the loop, at once when there is room.
    wait_t wait(std::uint32_t uid, granted_t granted);

    const limits_t& limits() const noexcept;
    // Slots `uid` holds now (those given to waiters and not yet handed over
    // included), and those every uid but root holds together.
    std::size_t used(std::uint32_t uid) const;
    std::size_t users_used() const;
    // Waiters of `uid` in line.
    std::size_t waiting(std::uint32_t uid) const;
    // The ledger's entries: one per uid holding slots, one per uid waiting.
    // Both go with the uid's last slot or waiter.
    std::size_t entries() const;

private:
    std::shared_ptr<state_t> state_;
    boost::signals2::scoped_connection shutdown_;
};
