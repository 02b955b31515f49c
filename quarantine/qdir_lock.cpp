#include "quarantine/internal/qdir_lock.h"

#include <map>
#include <memory>

std::unique_lock<std::mutex> tw_lock_quarantine_dir(const tw_file_key_t& dir) {
    static std::mutex table_mutex;
    // Never erased: a mutex handed out stays valid while a guard holds it.
    static std::map<tw_file_key_t, std::unique_ptr<std::mutex>> table;
    std::mutex* lock;
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        auto& slot = table[dir];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    return std::unique_lock<std::mutex>(*lock);
}
