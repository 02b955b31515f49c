// Ends the processes that run or hold a malicious file.
//
// Requests are gathered on the I/O thread; the blocking work (finding the
// processes and killing them) runs on the eliminator's own task queue, one
// batch at a time, and every request of a batch completes on the I/O thread
// with the batch's outcome: success unless finding the processes failed. The
// outcome of each kill is only logged. Pids below 2 and the daemon's own pid
// are never signalled (0 and -1 would reach a whole group or every process).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/task_queue.h"

class tw_eliminator_t {
public:
    using completion_t = std::function<void(const boost::system::error_code&)>;
    // The processes that use any of the files.
    using finder_t = std::function<std::vector<int>(const std::vector<boost::filesystem::path>&)>;

    // Starts no thread. `finder` defaults to the platform's lookup.
    explicit tw_eliminator_t(boost::asio::io_context& io, finder_t finder = {});
    // Stops the task queue; completions still waiting are never called.
    ~tw_eliminator_t();
    tw_eliminator_t(const tw_eliminator_t&) = delete;
    tw_eliminator_t& operator=(const tw_eliminator_t&) = delete;

    // I/O thread only.
    void async_eliminate(const boost::filesystem::path& file, completion_t completion);

private:
    // Hands the gathered files to the worker as one batch.
    void start();
    // The batch's job, on the worker thread.
    void do_elimination(const std::vector<boost::filesystem::path>& files);

    finder_t finder_;
    std::vector<boost::filesystem::path> files_;
    // One per request not yet answered, in arrival order: the batch in work
    // first, then the requests gathered since.
    std::deque<completion_t> completions_;
    std::shared_ptr<tw_task_queue_t> queue_;
};
