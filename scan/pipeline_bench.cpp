// tw_pipeline_bench: files per second of a client scan task through the whole
// pipeline (walk, cache, lock, hash, engine) against the stand-in engine in
// zero-cost mode, beside `find` over the same page-cached tree as baseline.
//
//   tw_pipeline_bench [TREE] [FILES]   (default /tmp/tw-pipeline-tree, 100000)
//   tw_pipeline_bench --memory [TREE] [FILES]
//                                      (default /tmp/tw-pipeline-tree-200k, 200000)
//
// Prints, per engine limit N (1, 4, 16, 64), the cold rate and the engine's
// most requests outstanding, then the cache-hit rescan rate at N = 16, each
// with its ratio to the find rate and the goals (cold at N = 16 at least
// 0.12 x find and at most N outstanding; rescan at least 0.33 x find), and
// then the cold and the cache-hit rescan rates at N = 16 of tasks that follow
// links over the same tree (the other walk; no goals of their own), and last
// the same two rates of a user's task (uid 65534, every look made with its
// own credentials) beside root's (goal: the user's cold rate at least 0.85 x
// root's).
// With --memory, run alone in a fresh process: one task at N = 16 against an
// engine that never answers; prints the growth of the peak resident size
// (VmHWM) from before the task until the whole tree was counted and the walk
// stands blocked behind the full queues (goal: at most 20 MB).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "scan/scan_nexus.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

void make_tree(const std::string& tree, std::size_t files) {
    std::size_t have = 0;
    if (std::filesystem::exists(tree))
        for (auto it = std::filesystem::recursive_directory_iterator(tree); it != decltype(it)(); ++it)
            have += it->is_regular_file();
    if (have == files) return;
    std::filesystem::remove_all(tree);
    for (std::size_t i = 0; i < files; ++i) {
        const std::string folder = tree + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) std::filesystem::create_directories(folder);
        tw_test::write_file(folder + "/f" + std::to_string(i), "content " + std::to_string(i));
    }
}

double find_rate(const std::string& tree, std::size_t files) {
    const auto start = clock_type::now();
    const auto result = tw_test::run_program("/usr/bin/find", {tree, "-type", "f", "-printf", "%D %i %C@ %s\\n"}, {},
                                             600000);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!result.exited || result.status != 0) std::fprintf(stderr, "find failed\n");
    return static_cast<double>(files) / seconds;
}

// Finishes each task once its finishing record came.
struct finisher_t : tw_scan_nexus_t::delegate {
    explicit finisher_t(tw_scan_t& registry) : registry(registry) {}
    void scan_info_notification(const tw::ScanInfo& info) override {
        if (info.state() == tw::SCAN_STATE_FINISHING) {
            if (const auto task = registry.task_view(info.task_id())) {
                tw::ScanProgress progress;
                task->fill_progress(&progress);
                scanned = progress.files_scanned();
            }
            registry.finish_task(info.task_id());
        }
        if (info.state() == tw::SCAN_STATE_FINISHED) ended = info.task_id();
    }
    std::int64_t register_threat(unsigned int, const vx::ScanReport&, const tw_file_key_t&) override { return 0; }
    tw_scan_t& registry;
    unsigned int ended = 0;
    std::uint64_t scanned = 0;
};

// The stand-in engine as a process at `socket`, answering as `args` say.
pid_t start_engine(const tw_test::temp_dir_t& work, const std::string& socket, std::vector<std::string> args) {
    const std::string program =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "tw-standin-se").string();
    args.insert(args.begin(), {"--socket", socket});
    const pid_t engine = tw_test::start_program(program, args, work / "se.out");
    tw_test::eventually([&] { return std::filesystem::exists(socket); });
    return engine;
}

// An inventory with the scanning services, its hubd naming the engine at
// `socket`, at most `n` requests at the engine, and a subscribed nexus that
// finishes every task.
struct bench_scan_t {
    bench_scan_t(const tw_test::temp_dir_t& work, const std::string& socket, std::uint32_t n)
        : io(inventory->io_context()), registry(inventory->scan()), finisher(registry) {
        const bool debug = std::getenv("TW_BENCH_DEBUG") != nullptr;
        auto config = tw_test::test_config(work / "cfg", debug ? vx::LOG_LEVEL_DEBUG : vx::LOG_LEVEL_WARNING);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_scan(debug);
        config->set_se_queue_size(n);
        config->set_max_cache_size(1u << 30);
        nexus = tw_test::in_loop(io, [&] {
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({socket});
            return tw_scan_nexus_t::create(io, registry, &finisher, tw::ScanInfoOptions(), tw_principal_t(0, {}));
        });
    }
    ~bench_scan_t() {
        tw_test::in_loop(io, [&] { nexus->stop(); });
    }
    unsigned int create_task(const std::string& tree, bool follow, std::uint32_t uid) {
        tw::ScanRequest request;
        request.set_origin(vx::APP_OTHER);
        request.set_origin_pid(1);
        request.set_follow_symlinks(follow);
        request.add_included_path(tree);
        return tw_test::in_loop(io, [&] { return registry.create_task(request, uid); });
    }

    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    boost::asio::io_context& io;
    tw_scan_t& registry;
    finisher_t finisher;
    std::shared_ptr<tw_scan_nexus_t> nexus;
};

struct run_t {
    double rate = 0;
    std::uint64_t scanned = 0;
    std::string counters;
};

// One task of `uid` over `tree` with the engine limit `n`, `runs` times; the
// rate of the last.
run_t scan_rate(const std::string& tree, std::uint32_t n, int runs, bool follow = false, std::uint32_t uid = 0) {
    const tw_test::temp_dir_t work{"/tmp"};
    const std::string socket = work / "se.sock";
    const pid_t engine = start_engine(work, socket, {"--zero-cost", "--delay-ms", "0"});
    run_t result;
    {
        bench_scan_t scan(work, socket, n);
        for (int run = 0; run < runs; ++run) {
            const auto start = clock_type::now();
            const unsigned int id = scan.create_task(tree, follow, uid);
            tw_test::run_until(
                scan.io, [&] { return scan.finisher.ended == id; }, std::chrono::hours(1));
            // The rate counts the files the task reports scanned, so a run
            // that scanned less never passes for a fast one.
            result.scanned = scan.finisher.scanned;
            result.rate = static_cast<double>(scan.finisher.scanned) /
                          std::chrono::duration<double>(clock_type::now() - start).count();
        }
    }
    tw_test::stop_program(engine);
    const std::string out = tw_test::read_file(work / "se.out");
    const std::size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    result.counters = out.substr(last == std::string::npos ? 0 : last + 1);
    if (!result.counters.empty() && result.counters.back() == '\n') result.counters.pop_back();
    return result;
}


// The process's peak resident size in kB (VmHWM), 0 when unreadable.
std::uint64_t peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// One task at N = 16 over `tree` against a stalled engine: the peak resident
// growth in kB once the walk stands blocked.
std::uint64_t stalled_growth_kb(const std::string& tree, std::size_t files) {
    const tw_test::temp_dir_t work{"/tmp"};
    const std::string socket = work / "se.sock";
    tw_test::write_file(work / "stall.rules", "zero-cost on\nstall\n");
    const pid_t engine = start_engine(work, socket, {"--rules", work / "stall.rules"});
    std::uint64_t growth = 0;
    {
        bench_scan_t scan(work, socket, 16);
        boost::asio::io_context& io = scan.io;
        tw_test::run_until(io, [] { return false; }, std::chrono::milliseconds(200));
        const std::uint64_t before = peak_resident_kb();
        const unsigned int id = scan.create_task(tree, false, 0);
        const auto counted = [&] {
            tw::ScanProgress progress;
            if (const auto task = scan.registry.task_view(id)) task->fill_progress(&progress);
            return progress.files_to_scan() >= files;
        };
        tw_test::run_until(io, counted, std::chrono::minutes(10));
        // The walk fills its queue and the scanner its window, then both wait.
        tw_test::run_until(io, [] { return false; }, std::chrono::seconds(2));
        growth = peak_resident_kb() - before;
        tw_test::in_loop(io, [&] { scan.registry.interrupt_task(id, vx::EC_INTERRUPTED_BY_USER); });
    }
    tw_test::stop_program(engine);
    return growth;
}

}  // namespace

int main(int argc, char** argv) {
    const bool memory = argc > 1 && std::string(argv[1]) == "--memory";
    if (memory) {
        --argc;
        ++argv;
    }
    if (argc > 1 && argv[1][0] == '-') {
        std::fprintf(stderr, "usage: tw_pipeline_bench [--memory] [TREE] [FILES]\n");
        return 2;
    }
    if (memory) {
        const std::string tree =
            std::filesystem::absolute(argc > 1 ? argv[1] : "/tmp/tw-pipeline-tree-200k").string();
        const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
        make_tree(tree, files);
        const std::uint64_t growth = stalled_growth_kb(tree, files);
        std::printf("memory: VmHWM growth %.1f MB over %zu files, N=16, engine stalled%s\n", growth / 1024.0, files,
                    growth <= 20 * 1024 ? " goal met" : " GOAL MISSED");
        return growth <= 20 * 1024 ? 0 : 1;
    }
    const std::string tree = std::filesystem::absolute(argc > 1 ? argv[1] : "/tmp/tw-pipeline-tree").string();
    const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    make_tree(tree, files);
    find_rate(tree, files);  // warms the page cache
    const double find = find_rate(tree, files);
    std::printf("find: %.0f files/s over %zu files\n", find, files);
    int status = 0;
    // A run that did not scan the whole tree measured nothing.
    const auto whole = [&](const run_t& run) {
        if (run.scanned == files) return "";
        status = 1;
        return " INCOMPLETE";
    };
    double root_cold = 0;
    for (const std::uint32_t n : {1u, 4u, 16u, 64u}) {
        const run_t cold = scan_rate(tree, n, 1);
        if (n == 16) root_cold = cold.rate;
        std::printf("cold N=%u: %.0f files/s (%.3f x find), %llu scanned%s%s engine %s\n", n, cold.rate,
                    cold.rate / find, static_cast<unsigned long long>(cold.scanned), whole(cold),
                    n == 16 ? (cold.rate >= 0.12 * find ? " goal met" : " GOAL MISSED") : "", cold.counters.c_str());
    }
    const run_t rescan = scan_rate(tree, 16, 2);
    std::printf("cache-hit rescan N=16: %.0f files/s (%.3f x find), %llu scanned%s%s\n", rescan.rate,
                rescan.rate / find, static_cast<unsigned long long>(rescan.scanned), whole(rescan),
                rescan.rate >= 0.33 * find ? " goal met" : " GOAL MISSED");
    for (const int runs : {1, 2}) {
        const run_t follow = scan_rate(tree, 16, runs, true);
        std::printf("%s N=16 following links: %.0f files/s (%.3f x find), %llu scanned%s\n",
                    runs == 1 ? "cold" : "cache-hit rescan", follow.rate, follow.rate / find,
                    static_cast<unsigned long long>(follow.scanned), whole(follow));
    }
    // A user's task: every directory it walks and file it opens, as the user.
    constexpr std::uint32_t user = 65534;
    for (const int runs : {1, 2}) {
        const run_t own = scan_rate(tree, 16, runs, false, user);
        std::printf("%s N=16 as a user: %.0f files/s (%.3f x find, %.3f x root's cold), %llu scanned%s%s\n",
                    runs == 1 ? "cold" : "cache-hit rescan", own.rate, own.rate / find, own.rate / root_cold,
                    static_cast<unsigned long long>(own.scanned), whole(own),
                    runs == 1 ? (own.rate >= 0.85 * root_cold ? " goal met" : " GOAL MISSED") : "");
    }
    return status;
}
