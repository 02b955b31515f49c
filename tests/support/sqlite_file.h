// Helpers for tests of the daemon's SQLite databases: a plain connection of
// their own to the same file, for setting a file up, looking at it from
// outside the code under test and holding its locks, a holder of such a lock
// on a thread of its own, and a runner that stops a call while it waits for
// such a lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

namespace tw_test {

// Foreign keys are off in a plain SQLite connection; the daemon turns them on.
enum class foreign_keys_t { off, on };

class sqlite_file_t {
public:
    // Waits up to 5 s for another connection's lock (see set_busy_timeout).
    explicit sqlite_file_t(const std::string& path, foreign_keys_t foreign_keys = foreign_keys_t::off) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << "cannot open " << path;
        sqlite3_busy_timeout(db_, 5000);
        if (foreign_keys == foreign_keys_t::on) {
            exec("PRAGMA foreign_keys=ON;");
        }
    }
    ~sqlite_file_t() { sqlite3_close_v2(db_); }
    sqlite_file_t(const sqlite_file_t&) = delete;
    sqlite_file_t& operator=(const sqlite_file_t&) = delete;

    void set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
    // SQLite's result code, for statements that are meant to fail.
    int try_exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    }
    // Column 0 of every row as text ("NULL" for NULL).
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
        if (rc != SQLITE_OK) {
            return out;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(s);
        return out;
    }
    // Column 0 of the first row as text ("NULL" for NULL, "" for no row).
    std::string scalar(const std::string& sql) {
        const std::vector<std::string> all = rows(sql);
        return all.empty() ? std::string() : all.front();
    }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Holds an exclusive lock on a database from a connection of its own, on a
// thread of its own, from construction until release() (or for `hold`, when
// given). The lock is taken before the constructor returns.
class lock_holder_t {
public:
    explicit lock_holder_t(const std::string& file, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        std::promise<void> locked;
        thread_ = std::thread([this, file, hold, &locked] {
            sqlite_file_t db(file);
            db.exec("BEGIN EXCLUSIVE;");
            locked.set_value();
            if (hold.count() > 0) {
                std::this_thread::sleep_for(hold);
            } else {
                release_.get_future().wait();
            }
            releasing_ = true;
            db.exec("COMMIT;");
        });
        locked.get_future().wait();
    }
    ~lock_holder_t() {
        release();
        thread_.join();
    }
    lock_holder_t(const lock_holder_t&) = delete;
    lock_holder_t& operator=(const lock_holder_t&) = delete;

    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }
    // True once the lock is being given up.
    bool releasing() const { return releasing_; }

private:
    std::promise<void> release_;
    bool released_ = false;
    std::atomic<bool> releasing_{false};
    std::thread thread_;
};

// Runs `call` on a Boost thread of its own; once `waiting()` holds (polled),
// interrupts that thread as a task queue's stop does. Returns what ended the
// call: "interrupted" (boost::thread_interrupted left it), "returned",
// "threw: <text>", or "hung" when it had not ended within a generous bound
// after the interruption (a hang guard, not a speed check). `release` is
// called before the thread is joined, so that a hung call can still end.
inline std::string interrupt_while(const std::function<void()>& call, const std::function<bool()>& waiting,
                                   const std::function<void()>& release) {
    std::string outcome = "hung";
    boost::mutex mutex;
    boost::condition_variable ended;
    bool done = false;
    boost::thread thread([&] {
        std::string result;
        try {
            call();
            result = "returned";
        } catch (const boost::thread_interrupted&) {
            result = "interrupted";
        } catch (const std::exception& e) {
            result = std::string("threw: ") + e.what();
        } catch (...) {
            result = "threw: ?";
        }
        boost::lock_guard<boost::mutex> guard(mutex);
        outcome = result;
        done = true;
        ended.notify_all();
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waiting() && std::chrono::steady_clock::now() < give_up) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(5));
    }
    thread.interrupt();
    std::string seen;
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        ended.wait_for(lock, boost::chrono::seconds(20), [&] { return done; });
        seen = done ? outcome : "hung";
    }
    release();
    thread.join();
    return seen;
}

}  // namespace tw_test
