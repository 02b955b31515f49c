// The time from a flow's `add` to its answer, in process, with the flow
// connected to the stand-in engine (zero-cost: every file clean, none read):
// for paths whose report is in the result cache (the goal: p99 at most
// 50 µs; a cache hit costs a look-up and the answer), and for the record,
// for files that go to the engine (the cache off). Each run reports the
// 50th and 99th percentile of the per-ask times as counters p50_us, p99_us.
// For the pending bound of a flow: a burst of distinct files that go to the
// engine, beyond the bound (files_per_s, against the bound), and the heap a
// pending file holds (bytes_per_file, the engine holding every file back).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/client_limits.h"
#include "scan/flow.h"
#include "tests/support/cache_clock.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using clock_t_ = std::chrono::steady_clock;

// Records when each answer came; every answer here is expected to be allow.
struct timing_session_t : tw_flow_t::delegate_t {
    void flow_ready() override { ready = true; }
    void flow_alarm(const boost::system::error_code&) override { failed = true; }
    void close_flow_response() override {}
    void flow_answer_allow(const std::vector<std::uint32_t>& ids) override {
        const auto now = clock_t_::now();
        for (const std::uint32_t id : ids) answered_at[id] = now;
        answers += ids.size();
    }
    void flow_answer_deny(const std::vector<std::uint32_t>&) override { failed = true; }
    void flow_full(bool) override {}
    void neutralize(vx::Application, std::int32_t, vx::ThreatOp, const vx::ScanReport&, const tw_file_key_t&,
                    const std::string&, const std::string&) override {}

    std::vector<clock_t_::time_point> answered_at;
    std::size_t answers = 0;
    bool ready = false;
    bool failed = false;
};

// A flow over `files` small files, connected to a zero-cost stand-in engine.
struct flow_env_t {
    flow_env_t(std::size_t files, std::uint32_t cache_size) {
        for (std::size_t i = 0; i < files; ++i) {
            paths.push_back(dir / ("f" + std::to_string(i)));
            tw_test::write_file(paths.back(), "content " + std::to_string(i));
        }
        engine.start();
        tw_test::in_loop(io(), [&] {
            auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_ERROR);
            config->set_max_cache_size(cache_size);
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({sockets / "se", 0});
            flow = tw_flow_t::create(tw_test::verdict_services(*inventory), inventory->peer_paths(), vx::APP_LINUX_UI,
                                     0, 1, session);
        });
        tw_test::run_until(io(), [&] { return session.ready || session.failed; });
    }
    ~flow_env_t() {
        tw_test::in_loop(io(), [&] {
            flow->stop();
            flow.reset();
        });
        tw_test::settle(io());
    }
    boost::asio::io_context& io() { return inventory->io_context(); }

    // Sends every path once with ask ids from `first` and waits for the answers.
    void add_all(std::uint32_t first) {
        session.answered_at.resize(first + paths.size());
        const std::size_t before = session.answers;
        tw_test::in_loop(io(), [&] {
            for (std::size_t i = 0; i < paths.size(); ++i) flow->add(path_of(i, first + static_cast<std::uint32_t>(i)));
        });
        tw_test::run_until(io(), [&] { return session.answers == before + paths.size() || session.failed; });
    }
    tw::FlowPath path_of(std::size_t i, std::uint32_t ask_id) const {
        tw::FlowPath p;
        p.set_path(paths[i]);
        p.set_ask_id(ask_id);
        return p;
    }

    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::stand_in_se_t engine{{sockets / "se", 0, "fp", "zero-cost on\n", nullptr}};
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    timing_session_t session;
    std::shared_ptr<tw_flow_t> flow;
    std::vector<std::string> paths;
};

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_FlowCachedAnswer(benchmark::State& state) {
    flow_env_t env(256, 1u << 24);
    // Change times must lie in an earlier second than the reports.
    tw_test::wait_next_second();
    env.add_all(0);
    std::uint32_t id = static_cast<std::uint32_t>(env.paths.size());
    std::vector<double> us;
    us.reserve(1 << 20);
    std::size_t i = 0;
    // One turn of the loop per share of checks: the flow answers from the
    // cache inside `add` up to its share and holds the rest for later turns.
    while (state.KeepRunningBatch(tw_flow_paths_per_turn)) {
        tw_test::in_loop(env.io(), [&] {
            for (std::size_t n = 0; n < tw_flow_paths_per_turn; ++n) {
                tw::FlowPath path = env.path_of(i++ % env.paths.size(), id);
                if (env.session.answered_at.size() <= id) env.session.answered_at.resize(2 * id + 1);
                const auto added = clock_t_::now();
                env.flow->add(std::move(path));
                us.push_back(std::chrono::duration<double, std::micro>(env.session.answered_at[id] - added).count());
                ++id;
            }
        });
    }
    if (env.session.failed) state.SkipWithError("the flow failed or denied");
    report_percentiles(state, us);
}
BENCHMARK(BM_FlowCachedAnswer);

void BM_FlowUncachedAnswer(benchmark::State& state) {
    flow_env_t env(1024, 0);
    std::uint32_t id = 0;
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        if (env.session.answered_at.size() <= id) env.session.answered_at.resize(2 * id + 1);
        const std::size_t before = env.session.answers;
        clock_t_::time_point added;
        tw_test::in_loop(env.io(), [&] {
            added = clock_t_::now();
            env.flow->add(env.path_of(i++ % env.paths.size(), id));
        });
        tw_test::run_until(env.io(), [&] { return env.session.answers > before || env.session.failed; });
        us.push_back(std::chrono::duration<double, std::micro>(env.session.answered_at[id] - added).count());
        ++id;
    }
    if (env.session.failed) state.SkipWithError("the flow failed or denied");
    report_percentiles(state, us);
}
BENCHMARK(BM_FlowUncachedAnswer)->Iterations(2000);

// Four times the pending bound at once, every file to the engine: the flow
// holds the rest back and takes them as it drains.
void BM_FlowBurstPastThePendingBound(benchmark::State& state) {
    flow_env_t env(4 * tw_flow_pending_files, 0);
    std::uint32_t first = 0;
    for (auto _ : state) {
        env.add_all(first);
        first += static_cast<std::uint32_t>(env.paths.size());
    }
    if (env.session.failed) state.SkipWithError("the flow failed or denied");
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * env.paths.size()),
                                                       benchmark::Counter::kIsRate);
    state.counters["bound"] = static_cast<double>(tw_flow_pending_files);
}
BENCHMARK(BM_FlowBurstPastThePendingBound)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the daemon holds per pending file (paths of about 60 bytes here).
void BM_FlowPendingBytes(benchmark::State& state) {
    flow_env_t env(tw_flow_pending_files, 0);
    env.engine.control("stall");
    double per_file = 0;
    std::uint32_t first = 0;
    for (auto _ : state) {
        env.session.answered_at.resize(first + env.paths.size());
        const std::size_t before = ::mallinfo2().uordblks;
        tw_test::in_loop(env.io(), [&] {
            for (std::size_t i = 0; i < env.paths.size(); ++i)
                env.flow->add(env.path_of(i, first + static_cast<std::uint32_t>(i)));
        });
        tw_test::run_until(env.io(), [] { return false; }, std::chrono::milliseconds(200));
        per_file = static_cast<double>(::mallinfo2().uordblks - before) / static_cast<double>(env.paths.size());
        state.PauseTiming();
        env.engine.control("resume");
        tw_test::run_until(env.io(), [&] { return env.session.answers >= first + env.paths.size(); });
        env.engine.control("stall");
        first += static_cast<std::uint32_t>(env.paths.size());
        state.ResumeTiming();
    }
    state.counters["bytes_per_file"] = per_file;
    state.counters["path_bytes"] = static_cast<double>(env.paths.front().size());
}
BENCHMARK(BM_FlowPendingBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
