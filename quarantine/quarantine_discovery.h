// What a discovery may ask that is known from its request alone, so that the
// session refuses it before it is charged or queued. Stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a discovery asked by `uid` may name `paths` paths (counted as
// written, repeated ones included): a user's names at most the count one
// discovery may walk, root's any. A discovery past it is answered
// EC_LIMIT_REACHED.
bool tw_quarantine_discovery_paths_fit(std::size_t paths, std::uint32_t uid);
