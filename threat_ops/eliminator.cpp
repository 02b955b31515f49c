/*
 * Passes work between two threads in batches. Only the I/O thread touches files_ and completions_:
 * a request that finds no other unanswered starts a batch at once, and later ones gather. The
 * worker owns the list it was given, kills what the finder reports and posts one outcome back,
 * whose handler answers the batch and submits what has gathered.
 */
#include "threat_ops/eliminator.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/platform_hooks.h"

tw_eliminator_t::tw_eliminator_t(boost::asio::io_context& io, finder_t finder)
    : finder_(finder ? std::move(finder) : finder_t(&find_processes_using)), queue_(tw_task_queue_t::create(io)) {}

tw_eliminator_t::~tw_eliminator_t() { queue_->stop(); }

void tw_eliminator_t::async_eliminate(const boost::filesystem::path& file, completion_t completion) {
    files_.push_back(file);
    completions_.push_back(std::move(completion));
    // Size 1 means no earlier batch is left whose handler would pick this file up; at 2 or more,
    // that handler calls start.
    if (completions_.size() == 1) start();
}

void tw_eliminator_t::start() {
    queue_->submit([this, files = std::move(files_)] { do_elimination(files); });
    // A moved-from vector has an unspecified value, so it is emptied explicitly.
    files_.clear();
}

void tw_eliminator_t::do_elimination(const std::vector<boost::filesystem::path>& files) {
    boost::system::error_code error;
    try {
        for (const int pid : finder_(files)) {
            // 0 would signal the daemon's own process group and -1 every
            // process; 1 is init and the daemon's own pid is not malicious.
            if (pid <= 1 || pid == ::getpid()) {
                CF_LOG(CF_WARNING, "Malicious process " << pid << ": Not signalled");
                continue;
            }
            if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
                CF_LOG(CF_INFO, "Malicious process " << pid << " is forced to be terminated");
            } else if (errno == ESRCH) {
                CF_LOG(CF_DEBUG, "Malicious process " << pid << ": Not found");
            } else {
                // Saved first because the calls made while logging may change errno.
                const int err = errno;
                CF_LOG(CF_WARNING, "Malicious process " << pid << ": kill: " << std::strerror(err));
            }
        }
    } catch (const std::exception& e) {
        CF_LOG(CF_ERROR, cf_exception_text(e));
        error = cf_error_code_from_exception(e);
    }
    // Each file was queued with one completion, so the file count is the number to take from the
    // front.
    const std::size_t batch = files.size();
    queue_->post([this, batch, error] {
        // The batch's completions leave the deque before any of them runs, so
        // one that throws cannot leave the deque out of step with the batches.
        std::vector<completion_t> done;
        done.reserve(batch);
        for (std::size_t i = 0; i < batch && !completions_.empty(); ++i) {
            done.push_back(std::move(completions_.front()));
            completions_.pop_front();
        }
        std::exception_ptr failure;
        for (auto& completion : done) {
            try {
                completion(error);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        // If a completion called async_eliminate and that started a batch, files_ is already empty
        // here and nothing is submitted twice.
        if (!files_.empty()) start();
        if (failure) std::rethrow_exception(failure);
    });
}
