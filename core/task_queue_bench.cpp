// Costs of the task queue: a burst of jobs (one worker started and ended per
// burst), a single job on an idle queue (a thread per job), and a post
// round trip to the I/O thread.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "core/queue_test_util.h"
#include "core/task_queue.h"

namespace {

void BM_BurstOfJobs(benchmark::State& state) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::promise<void> done;
        int ran = 0;
        for (int i = 0; i < jobs; ++i) {
            queue->submit([&, i] {
                benchmark::DoNotOptimize(++ran);
                if (i == jobs - 1) {
                    done.set_value();
                }
            });
        }
        done.get_future().wait();
    }
    queue->stop();
    state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_BurstOfJobs)->Arg(1)->Arg(64)->Arg(1024);

void BM_PostRoundTrip(benchmark::State& state) {
    tw_test::io_thread_t io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io.io);
    const int posts = 256;
    for (auto _ : state) {
        std::promise<void> done;
        queue->submit([&] {
            int counter = 0;
            for (int i = 0; i < posts; ++i) {
                queue->post([&] { ++counter; });
            }
            benchmark::DoNotOptimize(counter);
            done.set_value();
        });
        done.get_future().wait();
    }
    io.run([&] { queue->stop(); });
    state.SetItemsProcessed(state.iterations() * posts);
}
BENCHMARK(BM_PostRoundTrip);

}  // namespace
