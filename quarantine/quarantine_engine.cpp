#include "quarantine/quarantine_engine.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "quarantine/internal/quarantine_service.h"

namespace {

using boost::system::error_code;
using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;
using database_promise = boost::promise<database_ptr>;

std::vector<std::string> to_strings(const tw_quarantine_cache_t::paths_t& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

}  // namespace

tw_quarantine_engine_t::quarantine_t::~quarantine_t() = default;
tw_quarantine_engine_t::delegate_t::~delegate_t() = default;

// ---------------------------------------------------------------------------
// The per-request actor: the cache's view of the file system and of the
// service, for one request.

class tw_quarantine_engine_t::impl_t::actor_t : public tw_quarantine_cache_t::delegate_t {
public:
    explicit actor_t(impl_t& service) : service_(service), fs_(*service.quarantine_) {}

    vx::FileStat select_qdir(const path_t& path) override { return fs_.select_qdir(path); }
    vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) override {
        return fs_.adopt_qdir(path, expected);
    }
    vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical) override {
        return fs_.find_qdir(written, asker, canonical);
    }
    bool forgettable(const path_t& path) override { return fs_.forgettable(path); }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override { return fs_.read_entry(entry_id); }
    std::vector<std::string> list_uuids() override { return fs_.list_uuids(); }
    void home_quarantines(paths_t& list) override { fs_.home_quarantines(list); }
    void volume_quarantines(paths_t& list) override { fs_.volume_quarantines(list); }
    bool is_vmon_quarantine() override { return fs_.is_vmon_quarantine(); }
    bool apply_op(vx::QEntry&) override { return false; }
    void add_changed_id(const tw::QEntryId& id) override { *changed.Add() = id; }

    // Filled on the quarantine thread, read by the completion on the I/O thread.
    ids_t changed;
    // Candidates from client discovery handlers: `request` are the paths asked for.
    std::optional<strings_t> request;
    // The cache met vmon's directory or finished a subscription scan.
    bool vmon = false;
    // Directories the discovery found.
    strings_t found;
    // Report directories found gone to the service.
    bool report_removed = false;

    void candidate_quarantines(paths_t& list) override {
        if (request) service_.find_additional_quarantines(*request, list);
    }
    void scan_complete() override { vmon = true; }
    void quarantine_found(const path_t& path) override { found.push_back(path.string()); }
    void quarantine_removed(const path_t& path) override {
        if (report_removed) service_.quarantine_removed(path);
    }

protected:
    impl_t& service_;
    tw_quarantine_engine_t::quarantine_t& fs_;
};

namespace {

// An operation on one entry: applied through the file-system side or, for
// vmon's entries, forwarded.
struct op_params_t {
    vx::QEntryAction action;
    std::string restore_path;
    std::string token;
    tw_principal_t principal;
};

}  // namespace

// ---------------------------------------------------------------------------
// The service

tw_quarantine_engine_t::impl_t::impl_t(boost::asio::io_context& io,
                                       std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate)
    : io_(io), thread_(io, *this), delegate_(std::move(delegate)) {}

tw_quarantine_engine_t::impl_t::~impl_t() { thread_.stop(); }

void tw_quarantine_engine_t::impl_t::startup() {
    std::weak_ptr<impl_t> weak = weak_from_this();
    quarantine_ = delegate_->create_quarantine([weak](const std::shared_ptr<vx::QEntry>& entry) {
        if (auto self = weak.lock()) self->on_entry_added(entry);
    });
    settings_connection_ = delegate_->subscribe_to_settings([weak] {
        auto self = weak.lock();
        if (!self || self->shutting_down_) return;
        const bool trace = cf_log_level.load() == CF_DEBUG;
        self->thread_.post([trace](tw_quarantine_cache_t& cache) { cache.set_trace(trace); },
                           [](const error_code&) {});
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
    thread_.stop();
    delegate_->shutdown();
    quarantine_.reset();
}

void tw_quarantine_engine_t::impl_t::request_data_base() {
    auto actor = std::make_shared<actor_t>(*this);
    actor->request = strings_t{};
    thread_.request_data_base([this, actor](tw_quarantine_cache_t& cache) {
        try {
            // Every directory the failed index knew is taken over, so nothing
            // quarantined drops out of the listings with the index.
            cache.take_over(thread_.take_carried(), *actor);
            cache.initial_discovery(*actor);
        } catch (const boost::system::system_error& e) {
            CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e));
        }
    });
}

void tw_quarantine_engine_t::impl_t::on_quarantine_db_request(const std::shared_ptr<database_promise>& promise) {
    if (shutting_down_) return;
    delegate_->async_get_database(
        [weak = weak_from_this(), promise](const std::string& path, const database_ptr& database) {
            if (auto self = weak.lock()) {
                self->database_path_ = path;
                if (self->vmon_ && self->vmon_->sync_requested && !self->shutting_down_)
                    if (auto vmon = self->vmon_->delegate.lock()) vmon->sync_quarantine_db(path);
            }
            promise->set_value(database);
        });
}

void tw_quarantine_engine_t::impl_t::on_data_base_error(const error_code& error) {
    while (!lists_[1].empty()) {
        quarantine_client_ptr state = lists_[1].front();
        move_client(state, 0);
        if (auto client = state->delegate.lock(); client && !shutting_down_) client->quarantine_alarm(error);
    }
    database_path_.clear();
    if (!shutting_down_) request_data_base();
}

void tw_quarantine_engine_t::impl_t::on_entry_added(const std::shared_ptr<vx::QEntry>& entry) {
    if (shutting_down_) return;
    auto actor = std::make_shared<actor_t>(*this);
    actor->report_removed = true;
    thread_.post([entry, actor](tw_quarantine_cache_t& cache) { cache.quarantine(*entry, *actor); },
                 [weak = weak_from_this(), actor](const error_code& result) {
                     auto self = weak.lock();
                     if (self && !result && !self->shutting_down_ && !actor->changed.empty())
                         self->notify_subscribers(actor->changed);
                 });
}

void tw_quarantine_engine_t::impl_t::quarantine_removed(const boost::filesystem::path& path) {
    thread_.call_io([this, path = path.string()] { on_quarantine_removed(path); });
}

void tw_quarantine_engine_t::impl_t::on_quarantine_removed(const std::string& path) {
    if (shutting_down_) return;
    auto actor = std::make_shared<actor_t>(*this);
    thread_.post([path, actor](tw_quarantine_cache_t& cache) { cache.remove(path, *actor); },
                 [weak = weak_from_this(), actor](const error_code& result) {
                     auto self = weak.lock();
                     if (self && !result && !self->shutting_down_ && !actor->changed.empty())
                         self->notify_subscribers(actor->changed);
                 });
}

void tw_quarantine_engine_t::impl_t::notify_subscribers(const ids_t& ids) {
    const std::vector<quarantine_client_ptr> subscribed = lists_[1];
    for (const auto& state : subscribed)
        if (auto client = state->delegate.lock()) client->quarantine_notification(ids);
}

void tw_quarantine_engine_t::impl_t::move_client(const quarantine_client_ptr& state, int index) {
    if (state->list == index) return;
    if (state->list >= 0) {
        auto& from = lists_[state->list];
        from.erase(std::find(from.begin(), from.end(), state));
    } else if (index >= 0 && state->delegate.expired()) {
        return;  // closed for good
    }
    state->list = index;
    if (index >= 0) lists_[index].push_back(state);
}

void tw_quarantine_engine_t::impl_t::discovery_quarantine_request(const quarantine_client_ptr& state,
                                                                  const strings_t& paths, std::uint32_t uid) {
    auto actor = std::make_shared<actor_t>(*this);
    actor->request = paths;
    thread_.post_single(
        [this, actor, state, paths, uid](tw_quarantine_cache_t& cache) {
            tw_quarantine_cache_t::paths_t list(paths.begin(), paths.end());
            cache.discovery(list, uid, *actor);
            if (actor->vmon) actor->vmon = vmon_sync_db(state, actor->found) != quarantine_vmon_client_state_t::sync_none;
        },
        [weak = weak_from_this(), actor, state](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (!result && !actor->changed.empty()) self->notify_subscribers(actor->changed);
            if (actor->vmon && !result) return;  // answered when vmon synced
            if (auto client = state->delegate.lock())
                client->discovery_quarantine_response(result, result ? strings_t{} : actor->found);
        });
}

void tw_quarantine_engine_t::impl_t::subscribe_to_quarantine(const quarantine_client_ptr& state) {
    auto actor = std::make_shared<actor_t>(*this);
    state->subscribe_asked = true;
    thread_.post_single(
        [this, actor, state](tw_quarantine_cache_t& cache) {
            // A client already counted is answered again, not counted again;
            // vmon brings its entries in again before that answer too.
            if (state->counted != thread_.generation()) {
                cache.subscribe(*actor);
                state->counted = thread_.generation();
            }
            int synced = quarantine_vmon_client_state_t::sync_none;
            try {
                synced = vmon_sync_db(state, std::nullopt);
            } catch (...) {
                synced = quarantine_vmon_client_state_t::sync_failed;
                cache.unsubscribe();
                state->counted = 0;
                throw;
            }
            if (synced == quarantine_vmon_client_state_t::sync_failed) {
                // The client was alarmed: it does not count.
                cache.unsubscribe();
                state->counted = 0;
            }
            actor->vmon = synced != quarantine_vmon_client_state_t::sync_none;
        },
        [weak = weak_from_this(), actor, state](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (result) {
                if (auto client = state->delegate.lock()) client->quarantine_alarm(result);
                return;
            }
            if (!actor->changed.empty()) self->notify_subscribers(actor->changed);
            if (actor->vmon) return;  // answered when vmon synced
            self->move_client(state, 1);
            if (auto client = state->delegate.lock()) client->quarantine_subscribed(self->database_path_, true);
        });
}

void tw_quarantine_engine_t::impl_t::unsubscribe_from_quarantine(const quarantine_client_ptr& state) {
    // Alone and in order with the client's subscriptions, so an unsubscribe
    // never overtakes the subscription it ends.
    thread_.post_single(
        [this, state](tw_quarantine_cache_t& cache) {
            if (state->counted != thread_.generation())
                cf_throw(vx::EC_PROTOCOL_VIOLATION, "unsubscribe");
            cache.unsubscribe();
            state->counted = 0;
        },
        [weak = weak_from_this(), state](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            self->move_client(state, 0);
            if (auto client = state->delegate.lock()) client->quarantine_alarm(result);
        });
}

void tw_quarantine_engine_t::impl_t::quarantine_op_request(const quarantine_client_ptr& state, std::uint32_t serial,
                                                           vx::QEntryAction action, std::int64_t file_id,
                                                           const std::string& restore_path, const std::string& token,
                                                           const tw_principal_t& principal) {
    if (shutting_down_) return;
    class op_actor_t : public actor_t {
    public:
        op_actor_t(impl_t& service, op_params_t params) : actor_t(service), params(std::move(params)) {
            report_removed = true;
        }
        bool apply_op(vx::QEntry& entry) override {
            const bool exists = fs_.op_request(entry, params.action, params.restore_path, params.principal.uid());
            if (entry.history_size() > 0) {
                const vx::QEntryOperation& last = entry.history(entry.history_size() - 1);
                applied = last.action();
                result = vx::make_error_code(last.result());
            }
            return exists;
        }
        void forward_to_vmon(const vx::QEntry& entry, const path_t& dir) override {
            // vmon's entries obey the rule of the daemon's own: root rights,
            // or the user the entry belongs to, as its directory decides.
            if (!params.principal.is_root() && !fs_.entry_is_principals(dir, entry, params.principal.uid())) {
                CF_LOG_LIMITED(CF_ERROR, params.principal.uid(), "entry not forwarded to vmon",
                               "Quarantine: access refused: not forwarded to vmon ("
                                   << params.principal.to_string() << "): entry " << entry.entry_id());
                cf_throw(vx::EC_PERMISSION_DENIED, "forward_to_vmon");
            }
            vmon_owned = true;
        }

        op_params_t params;
        std::optional<vx::QEntryAction> applied;
        error_code result;
        bool vmon_owned = false;
    };
    auto actor = std::make_shared<op_actor_t>(*this, op_params_t{action, restore_path, token, principal});
    thread_.post(
        [this, actor, state, serial, file_id](tw_quarantine_cache_t& cache) {
            cache.op_request(file_id, *actor);
            if (actor->vmon_owned)
                vmon_op_request(state, serial, actor->params.action, file_id, actor->params.restore_path,
                                actor->params.token);
        },
        [weak = weak_from_this(), actor, state, serial](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (actor->vmon_owned && !result) return;  // vmon answers
            if (auto client = state->delegate.lock())
                client->quarantine_op_response(serial, result ? result : actor->result,
                                               result ? std::nullopt : actor->applied);
            if (!result && !actor->changed.empty()) self->notify_subscribers(actor->changed);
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
    data->result = locks_.lock(state.get(), file_id);
    thread_.post(
        [data, file_id](tw_quarantine_cache_t& cache) {
            if (!data->result) data->path = cache.quarantine_file_path(file_id);
        },
        [weak = weak_from_this(), data, state, serial](const error_code& result) {
            auto self = weak.lock();
            if (!self || self->shutting_down_) return;
            if (auto client = state->delegate.lock())
                client->quarantine_lock_response(serial, result ? result : data->result, data->path);
        });
}

void tw_quarantine_engine_t::impl_t::close_client(const quarantine_client_ptr& state) {
    // A client that never subscribed costs the quarantine thread nothing:
    // connections that come and go by the thousand never wake it.
    if (!shutting_down_ && state->subscribe_asked) {
        // Uncounted in order with the client's subscriptions; answers nothing.
        thread_.post_single(
            [this, state](tw_quarantine_cache_t& cache) {
                if (state->counted != thread_.generation()) return;
                cache.unsubscribe();
                state->counted = 0;
            },
            [](const error_code&) {});
    }
    locks_.release_all(state.get());
    move_client(state, -1);
    state->delegate.reset();
}

// ---------------------------------------------------------------------------
// Asking the I/O thread from the quarantine thread

void tw_quarantine_engine_t::impl_t::find_additional_quarantines(const strings_t& paths,
                                                                 tw_quarantine_cache_t::paths_t& out) {
    auto promise = std::make_shared<boost::promise<strings_t>>();
    boost::unique_future<strings_t> future = promise->get_future();
    strings_t candidates = to_strings(out);
    thread_.call_io([this, promise, paths, candidates] {
        if (shutting_down_) {
            promise->set_exception(boost::system::system_error(cf_errno_code(ECANCELED), "discovery"));
            return;
        }
        delegate_->async_handle_discovery(paths, candidates,
                                          [promise](const strings_t& found) { promise->set_value(found); });
    });
    for (const std::string& path : future.get()) out.emplace_back(path);
}

int tw_quarantine_engine_t::impl_t::vmon_sync_db(const quarantine_client_ptr& state,
                                                 const std::optional<strings_t>& paths) {
    auto promise = std::make_shared<boost::promise<int>>();
    boost::unique_future<int> future = promise->get_future();
    thread_.call_io([this, promise, state, paths] {
        if (shutting_down_) {
            promise->set_exception(boost::system::system_error(cf_errno_code(ECANCELED), "vmon sync"));
            return;
        }
        auto vmon = vmon_ ? vmon_->delegate.lock() : nullptr;
        if (!vmon) {
            promise->set_value(quarantine_vmon_client_state_t::sync_none);
            return;
        }
        // A waiting promise never stays behind: only one job waits at a time,
        // the quarantine thread being blocked here.
        vmon_->waiting = promise;
        vmon_->sync_requested = true;
        vmon_->waiting_client = state;
        vmon_->discovery_paths = paths;
        vmon->sync_quarantine_db(database_path_);
    });
    return future.get();  // no time-out: every end of the vmon link fulfils it
}

void tw_quarantine_engine_t::impl_t::vmon_op_request(const quarantine_client_ptr& state, std::uint32_t serial,
                                                     vx::QEntryAction action, std::int64_t file_id,
                                                     const std::string& restore_path, const std::string& token) {
    auto promise = std::make_shared<boost::promise<void>>();
    boost::unique_future<void> future = promise->get_future();
    thread_.call_io([=, this] {
        const auto fail = [&](const error_code& ec) {
            promise->set_exception(boost::system::system_error(ec, "vmon_op_request"));
        };
        if (shutting_down_) return fail(cf_errno_code(ECANCELED));
        auto vmon = vmon_ ? vmon_->delegate.lock() : nullptr;
        if (!vmon) return fail(vx::make_error_code(vx::EC_NO_LINUX_VMON));
        const std::uint32_t vmon_serial = vmon->quarantine_op_request(action, file_id, restore_path, token);
        vmon_->pending[vmon_serial] = {state->delegate, serial};
        promise->set_value();
    });
    future.get();
}

// ---------------------------------------------------------------------------
// vmon state

void tw_quarantine_engine_t::impl_t::open_vmon(const quarantine_vmon_ptr& state) {
    if (vmon_) drop_vmon_state(vmon_);
    vmon_ = state;
    if (lists_[1].empty()) return;
    state->sync_requested = true;
    if (database_path_.empty()) return;  // sent when the index opens
    if (auto vmon = state->delegate.lock()) vmon->sync_quarantine_db(database_path_);
}

void tw_quarantine_engine_t::impl_t::vmon_link_failed(const quarantine_vmon_ptr& state, const error_code& error) {
    if (!state || state != vmon_) return;
    auto pending = std::move(state->pending);
    state->pending.clear();
    for (const auto& [vmon_serial, op] : pending)
        if (auto client = op.client.lock()) client->quarantine_op_response(op.serial, error, std::nullopt);
    if (!state->waiting) return;
    if (state->waiting_client)
        if (auto client = state->waiting_client->delegate.lock()) {
            if (state->discovery_paths)
                client->discovery_quarantine_response(error, {});
            else
                client->quarantine_alarm(error);
        }
    state->waiting_client.reset();
    state->discovery_paths.reset();
    auto waiting = std::move(state->waiting);
    state->waiting.reset();
    waiting->set_value(quarantine_vmon_client_state_t::sync_failed);
}

void tw_quarantine_engine_t::impl_t::drop_vmon_state(const quarantine_vmon_ptr& state) {
    vmon_link_failed(state, cf_errno_code(ECANCELED));
    if (state == vmon_) vmon_.reset();
}

// ---------------------------------------------------------------------------
// The engine

tw_quarantine_engine_t::tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {
    impl_->startup();
}

tw_quarantine_engine_t::~tw_quarantine_engine_t() { shutdown(); }

void tw_quarantine_engine_t::shutdown() {
    if (impl_) impl_->shutdown();
}

const std::string& tw_quarantine_engine_t::database_path() const { return impl_->database_path(); }
