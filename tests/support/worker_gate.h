// Holds a worker thread at the first place it calls `hold` until the test
// opens the gate, so that the test can queue work behind it. The gate opens
// on the way out whatever the test did: a failed assertion never leaves the
// worker waiting for ever.
//
// `hold` and `holding` from any thread; `open` from the test's thread.
#pragma once

#include <atomic>
#include <future>
#include <utility>

namespace tw_test {

class worker_gate_t {
public:
    worker_gate_t() = default;
    ~worker_gate_t() { open(); }
    worker_gate_t(const worker_gate_t&) = delete;
    worker_gate_t& operator=(const worker_gate_t&) = delete;

    // The first call waits until the gate opens; later calls pass.
    void hold() {
        if (!holding_.exchange(true)) opened_.wait();
    }
    // Whether a worker reached `hold`.
    bool holding() const { return holding_.load(); }
    void open() {
        if (!std::exchange(open_, true)) promise_.set_value();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::atomic<bool> holding_{false};
    bool open_ = false;
};

}  // namespace tw_test
