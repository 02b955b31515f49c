// Lock sets over one real registry: who holds a key, which parked files come
// back and when, and what the shutdown notice and destruction release.
//
// Each case is a short script run inside the loop against owners A, B, C. The
// log shows what happened in order; "A unlock 7:1 returns" after a retry line
// shows that the retry ran inside that call.
#include "scan/internal/lock_set.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/support/io_loop.h"

namespace {

using tw_test::in_loop;

struct file_t {
    std::string name;
    tw_file_key_t key;
};
using file_ptr = std::shared_ptr<file_t>;
using set_t = tw_lock_set_t<file_ptr>;

tw_file_key_t parse_key(const std::string& text) {
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(text.c_str(), "%llu:%llu", &dev, &ino) != 2) ADD_FAILURE() << "bad key " << text;
    return tw_file_key_t(dev, ino);
}

class lock_world_t {
public:
    lock_world_t() {
        registry.unlocked.connect([this](const tw_file_key_t& k) {
            if (!probing_) log.push_back("released " + k.to_string());
        });
    }
    ~lock_world_t() {
        // Sets left at the end of a case give their keys back inside the loop.
        in_loop(io, [&] {
            while (!sets_.empty()) destroy(sets_.begin()->first);
        });
    }

    // Steps:
    //   "A lock f 7:1"   A offers file f (key 7:1 on first mention); logs held/parked
    //   "A unlock 7:1"   A's unlock, then "A unlock 7:1 returns"
    //   "A release-all"  A gives back every key and forgets its parked files
    //   "A relocks"      A's retries offer the file to A again at once
    //   "A destroy"      A goes away
    //   "shutdown"       the shutdown notice
    //   "listeners"      logs how many sets listen to the registry
    //   "free 7:1"       logs whether the registry would give the key out now
    //                    (only where nothing is parked under it)
    //   "drop 7:1"       the registry's own unlock of the key
    void run(const std::string& step) {
        std::istringstream in(step);
        std::string who, verb, arg, key;
        in >> who >> verb >> arg >> key;
        if (who == "shutdown") {
            shutdown();
        } else if (who == "listeners") {
            log.push_back("listeners " + std::to_string(registry.unlocked.num_slots() - 1));
        } else if (who == "free") {
            const tw_file_key_t k = parse_key(verb);
            const bool free = registry.try_lock(k);
            if (free) {
                // The probe's own release is no event of the case.
                probing_ = true;
                registry.unlock(k);
                probing_ = false;
            }
            log.push_back(verb + (free ? " free" : " busy"));
        } else if (who == "drop") {
            registry.unlock(parse_key(verb));
        } else if (verb == "lock") {
            lock(who, arg, key);
        } else if (verb == "unlock") {
            set(who).unlock(parse_key(arg));
            log.push_back(who + " unlock " + arg + " returns");
        } else if (verb == "release-all") {
            set(who).release_all();
            log.push_back(who + " release-all returns");
        } else if (verb == "relocks") {
            relocking_[who] = true;
        } else if (verb == "destroy") {
            destroy(who);
        } else {
            ADD_FAILURE() << "bad step " << step;
        }
    }

    boost::asio::io_context io;
    tw_lock_registry_t registry{io};
    tw_signal_t<void()> shutdown;
    std::vector<std::string> log;

private:
    set_t& set(const std::string& who) {
        auto& slot = sets_[who];
        if (!slot) {
            slot = std::make_unique<set_t>(registry, shutdown, [this, who](const file_ptr& f) {
                log.push_back(who + " retry " + f->name);
                if (relocking_[who]) lock(who, f->name, "");
            });
        }
        return *slot;
    }

    // Takes the set out of the map before it goes, so that the retries its
    // releases cause find the map whole.
    void destroy(const std::string& who) {
        const auto it = sets_.find(who);
        if (it == sets_.end()) return;
        std::unique_ptr<set_t> gone = std::move(it->second);
        sets_.erase(it);
    }

    void lock(const std::string& who, const std::string& name, const std::string& key) {
        auto& file = files_[name];
        if (!file) file = std::make_shared<file_t>(file_t{name, parse_key(key)});
        const bool held = set(who).try_lock(file->key, file);
        log.push_back(who + " lock " + name + (held ? ": held" : ": parked"));
    }

    bool probing_ = false;
    std::map<std::string, file_ptr> files_;
    std::map<std::string, bool> relocking_;
    std::map<std::string, std::unique_ptr<set_t>> sets_;
};

struct lock_case_t {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> log;
};

TEST(LockSet, ParkedFilesComeBackOnTheReleaseOfTheirKey) {
    const std::vector<lock_case_t> cases = {
        {"the second owner of a file is parked and retried inside the first owner's unlock",
         {"A lock a 7:1", "B lock b 7:1", "A unlock 7:1", "B lock b", "free 7:1"},
         {"A lock a: held", "B lock b: parked", "released 7:1", "B retry b", "A unlock 7:1 returns",
          "B lock b: held", "7:1 busy"}},
        {"three files parked under one key come back in parking order and the set stops listening",
         {"A lock a 7:1", "B lock x 7:1", "B lock y 7:1", "B lock z 7:1", "listeners", "A unlock 7:1",
          "listeners", "B lock z", "B lock x", "listeners"},
         {"A lock a: held", "B lock x: parked", "B lock y: parked", "B lock z: parked", "listeners 1",
          "released 7:1", "B retry x", "B retry y", "B retry z", "A unlock 7:1 returns", "listeners 0",
          "B lock z: held", "B lock x: parked", "listeners 1"}},
        {"the same file offered twice is parked once",
         {"A lock a 7:1", "B lock b 7:1", "B lock b", "A unlock 7:1"},
         {"A lock a: held", "B lock b: parked", "B lock b: parked", "released 7:1", "B retry b",
          "A unlock 7:1 returns"}},
        {"a release of another key leaves a set's parked files alone",
         {"A lock a 7:1", "A lock c 7:2", "B lock b 7:1", "A unlock 7:2", "listeners"},
         {"A lock a: held", "A lock c: held", "B lock b: parked", "released 7:2", "A unlock 7:2 returns",
          "listeners 1"}},
        {"a retry may lock again at once; who loses is parked again and retried on the next release",
         {"B relocks", "A lock a 7:1", "B lock x 7:1", "B lock y 7:1", "A unlock 7:1", "listeners",
          "B unlock 7:1", "listeners", "B unlock 7:1", "free 7:1"},
         {"A lock a: held", "B lock x: parked", "B lock y: parked", "released 7:1", "B retry x",
          "B lock x: held", "B retry y", "B lock y: parked", "A unlock 7:1 returns", "listeners 1",
          "released 7:1", "B retry y", "B lock y: held", "B unlock 7:1 returns", "listeners 0",
          "released 7:1", "B unlock 7:1 returns", "7:1 free"}},
        {"releasing all gives each key back once, drops the set's parked files, and the set stays usable",
         {"A lock a 7:1", "B lock b 7:1", "B lock e 7:2", "A lock x 7:2", "A release-all", "B unlock 7:2",
          "A lock a"},
         {"A lock a: held", "B lock b: parked", "B lock e: held", "A lock x: parked", "released 7:1", "B retry b",
          "A release-all returns", "released 7:2", "B unlock 7:2 returns", "A lock a: held"}},
        {"a second unlock of the same key changes nothing",
         {"A lock a 7:1", "A unlock 7:1", "A unlock 7:1"},
         {"A lock a: held", "released 7:1", "A unlock 7:1 returns", "A unlock 7:1 returns"}},
        {"a set destroyed while holding keys releases each, and other sets' files are retried",
         {"A lock a 7:1", "A lock c 7:2", "B lock b 7:2", "A destroy", "free 7:1"},
         {"A lock a: held", "A lock c: held", "B lock b: parked", "released 7:1", "released 7:2",
          "B retry b", "7:1 free"}},
        {"after the shutdown notice a destroyed set releases nothing and nothing is retried",
         {"A lock a 7:1", "B lock b 7:2", "C lock c 7:2", "shutdown", "A destroy", "free 7:1",
          "B unlock 7:2", "C unlock 7:2", "drop 7:2"},
         {"A lock a: held", "B lock b: held", "C lock c: parked", "7:1 busy", "B unlock 7:2 returns",
          "C unlock 7:2 returns", "released 7:2"}},
        {"a set that gave a key back does not release it from its next holder",
         {"A lock a 7:1", "A unlock 7:1", "B lock b 7:1", "A unlock 7:1", "free 7:1"},
         {"A lock a: held", "released 7:1", "A unlock 7:1 returns", "B lock b: held", "A unlock 7:1 returns",
          "7:1 busy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lock_world_t world;
        in_loop(world.io, [&] {
            for (const auto& step : c.steps) world.run(step);
        });
        EXPECT_EQ(world.log, c.log);
    }
}

TEST(LockSet, ACallOutsideTheLoopAbortsInCheckedBuilds) {
#ifndef TW_THREAD_CHECKS
    GTEST_SKIP() << "thread checks are on only in the sanitizer build";
#else
    boost::asio::io_context io;
    tw_lock_registry_t registry(io);
    tw_signal_t<void()> shutdown;
    set_t set(registry, shutdown, [](const file_ptr&) {});
    EXPECT_DEATH(set.unlock(tw_file_key_t(1, 1)), "Thread check: .*unlock.* called outside");
#endif
}

}  // namespace
