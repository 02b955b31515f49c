#include "scan/lock_registry.h"

bool tw_lock_registry_t::try_lock(const tw_file_key_t& key) { return keys_.insert(key).second; }

void tw_lock_registry_t::unlock(const tw_file_key_t& key) {
    if (keys_.erase(key) != 0) unlocked(key);
}
