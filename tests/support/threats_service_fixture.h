// The threats service through its connections, for its tests: a scripted
// engine delegate with a real database file, real files in a temporary tree,
// recording peers, and the steps the tests take (connect, register, act,
// store, look at the history).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_loop.h"
#include "tests/support/principals.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_peers.h"
#include "threats/threats_engine.h"

namespace tw_test {

struct threat_file_t {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    vx::ScanReport report;
};

class threats_service_fixture_t : public ::testing::Test {
protected:
    struct client_t {
        std::shared_ptr<recording_client_t> peer = std::make_shared<recording_client_t>();
        std::unique_ptr<tw_threats_connection_t> connection;
    };

    threats_service_fixture_t() : delegate_(std::make_shared<scripted_threats_delegate_t>(io_, tmp_.path())) {}
    ~threats_service_fixture_t() override {
        in_loop(io_, [&] {
            clients_.clear();
            vmon_connection_.reset();
            if (engine_) engine_->shutdown();
        });
        engine_.reset();
    }

    void start(bool wait_for_database = true) {
        engine_ = std::make_unique<tw_threats_engine_t>(io_, delegate_);
        if (wait_for_database) {
            ASSERT_TRUE(run_until(io_, [&] { return !engine_->database_path().empty(); }));
        }
    }
    // A client on the socket of `turn_uid`.
    client_t& connect(std::uint32_t turn_uid = 0) {
        auto client = std::make_unique<client_t>();
        client->connection = in_loop(io_, [&] { return engine_->create_connection(client->peer, turn_uid); });
        clients_.push_back(std::move(client));
        return *clients_.back();
    }
    // A real file holding the test signature, with its detection report.
    threat_file_t infected(const std::string& name) {
        threat_file_t file;
        file.path = tmp_.path() + "/" + name;
        write_file(file.path, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
        struct stat st {};
        EXPECT_EQ(::lstat(file.path.c_str(), &st), 0);
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.report.set_object(file.path);
        vx::Virus* virus = file.report.add_virus();
        virus->set_type(vx::SE_KNOWN_VIRUS);
        virus->set_name("EICAR-Test-File");
        return file;
    }
    std::int64_t register_threat(client_t& client, const threat_file_t& file,
                                 std::optional<std::uint32_t> task = std::nullopt) {
        return in_loop(io_, [&] { return client.connection->register_threat(file.report, file.dev, file.ino, task); });
    }
    void op(client_t& client, std::uint32_t serial, std::int64_t id, vx::ThreatOp op,
            const tw_principal_t& who = principal_of(0), const std::string& token = "") {
        in_loop(io_, [&] { client.connection->op_request(serial, id, op, vx::APP_LINUX_UI, 42, token, false, who); });
    }
    void wait_answers(client_t& client, std::size_t n) {
        ASSERT_TRUE(run_until(io_, [&] { return client.peer->op_answers.size() >= n; }));
        settle(io_);
    }
    // Stores a detected threat with the service's database and returns its
    // id; `owner` is recorded as its file's owner.
    std::int64_t stored_threat(const threat_file_t& file, std::int32_t director = vx::APP_OTHER,
                               std::optional<std::uint32_t> owner = std::nullopt) {
        vx::FileStat stat;
        stat.set_dev(file.dev);
        stat.set_ino(file.ino);
        if (owner) stat.set_uid(*owner);
        auto threat = std::make_shared<tw_threat_t>(0, 1000, vx::ScanReport(file.report), std::move(stat));
        threat->director = director;
        threat->add_event(cf_event_detection);
        std::optional<long> id;
        in_loop(io_,
                [&] { engine_->store().async_store(0, threat, [&](const auto&, long h, std::uint64_t) { id = h; }); });
        EXPECT_TRUE(run_until(io_, [&] { return id.has_value(); }));
        return std::stoll(db().scalar("SELECT threat_id FROM history WHERE history_id = " + std::to_string(*id)));
    }
    sqlite_file_t db() { return sqlite_file_t(delegate_->database_file()); }
    // "threat:event:error:neutralized" per history row, oldest first.
    std::vector<std::string> history() {
        return db().rows(
            "SELECT threat_id || ':' || event || ':' || IFNULL(error_code, '-') || ':' || IFNULL(neutralized, '-') "
            "FROM history ORDER BY history_id;");
    }
    // Runs the loop until the store has written `n` history rows.
    void wait_history(std::size_t n) {
        ASSERT_TRUE(run_until(io_, [&] { return history().size() >= n; })) << history().size();
        settle(io_);
    }

    boost::asio::io_context io_;
    temp_dir_t tmp_;
    std::shared_ptr<scripted_threats_delegate_t> delegate_;
    std::unique_ptr<tw_threats_engine_t> engine_;
    std::vector<std::unique_ptr<client_t>> clients_;
    std::shared_ptr<recording_vmon_t> vmon_ = std::make_shared<recording_vmon_t>();
    std::unique_ptr<tw_threats_connection_vmon_t> vmon_connection_;
};

}  // namespace tw_test
