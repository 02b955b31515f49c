// The quarantine service's discoveries, in steps: the walks of the candidates
// (a bounded share each), the clients' discovery handlers asked on the I/O
// thread, then one step per directory recorded, and vmon's sync when its
// directory was met. A user's discoveries, from all its sessions, run one at
// a time; the next waits its turn in that user's queue. Recording syncs the
// directories found, so it waits for the user's one sync in progress, as
// the user's subscriptions and resyncs do.
#include "quarantine/quarantine_discovery.h"

#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "quarantine/internal/quarantine_runs.h"
#include "quarantine/internal/quarantine_service.h"

namespace {

using boost::system::error_code;

}  // namespace

bool tw_quarantine_discovery_paths_fit(std::size_t paths, std::uint32_t uid) {
    return uid == 0 || paths <= tw_quarantine_discovery_paths;
}

void tw_quarantine_engine_t::impl_t::discovery_quarantine_request(const quarantine_client_ptr& state,
                                                                  strings_t paths, tw_credentials_ptr asker) {
    // The paths come with repeated ones dropped (drop_repeated_paths), and
    // move on without a copy until the walk takes its own.
    in_order(state, [this, state, paths = std::move(paths), asker = std::move(asker)]() mutable {
        auto run = std::make_shared<discovery_run_t>(state, state->turn_uid);
        run->paths = std::move(paths);
        // The walks of a user's candidates are made with its credentials.
        run->asker = asker && !asker->is_root() ? asker->uid : 0;
        if (run->asker != 0) run->request.asker = std::move(asker);
        const auto [running, first] = discoveries_.try_emplace(run->turn_uid);
        if (first) {
            start_discovery(run);
        } else {
            running->second.push_back(run);
        }
    });
}

void tw_quarantine_engine_t::impl_t::drop_waiting_discoveries(const quarantine_client_ptr& state) {
    const auto waiting = discoveries_.find(state->turn_uid);
    if (waiting == discoveries_.end()) return;
    const auto dropped = std::erase_if(waiting->second, [&](const auto& run) { return run->state == state; });
    // Each was the client's request in progress: the next may begin.
    for (std::size_t i = 0; i < dropped; ++i) request_ended(state);
}

void tw_quarantine_engine_t::impl_t::post_discovery_step(const std::shared_ptr<discovery_run_t>& run,
                                                         quarantine_thread_t::job_t job,
                                                         std::function<void(const error_code&)> done) {
    auto guarded = [weak = weak_from_this(), done = std::move(done)](const error_code& result) {
        auto self = weak.lock();
        if (self && !self->shutting_down_) done(result);
    };
    // The filling of a new index goes before the steps that wait for it.
    if (run->state)
        thread_.post(run->turn_uid, std::move(job), std::move(guarded));
    else
        thread_.post_opening(run->opening, std::move(job), std::move(guarded));
}

void tw_quarantine_engine_t::impl_t::start_discovery(const std::shared_ptr<discovery_run_t>& run) {
    discovery_walk(run);
}

void tw_quarantine_engine_t::impl_t::discovery_walk(const std::shared_ptr<discovery_run_t>& run) {
    post_discovery_step(
        run,
        [this, run](tw_quarantine_cache_t& cache) {
            if (!run->begun) {
                // The walk's own copy, dropped once every path was walked;
                // the run keeps the paths as written for the handlers.
                run->discovery = cache.discovery_begin(
                    tw_quarantine_cache_t::paths_t(run->paths.begin(), run->paths.end()), run->asker, *quarantine().serving(run->request));
                run->begun = true;
            }
            run->walked = cache.discovery_walk(run->discovery, *quarantine().serving(run->request));
        },
        [this, run](const error_code& result) {
            if (result) {
                discovery_ended(run, result);
            } else if (!run->walked) {
                discovery_walk(run);
            } else {
                discovery_handlers(run);
            }
        });
}

void tw_quarantine_engine_t::impl_t::discovery_handlers(const std::shared_ptr<discovery_run_t>& run) {
    strings_t candidates;
    candidates.reserve(run->discovery.list.size());
    for (const auto& path : run->discovery.list) candidates.push_back(path.string());
    delegate_->async_handle_discovery(run->paths, candidates, waits_.discovery,
                                      [weak = weak_from_this(), run](const strings_t& found) {
                                          auto self = weak.lock();
                                          if (!self || self->shutting_down_) return;
                                          run->handed = found;
                                          self->discovery_record_begin(run);
                                      });
}

void tw_quarantine_engine_t::impl_t::discovery_record_begin(const std::shared_ptr<discovery_run_t>& run) {
    CF_ASSERT_IO_THREAD(io_);
    // The filling of a new index takes no turn of anyone's.
    if (!run->state) {
        discovery_record(run);
        return;
    }
    // Recording syncs the directories found: a user's discovery holds the
    // user's one sync in progress, as its subscriptions and resyncs do.
    take_sync_slot(run->turn_uid, [weak = weak_from_this(), run] {
        auto self = weak.lock();
        if (!self || self->shutting_down_) return;
        self->discovery_record(run);
    });
}

void tw_quarantine_engine_t::impl_t::discovery_record(const std::shared_ptr<discovery_run_t>& run) {
    post_discovery_step(
        run,
        [this, run](tw_quarantine_cache_t& cache) {
            if (run->handed) {
                const tw_quarantine_cache_t::paths_t more(run->handed->begin(), run->handed->end());
                cache.discovery_add(run->discovery, more);
                run->handed.reset();
            }
            run->recorded = cache.discovery_record(run->discovery, *quarantine().serving(run->request));
        },
        [this, run](const error_code& result) {
            // Left to the next index by a sync that met an index switch.
            resync_stale(run->turn_uid, run->request);
            if (run->state && (result || run->recorded)) give_sync_slot(run->turn_uid);
            if (result) {
                discovery_ended(run, result);
                return;
            }
            if (!run->request.changed.empty()) {
                notify_subscribers(run->request.changed);
                run->request.changed.Clear();
            }
            if (!run->recorded) {
                discovery_record(run);
                return;
            }
            // vmon's directory was met: its entries come in before the answer.
            if (run->state && run->request.vmon &&
                vmon_sync([weak = weak_from_this(), run](const error_code& synced) {
                    if (auto self = weak.lock()) self->discovery_ended(run, synced);
                })) {
                return;
            }
            discovery_ended(run, {});
        });
}

void tw_quarantine_engine_t::impl_t::discovery_ended(const std::shared_ptr<discovery_run_t>& run,
                                                     const error_code& result) {
    if (!run->state) {
        thread_.opened(run->opening);
        return;
    }
    deliver(run->state, 0, [result, found = result ? strings_t{} : run->request.found](auto& client) {
        client.discovery_quarantine_response(result, found);
    });
    if (shutting_down_) return;
    // The user's next discovery, if one waits.
    if (const auto running = discoveries_.find(run->turn_uid); running != discoveries_.end()) {
        if (running->second.empty()) {
            discoveries_.erase(running);
        } else {
            const std::shared_ptr<discovery_run_t> next = std::move(running->second.front());
            running->second.pop_front();
            start_discovery(next);
        }
    }
    request_ended(run->state);
}
