// The engine's ledger: each user at most its share, the users together at
// most theirs, root never refused; waiters served users in turn on later
// turns of the loop; a waiter that gives up takes no turn; nothing kept for a
// uid that holds and waits for nothing.
#include "scan/engine_slots.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/io_loop.h"

namespace {

using tw_test::in_loop;
using tw_test::settle;
using slot_t = tw_engine_slots_t::slot_t;
using wait_t = tw_engine_slots_t::wait_t;

constexpr std::uint32_t root = 0, alice = 1001, bob = 1002, carol = 1003;

class EngineSlots : public ::testing::Test {
protected:
    // Two slots a user, three for the users together.
    tw_engine_slots_t::limits_t small{2, 3};
    boost::asio::io_context io;
    tw_signal_t<void()> shutdown;
    std::optional<tw_engine_slots_t> slots{std::in_place, io, shutdown, small};

    slot_t take(std::uint32_t uid) {
        return in_loop(io, [&] { return slots->try_take(uid); });
    }
    // Puts `uid` in line; each slot handed over lands in `got` as "uid".
    wait_t wait(std::uint32_t uid, std::vector<slot_t>& got, std::vector<std::string>& order) {
        return in_loop(io, [&] {
            return slots->wait(uid, [&got, &order, uid](slot_t slot) {
                EXPECT_TRUE(slot);
                EXPECT_EQ(slot.uid(), uid);
                order.push_back(std::to_string(uid));
                got.push_back(std::move(slot));
            });
        });
    }
    std::size_t used(std::uint32_t uid) {
        return in_loop(io, [&] { return slots->used(uid); });
    }
    // Gives back what a test still holds, in the loop as every owner does.
    template <class... Held>
    void give_back_all(Held&... held) {
        in_loop(io, [&] { (held.clear(), ...); });
    }
};

TEST_F(EngineSlots, AUserHoldsAtMostItsShareTheUsersTheirsAndRootIsNeverRefused) {
    struct case_t {
        const char* name;
        std::uint32_t uid;
        bool taken;
    } const cases[] = {
        {"alice's first", alice, true},
        {"alice's second", alice, true},
        {"alice's third: past her own share", alice, false},
        {"bob's first", bob, true},
        {"bob's second: the users' share is full", bob, false},
        {"root's, beside them", root, true},
        {"root's, many more", root, true},
    };
    std::vector<slot_t> held;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        slot_t slot = take(c.uid);
        EXPECT_EQ(static_cast<bool>(slot), c.taken);
        if (slot) held.push_back(std::move(slot));
    }
    for (int i = 0; i < 100; ++i) held.push_back(take(root));
    EXPECT_EQ(used(alice), 2u);
    EXPECT_EQ(used(bob), 1u);
    EXPECT_EQ(used(root), 102u);
    EXPECT_EQ(in_loop(io, [&] { return slots->users_used(); }), 3u);
    // One of alice's back: bob, below his own share, may take it.
    in_loop(io, [&] { held.front().reset(); });
    held.push_back(take(bob));
    EXPECT_TRUE(held.back());
    give_back_all(held);
}

// Alice floods the line; bob and carol each wait for one. Slots coming free
// go to the users in turn, each counted at once and handed over on a later
// turn of the loop, so bob's and carol's waiters come before alice's second.
TEST_F(EngineSlots, SlotsComingFreeGoToTheWaitingUsersInTurnOnALaterTurn) {
    std::vector<slot_t> held;
    held.push_back(take(alice));
    held.push_back(take(alice));
    held.push_back(take(bob));
    std::vector<slot_t> got;
    std::vector<std::string> order;
    std::vector<wait_t> waits;
    for (int i = 0; i < 3; ++i) waits.push_back(wait(alice, got, order));
    waits.push_back(wait(bob, got, order));
    waits.push_back(wait(carol, got, order));
    in_loop(io, [&] {
        held[0].reset();
        EXPECT_TRUE(order.empty()) << "handed over inside the release";
        EXPECT_EQ(slots->used(alice), 2u);
        // A new request of alice's goes behind her waiters.
        EXPECT_FALSE(slots->try_take(alice));
    });
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"1001"}));
    // Each slot given back goes to the next user in turn below its share.
    const auto give_back = [&](slot_t& slot) {
        in_loop(io, [&] { slot.reset(); });
        settle(io);
    };
    give_back(held[2]);
    EXPECT_EQ(order, (std::vector<std::string>{"1001", "1002"}));
    give_back(got[0]);
    EXPECT_EQ(order, (std::vector<std::string>{"1001", "1002", "1003"}));
    give_back(got[1]);
    EXPECT_EQ(order, (std::vector<std::string>{"1001", "1002", "1003", "1001"}));
    // Alice holds her share again: carol's slot back helps nobody ...
    give_back(got[2]);
    EXPECT_EQ(order.size(), 4u);
    // ... one of her own does.
    give_back(held[1]);
    EXPECT_EQ(order, (std::vector<std::string>{"1001", "1002", "1003", "1001", "1001"}));
    EXPECT_EQ(in_loop(io, [&] { return slots->waiting(alice); }), 0u);
    give_back_all(held, got, waits);
}

// A waiter that gave up is passed over; a slot handed to a waiter that is
// gone when its turn comes goes straight on to the next in turn.
TEST_F(EngineSlots, AWaiterThatGaveUpTakesNoTurnAndASlotNobodyTakesGoesOn) {
    std::vector<slot_t> held;
    held.push_back(take(alice));
    held.push_back(take(alice));
    std::vector<slot_t> got;
    std::vector<std::string> order;
    wait_t given_up = wait(alice, got, order);
    // This one's handler drops what it is handed, as a stopped owner's guard does.
    wait_t gone = in_loop(io, [&] { return slots->wait(alice, [](slot_t) {}); });
    wait_t kept = wait(alice, got, order);
    in_loop(io, [&] {
        given_up.reset();
        EXPECT_EQ(slots->waiting(alice), 2u);
        held.front().reset();
    });
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"1001"}));
    EXPECT_EQ(used(alice), 2u);
    EXPECT_EQ(in_loop(io, [&] { return slots->waiting(alice); }), 0u);
    in_loop(io, [&] {
        gone.reset();
        kept.reset();
    });
    give_back_all(held, got);
}

// The ledger keeps an entry for a uid only while it holds or waits for a
// slot: users who come and go leave nothing behind.
TEST_F(EngineSlots, NothingIsKeptForAUidThatHoldsAndWaitsForNothing) {
    std::vector<slot_t> held;
    std::vector<wait_t> waits;
    std::vector<slot_t> got;
    std::vector<std::string> order;
    for (std::uint32_t uid = 2000; uid < 2100; ++uid) {
        slot_t slot = take(uid);
        if (slot) held.push_back(std::move(slot));
        else waits.push_back(wait(uid, got, order));
    }
    EXPECT_EQ(in_loop(io, [&] { return slots->entries(); }), 100u);
    in_loop(io, [&] {
        waits.clear();
        held.clear();
    });
    settle(io);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(in_loop(io, [&] { return slots->entries(); }), 0u);
    EXPECT_EQ(in_loop(io, [&] { return slots->users_used(); }), 0u);
}

// From the shutdown notice on, owners going down outside the loop give back
// slots and places in line without a turn for anybody.
TEST_F(EngineSlots, AfterTheShutdownNoticeNothingIsCountedOrHandedOver) {
    std::vector<slot_t> got;
    std::vector<std::string> order;
    slot_t first = take(alice);
    slot_t second = take(alice);
    wait_t waiting = wait(alice, got, order);
    shutdown();
    // Outside the loop, as at teardown.
    first.reset();
    waiting.reset();
    settle(io);
    EXPECT_TRUE(order.empty());
    second.reset();
    EXPECT_EQ(in_loop(io, [&] { return slots->waiting(alice); }), 0u);
}

// Slots and waits may go after the ledger (handlers dropped with the loop at
// teardown): giving them back then does nothing.
TEST_F(EngineSlots, SlotsAndWaitsOutlivingTheLedgerGiveBackNothing) {
    std::vector<slot_t> got;
    std::vector<std::string> order;
    slot_t first = take(alice);
    slot_t second = take(alice);
    wait_t waiting = wait(alice, got, order);
    in_loop(io, [&] { first.reset(); });
    // Handed over on a turn that never comes: the ledger goes first.
    slots.reset();
    in_loop(io, [&] {
        second.reset();
        waiting.reset();
    });
    settle(io);
    EXPECT_TRUE(order.empty());
}

}  // namespace
