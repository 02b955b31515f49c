// A file-flags backend for tests: flags kept in memory per file key, with
// counts of the calls made and a switch that makes setting fail (EPERM, as a
// file system without flags answers). Any thread may use it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "core/attribute_manager.h"
#include "core/file_key.h"

namespace tw_test {

class fake_flags_t final : public tw_file_flags_backend_t {
public:
    std::uint32_t get(int, const struct stat& st) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++gets_;
        return flags_[tw_file_key_t::from_stat(st)];
    }
    void set(int, const struct stat& st, std::uint32_t flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sets_;
        if (fail_set_) throw boost::system::system_error(EPERM, boost::system::system_category(), "fchflags");
        flags_[tw_file_key_t::from_stat(st)] = flags;
    }

    std::uint32_t of(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return flags_[key_of(path)];
    }
    void put(const std::string& path, std::uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex_);
        flags_[key_of(path)] = flags;
    }
    int sets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sets_;
    }
    void fail_set(bool fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_set_ = fail;
    }

private:
    static tw_file_key_t key_of(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
        return tw_file_key_t::from_stat(st);
    }

    std::mutex mutex_;
    std::map<tw_file_key_t, std::uint32_t> flags_;
    int gets_ = 0;
    int sets_ = 0;
    bool fail_set_ = false;
};

}  // namespace tw_test
