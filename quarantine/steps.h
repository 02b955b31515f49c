// Named steps of the quarantine's file operations (store, restore, cure,
// delete), for tests that stop or disturb the work between two system calls:
// a crash test kills the process at a step, a race test swaps a file there.
#pragma once

#include <functional>
#include <string_view>

// Test seam: when set, called with each step's name as the work reaches it.
// Empty in production. Set it before the work starts; not synchronised.
extern std::function<void(std::string_view step)> tw_quarantine_step_hook;

// Reports that the work reached `step`.
inline void tw_quarantine_step(std::string_view step) {
    if (tw_quarantine_step_hook) tw_quarantine_step_hook(step);
}
