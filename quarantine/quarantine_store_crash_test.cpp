// A quarantine or delete killed (SIGKILL) at any moment loses nothing: the
// file is at its place with its bytes, or in the quarantine as one data file
// with those bytes beside an info file that parses and leads back to the
// place; never neither, never a data file alone. A forked child runs the
// work and kills itself at each named step, then at random moments:
// TW_QSTORE_CRASH_RUNS sets how many, TW_QSTORE_CRASH_SEED replays a run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarantine/steps.h"
#include "tests/support/quarantine_store.h"

namespace {

const char* const store_steps[] = {"store.begin", "store.placed",   "store.locked", "store.info_written",
                                   "store.moved", "store.mode_set", "store.done"};
const char* const delete_steps[] = {"delete.checked", "delete.removed"};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Kills the process at `step`, or `delay` after the work began.
void arm_kill(const std::string& step, std::chrono::microseconds delay) {
    tw_quarantine_step_hook = [step, delay](std::string_view reached) {
        if (!step.empty()) {
            if (reached == step) ::raise(SIGKILL);
            return;
        }
        if (reached == "store.begin" || reached == "delete.checked") {
            std::thread([delay] {
                std::this_thread::sleep_for(delay);
                ::raise(SIGKILL);
            }).detach();
        }
    };
}

// One file in a fresh tree, worked on by a child that dies on the way.
class crash_case_t {
public:
    crash_case_t() : path_(tree_.file("home/docs/a.exe", "MZ this file is infected\n", 0755)),
                     digest_(tw_test::sha256_of(path_)),
                     threat_(tw_test::threat_for(path_)) {}

    // Runs the quarantine (or the delete) in a child armed with `step`/`delay`.
    tw_test::child_result_t run(bool quarantine, const std::string& step, std::chrono::microseconds delay) {
        return tw_test::run_in_child([&] {
            arm_kill(step, delay);
            tw_test::store_services_t services;
            if (quarantine) {
                services.quarantine(threat_);
            } else {
                services.remove(0, threat_);
            }
            // A late killer may still fire: the finished state must hold too.
            std::this_thread::sleep_for(delay + std::chrono::milliseconds(1));
        });
    }

    // The file is in exactly one of its two places, whole.
    void expect_whole() const {
        std::vector<std::string> data;
        for (const std::string& name : tw_test::names_in(tree_.qdir())) {
            if (ends_with(name, ".d2")) data.push_back(name);
        }
        struct stat st;
        if (::lstat(path_.c_str(), &st) == 0) {
            EXPECT_EQ(tw_test::sha256_of(path_), digest_) << "the file at its place is whole";
            EXPECT_TRUE(data.empty()) << "and not also in the quarantine";
            return;
        }
        ASSERT_EQ(data.size(), 1u) << "gone from its place, so in the quarantine once";
        const std::string id = data[0].substr(0, data[0].size() - 3);
        EXPECT_EQ(tw_test::sha256_of(tree_.qdir() + "/" + data[0]), digest_);
        const std::optional<vx::QEntry> entry = tree_.info(id);
        ASSERT_TRUE(entry) << "the data file's info file parses";
        EXPECT_EQ(entry->entry_id(), id);
        EXPECT_EQ((boost::filesystem::path(tree_.qdir()) / entry->restore_path()).lexically_normal().string(), path_)
            << "the info file leads back to the place";
    }
    // After a delete: the file is whole at its place or gone.
    void expect_whole_or_gone() const {
        struct stat st;
        if (::lstat(path_.c_str(), &st) == 0) {
            EXPECT_EQ(tw_test::sha256_of(path_), digest_);
        }
        EXPECT_TRUE(tw_test::names_in(tree_.qdir()).empty());
    }

private:
    tw_test::store_tree_t tree_;
    std::string path_;
    std::string digest_;
    std::shared_ptr<tw_threat_t> threat_;
};

TEST(QuarantineCrash, AStoreKilledAtAnyStepLeavesTheFileWholeInOnePlace) {
    for (const char* step : store_steps) {
        SCOPED_TRACE(step);
        crash_case_t c;
        const tw_test::child_result_t child = c.run(true, step, std::chrono::microseconds(0));
        EXPECT_FALSE(child.exited) << "the child reached " << step << ": " << child.err;
        EXPECT_EQ(child.status, SIGKILL);
        c.expect_whole();
    }
}

TEST(QuarantineCrash, ADeleteKilledAtAnyStepLeavesTheFileWholeOrGone) {
    for (const char* step : delete_steps) {
        SCOPED_TRACE(step);
        crash_case_t c;
        const tw_test::child_result_t child = c.run(false, step, std::chrono::microseconds(0));
        EXPECT_FALSE(child.exited) << child.err;
        c.expect_whole_or_gone();
    }
}

TEST(QuarantineCrash, AStoreKilledAtRandomMomentsLeavesTheFileWholeInOnePlace) {
    std::mt19937 random = tw_test::seeded_random("TW_QSTORE_CRASH_SEED");
    const unsigned long runs = tw_test::env_number("TW_QSTORE_CRASH_RUNS", 12);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    for (unsigned long i = 0; i < runs; ++i) {
        const std::chrono::microseconds delay(delay_us(random));
        SCOPED_TRACE("run " + std::to_string(i) + ", killed " + std::to_string(delay.count()) + " us in");
        crash_case_t c;
        c.run(true, "", delay);
        c.expect_whole();
    }
}

}  // namespace
