// The user a quarantine entry belongs to, for deciding who may delete,
// restore or cure it: the owner recorded with the quarantined file. An entry
// that records no owner belongs to root, so only root rights act on it.
// A plain function of the record; any thread.
#pragma once

#include <cstdint>

#include "quarantine.pb.h"

inline std::uint32_t tw_entry_owner(const vx::QEntry& entry) {
    return entry.stat().has_uid() ? entry.stat().uid() : 0;
}
