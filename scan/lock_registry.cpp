/*
 * Taking and releasing a key are single set operations whose results decide the return value or
 * announcement.
 */
#include "scan/lock_registry.h"

#include "cf/thread_check.h"

bool tw_lock_registry_t::try_lock(const tw_file_key_t& key) {
    CF_ASSERT_IO_THREAD(io_);
    return keys_.insert(key).second;
}

void tw_lock_registry_t::unlock(const tw_file_key_t& key) {
    CF_ASSERT_IO_THREAD(io_);
    if (keys_.erase(key) != 0) unlocked(key);
}
