// The quarantine engine on a real store, tree and index: an inventory with the
// quarantine store and the handler registry, a configuration naming the
// tree's variable-data directory, the real engine delegate (token checks
// answered from a script instead of hubd), and recording peers for client
// and vmon connections, and an index whose commit fails on demand.
// Everything is driven inside the inventory's loop.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "quarantine/quarantine_connection.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/io_loop.h"
#include "tests/support/principals.h"
#include "tests/support/quarantine_store.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/test_inventory.h"

namespace tw_test {

// Records every answer as one line of text: "subscribed <path>", "alarm <n>",
// "dropped <n>" (the service ended the subscription itself),
// "notify <file_id>:<entry_id>:<chunk_id> ...", "discovery <n> <path>...",
// "op <serial> <n> <action or ->", "lock <serial> <n> <path>".
class recording_client_t : public tw_quarantine_connection_t::delegate_t {
public:
    using strings_t = tw_quarantine_connection_t::strings_t;
    using ids_t = tw_quarantine_connection_t::ids_t;
    using action_t = tw_quarantine_connection_t::action_t;

    void discovery_quarantine_response(const boost::system::error_code& error, const strings_t& paths) override {
        std::ostringstream out;
        out << "discovery " << error.value();
        for (const auto& p : paths) out << ' ' << p;
        events.push_back(out.str());
    }
    void quarantine_subscribed(const std::string& path, bool) override { events.push_back("subscribed " + path); }
    void quarantine_notification(const ids_t& ids) override {
        std::ostringstream out;
        out << "notify";
        for (const auto& id : ids) out << ' ' << id.file_id() << ':' << id.entry_id() << ':' << id.chunk_id();
        events.push_back(out.str());
        for (const auto& id : ids) notified.push_back(id);
    }
    void quarantine_alarm(const boost::system::error_code& error) override {
        events.push_back("alarm " + std::to_string(error.value()));
    }
    void quarantine_dropped(const boost::system::error_code& error) override {
        events.push_back("dropped " + std::to_string(error.value()));
    }
    void quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                const action_t& action) override {
        events.push_back("op " + std::to_string(serial) + ' ' + std::to_string(error.value()) + ' ' +
                         (action ? std::to_string(*action) : std::string("-")));
    }
    void quarantine_lock_response(std::uint32_t serial, const boost::system::error_code& error,
                                  const std::string& path) override {
        events.push_back("lock " + std::to_string(serial) + ' ' + std::to_string(error.value()) + ' ' + path);
    }
    // Whether some event starts with `prefix`.
    bool got(const std::string& prefix) const {
        for (const auto& e : events)
            if (e.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    std::vector<std::string> events;
    std::vector<tw::QEntryId> notified;
};

// Records sync requests and forwarded operations; the test answers them.
class recording_vmon_t : public tw_quarantine_connection_vmon_t::delegate_t {
public:
    struct forwarded_t {
        std::uint32_t serial;
        vx::QEntryAction action;
        std::int64_t file_id;
        std::string token;
    };
    void sync_quarantine_db(const std::string& path) override { syncs.push_back(path); }
    std::uint32_t quarantine_op_request(vx::QEntryAction action, std::int64_t file_id, const std::string&,
                                        const std::string& token) override {
        forwarded.push_back({++serial_, action, file_id, token});
        return serial_;
    }
    std::vector<std::string> syncs;
    std::vector<forwarded_t> forwarded;

private:
    std::uint32_t serial_ = 100;
};

// The real delegate, with the index it opens wrapped when the test asks.
class wrapping_delegate_t : public tw_quarantine_engine_delegate_t {
public:
    using tw_quarantine_engine_delegate_t::tw_quarantine_engine_delegate_t;
    // When set, the engine gets what it makes of each opened index.
    using wrap_t = std::function<std::shared_ptr<tw_quarantine_data_base_t>(
        const std::shared_ptr<tw_quarantine_data_base_t>&)>;
    void async_get_database(database_callback_t callback) override {
        tw_quarantine_engine_delegate_t::async_get_database(
            [this, callback](const std::string& path, const std::shared_ptr<tw_quarantine_data_base_t>& db) {
                callback(path, wrap ? wrap(db) : db);
            });
    }
    wrap_t wrap;
};

// The real index whose outermost commit fails while armed, and whose
// outermost begin first runs `before_begin` when one is set (before the
// index is handed over: it runs on the quarantine thread).
class failing_commit_t : public tw_quarantine_data_base_t {
public:
    explicit failing_commit_t(std::shared_ptr<tw_quarantine_data_base_t> db) : db_(std::move(db)) {}
    std::atomic<bool> armed{false};
    std::function<void()> before_begin;

    void begin() override {
        if (depth_ == 0 && before_begin) before_begin();
        db_->begin();
        ++depth_;
    }
    void commit() override {
        if (depth_ == 1 && armed.exchange(false)) throw tw_db_error_t("planted commit failure");
        db_->commit();
        --depth_;
    }
    void rollback() override {
        db_->rollback();
        --depth_;
    }
    bool persistent_exists(const std::string& p) override { return db_->persistent_exists(p); }
    void insert_persistent(const std::string& p, std::int64_t t) override { db_->insert_persistent(p, t); }
    void touch_persistent(const std::string& p, std::int64_t t) override { db_->touch_persistent(p, t); }
    std::vector<std::string> list_persistent() override { return db_->list_persistent(); }
    void delete_persistent(const std::string& p) override { db_->delete_persistent(p); }
    bool find_quarantine(const std::string& p, std::int64_t& id, vx::FileStat& st) override {
        return db_->find_quarantine(p, id, st);
    }
    std::int64_t insert_quarantine(const std::string& p, const vx::FileStat& st) override {
        return db_->insert_quarantine(p, st);
    }
    void update_quarantine(std::int64_t id, const vx::FileStat& st) override { db_->update_quarantine(id, st); }
    removed_t merge_quarantines(const std::string& p) override { return db_->merge_quarantines(p); }
    void update_file(std::int64_t f, std::int64_t q, const vx::QEntry& e) override { db_->update_file(f, q, e); }
    bool file_matches(std::int64_t f, std::int64_t q, const vx::QEntry& e) override {
        return db_->file_matches(f, q, e);
    }
    std::int64_t insert_file(std::int64_t q, const vx::QEntry& e) override { return db_->insert_file(q, e); }
    void delete_file(std::int64_t f) override { db_->delete_file(f); }
    std::int64_t find_file(std::int64_t q, const std::string& u) override { return db_->find_file(q, u); }
    bool get_entry(std::int64_t f, vx::QEntry& e, std::int64_t& q, std::string& p) override {
        return db_->get_entry(f, e, q, p);
    }
    std::string get_data_path(std::int64_t f) override { return db_->get_data_path(f); }
    bool is_vmon_file(std::int64_t f) override { return db_->is_vmon_file(f); }
    files_t find_files_by_volume(const vx::FileStat& st) override { return db_->find_files_by_volume(st); }
    std::vector<indexed_bytes_t> indexed_bytes() override { return db_->indexed_bytes(); }
    void set_trace(bool on) override { db_->set_trace(on); }
    bool created() const override { return db_->created(); }

private:
    std::shared_ptr<tw_quarantine_data_base_t> db_;
    int depth_ = 0;  // quarantine thread only
};

class engine_road_t : public ::testing::Test, public store_fixture_t {
public:
    engine_road_t() = default;
    ~engine_road_t() override {
        if (engine_) in_loop(io(), [&] { engine_.reset(); });
    }

    // Configures the inventory, starts the engine and waits for the index.
    void start_engine(wrapping_delegate_t::wrap_t wrap = {}) {
        configure();
        start_unconfigured(std::move(wrap));
        ASSERT_TRUE(run_until(io(), [&] { return !engine_->database_path().empty(); }));
    }
    // The engine alone: its index waits for configure().
    void start_unconfigured(wrapping_delegate_t::wrap_t wrap = {}) {
        delegate_ = std::make_shared<wrapping_delegate_t>(store(), qentry_services(inventory()));
        delegate_->wrap = std::move(wrap);
        in_loop(io(), [&] {
            engine_.reset();
            engine_ = std::make_unique<tw_quarantine_engine_t>(io(), delegate_, waits);
        });
    }
    void configure() {
        in_loop(io(), [&] { inventory().set_config(test_config(root())); });
    }
    tw_quarantine_engine_t& engine() { return *engine_; }
    wrapping_delegate_t& delegate() { return *delegate_; }
    std::string db_file() const { return root() + "/var/vorlo.quarantine.db"; }

    // Connections are destroyed inside the loop, as the sessions do.
    template <class Peer, class Connection>
    struct peer_t {
        explicit peer_t(boost::asio::io_context& io) : io(io) {}
        ~peer_t() { close(); }
        void close() {
            if (connection) in_loop(io, [&] { connection.reset(); });
        }
        boost::asio::io_context& io;
        std::shared_ptr<Peer> peer = std::make_shared<Peer>();
        std::unique_ptr<Connection> connection;
    };
    using client_t = peer_t<recording_client_t, tw_quarantine_connection_t>;
    using vmon_t = peer_t<recording_vmon_t, tw_quarantine_connection_vmon_t>;

    // A client on the socket of `turn_uid`.
    std::unique_ptr<client_t> connect(std::uint32_t turn_uid = 0) {
        auto client = std::make_unique<client_t>(io());
        client->connection = in_loop(io(), [&] { return engine_->create_connection(client->peer, turn_uid); });
        return client;
    }
    std::unique_ptr<vmon_t> connect_vmon() {
        auto vmon = std::make_unique<vmon_t>(io());
        vmon->connection = in_loop(io(), [&] { return engine_->create_vmon_connection(vmon->peer); });
        return vmon;
    }
    // Runs the loop until `client` has `count` events.
    bool await(const client_t& client, std::size_t count) {
        return run_until(io(), [&] { return client.peer->events.size() >= count; });
    }
    // Subscribes and waits for the answer. A subscription counts from its
    // first step, so the subscribers' notifications of what was written
    // meanwhile may come before it: those are passed over.
    std::string subscribe(client_t& client) {
        const std::size_t before = client.peer->events.size();
        in_loop(io(), [&] { client.connection->subscribe_to_quarantine(); });
        const auto answer = [&]() -> const std::string* {
            const auto& events = client.peer->events;
            for (std::size_t i = before; i < events.size(); ++i)
                if (events[i].rfind("notify ", 0) != 0) return &events[i];
            return nullptr;
        };
        if (!run_until(io(), [&] { return answer() != nullptr; })) return "no answer";
        return *answer();
    }
    // Quarantines a new file below the tree and returns its id as notified to
    // `subscriber` (already subscribed).
    tw::QEntryId quarantine_file(client_t& subscriber, const std::string& relative,
                                 const std::string& content = "infected bytes\n") {
        const std::size_t before = subscriber.peer->notified.size();
        const store_outcome_t out = quarantine(threat_for(file(relative, content)));
        EXPECT_FALSE(out.ec) << out.ec.message();
        EXPECT_TRUE(run_until(io(), [&] { return subscriber.peer->notified.size() > before; }));
        return subscriber.peer->notified.size() > before ? subscriber.peer->notified.back() : tw::QEntryId();
    }
    // Runs an operation to its answer.
    std::string op(client_t& client, std::uint32_t serial, vx::QEntryAction action, std::int64_t file_id,
                   const std::string& restore_path = "", const std::string& token = "",
                   const tw_principal_t& who = principal_of(0)) {
        const std::size_t before = client.peer->events.size();
        in_loop(io(), [&] {
            client.connection->quarantine_op_request(serial, action, file_id, restore_path, token, who);
        });
        const std::string prefix = "op " + std::to_string(serial) + ' ';
        run_until(io(), [&] {
            for (std::size_t i = before; i < client.peer->events.size(); ++i)
                if (client.peer->events[i].compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        });
        for (std::size_t i = before; i < client.peer->events.size(); ++i)
            if (client.peer->events[i].compare(0, prefix.size(), prefix) == 0) return client.peer->events[i];
        return "no answer";
    }

    // The limits of the engine started next.
    tw_quarantine_waits_t waits;

private:
    std::shared_ptr<wrapping_delegate_t> delegate_;
    std::unique_ptr<tw_quarantine_engine_t> engine_;
};

}  // namespace tw_test
