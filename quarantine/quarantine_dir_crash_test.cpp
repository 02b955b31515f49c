// A process killed in the middle of a restore, a deletion or an info-file
// rewrite loses nothing: afterwards the file is either back at its place with
// the same bytes, or still in quarantine as a data file with an info file that
// reads and restores; never a data file without its info file. A read pass
// then leaves every entry readable or cleanly gone.
//
// Each operation runs in a forked child that kills itself at one named step
// (every step in turn), then at random moments killed by the parent; the
// random loop prints its seed (TW_QCRASH_SEED replays it, TW_QCRASH_RUNS
// lengthens it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/quarantine_dir_fixture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/qentry_ops.h"

namespace {

using tw_test::exists;

struct operation_t {
    const char* name;
    // Where the file lands when the operation completes ("" : nowhere).
    std::string landing;
    std::function<void(const std::string& id)> run;
};

struct QuarantineCrash : tw_test::quarantine_dir_fixture_t {
    QuarantineCrash() { ::mkdir((tmp / "elsewhere").c_str(), 0755); }
    ~QuarantineCrash() override { tw_info_write_fault = nullptr; }

    const std::string body = std::string(64 * 1024, 'x') + "end";

    std::vector<operation_t> operations() {
        return {
            {"restore to the recorded place", tmp / "a.exe",
             [this](const std::string& id) { tw_test::restore(dir, 0, id, "", services()); }},
            {"restore to a chosen place", tmp / "elsewhere/a.exe",
             [this](const std::string& id) { tw_test::restore(dir, 0, id, tmp / "elsewhere/a.exe", services()); }},
            {"delete", "", [this](const std::string& id) { dir->delete_qentry(0, id, services()); }},
            {"rewrite after a cure", "",
             [this](const std::string& id) {
                 auto entry = dir->read_qentry(id);
                 vx::QEntryOperation* op = entry->add_history();
                 op->set_action(vx::QENTRY_ACTION_CURE);
                 op->set_action_time(1);
                 op->set_result(vx::EC_OK);
                 op->mutable_rescan_report()->set_object(data_path(id));
                 dir->write_info(*entry, services());
             }},
        };
    }

    // Runs `op` in a child that dies by SIGKILL at its step number `kill_at`
    // (counting the named steps and the info-write steps); returns the steps
    // the child reached, as it reported them.
    std::vector<std::string> run_killed_at(const operation_t& op, const std::string& id, int kill_at) {
        const tw_test::child_result_t r = tw_test::run_in_child([&] {
            int count = 0;
            const auto reach = [&](std::string_view step) {
                std::printf("%.*s\n", static_cast<int>(step.size()), step.data());
                std::fflush(stdout);
                if (count++ == kill_at) ::raise(SIGKILL);
            };
            tw_quarantine_step_hook = reach;
            tw_info_write_fault = [&](std::string_view step, const boost::filesystem::path&) {
                reach(step);
                return 0;
            };
            op.run(id);
        });
        EXPECT_TRUE(r.exited ? r.status == 0 : r.status == SIGKILL) << r.err;
        std::vector<std::string> steps;
        std::size_t start = 0;
        for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
            steps.push_back(r.out.substr(start, end - start));
        return steps;
    }

    // What must hold after the child died, whenever it died.
    void check_nothing_lost(const operation_t& op, const std::string& id) {
        const bool data = exists(data_path(id));
        const bool info = exists(info_path(id));
        EXPECT_FALSE(data && !info) << "a data file without its info file";
        const bool landed = !op.landing.empty() && exists(op.landing);
        if (landed) {
            EXPECT_EQ(tw_test::read_file(op.landing), body);
        }
        if (data) {
            EXPECT_EQ(tw_test::read_file(data_path(id)), body);
        }
        if (!op.landing.empty()) {
            EXPECT_TRUE(landed || data) << "the file is nowhere";
        }
        EXPECT_FALSE(landed && data) << "the file is in two places";

        // A read pass as a sync makes it: every entry reads or is cleanly gone.
        for (const auto& e : std::filesystem::directory_iterator(qdir)) {
            if (!tw_is_info_file_name(e.path().string())) continue;
            const auto ec = tw_test::error_of([&] { dir->read_qentry(boost::filesystem::path(e.path().string())); });
            EXPECT_TRUE(!ec || ec == tw_test::vx_code(vx::EC_RECORD_NOT_FOUND)) << ec.message();
        }
        // A complete entry restores.
        if (data) {
            EXPECT_NO_THROW(tw_test::restore(dir, 0, id, tmp / "recovered", services()));
            EXPECT_EQ(tw_test::read_file(tmp / "recovered"), body);
        }
    }

    // A fresh tree for the next run: no entry, nothing restored.
    void reset() {
        for (const char* p : {"a.exe", "elsewhere/a.exe", "recovered"}) ::unlink((tmp / p).c_str());
        for (const auto& e : std::filesystem::directory_iterator(qdir)) std::filesystem::remove_all(e.path());
    }
};

TEST_F(QuarantineCrash, AKillAtAnyStepLosesNothing) {
    for (const operation_t& op : operations()) {
        SCOPED_TRACE(op.name);
        reset();
        std::string id = add_entry("a.exe", body, {0, 0, 0755});
        const std::vector<std::string> steps = run_killed_at(op, id, -1);
        ASSERT_FALSE(steps.empty());
        for (std::size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE("killed at " + steps[k]);
            reset();
            id = add_entry("a.exe", body, {0, 0, 0755});
            run_killed_at(op, id, static_cast<int>(k));
            check_nothing_lost(op, id);
        }
    }
}

TEST_F(QuarantineCrash, AKillAtARandomMomentLosesNothing) {
    std::mt19937 random = tw_test::seeded_random("TW_QCRASH_SEED");
    const unsigned long runs = tw_test::env_number("TW_QCRASH_RUNS", 40);
    const std::vector<operation_t> ops = operations();
    for (unsigned long run = 0; run < runs; ++run) {
        const operation_t& op = ops[random() % ops.size()];
        const unsigned delay_us = random() % 1500;
        SCOPED_TRACE(std::string(op.name) + " killed after " + std::to_string(delay_us) + " us");
        reset();
        const std::string id = add_entry("a.exe", body, {0, 0, 0755});
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                op.run(id);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::usleep(delay_us);
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        check_nothing_lost(op, id);
    }
}

}  // namespace
