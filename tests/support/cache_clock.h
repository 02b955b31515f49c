// Waits until the cache's clock is in a later second than when called: a
// file changed before the call then has a change time the cache trusts in a
// scan begun after it (a change in the second a scan began is never trusted).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "scan/cache.h"

namespace tw_test {

inline void wait_next_second() {
    const std::int64_t now = tw_cache_seconds();
    while (tw_cache_seconds() == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tw_test
