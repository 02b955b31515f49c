#include "quarantine/quarantine_engine.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/peer_wait.h"
#include "quarantine/internal/quarantine_runs.h"
#include "quarantine/internal/quarantine_service.h"

namespace {

using boost::system::error_code;
using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;

}  // namespace

tw_quarantine_engine_t::delegate_t::~delegate_t() = default;

// ---------------------------------------------------------------------------
// Entry holds

bool quarantine_holds_t::hold_or_wait(const key_t& key, std::function<void()> waiter) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto [it, fresh] = held_.try_emplace(key);
    if (fresh) return true;
    it->second.push_back(std::move(waiter));
    return false;
}

bool quarantine_holds_t::held(const key_t& key) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return held_.count(key) != 0;
}

std::vector<std::function<void()>> quarantine_holds_t::release(const key_t& key) {
    std::vector<std::function<void()>> waiters;
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto it = held_.find(key);
    if (it == held_.end()) return waiters;
    waiters.swap(it->second);
    held_.erase(it);
    return waiters;
}

// ---------------------------------------------------------------------------
// The service

tw_quarantine_engine_t::impl_t::impl_t(boost::asio::io_context& io,
                                       std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate,
                                       const tw_quarantine_waits_t& waits)
    : io_(io), waits_(waits), thread_(io, *this), delegate_(std::move(delegate)) {}

tw_quarantine_engine_t::impl_t::~impl_t() { thread_.stop(); }

void tw_quarantine_engine_t::impl_t::startup() {
    std::weak_ptr<impl_t> weak = weak_from_this();
    quarantine_ = delegate_->create_quarantine(
        [weak](const std::shared_ptr<vx::QEntry>& entry) {
            if (auto self = weak.lock()) self->on_entry_added(entry);
        },
        *this);
    settings_connection_ = delegate_->subscribe_to_settings([weak] {
        auto self = weak.lock();
        if (!self || self->shutting_down_) return;
        const bool trace = cf_log_level.load() == CF_DEBUG;
        self->thread_.post(
            0, [trace](tw_quarantine_cache_t& cache) { cache.set_trace(trace); }, [](const error_code&) {});
    });
    request_data_base();
}

// Runs inside the loop, or at teardown: the inventory raises its shutdown
// notice from its destructor once the loop has stopped, when no other thread
// runs it. So no I/O-thread check here.
void tw_quarantine_engine_t::impl_t::shutdown() {
    if (shutting_down_) return;
    shutting_down_ = true;
    if (vmon_) drop_vmon_state(vmon_);
    settings_connection_.disconnect();
    copy_.reset();
    thread_.stop();
    delegate_->shutdown();
    quarantine_.reset();
}

void tw_quarantine_engine_t::impl_t::request_data_base() {
    auto created = std::make_shared<bool>(false);
    auto opening = std::make_shared<std::uint64_t>(0);
    *opening = thread_.request_data_base(
        [this, created](tw_quarantine_cache_t& cache) {
            *created = cache.created();
            try {
                // Every directory the failed index knew is taken over, so
                // nothing quarantined drops out of the listings with the index.
                request_t request;
                cache.take_over(thread_.take_carried(), *quarantine().serving(request));
            } catch (const boost::system::system_error& e) {
                CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e));
            }
        },
        [weak = weak_from_this(), created, opening](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (result || !*created) {
                self->thread_.opened(*opening);
                return;
            }
            // A new index is filled by a discovery everywhere before anyone
            // else's step runs on it.
            auto run = std::make_shared<discovery_run_t>(nullptr, 0);
            run->opening = *opening;
            self->start_discovery(run);
        });
}

void tw_quarantine_engine_t::impl_t::on_quarantine_db_request(std::function<void(const database_ptr&)> open) {
    if (shutting_down_) return;
    delegate_->async_get_database(
        [weak = weak_from_this(), open = std::move(open)](const std::string& path, const database_ptr& database) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            self->database_path_ = path;
            self->copy_ = std::make_unique<tw_sqlite_copy_t>(
                self->io_, path, tw_quarantine_db_copy_plan(),
                [weak] {
                    const auto me = weak.lock();
                    if (me && !me->shutting_down_) me->release_held();
                },
                self->copy_budgets_);
            // vmon hears of the new file, if it heard of the old one.
            if (self->vmon_ && self->vmon_->sync_requested) {
                if (self->vmon_->confirm)
                    self->vmon_->next.push_back([](const error_code&) {});
                else
                    self->send_vmon_sync(self->vmon_);
            }
            open(database);
        });
}

void tw_quarantine_engine_t::impl_t::on_data_base_error(const error_code& error) {
    // What was held for the failed index's copy goes first, in order.
    release_held(true);
    copy_.reset();
    while (!list_of(quarantine_list_t::subscribed).empty()) {
        quarantine_client_ptr state = list_of(quarantine_list_t::subscribed).front();
        move_client(state, quarantine_list_t::unsubscribed);
        if (auto client = state->delegate.lock(); client && !shutting_down_) client->quarantine_dropped(error);
    }
    database_path_.clear();
    if (!shutting_down_) request_data_base();
}

bool tw_quarantine_engine_t::impl_t::entry_held(const vx::FileStat& dir, const std::string& uuid) const {
    return holds_.held({dir.dev(), dir.ino(), uuid});
}

// ---------------------------------------------------------------------------
// Work the daemon starts itself

// A new entry's row is its owner's work, whoever moved the file (root's
// flows quarantine users' files): it takes the turn of the user the file
// belonged to, and root's only for root's files.
void tw_quarantine_engine_t::impl_t::on_entry_added(const std::shared_ptr<vx::QEntry>& entry) {
    if (shutting_down_) return;
    auto request = std::make_shared<request_t>();
    request->report_removed = true;
    const std::uint32_t owner = entry->stat().has_uid() ? entry->stat().uid() : 0;
    thread_.post(
        owner,
        [this, entry, request](tw_quarantine_cache_t& cache) {
            cache.quarantine(*entry, *quarantine().serving(*request));
        },
        [weak = weak_from_this(), request, owner](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (!result && !request->changed.empty()) self->notify_subscribers(request->changed);
            self->report_removed(owner, request->removed);
        });
}

void tw_quarantine_engine_t::impl_t::report_removed(std::uint32_t turn_uid, const strings_t& paths) {
    for (const std::string& path : paths) {
        auto request = std::make_shared<request_t>();
        thread_.post(
            turn_uid, [this, path, request](tw_quarantine_cache_t& cache) { cache.remove(path, *quarantine().serving(*request)); },
            [weak = weak_from_this(), request](const error_code& result) {
                auto self = weak.lock();
                if (self && !result && !self->shutting_down_ && !request->changed.empty())
                    self->notify_subscribers(request->changed);
            });
    }
}

// A directory's resync between its steps.
struct tw_quarantine_engine_t::impl_t::resync_run_t {
    resync_run_t(std::uint32_t turn, std::pair<std::string, std::optional<tw_file_key_t>> waits)
        : turn_uid(turn), key(std::move(waits)) {}

    const std::uint32_t turn_uid;
    // Its entry among the resyncs that wait, by path and identity.
    const std::pair<std::string, std::optional<tw_file_key_t>> key;
    request_t request;
    tw_quarantine_cache_t::resync_t resync;
};

void tw_quarantine_engine_t::impl_t::resync_stale(std::uint32_t turn_uid, request_t& request) {
    CF_ASSERT_IO_THREAD(io_);
    std::vector<std::pair<path_t, std::optional<tw_file_key_t>>> stale;
    stale.swap(request.stale);
    for (const auto& [path, identity] : stale) {
        auto key = std::make_pair(path.string(), identity);
        if (!resyncs_.insert(key).second) continue;
        auto run = std::make_shared<resync_run_t>(turn_uid, std::move(key));
        thread_.post(
            turn_uid,
            [this, run, path = path, identity = identity](tw_quarantine_cache_t& cache) {
                // Its sync waits for its user's turn to hold one.
                run->resync = cache.resync_begin(path, identity);
                run->resync.may_sync = false;
                cache.resync_step(run->resync, *quarantine().serving(run->request));
            },
            [weak = weak_from_this(), run](const error_code& result) {
                if (auto self = weak.lock()) self->resync_stepped(run, result);
            });
    }
}

void tw_quarantine_engine_t::impl_t::resync_next(const std::shared_ptr<resync_run_t>& run) {
    thread_.post(
        run->turn_uid,
        [this, run](tw_quarantine_cache_t& cache) {
            cache.resync_step(run->resync, *quarantine().serving(run->request));
        },
        [weak = weak_from_this(), run](const error_code& result) {
            if (auto self = weak.lock()) self->resync_stepped(run, result);
        });
}

void tw_quarantine_engine_t::impl_t::resync_stepped(const std::shared_ptr<resync_run_t>& run,
                                                    const error_code& result) {
    CF_ASSERT_IO_THREAD(io_);
    request_t& request = run->request;
    if (!result && !shutting_down_ && !request.changed.empty()) notify_subscribers(request.changed);
    request.changed.Clear();
    const tw_quarantine_cache_t::resync_t& resync = run->resync;
    if (result || (!resync.wanted && !resync.syncing)) {
        if (resync.may_sync) give_sync_slot(run->turn_uid);
        resyncs_.erase(run->key);
        // A step of its sync that met an index switch left the directory to
        // a resync of its own.
        if (!shutting_down_) resync_stale(run->turn_uid, request);
        return;
    }
    if (shutting_down_) return;
    if (resync.may_sync) {
        resync_next(run);
        return;
    }
    take_sync_slot(run->turn_uid, [weak = weak_from_this(), run] {
        auto self = weak.lock();
        if (!self || self->shutting_down_) return;
        run->resync.may_sync = true;
        self->resync_next(run);
    });
}

void tw_quarantine_engine_t::impl_t::take_sync_slot(std::uint32_t turn_uid, std::function<void()> start) {
    CF_ASSERT_IO_THREAD(io_);
    const auto [slot, free] = sync_slots_.try_emplace(turn_uid);
    if (free) {
        start();
        return;
    }
    slot->second.push_back(std::move(start));
}

void tw_quarantine_engine_t::impl_t::give_sync_slot(std::uint32_t turn_uid) {
    CF_ASSERT_IO_THREAD(io_);
    const auto slot = sync_slots_.find(turn_uid);
    if (slot == sync_slots_.end()) return;
    if (slot->second.empty()) {
        sync_slots_.erase(slot);
        return;
    }
    std::function<void()> next = std::move(slot->second.front());
    slot->second.pop_front();
    // Never inside the completion that gave it back.
    boost::asio::post(io_, std::move(next));
}

// ---------------------------------------------------------------------------
// Clients

void tw_quarantine_engine_t::impl_t::notify_subscribers(const ids_t& ids) {
    const std::vector<quarantine_client_ptr> subscribed = list_of(quarantine_list_t::subscribed);
    const bool wanted = std::any_of(subscribed.begin(), subscribed.end(),
                                    [this](const quarantine_client_ptr& state) { return reads_copy(*state); });
    // Those who read the index first: asking the copy costs its thread a start.
    for (const auto& state : subscribed)
        if (!reads_copy(*state)) deliver(state, 0, [&ids](auto& client) { client.quarantine_notification(ids); });
    const std::uint64_t ticket = wanted ? copy_->ask() : 0;
    for (const auto& state : subscribed)
        if (reads_copy(*state)) deliver(state, ticket, [ids](auto& client) { client.quarantine_notification(ids); });
}

void tw_quarantine_engine_t::impl_t::deliver(const quarantine_client_ptr& state, std::uint64_t ticket,
                                             std::function<void(tw_quarantine_connection_t::delegate_t&)> send) {
    const auto to_client = [weak = std::weak_ptr<quarantine_client_state_t>(state), send = std::move(send)] {
        const auto state = weak.lock();
        if (!state) return;
        if (auto client = state->delegate.lock()) send(*client);
    };
    if (!reads_copy(*state)) return to_client();
    const bool first = state->held.empty();
    if (state->held.send_or_hold(ticket, copy_->synced(), to_client) && first) holding_.push_back(state);
}

void tw_quarantine_engine_t::impl_t::release_held(bool all) {
    const std::uint64_t synced = copy_ ? copy_->synced() : 0;
    std::erase_if(holding_, [&](const std::weak_ptr<quarantine_client_state_t>& weak) {
        const auto state = weak.lock();
        return !state || state->held.release(synced, all);
    });
}

void tw_quarantine_engine_t::impl_t::move_client(const quarantine_client_ptr& state, quarantine_list_t to) {
    if (state->list == to) return;
    if (state->list != quarantine_list_t::closed) {
        auto& from = list_of(state->list);
        from.erase(std::find(from.begin(), from.end(), state));
    } else if (state->delegate.expired()) {
        return;  // closed for good
    }
    state->list = to;
    if (to != quarantine_list_t::closed) list_of(to).push_back(state);
}

void tw_quarantine_engine_t::impl_t::in_order(const quarantine_client_ptr& state, std::function<void()> start) {
    state->queued.push_back(std::move(start));
    if (state->busy) return;
    state->busy = true;
    request_ended(state);
}

void tw_quarantine_engine_t::impl_t::request_ended(const quarantine_client_ptr& state) {
    if (state->queued.empty()) {
        state->busy = false;
        return;
    }
    std::function<void()> start = std::move(state->queued.front());
    state->queued.pop_front();
    // On a turn of the loop of its own: a client's many requests that end at
    // once never nest.
    boost::asio::post(io_, [weak = weak_from_this(), start = std::move(start)] {
        auto self = weak.lock();
        if (self && !self->shutting_down_) start();
    });
}

void tw_quarantine_engine_t::impl_t::subscribe_to_quarantine(const quarantine_client_ptr& state) {
    CF_ASSERT_IO_THREAD(io_);
    state->subscribe_asked = true;
    in_order(state, [this, state] {
        auto run = std::make_shared<subscription_run_t>();
        // A sync of its pass waits for its user's turn to hold one.
        run->subscription.may_sync = false;
        subscription_step(state, run);
    });
}

void tw_quarantine_engine_t::impl_t::subscription_step(const quarantine_client_ptr& state,
                                                       const std::shared_ptr<subscription_run_t>& run) {
    CF_ASSERT_IO_THREAD(io_);
    thread_.post(
        state->turn_uid,
        [this, run, state](tw_quarantine_cache_t& cache) {
            if (run->generation != thread_.generation()) {
                // A client already counted is answered again, not counted
                // again; vmon brings its entries in again before that answer
                // too. A subscription whose index was switched under it
                // begins again on the new one.
                if (run->generation == 0 && state->counted == thread_.generation()) {
                    run->done = true;
                    return;
                }
                const bool may_sync = run->subscription.may_sync;
                run->subscription = cache.subscribe_begin();
                run->subscription.may_sync = may_sync;
                run->generation = thread_.generation();
                state->counted = run->generation;
            }
            run->done = cache.subscribe_step(run->subscription, *quarantine().serving(run->request));
        },
        [weak = weak_from_this(), run, state](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            request_t& request = run->request;
            // Left to the next index by a sync that met an index switch,
            // however the step ended: a resync brings them in.
            self->resync_stale(state->turn_uid, request);
            if (!request.changed.empty()) {
                self->notify_subscribers(request.changed);
                request.changed.Clear();
            }
            // The user's turn to hold a sync goes to the next once this
            // pass holds none.
            tw_quarantine_cache_t::subscription_t& pass = run->subscription;
            if (pass.may_sync && (result || state->delegate.expired() || (!pass.wanted && !pass.syncing))) {
                pass.may_sync = false;
                self->give_sync_slot(state->turn_uid);
            }
            if (result) {
                self->deliver(state, 0, [result](auto& client) { client.quarantine_alarm(result); });
                // Counted part-way: uncounted before the client's next request.
                if (run->generation == 0) {
                    self->request_ended(state);
                    return;
                }
                self->uncount(state, [weak, state] {
                    if (auto self = weak.lock()) self->request_ended(state);
                });
                return;
            }
            if (!run->done) {
                // A client that closed meanwhile is answered nothing: its
                // pass ends here, and the uncount queued at its close runs.
                if (state->delegate.expired()) {
                    self->request_ended(state);
                    return;
                }
                if (pass.wanted && !pass.may_sync) {
                    self->take_sync_slot(state->turn_uid, [weak, state, run] {
                        auto self = weak.lock();
                        if (!self || self->shutting_down_) return;
                        run->subscription.may_sync = true;
                        self->subscription_step(state, run);
                    });
                    return;
                }
                self->subscription_step(state, run);
                return;
            }
            const auto answer = [](impl_t& service, const quarantine_client_ptr& client_state) {
                service.move_client(client_state, quarantine_list_t::subscribed);
                // What the subscription synced is in the copy first.
                service.deliver(client_state, service.reads_copy(*client_state) ? service.copy_->ask() : 0,
                                [path = service.path_for(*client_state)](auto& client) {
                                    client.quarantine_subscribed(path, true);
                                });
                service.request_ended(client_state);
            };
            const bool syncing = self->vmon_sync([weak, state, answer](const error_code& ec) {
                auto self = weak.lock();
                if (!self) return;
                if (!ec) {
                    if (!self->shutting_down_) answer(*self, state);
                    return;
                }
                // The client is alarmed and does not count.
                self->deliver(state, 0, [ec](auto& client) { client.quarantine_alarm(ec); });
                if (!self->shutting_down_)
                    self->uncount(state, [weak, state] {
                        if (auto self = weak.lock()) self->request_ended(state);
                    });
            });
            if (!syncing) answer(*self, state);
        });
}

void tw_quarantine_engine_t::impl_t::uncount(const quarantine_client_ptr& state, std::function<void()> then) {
    thread_.post(
        state->turn_uid,
        [this, state](tw_quarantine_cache_t& cache) {
            if (state->counted != thread_.generation()) return;
            cache.unsubscribe();
            state->counted = 0;
        },
        [then = std::move(then)](const error_code&) { then(); });
}

void tw_quarantine_engine_t::impl_t::unsubscribe_from_quarantine(const quarantine_client_ptr& state) {
    in_order(state, [this, state] {
        thread_.post(
            state->turn_uid,
            [this, state](tw_quarantine_cache_t& cache) {
                if (state->counted != thread_.generation()) cf_throw(vx::EC_PROTOCOL_VIOLATION, "unsubscribe");
                cache.unsubscribe();
                state->counted = 0;
            },
            [weak = weak_from_this(), state](const error_code& result) {
                auto self = weak.lock();
                if (!self || self->shutting_down_) return;
                self->move_client(state, quarantine_list_t::unsubscribed);
                self->deliver(state, 0, [result](auto& client) { client.quarantine_alarm(result); });
                self->request_ended(state);
            });
    });
}

void tw_quarantine_engine_t::impl_t::quarantine_lock_request(const quarantine_client_ptr& state,
                                                             std::uint32_t serial, std::int64_t file_id) {
    if (shutting_down_) return;
    struct lock_data_t {
        error_code result;
        std::string path;
    };
    auto data = std::make_shared<lock_data_t>();
    // Taken at once: the client's next operation on the entry waits for it.
    data->result = locks_.lock(state.get(), file_id);
    in_order(state, [this, state, data, serial, file_id] {
        thread_.post(
            state->turn_uid,
            [data, file_id](tw_quarantine_cache_t& cache) {
                if (!data->result) data->path = cache.quarantine_file_path(file_id);
            },
            [weak = weak_from_this(), data, state, serial](const error_code& result) {
                auto self = weak.lock();
                if (!self || self->shutting_down_) return;
                self->deliver(state, 0, [serial, code = result ? result : data->result, path = data->path](auto& client) {
                    client.quarantine_lock_response(serial, code, path);
                });
                self->request_ended(state);
            });
    });
}

void tw_quarantine_engine_t::impl_t::close_client(const quarantine_client_ptr& state) {
    // Its requests not yet begun go unrun: nobody waits for their answers,
    // and their session no longer charges what they hold to its user. The
    // one in progress runs to its end, answering nobody. A client that
    // never subscribed costs the quarantine thread nothing: connections that
    // come and go by the thousand never wake it.
    state->queued.clear();
    if (!shutting_down_ && state->subscribe_asked) {
        in_order(state, [this, state] { uncount(state, [] {}); });
    }
    if (!shutting_down_) drop_waiting_discoveries(state);
    locks_.release_all(state.get());
    state->held.clear();
    move_client(state, quarantine_list_t::closed);
    state->delegate.reset();
}

// ---------------------------------------------------------------------------
// Operations on entries

void tw_quarantine_engine_t::impl_t::quarantine_op_request(const quarantine_client_ptr& state, std::uint32_t serial,
                                                           vx::QEntryAction action, std::int64_t file_id,
                                                           const std::string& restore_path, const std::string& token,
                                                           const tw_principal_t& principal) {
    if (shutting_down_) return;
    auto run = std::make_shared<op_run_t>(state, principal);
    run->serial = serial;
    run->file_id = file_id;
    run->action = action;
    run->restore_path = restore_path;
    run->token = token;
    run->request.report_removed = true;
    run->request.principal = principal;
    in_order(state, [this, run] { op_attempt(run); });
}

void tw_quarantine_engine_t::impl_t::op_attempt(const std::shared_ptr<op_run_t>& run) {
    run->waits_for_hold = false;
    thread_.post(
        run->state->turn_uid,
        [this, run](tw_quarantine_cache_t& cache) {
            try {
                run->target = cache.op_begin(run->file_id, *quarantine().serving(run->request));
                if (run->target.vmon) return;
                // An entry another operation holds is left alone until that
                // one ends; this request then runs again from here.
                const quarantine_holds_t::key_t key{run->target.dir.dev(), run->target.dir.ino(),
                                                    run->target.entry.entry_id()};
                if (!holds_.hold_or_wait(key, [weak = weak_from_this(), run] {
                        auto self = weak.lock();
                        if (self && !self->shutting_down_) self->op_attempt(run);
                    })) {
                    run->waits_for_hold = true;
                    return;
                }
                run->held = key;
                run->op = quarantine().begin_op(run->target.entry, run->action, run->restore_path,
                                                run->principal.credentials(), run->state->turn_uid);
                run->op->start();
                op_step_end(&cache, *run);
            } catch (...) {
                release_hold(*run);
                throw;
            }
        },
        [weak = weak_from_this(), run](const error_code& result) {
            if (auto self = weak.lock()) self->op_step_done(run, result);
        });
}

void tw_quarantine_engine_t::impl_t::op_step_end(tw_quarantine_cache_t* cache, op_run_t& run) {
    if (run.op->waiting() != tw_qentry_op_t::wait_t::none) return;
    const vx::QEntry& entry = *run.op->entry();
    // Without an index (a new one is on its way) the files are done all the
    // same; the new index reads them.
    if (cache) {
        request_t written;
        written.report_removed = true;
        cache->op_end(run.target, entry, run.op->entry_exists(), *quarantine().serving(written));
        run.request.changed.MergeFrom(written.changed);
        run.request.removed.insert(run.request.removed.end(), written.removed.begin(), written.removed.end());
    }
    if (entry.history_size() > 0) {
        const vx::QEntryOperation& last = entry.history(entry.history_size() - 1);
        run.applied = last.action();
        run.result = vx::make_error_code(last.result());
    }
    run.ended = true;
    release_hold(run);
}

void tw_quarantine_engine_t::impl_t::release_hold(op_run_t& run) {
    if (!run.held) return;
    for (auto& waiter : holds_.release(*run.held)) run.released.push_back(std::move(waiter));
    run.held.reset();
}

void tw_quarantine_engine_t::impl_t::op_wait(const std::shared_ptr<op_run_t>& run) {
    const tw_qentry_op_t::wait_t peer = run->op->waiting();
    const bool healer = peer == tw_qentry_op_t::wait_t::healer;
    const auto limit = healer ? waits_.cure : waits_.handler;
    tw_wait_for_peer<tw_qentry_op_t::answer_t>(
        io_, limit, [run](std::function<void(tw_qentry_op_t::answer_t)> answer) { run->op->ask(std::move(answer)); },
        [weak = weak_from_this(), run, healer, limit](std::optional<tw_qentry_op_t::answer_t> answer) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (!answer) {
                CF_LOG(CF_WARNING, "Quarantine: " << (healer ? "the cure" : "the client handler") << " of entry "
                                                  << run->target.entry.entry_id() << " did not answer within "
                                                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                                                  << " s");
            }
            impl_t* service = self.get();
            self->thread_.post_any(
                run->state->turn_uid,
                [service, run, answer = std::move(answer)](tw_quarantine_cache_t* cache) mutable {
                    try {
                        run->op->resume(std::move(answer));
                        service->op_step_end(cache, *run);
                    } catch (...) {
                        service->release_hold(*run);
                        throw;
                    }
                },
                [weak = self->weak_from_this(), run](const error_code& result) {
                    if (auto self = weak.lock()) self->op_step_done(run, result);
                });
        });
}

void tw_quarantine_engine_t::impl_t::op_step_done(const std::shared_ptr<op_run_t>& run, const error_code& result) {
    CF_ASSERT_IO_THREAD(io_);
    if (shutting_down_) return;
    std::vector<std::function<void()>> released;
    released.swap(run->released);
    const auto answer = [&](const error_code& code, const std::optional<vx::QEntryAction>& applied) {
        deliver(run->state, 0,
                [serial = run->serial, code, applied](auto& client) { client.quarantine_op_response(serial, code, applied); });
    };
    if (result) {
        answer(result, std::nullopt);
    } else if (run->waits_for_hold) {
        return;  // runs again when the entry is released
    } else if (run->target.vmon) {
        forward_to_vmon(run->state, run->serial, run->action, run->file_id, run->restore_path, run->token);
    } else if (!run->ended) {
        op_wait(run);
        return;
    } else {
        answer(run->result, run->applied);
        if (!run->request.changed.empty()) notify_subscribers(run->request.changed);
        report_removed(run->state->turn_uid, run->request.removed);
    }
    request_ended(run->state);
    // Whoever waited for the entry goes on, each with a step of its own.
    for (auto& waiter : released) waiter();
}

// ---------------------------------------------------------------------------
// vmon

bool tw_quarantine_engine_t::impl_t::vmon_sync(quarantine_vmon_client_state_t::sync_waiter_t waiter) {
    auto vmon = vmon_ ? vmon_->delegate.lock() : nullptr;
    if (!vmon) return false;
    vmon_->sync_requested = true;
    if (vmon_->confirm) {
        // One runs already: this one is served by the next, with every other
        // that comes meanwhile.
        vmon_->next.push_back(std::move(waiter));
    } else {
        vmon_->waiting.push_back(std::move(waiter));
        send_vmon_sync(vmon_);
    }
    return true;
}

void tw_quarantine_engine_t::impl_t::send_vmon_sync(const quarantine_vmon_ptr& state) {
    tw_wait_for_peer<error_code>(
        io_, waits_.vmon_sync,
        [this, state](std::function<void(error_code)> confirm) {
            state->confirm = std::move(confirm);
            if (auto vmon = state->delegate.lock()) vmon->sync_quarantine_db(database_path_);
        },
        [weak = weak_from_this(), weak_state = std::weak_ptr<quarantine_vmon_client_state_t>(state),
         limit = waits_.vmon_sync](std::optional<error_code> answer) {
            auto self = weak.lock();
            auto state = weak_state.lock();
            if (!self || !state) return;
            state->confirm = nullptr;
            if (!answer) {
                CF_LOG(CF_WARNING, "Quarantine: vmon did not confirm its sync within "
                                       << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s");
            }
            const error_code result = answer ? *answer : vx::make_error_code(vx::EC_LINK_DISCONNECTED);
            std::vector<quarantine_vmon_client_state_t::sync_waiter_t> waiting;
            waiting.swap(state->waiting);
            if (!state->next.empty() && state == self->vmon_ && !self->shutting_down_) {
                state->waiting.swap(state->next);
                self->send_vmon_sync(state);
            }
            for (auto& waiter : waiting) waiter(result);
        });
}

void tw_quarantine_engine_t::impl_t::vmon_synced(const quarantine_vmon_ptr& state) {
    if (state != vmon_) return;
    if (!state->sync_requested) {
        CF_LOG(CF_WARNING, "Quarantine: Unexpected quarantine database sync response");
        return;
    }
    if (!state->confirm) return;
    auto confirm = std::move(state->confirm);
    state->confirm = nullptr;
    confirm({});
}

void tw_quarantine_engine_t::impl_t::forward_to_vmon(const quarantine_client_ptr& state, std::uint32_t serial,
                                                     vx::QEntryAction action, std::int64_t file_id,
                                                     const std::string& restore_path, const std::string& token) {
    auto vmon = vmon_ ? vmon_->delegate.lock() : nullptr;
    if (!vmon) {
        deliver(state, 0, [serial](auto& client) {
            client.quarantine_op_response(serial, vx::make_error_code(vx::EC_NO_LINUX_VMON), std::nullopt);
        });
        return;
    }
    const std::uint32_t vmon_serial = vmon->quarantine_op_request(action, file_id, restore_path, token);
    vmon_->pending[vmon_serial] = {state->delegate, serial};
}

void tw_quarantine_engine_t::impl_t::open_vmon(const quarantine_vmon_ptr& state) {
    if (vmon_) drop_vmon_state(vmon_);
    vmon_ = state;
    if (list_of(quarantine_list_t::subscribed).empty()) return;
    state->sync_requested = true;
    if (database_path_.empty()) return;  // sent when the index opens
    send_vmon_sync(state);
}

void tw_quarantine_engine_t::impl_t::vmon_link_failed(const quarantine_vmon_ptr& state, const error_code& error) {
    if (!state || state != vmon_) return;
    auto pending = std::move(state->pending);
    state->pending.clear();
    for (const auto& [vmon_serial, op] : pending)
        if (auto client = op.client.lock()) client->quarantine_op_response(op.serial, error, std::nullopt);
    // Those who waited for a sync are told; none is sent on a lost link.
    std::vector<quarantine_vmon_client_state_t::sync_waiter_t> next;
    next.swap(state->next);
    if (state->confirm) {
        auto confirm = std::move(state->confirm);
        state->confirm = nullptr;
        confirm(error);
    }
    for (auto& waiter : next) waiter(error);
}

void tw_quarantine_engine_t::impl_t::drop_vmon_state(const quarantine_vmon_ptr& state) {
    vmon_link_failed(state, cf_errno_code(ECANCELED));
    if (state == vmon_) vmon_.reset();
}

// ---------------------------------------------------------------------------
// The engine

tw_quarantine_engine_t::tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate,
                                               const tw_quarantine_waits_t& waits)
    : impl_(std::make_shared<impl_t>(io, delegate, waits)) {
    impl_->startup();
}

tw_quarantine_engine_t::~tw_quarantine_engine_t() { shutdown(); }

void tw_quarantine_engine_t::shutdown() {
    if (impl_) impl_->shutdown();
}

void tw_quarantine_engine_t::charge_copy_rebuilds_to(tw_uid_budgets_t budgets) {
    impl_->charge_copy_rebuilds_to(std::move(budgets));
}

const std::string& tw_quarantine_engine_t::database_path() const { return impl_->database_path(); }
