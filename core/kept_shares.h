// Shares of the bound on work kept back for a while (writes waiting behind
// another process's lock on a database): root's work may take the whole
// bound; each other uid at most its own share, and all of them together at
// most half of the whole, so that no user crowds out root's work, nor
// another user's share. Counts items and their bytes. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

struct tw_kept_bound_t {
    std::size_t items = 0;
    std::uint64_t bytes = 0;
};

class tw_kept_shares_t {
public:
    tw_kept_shares_t(tw_kept_bound_t whole, tw_kept_bound_t per_user) : whole_(whole), per_user_(per_user) {}

    // Whether one more item of `bytes`, kept for `uid`, fits its share.
    bool fits(std::uint32_t uid, std::uint64_t bytes) const {
        if (!within(all_, bytes, whole_)) return false;
        if (uid == 0) return true;
        const auto mine = users_.find(uid);
        return within(mine == users_.end() ? tw_kept_bound_t{} : mine->second, bytes, per_user_) &&
               within(users_all_, bytes, {whole_.items / 2, whole_.bytes / 2});
    }
    void add(std::uint32_t uid, std::uint64_t bytes) { change(uid, bytes, true); }
    void remove(std::uint32_t uid, std::uint64_t bytes) { change(uid, bytes, false); }
    void clear() { *this = tw_kept_shares_t(whole_, per_user_); }

private:
    static bool within(const tw_kept_bound_t& used, std::uint64_t bytes, const tw_kept_bound_t& bound) {
        return used.items < bound.items && used.bytes + bytes <= bound.bytes;
    }
    static void count(tw_kept_bound_t& used, std::uint64_t bytes, bool in) {
        used.items = in ? used.items + 1 : used.items - 1;
        used.bytes = in ? used.bytes + bytes : used.bytes - bytes;
    }
    void change(std::uint32_t uid, std::uint64_t bytes, bool in) {
        count(all_, bytes, in);
        if (uid == 0) return;
        count(users_all_, bytes, in);
        tw_kept_bound_t& mine = users_[uid];
        count(mine, bytes, in);
        if (mine.items == 0) users_.erase(uid);
    }

    tw_kept_bound_t whole_, per_user_;
    tw_kept_bound_t all_, users_all_;
    std::map<std::uint32_t, tw_kept_bound_t> users_;
};
