// Stand-ins around the threats service for its tests: a scripted engine
// delegate (a real SQLite database that can be made to fail, real lstat of
// real files, scripted cures, tokens and access refusals, every call
// recorded) and recording peers for both connection kinds.
//
// I/O thread only, like the service: every callback the delegate gets is
// posted to the loop, never called inline.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "threats/threats_connection.h"
#include "threats/threats_data_base.h"
#include "threats/threats_engine.h"

namespace tw_test {

// The SQLite database whose stores fail (as a vanished table would) while
// `fail_stores` is set, whose maximum history id finds another process's
// lock while `busy_reads` is set, and that runs `before_max_id` (set before
// the request) on the store's worker before it reads that id. Each store
// and select is noted in `steps()`, in the order the worker made them.
class faulty_threats_db_t : public tw_threats_data_base_sqlite_t {
public:
    using tw_threats_data_base_sqlite_t::tw_threats_data_base_sqlite_t;
    std::int64_t store(const std::shared_ptr<tw_threat_t>& threat) override {
        note("store " + threat->report().object());
        if (fail_stores) throw tw_db_error_t("injected store failure");
        return tw_threats_data_base_sqlite_t::store(threat);
    }
    std::shared_ptr<tw_threat_t> select_threat(std::int64_t threat_id) override {
        note("select " + std::to_string(threat_id));
        return tw_threats_data_base_sqlite_t::select_threat(threat_id);
    }
    // "store <path>" and "select <threat id>", oldest first.
    std::vector<std::string> steps() const {
        const std::lock_guard<std::mutex> lock(steps_mutex_);
        return steps_;
    }
    std::int64_t get_max_history_id() override {
        if (before_max_id) before_max_id();
        if (busy_reads) throw tw_db_busy_error_t("'step: sqlite3_step' -> (result code 0x5: database is locked)");
        return tw_threats_data_base_sqlite_t::get_max_history_id();
    }
    std::atomic<bool> fail_stores{false};
    std::atomic<bool> busy_reads{false};
    std::function<void()> before_max_id;

private:
    void note(std::string step) {
        const std::lock_guard<std::mutex> lock(steps_mutex_);
        steps_.push_back(std::move(step));
    }
    // Written on the store's worker, read by the test.
    mutable std::mutex steps_mutex_;
    std::vector<std::string> steps_;
};

class scripted_threats_delegate_t : public tw_threats_engine_t::delegate_t {
public:
    using threat_ptr = tw_threats_engine_t::threat_ptr;

    scripted_threats_delegate_t(boost::asio::io_context& io, std::string dir) : io_(io), dir_(std::move(dir)) {}

    // Database files: <dir>/threats_<n>.db, the next number for each request.
    bool open_at_once = true;
    std::shared_ptr<faulty_threats_db_t> database;
    int database_requests = 0;
    database_callback_t waiting_database;

    // Delivers the next database to the waiting request.
    void open_database() {
        auto callback = std::move(waiting_database);
        waiting_database = nullptr;
        const std::string path = dir_ + "/threats_" + std::to_string(database_requests) + ".db";
        database = std::make_shared<faulty_threats_db_t>(path, 4, 1, false);
        if (callback) callback(path, database);
    }
    std::string database_file() const { return dir_ + "/threats_" + std::to_string(database_requests) + ".db"; }

    void shutdown() override { shut_down = true; }
    void async_get_database(database_callback_t callback) override {
        ++database_requests;
        waiting_database = std::move(callback);
        if (open_at_once) boost::asio::post(io_, [this] { open_database(); });
    }
    void async_compute_hashes(const threat_ptr&, const checked_file_t&, const tw_credentials_ptr& user,
                              std::uint32_t turn_uid, hashes_callback_t callback) override {
        ++hash_requests;
        hashing.push_back({user, turn_uid});
        boost::asio::post(io_, [callback = std::move(callback)] {
            callback({}, tw_hash_set_t{std::string(20, '\x11'), std::string(32, '\x22')});
        });
    }
    void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                      std::uint32_t turn_uid, checked_file_t, error_callback_t callback) override {
        deleted.push_back(threat->current_path());
        actions.push_back({"delete", uid, turn_uid});
        acting.push_back(user);
        boost::asio::post(io_, [callback = std::move(callback)] { callback({}); });
    }
    void async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                    std::uint32_t turn_uid, report_callback_t callback) override {
        cured.push_back(threat->current_path());
        actions.push_back({"cure", uid, turn_uid});
        acting.push_back(user);
        vx::ScanReport report = cure_result ? cure_result(*threat) : refused_cure(*threat);
        if (hold_cures) {
            held_cures.push_back([callback = std::move(callback), report] { callback(report); });
            return;
        }
        boost::asio::post(io_, [callback = std::move(callback), report] { callback(report); });
    }
    // Answers the cures held so far.
    void answer_held_cures() {
        auto answers = std::move(held_cures);
        held_cures.clear();
        for (auto& answer : answers) boost::asio::post(io_, std::move(answer));
    }
    void async_cure_boot(const threat_ptr& threat, bool, report_callback_t callback) override {
        async_cure(threat, 0, nullptr, 0, std::move(callback));
    }
    void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                          std::uint32_t turn_uid, checked_file_t, error_callback_t callback) override {
        quarantined.push_back(threat->current_path());
        actions.push_back({"quarantine", uid, turn_uid});
        acting.push_back(user);
        boost::asio::post(io_, [callback = std::move(callback)] { callback({}); });
    }
    void async_eliminate(const threat_ptr&, error_callback_t callback) override {
        boost::asio::post(io_, [callback = std::move(callback)] { callback({}); });
    }
    checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                vx::Application, vx::ThreatOp) override {
        access_checks.push_back(uid);
        checking.push_back(user);
        if (check_access_throws) throw std::runtime_error("access check broke");
        // Root's rights are never in question; the file's identity is the
        // service's own check here.
        if (uid != 0 && denied.count(threat->report().object())) {
            throw boost::system::system_error(vx::EC_PERMISSION_DENIED);
        }
        return nullptr;
    }
    void get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            throw boost::filesystem::filesystem_error("lstat", path, cf_errno_code(errno));
        }
        stat.set_dev(st.st_dev);
        stat.set_ino(st.st_ino);
        stat.set_uid(st.st_uid);
        stat.set_ctime(st.st_ctim.tv_sec);
        owner = "owner";
    }
    boost::signals2::connection subscribe_to_settings(std::function<void()>) override { return {}; }
    void count_neutralization(std::uint32_t origin, std::uint32_t pid, std::uint32_t code) override {
        counted.push_back({origin, pid, code});
    }

    // A cure the engine could not do: the virus is still there.
    static vx::ScanReport refused_cure(const tw_threat_t& threat) {
        vx::ScanReport report = threat.report();
        report.set_error(vx::SE_CAN_NOT_BE_CURED);
        return report;
    }
    static vx::ScanReport successful_cure(const tw_threat_t& threat) {
        vx::ScanReport report;
        report.set_object(threat.current_path());
        report.set_cured(true);
        return report;
    }

    std::function<vx::ScanReport(const tw_threat_t&)> cure_result;
    // Cures are answered only by answer_held_cures.
    bool hold_cures = false;
    std::vector<std::function<void()>> held_cures;
    std::set<std::string> denied;
    bool check_access_throws = false;
    bool shut_down = false;
    int hash_requests = 0;
    // The credentials and the turn uid each digest was asked with.
    std::vector<std::pair<tw_credentials_ptr, std::uint32_t>> hashing;
    std::vector<std::string> cured, quarantined, deleted;
    // Each cure, quarantine and deletion asked for: with whose rights, in
    // whose turn.
    struct action_t {
        std::string what;
        std::uint32_t uid, turn_uid;
        bool operator==(const action_t&) const = default;
    };
    std::vector<action_t> actions;
    std::vector<std::uint32_t> access_checks;
    // The credentials each action (as in `actions`) and each access check
    // (as in `access_checks`) carried; null: root's rights.
    std::vector<tw_credentials_ptr> acting, checking;
    struct count_t {
        std::uint32_t origin, pid, code;
        bool operator==(const count_t&) const = default;
    };
    std::vector<count_t> counted;

private:
    boost::asio::io_context& io_;
    std::string dir_;
};

// A client session as the service sees it: every answer recorded.
class recording_client_t : public tw_threats_connection_t::delegate_t {
public:
    struct op_answer_t {
        int error;
        std::uint32_t serial;
        std::optional<vx::ThreatOp> op;
        bool operator==(const op_answer_t&) const = default;
    };
    struct sync_answer_t {
        int error;
        std::uint32_t serial;
        std::int64_t history_id;
    };

    void threats_subscribed(const std::string& path, std::int64_t id) override { subscribed.push_back({path, id}); }
    void threats_notification(std::int64_t id) override { notifications.push_back(id); }
    void threats_alarm(const boost::system::error_code& error) override { alarms.push_back(error.value()); }
    void threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                             std::optional<vx::ThreatOp> op) override {
        op_answers.push_back({error.value(), serial, op});
        if (throw_on_answer) throw std::runtime_error("send failed");
    }
    void threat_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                              std::int64_t id) override {
        sync_answers.push_back({error.value(), serial, id});
    }
    void threat_registered(std::uint32_t task_id) override { freed_tasks.push_back(task_id); }
    void retry_file(const std::string& path) override { retried.push_back(path); }

    bool throw_on_answer = false;
    std::vector<std::pair<std::string, std::int64_t>> subscribed;
    std::vector<std::int64_t> notifications;
    std::vector<int> alarms;
    std::vector<op_answer_t> op_answers;
    std::vector<sync_answer_t> sync_answers;
    std::vector<std::uint32_t> freed_tasks;
    std::vector<std::string> retried;
};

// The vmon link as the service sees it.
class recording_vmon_t : public tw_threats_connection_vmon_t::delegate_t {
public:
    struct request_t {
        std::int64_t threat_id;
        vx::ThreatOp op;
        std::string token;
        std::int32_t pid;
    };
    void sync_threat_db(const std::string& path) override { synced.push_back(path); }
    std::uint32_t threat_op_request(std::int64_t threat_id, vx::ThreatOp op, vx::Application, std::int32_t pid,
                                    const std::string& token) override {
        requests.push_back({threat_id, op, token, pid});
        return next_serial++;
    }
    std::uint32_t next_serial = 100;
    std::vector<std::string> synced;
    std::vector<request_t> requests;
};

}  // namespace tw_test
