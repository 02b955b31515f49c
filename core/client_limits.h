// The bounds of what one client can make the daemon hold, in one place.
//
// The daemon serves every user of the machine from one I/O thread, so each
// container a client feeds has a limit here and a clear outcome when it is
// reached, for that client only. They belong to client sessions and what
// those sessions drive (flows, proxies, scan queues), never to the links
// with hubd, vmon, the engine or the cloud. Why each number is what it is
// stands beside it.
#pragma once

#include <chrono>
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

// How often a flow holding paths back for its user's memory budget tries
// again when nothing of its own ends meanwhile (the budget is shared with the
// user's other sessions, whose ends drain no line of this flow): a retry
// costs a lookup in the ledger and, while the budget is spent, nothing else.
inline constexpr std::chrono::milliseconds tw_flow_budget_retry{50};

// Paths of one flow checked in one turn of the loop (each check costs an
// lstat and a cache look-up, a few microseconds); the rest of a large batch
// waits for later turns, so it delays other clients by about a millisecond
// at most. Well above the batches a file monitor sends.
inline constexpr std::size_t tw_flow_paths_per_turn = 256;

// Elements a user's flow walks (by descriptors, a few system calls each) that
// count as one more path against tw_flow_paths_per_turn: a path of a dozen
// elements counts about twice, one of tw_walk_max_elements some 64 times, so
// a turn walks about 2,000 elements at most (about 10 ms where a system call
// costs microseconds) however the paths are made.
inline constexpr std::size_t tw_flow_steps_per_path = 8;

// Requests pending in one proxy, from the request's check until its answer.
// The same reasoning as for flows; a request over it is answered at once with
// EC_LIMIT_REACHED ("Resource limit reached") and nothing else changes.
inline constexpr std::size_t tw_proxy_pending_files = 1024;

// Requests at the scan engine at once (scan/engine_slots.h): what one uid
// other than root holds, all its sessions' scans, flows and proxies and
// root's work on its files together, and what every such uid holds together.
// 64 hold a flow's and a proxy's 32 in flight each, or one of them beside a
// scan at the usual engine queue size (16), so a user's ordinary use never
// waits on its own share; 64 sessions of one user once kept 405-480 at the
// engine at once, and a scan asks as many as its configured queue size,
// which nothing else bounds. The users together hold three such shares; the
// room above is root's: root's requests are never counted against them. A
// request past a share waits in line, users in turn: a user's proxy request
// is answered when its turn comes, its flow and scan are slowed, and each
// waiting request stays charged to its session's memory budget.
inline constexpr std::size_t tw_engine_slots_per_user = 64;
inline constexpr std::size_t tw_engine_slots_for_users = 192;

// File checks outstanding at nimbusd (scan/nimbusd.h): what one uid other
// than root has asked of the cloud and not yet heard back, all its sessions
// together, and what every such uid has together. A pipeline hashes at most
// four times its in-flight limit at once (128 for a flow or a proxy) and
// asks as each digest is known, and the cloud answers in milliseconds, so
// 256 hold two such pipelines' questions at once; nothing else bounded a
// user's questions across its 256 sessions, each up to 1,024 of them ahead
// of root's on the one link. Past a share a file goes to the engine without
// a cloud question, as while the cloud is backing off; root's questions are
// never counted against the shares.
inline constexpr std::size_t tw_nimbusd_checks_per_user = 256;
inline constexpr std::size_t tw_nimbusd_checks_for_users = 768;

// Largest file the one hash worker reads for the cloud question. A larger
// file (sparse files of terabytes cost a user nothing) goes to the engine
// without a cloud question, as with the cloud off, so it cannot hold every
// user's cloud look-ups behind it: the largest job takes the worker 0.2 s in
// all (both digests of 64 MiB, measured at 0.17-0.28 s on a busy 8-core
// machine), in pieces that owners take turns at (scan/hash_worker.h).
inline constexpr std::uint64_t tw_hash_max_file_size = std::uint64_t{64} << 20;
// What the hash worker reads of a file in one turn: both digests of 256 KiB
// take about a millisecond, so one user's large file holds another user's
// next file (root's sync, a proxy's cloud question) about that long, not the
// 0.2 s of a whole 64 MiB file.
inline constexpr std::uint64_t tw_hash_step_size = std::uint64_t{256} << 10;

// --- Client sessions (session/client_limits.h counts them per session and
// per uid; the server logs them all once at start, at Debug).

// Frames a client session handles in one turn of the loop before it lets the
// others have theirs: a burst of requests delays another client by one
// batch, tens of microseconds for small requests.
inline constexpr std::uint32_t tw_client_frames_per_turn = 16;

// Directory entries a listing reads in one step on the worker for long work,
// between which it comes back to the loop to count its bytes and other
// users' steps take their turns. Each entry costs an lstat (and a stat for a
// link), a few microseconds: 64 make a step of 100-500 us, which is what
// another user's listing waits for at most. A listing of 150,000 entries
// alone took 720-770 ms at 64, 700-840 at 256, 860 at 16 (the handing back
// and forth costing as much as the entries), 640-760 when the loop read 64
// per turn itself.
inline constexpr std::uint32_t tw_list_dir_entries_per_step = 64;

// Fields of one frame from a client, nested and repeated ones each counted
// (cf/wire_budget.h), taken before the frame is parsed: 65,536 flow paths of
// four fields each. A frame of the largest size holding millions of tiny
// elements parsed into about ten times its size (a 64 MiB notification of
// 8.4 million paths took 770 MiB); at this bound its objects cost about
// 26 MiB beside its bytes.
inline constexpr std::size_t tw_client_frame_fields = 262144;

// Room each buffer of a client session keeps between messages (the link's
// default is 8 MiB). A session reads its client in pieces of at most this
// and gives back what a large frame or reply took once it is through, so
// that the room a user's 256 sessions keep, which no budget counts, stays
// within 32 MiB: 256 sessions each fed as fast as they read kept up to
// 0.6 MiB apiece before, 160 MiB beside the user's budget. A client session
// reads 16 frames a turn, so larger pieces buy it nothing.
inline constexpr std::uint64_t tw_client_link_room = 64 * 1024;

// A frame whose first bytes arrived must be complete within this time.
inline constexpr std::chrono::seconds tw_client_frame_deadline{30};

// Replies not yet taken by the client beyond which its session reads no
// further request until they drain. A client that asks for large answers
// and never reads them then costs the daemon one answer past this and
// nothing more; without it, serializing answers of a megabyte into an
// ever-growing backlog held the loop for 3-8 ms each and took the daemon to
// its backlog bound (140 MiB) in every round.
inline constexpr std::uint64_t tw_client_reply_high_water = 1 << 20;

// A session held for its replies whose client takes none of them within this
// time is not reading, as for an unfinished frame.
inline constexpr std::chrono::seconds tw_client_reply_deadline{30};

// Bytes of the largest frame a client can be sent.
inline constexpr std::uint64_t tw_client_largest_reply = cf_ipc_max_message_size + cf_ipc_header_size;

// Reply bytes one session may hold (queued for the client, or a listing being
// gathered): one reply of the largest size behind another one. Those of one
// uid's sessions together: half a reply more.
inline constexpr std::uint64_t tw_client_reply_bytes_per_session = 2 * tw_client_largest_reply;
inline constexpr std::uint64_t tw_client_reply_bytes_per_uid = 5 * tw_client_largest_reply / 2;

// Bytes of unfinished frames the sessions of one uid hold together (a session
// holds at most one frame of them): two largest frames, so that a user's two
// clients may each send one at once. Eight unfinished 64 MiB frames held
// +513 to +573 MiB before.
inline constexpr std::uint64_t tw_client_unfinished_bytes_per_uid = 2 * tw_client_largest_reply;

// Memory the sessions of one uid make the daemon hold together, every
// container a client feeds in one total (session/client_limits.h lists them
// with what each item is charged): replies not taken, unfinished frames,
// pending proxy requests, a flow's pending files and asks, temporary
// threats, queued threat and quarantine requests (and the healer's queue,
// which only those feed). The bounds per session multiply over a user's 256
// sessions: 256 sessions of 1,024 pending proxy requests with 3.8 KiB paths
// took the daemon from 13 MiB to 2.3 GiB, and the bounds of replies and
// unfinished frames per uid alone add to 288 MiB. With this total one
// user's worst case keeps the daemon's peak resident size within 256 MiB
// (tests/fairness_bench.cpp).
inline constexpr std::uint64_t tw_client_memory_per_uid = std::uint64_t{160} << 20;

// What of that budget queued work may not take: one largest frame, kept for
// replies and unfinished frames. A user whose queued requests reached the
// rest is refused further ones (36) and its flows are slowed, while the
// answers of what is queued and the frames it sends still find room; only a
// reply or a frame past the whole budget closes a session.
inline constexpr std::uint64_t tw_client_memory_reserve = tw_client_largest_reply;

// Client sessions of one uid. Non-root sessions together leave a quarter of
// the process's descriptors (at least tw_client_descriptor_reserve_min) to
// root's sessions, scans and hubd's orders; 21,000 connections of one uid
// once took every descriptor.
inline constexpr std::uint64_t tw_client_sessions_per_uid = 256;
inline constexpr std::uint64_t tw_client_descriptor_reserve_min = 256;

// Directories one scan's walk holds open however deep the tree
// (scan/internal/traverse.h): past them, an outer level is closed, the last
// name it handled kept, and opened again from the nearest open level above
// it when the walk returns to it. 16 hold any ordinary tree whole; a
// 1,000-level tree took 3.2 times as long as with one a level
// (scan/traverse_bench.cpp).
inline constexpr std::size_t tw_walk_held_dirs = 16;

// Descriptors a user's session can make the daemon hold that no other bound
// counts: its own socket, its proxy's and its flow's engine links, and for
// each scan task its engine link and its two walks' directories (the one
// that hands files on and the one that counts them, each with a directory
// it steps through besides those it holds). The sessions of one uid hold
// at most tw_client_descriptors_per_uid of them (its bounds of sessions and
// scans at once: 256 x 3 + 16 x 35), and all users' sessions together what
// the quarter of the process's descriptors left to root and the users'
// files at the engine (tw_engine_slots_for_users, bounded there) leave.
// Past a bound a connection is closed at once, a proxy or a flow answers
// its alarm 36 and a scan START_SCAN_RESPONSE 36. Threat operations under
// way (at most tw_threat_ops_in_work_per_uid a uid) are bounded where they
// are held.
inline constexpr std::uint64_t tw_client_descriptors_per_session = 3;
inline constexpr std::uint64_t tw_client_descriptors_per_scan = 2 * (tw_walk_held_dirs + 1) + 1;

// Connections accepted on the socket of one uid other than root: a burst of
// as many as its sessions, then this many per second. Each connection costs
// the loop an accept, a session made and torn down, a Warning line when it
// is closed for a bound, and a close (together some 150 us where system
// calls cost microseconds). One user connecting and being closed in a loop
// had the loop spend half its time on that and doubled the median of
// another client's cached verdict; at 200 a second that verdict's 99th
// percentile was still 1.6-2.0 times its own, at 20 a second 1.4-1.5.
// Connections past the pace wait in that user's own listen queue, refused
// nothing; no client needs more than 20 new connections a second for long.
inline constexpr std::uint64_t tw_client_accept_burst = tw_client_sessions_per_uid;
inline constexpr std::uint64_t tw_client_accepts_per_second = 20;

// Live scan tasks of one uid's sessions (a task started with a token counts
// against the session's uid): 231 tasks once gave about 489 threads and
// 1,900 descriptors; 16 keep one user's share near 35 threads.
inline constexpr std::uint64_t tw_client_scan_tasks_per_uid = 16;

// The descriptors of one uid's sessions together (above).
inline constexpr std::uint64_t tw_client_descriptors_per_uid =
    tw_client_sessions_per_uid * tw_client_descriptors_per_session +
    tw_client_scan_tasks_per_uid * tw_client_descriptors_per_scan;

// Bytes of a scan's comment: every subscriber to scan information who hears
// the scan in full (root's console among them) is sent it with each of the
// scan's details, so a longer one is refused (EC_LIMIT_REACHED) before the
// scan starts. A label a person reads fits many times over.
inline constexpr std::size_t tw_scan_comment_max = 1024;

// Token checks waiting at hubd for one session, and for one uid's sessions
// together (hubd's link must never fail, and every user's tokens feed its
// queue). A session at a bound reads nothing until one of its own ends.
inline constexpr std::uint64_t tw_client_token_checks_per_session = 16;
inline constexpr std::uint64_t tw_client_token_checks_per_uid = 64;

// Bytes of a token forwarded to hubd; a longer one is refused unasked (hubd
// issues far shorter ones).
inline constexpr std::uint64_t tw_client_token_size = 4096;

// Operations on threats (and threat syncs) of one uid's sessions, root's
// excepted, under way at once: from its rights check, which opens the
// threat's file and its directory, until its answer, while it may wait at
// the hash worker (a copy of the file's descriptor), behind other
// operations on the file, or at the healer up to its time limit. The rest
// wait before their check, holding their request only (charged to their
// session), in the order they came: a user who cures a thousand threats
// keeps a dozen descriptors, not thousands, and each check is made close
// to the act it allows. The healer serves one request per uid and the
// quarantine thread one at a time, so more would only wait there.
inline constexpr std::size_t tw_threat_ops_in_work_per_uid = 4;

// Temporary threats one client connection keeps, and the bytes of their
// reports together; the oldest go first.
inline constexpr std::size_t tw_temporary_threats_per_client = 1024;
inline constexpr std::uint64_t tw_temporary_threat_bytes_per_client = 512 * 1024;
