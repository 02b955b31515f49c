// A log sink for tests: keeps every line as "Level: text".
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cf/log.h"

namespace tw_test {

// Collects log output in memory for a test to inspect. Both write paths turn a message into one
// string and append it to a vector under a mutex; the searches work on a copy taken under the same
// lock, so other threads may go on logging meanwhile. The scoped holder creates such a sink, sets
// the global level and hands the sink to the logger.
class capture_log_t : public cf_log_t {
public:
    capture_log_t() : cf_log_t({}, {}) {}

    void open() override {}
    void write(int level, const std::string& text) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(std::string(cf_log_level_name(level)) + ": " + text);
    }
    void write_tagged(const std::string& tag, int code, const std::string& text) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // No level name here: tag "ab" with code 5 is kept as "[ab-5] text".
        lines_.push_back("[" + tag + "-" + std::to_string(code) + "] " + text);
    }
    void out_of_memory() noexcept override {}

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // Lines that begin with `start`, in logging order.
    std::vector<std::string> lines_starting(const std::string& start) const {
        std::vector<std::string> out;
        // lines() takes the lock itself; mutex_ is not recursive, so holding it here too would
        // deadlock.
        for (const std::string& line : lines()) {
            // A line shorter than `start` compares unequal; an empty `start` matches every line.
            if (line.compare(0, start.size(), start) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    bool has(const std::string& line) const {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Some line holds `fragment` anywhere.
    bool contains(const std::string& fragment) const {
        const std::vector<std::string> all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }
    // Lines logged since the last call.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Reading and emptying happen under one lock, so a line logged concurrently lands in this
        // batch or the next, never in neither.
        return std::exchange(lines_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a fresh capturing sink at Debug level for the life of the object.
class scoped_capture_log_t {
public:
    scoped_capture_log_t() : sink_(std::make_shared<capture_log_t>()) {
        cf_log_level = CF_DEBUG;
        cf_log_install(sink_);
    }
    capture_log_t& operator*() const { return *sink_; }
    capture_log_t* operator->() const { return sink_.get(); }

private:
    // Own reference, so the captured lines stay readable here whatever sink is installed later.
    std::shared_ptr<capture_log_t> sink_;
};

}  // namespace tw_test
