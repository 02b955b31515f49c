// The liveness token: what a watch reads across the ways an object ends, and
// that guarded work runs only while its object lives; deferred release: an
// object that lets go of itself inside its own call lives until the call has
// returned.
#include "cf/liveness.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

struct object_t {
    cf_liveness_t liveness;
};

TEST(Liveness, AWatchReadsEndedOnceItsObjectIsGoneOrStoppedWhicheverCameFirst) {
    struct case_t {
        const char* name;
        bool stop, destroy;
        bool alive;
    };
    const case_t cases[] = {
        {"untouched", false, false, true},
        {"stopped", true, false, false},
        {"destroyed", false, true, false},
        {"stopped, then destroyed", true, true, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = std::make_unique<object_t>();
        const cf_liveness_t::watch_t before = object->liveness.watch();
        if (c.stop) object->liveness.end();
        if (!c.destroy) {
            EXPECT_EQ(object->liveness.ended(), c.stop);
            // A watch taken after a stop reads ended as well.
            EXPECT_EQ(object->liveness.watch().alive(), c.alive);
        }
        if (c.destroy) object.reset();
        EXPECT_EQ(before.alive(), c.alive);
    }
    EXPECT_FALSE(cf_liveness_t::watch_t().alive());
}

TEST(Liveness, ACopiedObjectHasALivenessOfItsOwn) {
    auto original = std::make_unique<object_t>();
    object_t copy = *original;
    const cf_liveness_t::watch_t of_copy = copy.liveness.watch();
    original->liveness.end();
    EXPECT_TRUE(of_copy.alive());
    copy = *original;  // assignment keeps the target's own token
    EXPECT_TRUE(of_copy.alive());
    original.reset();
    EXPECT_TRUE(of_copy.alive());
}

TEST(Liveness, GuardedWorkRunsOnlyWhileItsObjectLives) {
    std::vector<std::string> ran;
    auto object = std::make_unique<object_t>();
    auto first = object->liveness.guard([&](const std::string& what) { ran.push_back(what); });
    auto second = object->liveness.guard([&](const std::string& what) { ran.push_back(what); });
    first("while alive");
    object->liveness.end();
    first("after a stop");
    auto third = object->liveness.guard([&](const std::string& what) { ran.push_back(what); });
    third("guarded after a stop");
    object.reset();
    second("after destruction");
    EXPECT_EQ(ran, std::vector<std::string>{"while alive"});
}

// Ends itself from inside its own call, as a task does when its last
// report ends it: the call goes on touching its members afterwards.
class self_ending_t : public std::enable_shared_from_this<self_ending_t> {
public:
    self_ending_t(boost::asio::io_context& io, std::vector<std::string>& log) : io_(io), log_(log) {}
    ~self_ending_t() { log_.push_back("destroyed"); }
    void finish(std::shared_ptr<self_ending_t>& owner_slot) {
        cf_release_later(io_, shared_from_this());
        owner_slot.reset();  // the owner lets go: only the deferred reference is left
        log_.push_back("still in its call, " + name_);
    }

private:
    boost::asio::io_context& io_;
    std::vector<std::string>& log_;
    std::string name_ = "members intact";
};

TEST(Liveness, AnObjectReleasedLaterOutlivesItsOwnCallAndGoesOnTheNextTurn) {
    boost::asio::io_context io;
    std::vector<std::string> log;
    auto owner_slot = std::make_shared<self_ending_t>(io, log);
    owner_slot->finish(owner_slot);
    EXPECT_EQ(log, std::vector<std::string>{"still in its call, members intact"});
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"still in its call, members intact", "destroyed"}));
    cf_release_later(io, std::shared_ptr<self_ending_t>());  // an empty pointer posts nothing
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
