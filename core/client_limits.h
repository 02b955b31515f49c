// The bounds of what one client can make the daemon hold, in one place.
//
// The daemon serves every user of the machine from one I/O thread, so each
// container a client feeds has a limit here and a clear outcome when it is
// reached, for that client only. They belong to client sessions and what
// those sessions drive (flows, proxies, scan queues), never to the links
// with hubd, vmon, the engine or the cloud. Why each number is what it is
// stands beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cf/ipc_frame.h"

// Ask ids one FLOW_ANSWER carries at most; more go out in further answers.
// An id costs at most 7 bytes on the wire (a two-byte field tag and a
// five-byte varint), so a full answer is below 0.5 MiB: far under the frame
// limit, and one file's asks (below) always fit one answer.
inline constexpr std::size_t tw_flow_answer_max_ids = 65536;
static_assert(tw_flow_answer_max_ids * 7 + 64 < cf_ipc_max_message_size);

// Ask ids waiting on one pending file of a flow. A file monitor asks again
// for each open of a file while its scan is under way; a client that asks
// more often than this about one file is held back until the file is
// answered (its socket is not read meanwhile).
inline constexpr std::size_t tw_flow_asks_per_file = 65536;

// Files pending in one flow: from the path's check until its answer
// (queued, being hashed, waiting for the cloud or a lock, at the engine, or
// hashed without success and waiting for the engine). Eight times the files a
// flow hashes at once (128), so the pipeline never runs dry at the bound; a
// client with more is held back as above. About 0.5 KiB each for the file
// record and its index entries, plus the path.
inline constexpr std::size_t tw_flow_pending_files = 1024;

// Paths of one flow checked in one turn of the loop (each check costs an
// lstat and a cache look-up, a few microseconds); the rest of a large batch
// waits for later turns, so it delays other clients by about a millisecond
// at most. Well above the batches a file monitor sends.
inline constexpr std::size_t tw_flow_paths_per_turn = 256;

// Requests pending in one proxy, from the request's check until its answer.
// The same reasoning as for flows; a request over it is answered at once with
// EC_LIMIT_REACHED ("Resource limit reached") and nothing else changes.
inline constexpr std::size_t tw_proxy_pending_files = 1024;

// Largest file the one hash worker reads for the cloud question. A larger
// file (sparse files of terabytes cost a user nothing) goes to the engine
// without a cloud question, as with the cloud off, so it cannot hold every
// user's cloud look-ups behind it: the largest job holds the worker for
// 0.2 s (both digests of 64 MiB, measured at 0.17-0.28 s on a busy 8-core
// machine), and owners take turns at it (scan/hash_worker.h).
inline constexpr std::uint64_t tw_hash_max_file_size = std::uint64_t{64} << 20;
