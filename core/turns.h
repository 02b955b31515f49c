// Work of several users taken in turn: each user's items oldest first, users
// in the order their turns come. A user whose item is taken goes to the back
// of the turns while it has more, so one user's next item waits for at most
// one item of each other user with work, however many that user queued.
// A taker may pass users by (one that already has an item in work, say):
// they keep their place for the next take.
//
// A plain container: no thread of its own and no lock; its owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

template <class T>
class tw_turns_t {
public:
    struct taken_t {
        std::uint32_t uid;
        T item;
    };

    // Queues `item` of user `uid` behind that user's others.
    void push(std::uint32_t uid, T item) {
        std::deque<T>& items = items_[uid];
        if (items.empty()) turns_.push_back(uid);
        items.push_back(std::move(item));
        ++size_;
    }

    // The oldest item of the first user in turn for whom `eligible(uid)`
    // holds, taken out; nothing when no user with items is eligible.
    template <class Eligible>
    std::optional<taken_t> take(Eligible eligible) {
        const auto turn = std::find_if(turns_.begin(), turns_.end(), eligible);
        if (turn == turns_.end()) return std::nullopt;
        const std::uint32_t uid = *turn;
        turns_.erase(turn);
        const auto user = items_.find(uid);
        taken_t taken{uid, std::move(user->second.front())};
        user->second.pop_front();
        --size_;
        if (user->second.empty())
            items_.erase(user);
        else
            turns_.push_back(uid);
        return taken;
    }
    std::optional<taken_t> take() {
        return take([](std::uint32_t) { return true; });
    }

    // Takes out every item of user `uid` for which `pred(item)` holds; the
    // user keeps its place while it has items left. The number taken out.
    template <class Pred>
    std::size_t erase_if(std::uint32_t uid, Pred pred) {
        const auto user = items_.find(uid);
        if (user == items_.end()) return 0;
        const std::size_t erased = std::erase_if(user->second, pred);
        size_ -= erased;
        if (user->second.empty()) {
            items_.erase(user);
            turns_.erase(std::find(turns_.begin(), turns_.end(), uid));
        }
        return erased;
    }

    bool empty() const noexcept { return size_ == 0; }
    // Items queued in all.
    std::size_t size() const noexcept { return size_; }
    // Users with items queued.
    std::size_t users() const noexcept { return turns_.size(); }
    // Items queued of user `uid`.
    std::size_t size_of(std::uint32_t uid) const {
        const auto user = items_.find(uid);
        return user == items_.end() ? 0 : user->second.size();
    }

    // Every item, moved out (to be destroyed where its owner chooses).
    std::map<std::uint32_t, std::deque<T>> take_all() {
        turns_.clear();
        size_ = 0;
        return std::exchange(items_, {});
    }

private:
    std::map<std::uint32_t, std::deque<T>> items_;
    // The users with items, each once, in the order of their turns.
    std::deque<std::uint32_t> turns_;
    std::size_t size_ = 0;
};
