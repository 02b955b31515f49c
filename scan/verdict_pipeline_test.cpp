// The verdict pipeline under each owner's policy (the file scanner's, a
// flow's, a proxy's), driven by a probe owner that records every hook, over
// real files, against the stand-in engine on a real socket and, for the
// cloud cases, the stand-in nimbusd; the cache, lock registry and hash worker
// are the real ones of a scanning inventory. Each outcome runs under every
// policy: what the policy changes is what the expectations read from it.
#include "scan/internal/verdict_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/lock_registry.h"
#include "scan/report_text.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_pipeline_fixture.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

class probe_file_t : public tw_verdict_file_t {
public:
    probe_file_t(std::string path, const struct stat& st, std::uint32_t serial)
        : tw_verdict_file_t(std::move(path), st, serial) {}
};

// An owner that does what every owner does before the pipeline (check, the
// cache, then in line) and records what the pipeline tells it.
class probe_owner_t {
public:
    using file_ptr = std::shared_ptr<probe_file_t>;
    using pipeline_t = tw_verdict_pipeline_t<probe_owner_t, probe_file_t>;

    struct answer_t {
        std::string path;
        vx::ScanReport report;
        boost::system::error_code error;  // set for answer_failed
    };

    probe_owner_t(tw_inventory_t& inventory, const tw_verdict_policy_t& policy, const std::string& engine_socket)
        : pipeline(tw_test::verdict_services(inventory), *this, policy) {
        options.set_origin(policy.origin);
        std::shared_ptr<tw_se_connector_t> engine = tw_se_connector_t::connect(inventory.io_context(), engine_socket);
        engine->set_scan_options(options);
        engine->set_cure(false);
        pipeline.attach(std::move(engine));
    }

    void ask(const std::string& path) {
        struct stat st {};
        boost::system::error_code error;
        if (!pipeline.check(path, st, error)) {
            answers.push_back({path, {}, error});
            return;
        }
        tw_cache_t::report_t cached =
            pipeline.cached(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, path, options);
        if (cached.status == tw_cache_t::hit && cached.report) {
            answers.push_back({path, *cached.report, {}});
            return;
        }
        pipeline.enqueue(std::make_shared<probe_file_t>(path, st, next_serial++));
    }

    // The steps noted for `path`, in order.
    std::vector<tw_verdict_step_t> steps_of(const std::string& path) const {
        std::vector<tw_verdict_step_t> found;
        for (const auto& [step, noted] : steps)
            if (noted == path) found.push_back(step);
        return found;
    }
    bool noted(const std::string& path, tw_verdict_step_t step) const {
        const std::vector<tw_verdict_step_t> found = steps_of(path);
        return std::find(found.begin(), found.end(), step) != found.end();
    }

    tw::ScanRequest options;
    std::uint32_t next_serial = 0;
    std::vector<answer_t> answers;
    std::vector<std::pair<tw_verdict_step_t, std::string>> steps;
    std::vector<boost::system::error_code> engine_errors;
    pipeline_t pipeline;

private:
    friend pipeline_t;

    void note(const tw_verdict_note_t<probe_file_t>& note) { steps.emplace_back(note.step, note.file.path); }
    const tw::ScanRequest& cache_options(const probe_file_t&) const { return options; }
    void answer(const file_ptr& file, const vx::ScanReport& report) { answers.push_back({file->path, report, {}}); }
    void answer_failed(const file_ptr& file, const boost::system::error_code& error) {
        answers.push_back({file->path, {}, error});
    }
    void refused(const file_ptr& file) {
        answers.push_back({file->path, {}, vx::make_error_code(vx::EC_UNEXPECTED_ERROR)});
    }
    void engine_failed(const boost::system::error_code& error) { engine_errors.push_back(error); }
    void drained() {}
};

struct policy_case_t {
    const char* name;
    tw_verdict_policy_t policy;
};

void PrintTo(const policy_case_t& c, std::ostream* os) { *os << c.name; }

// The three owners' policies as they set them.
const policy_case_t policies[] = {
    {"FileScanner",
     {.origin = vx::APP_LINUX_UI, .pid = 77, .uid = 0, .user = nullptr, .in_flight_limit = 2, .priority = se::MEDIUM,
      .engine_after_hash_failure = false, .shows_progress = true}},
    {"Flow",
     {.origin = vx::APP_LINUX_UI, .pid = 78, .uid = 0, .user = nullptr, .in_flight_limit = 32, .priority = se::HIGH,
      .engine_after_hash_failure = true, .shows_progress = false}},
    {"Proxy",
     {.origin = vx::APP_LINUX_UI, .pid = 79, .uid = 0, .user = nullptr, .in_flight_limit = 32, .priority = std::nullopt,
      .engine_after_hash_failure = false, .shows_progress = false}},
};

class VerdictPipeline : public tw_test::scan_pipeline_fixture_t, public ::testing::WithParamInterface<policy_case_t> {
protected:
    VerdictPipeline() {
        in_loop(io(), [&] { inventory.peer().hold_path_requests(true); });
    }
    ~VerdictPipeline() override {
        in_loop(io(), [&] { probes.clear(); });
    }

    const tw_verdict_policy_t& policy() const { return GetParam().policy; }

    probe_owner_t& probe() { return probe(policy()); }
    probe_owner_t& probe(const tw_verdict_policy_t& as) {
        in_loop(io(), [&] { probes.push_back(std::make_unique<probe_owner_t>(*inventory, as, sockets / "se")); });
        return *probes.back();
    }
    // The policy's pipeline acting for `uid`.
    tw_verdict_policy_t policy_of(std::uint32_t uid) const {
        tw_verdict_policy_t as = policy();
        as.uid = uid;
        return as;
    }
    tw_engine_slots_t& slots() { return inventory->engine_slots(); }
    std::size_t slots_used(std::uint32_t uid) {
        return in_loop(io(), [&] { return slots().used(uid); });
    }
    void ask(probe_owner_t& owner, const std::string& path) {
        in_loop(io(), [&] { owner.ask(path); });
    }
    // A new probe that asks about `path`.
    probe_owner_t& probe_asking(const std::string& path) {
        probe_owner_t& owner = probe();
        ask(owner, path);
        return owner;
    }
    bool answered(const probe_owner_t& owner, std::size_t n) {
        return run_until(io(), [&] { return owner.answers.size() >= n; });
    }
    // The cached report on the file now at `path`, if any.
    std::optional<vx::ScanReport> cached(const std::string& path, const tw::ScanRequest& options) {
        return in_loop(io(), [&]() -> std::optional<vx::ScanReport> {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            tw_cache_t::report_t found =
                inventory->cache().report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, options);
            if (found.status != tw_cache_t::hit || !found.report) return std::nullopt;
            return *found.report;
        });
    }
    // A new probe that asks about `path`, which in the same turn of the loop,
    // before any step of the pipeline, becomes another file (`replacement`
    // renamed over it); once it is answered.
    probe_owner_t& probe_asking_then_swapped(const std::string& path, const std::string& replacement) {
        probe_owner_t& owner = probe();
        in_loop(io(), [&] {
            owner.ask(path);
            EXPECT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
        });
        EXPECT_TRUE(answered(owner, 1));
        return owner;
    }

    std::vector<std::unique_ptr<probe_owner_t>> probes;
};

TEST_P(VerdictPipeline, AnUncachedFileGoesToTheEngineWithThePolicysPriorityAndItsVerdictIsCachedUnderItsKey) {
    engine.start();
    const std::string clean = file("clean", "nothing here");
    const std::string bad = infected("bad");
    wait_next_second();
    probe_owner_t& owner = probe_asking(clean);
    ask(owner, bad);
    ASSERT_TRUE(answered(owner, 2));

    for (const probe_owner_t::answer_t& a : owner.answers) {
        SCOPED_TRACE(a.path);
        EXPECT_FALSE(a.error);
        EXPECT_EQ(a.report.object(), a.path);
        EXPECT_EQ(tw_report_has_virus(a.report), a.path == bad);
        EXPECT_EQ(requests_for(a.path), 1u);
        const std::optional<vx::ScanReport> kept = cached(a.path, owner.options);
        ASSERT_TRUE(kept);
        EXPECT_EQ(tw_report_has_virus(*kept), a.path == bad);
    }
    for (const se::ClientMessage& request : engine.requests()) {
        EXPECT_EQ(request.has_priority(), policy().priority.has_value());
        if (policy().priority) {
            EXPECT_EQ(request.priority(), *policy().priority);
        }
    }
    // Asked again, the cache answers and the engine hears nothing more.
    ask(owner, bad);
    ASSERT_TRUE(answered(owner, 3));
    EXPECT_TRUE(tw_report_has_virus(owner.answers.back().report));
    EXPECT_EQ(requests_for(bad), 1u);
}

TEST_P(VerdictPipeline, AtMostThePolicysLimitOfFilesIsAtTheEngine) {
    engine.start();
    engine.control("delay 100");
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back(file("f" + std::to_string(i), "content " + std::to_string(i)));
    wait_next_second();
    probe_owner_t& owner = probe();
    for (const std::string& path : paths) ask(owner, path);
    ASSERT_TRUE(answered(owner, paths.size()));
    EXPECT_EQ(engine.counters().most_outstanding, std::min<std::size_t>(paths.size(), policy().in_flight_limit));
}

TEST_P(VerdictPipeline, AFileWaitingForItsKeyIsAnsweredFromTheCacheAtTheEnginesDoor) {
    engine.start();
    engine.control("delay 200");
    const std::string bad = infected("bad");
    wait_next_second();
    probe_owner_t& first = probe();
    probe_owner_t& second = probe();
    ask(first, bad);
    ASSERT_TRUE(run_until(io(), [&] { return !first.pipeline.in_flight().empty(); }));
    ask(second, bad);
    ASSERT_TRUE(answered(second, 1));

    EXPECT_EQ(requests_for(bad), 1u);
    EXPECT_EQ(second.steps_of(bad), (std::vector<tw_verdict_step_t>{tw_verdict_step_t::locked,
                                                                     tw_verdict_step_t::unlocked,
                                                                     tw_verdict_step_t::cache_hit}));
    EXPECT_TRUE(tw_report_has_virus(second.answers[0].report));
    EXPECT_EQ(second.answers[0].report.object(), bad);
}

TEST_P(VerdictPipeline, AnEngineErrorIsAnsweredAndNeverCached) {
    engine.start();
    engine.control("rule *broken*\nerror: SE_UNEXPECTED_ERROR\nend\n");
    const std::string broken = file("broken", "anything");
    wait_next_second();
    probe_owner_t& owner = probe_asking(broken);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_FALSE(owner.answers[0].error);
    EXPECT_EQ(owner.answers[0].report.error(), vx::SE_UNEXPECTED_ERROR);
    EXPECT_EQ(owner.answers[0].report.object(), broken);
    EXPECT_FALSE(cached(broken, owner.options));
}

TEST_P(VerdictPipeline, AFileSwappedAfterItsCheckGetsNoVerdictAndHoldsNoKey) {
    engine.start();
    const std::string path = file("checked", "the checked file");
    const std::string other = infected("other");
    wait_next_second();
    struct stat checked {};
    ASSERT_EQ(::lstat(path.c_str(), &checked), 0);
    const tw_file_key_t key = tw_file_key_t::from_stat(checked);
    probe_owner_t& owner = probe_asking_then_swapped(path, other);
    ASSERT_EQ(owner.answers.size(), 1u);

    EXPECT_EQ(owner.answers[0].error, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    EXPECT_TRUE(owner.noted(path, tw_verdict_step_t::not_sent));
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_FALSE(cached(path, owner.options));
    EXPECT_TRUE(in_loop(io(), [&] { return owner.pipeline.pending() == 0 && owner.pipeline.in_flight().empty(); }));
    EXPECT_TRUE(in_loop(io(), [&] {
        tw_lock_registry_t& registry = inventory->lock_registry();
        const bool free = registry.try_lock(key);
        if (free) registry.unlock(key);
        return free;
    })) << "the checked file's key went back";
    // The swapped-in file is scanned as itself.
    owner.answers.clear();
    ask(owner, path);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_TRUE(tw_report_has_virus(owner.answers[0].report));
}

TEST_P(VerdictPipeline, AFileWhoseHashingFailsGoesToTheEngineOnlyUnderAPolicyThatSaysSo) {
    engine.start();
    // The cloud is on (hubd has not named nimbusd yet): the file is hashed first.
    set_config(true);
    const std::string path = file("hashed", "the checked file");
    const std::string other = file("other", "another file");
    probe_owner_t& owner = probe_asking_then_swapped(path, other);
    ASSERT_EQ(owner.answers.size(), 1u);

    EXPECT_EQ(owner.answers[0].error, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    std::vector<tw_verdict_step_t> expected{tw_verdict_step_t::not_hashed};
    if (policy().engine_after_hash_failure) {
        // On to the engine's door, which finds another file there.
        expected.push_back(tw_verdict_step_t::sent);
        expected.push_back(tw_verdict_step_t::not_sent);
    }
    EXPECT_EQ(owner.steps_of(path), expected);
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(in_loop(io(), [&] { return owner.pipeline.pending() == 0; }));
}

TEST_P(VerdictPipeline, AnEngineThreatWaitsForTheCloudOnlyWhileAnAnswerCanCome) {
    engine.start();
    const std::string waited = infected("waited", "1");
    wait_next_second();
    // The cloud answers unknown 800 ms after the question: the threat is held
    // until then.
    start_cloud(hex_sha1(waited) + " unknown 800\n");
    probe_owner_t& owner = probe_asking(waited);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_EQ(owner.steps_of(waited),
              (std::vector<tw_verdict_step_t>{tw_verdict_step_t::hashed, tw_verdict_step_t::sent,
                                              tw_verdict_step_t::held, tw_verdict_step_t::scanned}));
    EXPECT_TRUE(tw_report_has_virus(owner.answers[0].report));
}

TEST_P(VerdictPipeline, DuringACloudBackOffAnEngineThreatIsAnsweredWithoutWaiting) {
    const std::string bad = infected("bad", "2");
    wait_next_second();
    start_cloud_backing_off_during_scan_of(bad);
    probe_owner_t& owner = probe_asking(bad);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_FALSE(owner.noted(bad, tw_verdict_step_t::held));
    EXPECT_TRUE(tw_report_has_virus(owner.answers[0].report));
}

TEST_P(VerdictPipeline, ACleanCloudAnswerStandsOverTheEnginesLaterThreat) {
    engine.start();
    const std::string bad = infected("bad", "3");
    wait_next_second();
    engine.control("delay " + bad + " 300");
    start_cloud(hex_sha1(bad) + " clean\n");
    probe_owner_t& owner = probe_asking(bad);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_TRUE(owner.noted(bad, tw_verdict_step_t::cloud_clean));
    EXPECT_FALSE(tw_report_has_virus(owner.answers[0].report));
    EXPECT_EQ(owner.answers[0].report.object(), bad);
    // The engine's threat comes and goes: neither answered nor cached.
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(bad) == 1 && owner.pipeline.in_flight().empty(); }));
    tw_test::settle(io());
    EXPECT_EQ(owner.answers.size(), 1u);
    EXPECT_FALSE(cached(bad, owner.options));
}

TEST_P(VerdictPipeline, AStoppedPipelineGivesBackItsKeysAtOnce) {
    engine.start();
    engine.control("stall");
    const std::string path = file("shared", "one file, two owners");
    wait_next_second();
    probe_owner_t& first = probe();
    probe_owner_t& second = probe();
    ask(first, path);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    ask(second, path);
    ASSERT_TRUE(run_until(io(), [&] { return second.noted(path, tw_verdict_step_t::locked); }));

    // The first owner is stopped but not let go of: the second goes on now.
    in_loop(io(), [&] { first.pipeline.stop(); });
    EXPECT_TRUE(second.noted(path, tw_verdict_step_t::unlocked));
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 2; }));
    engine.control("resume");
    ASSERT_TRUE(answered(second, 1));
    EXPECT_TRUE(first.answers.empty());
    EXPECT_EQ(second.answers[0].report.object(), path);
}

TEST_P(VerdictPipeline, TheLossOfTheEngineGoesToTheOwner) {
    engine.start();
    engine.control("stall");
    const std::string path = file("lost", "never answered");
    probe_owner_t& owner = probe_asking(path);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    EXPECT_EQ(slots_used(0), 1u);
    engine.control("close");
    ASSERT_TRUE(run_until(io(), [&] { return !owner.engine_errors.empty(); }));
    EXPECT_TRUE(owner.answers.empty());
    EXPECT_EQ(slots_used(0), 0u) << "the lost request keeps no slot at the engine";
}

// Descriptors of this process (the pipeline's and the in-process stand-in
// engine's) open on files whose path begins with `prefix`.
std::size_t descriptors_of(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// A user's requests at the engine stop at its share, whoever asks: a user's
// owner for itself whoever owns the file, root's owners for the file's
// owner. The rest wait their turn, none of them held open meanwhile, and
// are all answered; root's own file beside them goes at once.
TEST_P(VerdictPipeline, AUsersRequestsAtTheEngineStopAtItsShareWhoeverAsks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
    constexpr std::uint32_t user = 65534, other = 4242;
    // Enough askers to want more than the share at once, each with files
    // waiting behind its own in-flight ones.
    const std::size_t share = slots().limits().per_user, in_flight = policy().in_flight_limit;
    const std::size_t per_asker = 3 * in_flight, wanted = ((share + in_flight - 1) / in_flight + 1) * per_asker;
    struct case_t {
        const char* name;
        std::uint32_t asker;
        std::uint32_t owner;
    } const cases[] = {
        {"root's work on the user's files", 0, user},
        {"the user's own work on another's files it may read", user, other},
    };
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    engine.start();
    engine.control("hold-open */held-*");
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "held-" + std::to_string(c.owner) + "-";
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < wanted; ++i) {
            paths.push_back(file(prefix + std::to_string(i), c.name + std::to_string(i)));
            ASSERT_EQ(::chown(paths.back().c_str(), c.owner, c.owner), 0);
        }
        const std::string roots = file("roots-" + std::to_string(c.owner), "root's own file");
        wait_next_second();
        const std::size_t before = engine.requests().size();
        // As many owners as it takes to want them all at the engine at once.
        std::vector<probe_owner_t*> askers;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i % per_asker == 0) askers.push_back(&probe(policy_of(c.asker)));
            ask(*askers.back(), paths[i]);
        }
        ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() - before == share; }));
        tw_test::settle(io());
        EXPECT_EQ(engine.requests().size() - before, share);
        EXPECT_EQ(slots_used(c.asker == 0 ? c.owner : c.asker), share);
        // The files waiting for the user's turn are not held open: the only
        // descriptors of its files are the engine's of those it was sent.
        EXPECT_EQ(descriptors_of(dir.path() + "/" + prefix), share);
        probe_owner_t& witness = probe(policy_of(0));
        ask(witness, roots);
        ASSERT_TRUE(answered(witness, 1)) << "root's file waited for the user's";
        EXPECT_FALSE(witness.answers[0].error);

        const auto answers = [&] {
            std::size_t n = 0;
            for (const probe_owner_t* a : askers) n += a->answers.size();
            return n;
        };
        for (int round = 0; answers() < wanted && round < 20; ++round) {
            engine.control("open-held");
            engine.control("answer-held");
            run_until(io(), [&] { return engine.requests().size() - before == wanted + 1 && answers() == wanted; },
                      std::chrono::milliseconds(500));
            EXPECT_LE(descriptors_of(dir.path() + "/" + prefix), share) << "round " << round;
        }
        EXPECT_EQ(answers(), wanted);
        for (const probe_owner_t* a : askers)
            for (const probe_owner_t::answer_t& answer : a->answers) EXPECT_FALSE(answer.error) << answer.path;
        EXPECT_EQ(engine.counters().most_outstanding_by_owner[c.owner], share);
        EXPECT_EQ(slots_used(c.asker == 0 ? c.owner : c.asker), 0u);
    }
    EXPECT_EQ(in_loop(io(), [&] { return slots().entries(); }), 0u);
}

// Root's owner with a file of a user at its share: the file lets go of its
// key and waits for the user's turn, while root's own file goes at once; a
// stopped owner leaves nothing in line, and the next turn passes it by.
TEST_P(VerdictPipeline, AFileWaitingForItsOwnersTurnHoldsNothingAndHoldsUpNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
    constexpr std::uint32_t user = 65534;
    engine.start();
    const std::string users = file("users", "the user's"), later = file("later", "the user's, later");
    const std::string roots = file("roots", "root's");
    for (const std::string& path : {users, later}) ASSERT_EQ(::chown(path.c_str(), user, user), 0);
    wait_next_second();
    std::vector<tw_engine_slots_t::slot_t> share;
    in_loop(io(), [&] {
        while (tw_engine_slots_t::slot_t slot = slots().try_take(user)) share.push_back(std::move(slot));
    });
    probe_owner_t& owner = probe();
    ask(owner, users);
    ask(owner, roots);
    ASSERT_TRUE(answered(owner, 1));
    EXPECT_EQ(owner.answers[0].path, roots);
    EXPECT_EQ(requests_for(users), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_TRUE(in_loop(io(), [&] {
        tw_lock_registry_t& registry = inventory->lock_registry();
        const bool free = registry.try_lock(tw_file_key_t::from_stat(st));
        if (free) registry.unlock(tw_file_key_t::from_stat(st));
        return free;
    })) << "the waiting file holds its key";
    EXPECT_EQ(in_loop(io(), [&] { return slots().waiting(user); }), 1u);

    probe_owner_t& stopped = probe();
    ask(stopped, later);
    ASSERT_TRUE(run_until(io(), [&] { return in_loop(io(), [&] { return slots().waiting(user); }) == 2; }));
    in_loop(io(), [&] { stopped.pipeline.stop(); });
    EXPECT_EQ(in_loop(io(), [&] { return slots().waiting(user); }), 1u);

    in_loop(io(), [&] { share.clear(); });
    ASSERT_TRUE(answered(owner, 2));
    EXPECT_EQ(owner.answers[1].path, users);
    EXPECT_FALSE(owner.answers[1].error);
    tw_test::settle(io());
    EXPECT_EQ(requests_for(later), 0u);
    EXPECT_EQ(slots_used(user), 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, VerdictPipeline, ::testing::ValuesIn(policies),
                         [](const ::testing::TestParamInfo<policy_case_t>& info) { return std::string(info.param.name); });

}  // namespace
