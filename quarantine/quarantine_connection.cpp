/*
 * Puts a thin connection object between each peer and the shared quarantine service, and estimates
 * what a discovery holds in memory. A connection owns a reference-counted state carrying the
 * peer's delegate; requests pass that state to the service, so work still queued or waiting can
 * outlive the connection. Client operations wait for an entry's lock before they reach the
 * service, while answers from vmon are matched to the client that asked through the serials
 * pending in the vmon state. Connections are made by the engine and run on the I/O thread, which
 * their methods assert.
 */
#include "quarantine/quarantine_connection.h"

#include <cstring>
#include <sstream>
#include <utility>

#include <boost/io/quoted.hpp>

#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/client_budget.h"
#include "core/quarantine_name.h"
#include "quarantine/internal/canonical.h"
#include "quarantine/internal/quarantine_service.h"

// Defined out of line so that, under the Itanium C++ ABI, these destructors act as key functions
// and the vtables are emitted here once.
tw_quarantine_connection_t::delegate_t::~delegate_t() = default;
tw_quarantine_connection_t::~tw_quarantine_connection_t() = default;
tw_quarantine_connection_vmon_t::delegate_t::~delegate_t() = default;
tw_quarantine_connection_vmon_t::~tw_quarantine_connection_vmon_t() = default;

void tw_quarantine_connection_t::drop_repeated_paths(strings_t& paths, std::uint32_t uid) {
    // The count is taken before anything is dropped, so a user's list one path over the limit
    // stays over it even when two of its paths are the same. Root's list is reduced whatever its
    // length.
    if (uid == 0 || paths.size() <= tw_quarantine_discovery_paths) tw_drop_repeated_paths(paths);
}

// Measured (session/budget_bench.cpp), a discovery of 1,024 paths of 3,800
// bytes held 3.9 MB while it waited, and raised the peak resident size by
// 4.2 MB (4.9 MB while its paths were copied on their way).
std::uint64_t tw_quarantine_connection_t::discovery_cost(const strings_t& paths) {
    // The run between its steps, its actor, the client's queue entry; per
    // path a vector slot and the text.
    std::uint64_t bytes = 1024;
    // The slot is charged as well as the text: with a 32-byte std::string, two paths cost 1024 +
    // 64 bytes plus their two text allocations, and an empty list costs 1024.
    for (const std::string& path : paths) bytes += sizeof(std::string) + tw_string_allocation(path.size());
    return bytes;
}

// Sums a worst case in which every path leads to a directory. There is no fixed part, so an empty
// list yields 0; the fixed 1024 bytes are in discovery_cost.
std::uint64_t tw_quarantine_connection_t::discovery_walk_cost(const strings_t& paths) {
    using discovery_t = tw_quarantine_cache_t::discovery_t;
    using found_t = decltype(discovery_t::found);
    // Per path: the walk's copy; the candidate's plain text (the path and
    // the directory's name) in the set of those walked, a node, its bucket
    // and the text; the canonical path of what it leads to in the list, and
    // in the map of directories found with their stat, taken as long as the
    // candidate (links may make it longer, the element bound keeps them few).
    constexpr std::uint64_t slot = sizeof(tw_quarantine_cache_t::path_t);
    // Beside the string, a set node is charged two pointer-sized words, and one more word outside
    // the node stands for its bucket.
    const std::uint64_t set_node = tw_node_allocation(sizeof(std::string) + 2 * sizeof(void*)) + sizeof(void*);
    const std::uint64_t map_node = tw_node_allocation(4 * sizeof(void*) + sizeof(found_t::value_type));
    // The 1 is the separator between path and directory name: a path of 10 characters gives a
    // candidate of 11 plus the name's length.
    const std::uint64_t name = 1 + std::strlen(tw_quarantine_dir_name);
    std::uint64_t bytes = 0;
    for (const std::string& path : paths) {
        const std::uint64_t candidate = tw_string_allocation(path.size() + name);
        // The candidate's text is counted three times, for the set, the list and the map, and the
        // slot twice, for the walk's copy and the list. Whoever adds a container to the walk must
        // add its share here.
        bytes += slot + tw_string_allocation(path.size()) + set_node + candidate + slot + candidate + map_node +
                 candidate;
    }
    return bytes;
}

namespace {

using boost::system::error_code;
using service_ptr = std::shared_ptr<tw_quarantine_engine_t::impl_t>;

// Wraps the text in double quotes and puts an ampersand before each inner quote or ampersand, so
// a"b is logged as "a&"b". The result refers to the text rather than copying it, so stream it
// while the string is alive.
auto quoted(const std::string& text) { return boost::io::quoted(text, '&', '"'); }

// A connection's Debug line: `kind`, the connection's address, then what
// `fn` writes, in the share of the log of `uid`, whose requests it is about;
// nothing is formatted below Debug or past that share.
template <class Fn>
void connection_debug(const char* kind, const void* self, std::uint32_t uid, Fn&& fn) {
    // Uid 0 skips the test for room, so lines logged for root or for vmon are not held back here.
    // The test comes before the stream exists, which keeps a suppressed line cheap.
    if (!cf_log_enabled(CF_DEBUG) || (uid != 0 && !cf_user_lines().room(uid, CF_DEBUG))) return;
    std::ostringstream out;
    fn(out);
    CF_LOG_USER(CF_DEBUG, uid, kind << self << ": " << out.str());
}

// The value's name, or its number when it has none.
std::string action_text(int action) {
    const auto* value = vx::QEntryAction_descriptor()->FindValueByNumber(action);
    return value ? value->name() : std::to_string(action);
}

// Client side of the service. The state, not this object, is what the service lists, queues and
// uses as the holder of locks, so one state must serve the connection for its whole life.
class quarantine_client_connection_t : public tw_quarantine_connection_t {
public:
    quarantine_client_connection_t(service_ptr service, const std::shared_ptr<delegate_t>& delegate,
                                   std::uint32_t turn_uid)
        : service_(std::move(service)), state_(std::make_shared<quarantine_client_state_t>(turn_uid)) {
        CF_ASSERT_IO_THREAD(service_->io());
        // The delegate is set before the service is handed the state, so the service never
        // receives one without it.
        state_->delegate = delegate;
        service_->move_client(state_, quarantine_list_t::unsubscribed);
        log_with([turn_uid](std::ostream& out) { out << "created, turns of uid " << turn_uid; });
    }

    ~quarantine_client_connection_t() override {
        CF_ASSERT_IO_THREAD(service_->io());
        service_->close_client(state_);
        log("destroyed");
    }

    void discovery_quarantine_request(strings_t paths, tw_credentials_ptr asker) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log_with([&](std::ostream& out) {
            // A missing asker stands for root and is logged as uid 0.
            out << "discovery_quarantine_request uid=" << (asker ? asker->uid : 0);
            const char* separator = ": ";
            for (const auto& path : paths) {
                out << separator << quoted(path);
                separator = ", ";
            }
        });
        // The paths are moved away here, so the log line that reads them has to come first.
        service_->discovery_quarantine_request(state_, std::move(paths), std::move(asker));
    }

    void subscribe_to_quarantine() override {
        CF_ASSERT_IO_THREAD(service_->io());
        log("subscribe_to_quarantine");
        service_->subscribe_to_quarantine(state_);
    }

    void unsubscribe_from_quarantine() override {
        CF_ASSERT_IO_THREAD(service_->io());
        log("unsubscribe_from_quarantine");
        service_->unsubscribe_from_quarantine(state_);
    }

    void quarantine_op_request(std::uint32_t serial, vx::QEntryAction op, std::int64_t file_id,
                               const std::string& restore_path, const std::string& token,
                               const tw_principal_t& principal) override {
        CF_ASSERT_IO_THREAD(service_->io());
        // Only the presence of a token is logged, not its text.
        log_with([&](std::ostream& out) {
            out << "quarantine_op_request serial=" << serial << " op=" << action_text(op) << " file_id=" << file_id
                << " restore_path=" << quoted(restore_path) << (token.empty() ? "" : " +token")
                << " uid=" << principal.uid() << " (" << principal.to_string() << ")";
        });
        // The strings and the principal are captured by value because the call may run long after
        // the caller's references have ended. The service is held weakly, since its own lock table
        // may store this closure and a strong pointer would then keep the service alive through
        // itself.
        auto run = [weak = std::weak_ptr<tw_quarantine_engine_t::impl_t>(service_), state = state_, serial, op,
                    file_id, restore_path, token, principal] {
            // When the service has gone before the lock is released, the operation is dropped
            // without an answer.
            if (auto service = weak.lock())
                service->quarantine_op_request(state, serial, op, file_id, restore_path, token, principal);
        };
        // An entry someone holds (this client included) waits for its release.
        if (service_->locks().is_locked(file_id))
            service_->locks().wait(file_id, std::move(run));
        else
            run();
    }

    void quarantine_lock_request(std::uint32_t serial, std::int64_t file_id) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log_with([&](std::ostream& out) {
            out << "quarantine_lock_request serial=" << serial << " file_id=" << file_id;
        });
        service_->quarantine_lock_request(state_, serial, file_id);
    }

    void quarantine_unlock_request(std::uint32_t serial, std::int64_t file_id) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log_with([&](std::ostream& out) {
            out << "quarantine_unlock_request serial=" << serial << " file_id=" << file_id;
        });
        // The holder is identified by the address of its state. The serial serves the log line
        // alone.
        service_->locks().release(state_.get(), file_id);
    }

private:
    template <class Fn>
    void log_with(Fn&& fn) const {
        connection_debug("Quarantine connection ", this, state_->turn_uid, std::forward<Fn>(fn));
    }
    void log(const char* text) const {
        log_with([text](std::ostream& out) { out << text; });
    }

    service_ptr service_;
    quarantine_client_ptr state_;
};

// The vmon side. A newer link may have replaced this one, so notifications and operation answers
// count only while this state is the one the service names as its vmon.
class quarantine_vmon_connection_t : public tw_quarantine_connection_vmon_t {
public:
    quarantine_vmon_connection_t(service_ptr service, const std::shared_ptr<delegate_t>& delegate)
        : service_(std::move(service)), state_(std::make_shared<quarantine_vmon_client_state_t>()) {
        CF_ASSERT_IO_THREAD(service_->io());
        state_->delegate = delegate;
        // During shutdown the state is not registered, yet the object is still built so that its
        // owner has a valid connection to destroy.
        if (!service_->shutting_down()) service_->open_vmon(state_);
        log("created");
    }

    ~quarantine_vmon_connection_t() override {
        CF_ASSERT_IO_THREAD(service_->io());
        service_->drop_vmon_state(state_);
        log("destroyed");
    }

    void quarantine_db_synced() override {
        CF_ASSERT_IO_THREAD(service_->io());
        log("quarantine_db_synced");
        service_->vmon_synced(state_);
    }

    void my_quarantine_notification(const ids_t& ids) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log("my_quarantine_notification");
        // Ids from a link that is no longer the current one are ignored silently.
        if (state_ == service_->vmon()) service_->notify_subscribers(ids);
    }

    // Translates between two serials: if a client's request 5 was forwarded as 12, pending holds 5
    // under 12, and vmon's answer to 12 reaches the client as 5.
    bool quarantine_op_response(std::uint32_t serial, const error_code& error, const action_t& action) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log_with([&](std::ostream& out) {
            out << "quarantine_op_response: serial=" << serial;
            if (action) out << " action=" << action_text(*action);
            out << ' ' << error.message();
        });
        if (state_ != service_->vmon()) return false;
        const auto it = state_->pending.find(serial);
        if (it == state_->pending.end()) {
            CF_LOG(CF_WARNING, "Quarantine: Unexpected VMON quarantine operation response");
            return false;
        }
        // The record is copied out because erasing invalidates the iterator. Erasing before the
        // client is called also means that a second answer with the same serial finds nothing and
        // returns false.
        const auto op = it->second;
        state_->pending.erase(it);
        // A client that has left is skipped, but the result is still true: the serial did match,
        // so the link need not end.
        if (auto client = op.client.lock()) client->quarantine_op_response(op.serial, error, action);
        return true;
    }

    void ipc_error(const error_code& error) override {
        CF_ASSERT_IO_THREAD(service_->io());
        log_with([&](std::ostream& out) { out << "ipc_error: " << error.message(); });
        service_->vmon_link_failed(state_, error);
    }

private:
    template <class Fn>
    void log_with(Fn&& fn) const {
        // Vmon's lines are logged under uid 0 and so use no user's share of the log.
        connection_debug("Quarantine VMON connection ", this, 0, std::forward<Fn>(fn));
    }
    void log(const char* text) const {
        log_with([text](std::ostream& out) { out << text; });
    }

    service_ptr service_;
    quarantine_vmon_ptr state_;
};

}  // namespace

// The caller owns the connection, and destroying it closes the client's state in the service. The
// turn uid is fixed here for the connection's life.
std::unique_ptr<tw_quarantine_connection_t> tw_quarantine_engine_t::create_connection(
    const std::shared_ptr<tw_quarantine_connection_t::delegate_t>& delegate, std::uint32_t turn_uid) {
    return std::make_unique<quarantine_client_connection_t>(impl_, delegate, turn_uid);
}

std::unique_ptr<tw_quarantine_connection_vmon_t> tw_quarantine_engine_t::create_vmon_connection(
    const std::shared_ptr<tw_quarantine_connection_vmon_t::delegate_t>& delegate) {
    return std::make_unique<quarantine_vmon_connection_t>(impl_, delegate);
}
