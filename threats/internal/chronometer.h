// A callback wrapper that logs, at Debug, how long the operation it completes
// took: "<name>: elapsed <ms> mS", then calls the wrapped callback.
#pragma once

#include <chrono>
#include <utility>

#include "cf/log.h"

template <class Callback>
class chronometer_t {
public:
    chronometer_t(Callback callback, const char* name)
        : callback_(std::move(callback)), name_(name), start_(std::chrono::system_clock::now()) {}

    template <class... Args>
    void operator()(Args&&... args) const {
        CF_LOG(CF_DEBUG, name_ << ": elapsed "
                               << std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now() - start_)
                                          .count() /
                                      1000000
                               << " mS");
        callback_(std::forward<Args>(args)...);
    }

private:
    Callback callback_;
    const char* name_;
    std::chrono::system_clock::time_point start_;
};

template <class Callback>
chronometer_t<Callback> make_chronometer(Callback callback, const char* name) {
    return chronometer_t<Callback>(std::move(callback), name);
}
