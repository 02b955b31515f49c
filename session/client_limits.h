// What one client may make the daemon hold: the bounds of a client session
// and of all the sessions of one uid together (their numbers, and why, are in
// core/client_limits.h), and the ledger that counts them.
//
// The daemon serves every user from one I/O thread, so a user who opens
// sessions, asks without reading the answers, sends frames that never end or
// starts scans without end could otherwise take the daemon away from the
// others. Every bound here ends or slows only the client that reaches it:
//
//   resource           per session   per uid       when passed
//   sessions           -             256           the connection is closed at once
//   reply bytes        2 frames      2.5 frames    the session is closed: it is not reading
//   unfinished bytes   (1 frame)     2 frames      the session is closed
//   scan tasks         -             16            START_SCAN_RESPONSE 36
//   descriptors        1 a session,  1,328; users  a connection is closed at once, a proxy
//                      1 a proxy and together as  or a flow answers its alarm 36, a scan
//                      a flow each,  many as non- START_SCAN_RESPONSE 36
//                      35 a scan     root sessions
//                                    less the users'
//                                    engine slots
//   token checks       16            64            the session reads nothing until its own end
//   socket buffers     the kernel's  in the memory the connection is closed at once
//                      send buffer   budget below
//                      (208 KiB at
//                      the default)
//   scan threads       -             2 a scan      bounded by the scan tasks (core/client_limits.h);
//                                                  charged 64 KiB each in the scan request
//   account lookups    -             -             done only for root's work on a user's entry: at
//                                                  most 1,024 cached, each 10 s (core/credentials.h)
//   staging copies     -             at most the   only where the platform names no open file by
//                      (1 GiB each)  engine slots  a path: a file at the engine whose path a user
//                                    above         may rename is copied (core/held_file.h), and
//                                                  root's cure of a flagged file works on a copy
//   rebuilds of the    -             the fresh     charged to the uid whose lock forced it, as the
//   users' copies                    copy's bytes, kernel names it, whatever the budget says: its
//                                    in the memory queued work then finds less room; given back when
//                                    budget below, the superseded copy is emptied (2 s); logged in its
//                                    from the      share of the log. Root's lock charges nothing; an
//                                    rebuild until unnamed holder's is the users' common share, at
//                                    the old copy  most one rebuild per tenth of the time (the
//                                    is emptied    copy's interval) (core/sqlite_copy.h)
//   connections        -             256, then 20 a second    the rest wait in the listen queue
//   log lines          -             20 lines and 8 KiB a second (all users: 100 and 32 KiB),
//                                    each line 2 KiB at most, a user's text in it 512 bytes;
//                                    past them dropped, then one "n lines suppressed" line
//                                    (cf/log_limit.h)
//   a scan's comment   1 KiB         -             START_SCAN_RESPONSE 36, nothing started
//   engine requests    (the owner's  64; users     the request waits in line, users in turn:
//                      in-flight     together 192  a proxy's answer comes in the user's turn,
//                      limit)                      a flow and a scan are slowed
//   nimbusd checks     (the owner's  256; users    the file goes to the engine without
//                      hash limit)   together 768  a cloud question
//   files hashed       -             1 under way,  the user's other files wait their turn at the
//                                    open between  hash worker, 256 KiB of a file a turn
//                                    its pieces    (scan/hash_worker.h)
//   threat rows        -             4,096 not     a new threat is answered, not stored:
//                                    neutralized   its sync 36 (threats/threats_data_base.h)
//
// (A frame here is the largest one a client can be sent, 64 MiB and its
// header.)
//
// Engine requests are counted on the daemon's one ledger of the scan engine
// (scan/engine_slots.h), not on a session's account: a request is the
// user's from its send until the engine's answer, whichever of its sessions
// (or scans) asked, and root's flows and scans on a user's file count as
// that user's. Root's own are never counted against the users' share, so
// the rest of the engine is always root's. Cures go to the engine besides,
// on the healer's own link: one per uid and four in all at once
// (threat_ops/healer.h). A proxy's or a flow's request
// waiting for its turn stays charged to its session's memory budget as
// queued work (below). Checks at nimbusd are counted the same way on
// nimbusd's own ledger (scan/nimbusd.h), by the uid of the pipeline that
// asks, from the question until its answer or the loss of its link.
//
// One memory budget per uid (tw_client_memory_per_uid, 160 MiB, and room
// for the socket buffers of all its sessions besides) holds what every
// container a client feeds costs, all the uid's sessions together, and
// the kernel's buffer of each session's socket, where replies the client
// has not read wait outside the daemon's own memory, and the disk of the
// users' copies its locks made the daemon rebuild:
// the bounds per session alone multiply over 256 sessions. Queued work
// takes at most its part of the budget (less tw_client_memory_reserve, so
// 96 MiB), so that the answers of what is queued and the client's frames
// still find room. Each item is charged what it costs in memory, its
// allocations measured (session/budget_bench.cpp), from when it is taken
// until it goes (core/client_budget.h for the containers below the session):
//
//   container                bound per session         charged per item            past the budget
//   replies not taken        2 frames                  their bytes                 closed: not reading
//   unfinished frames        1 frame, and the paths    their bytes                 closed
//                            its flow holds back
//   pending proxy requests   1,024                     0.6 KiB, 2.25 x the path    answered 36
//   a flow's pending files   1,024                     0.6 KiB, 2.25 x the path    the flow is slowed
//     and their asks         65,536 a file             16 bytes
//   a flow's neutralizations one a path                2.3 KiB, 2 x the report     charged anyway; slows
//   temporary threats        1,024, 512 KiB reports    2.3 KiB and the report      the client's oldest go
//   threat operations, syncs -                         3.5 KiB (cure 4.5), token x2 answered 36
//   quarantine operations    -                         0.5 KiB (cure 1.5),         answered 36
//                                                      restore path, token x2
//   discoveries              - (1,024 paths each,      1 KiB and each path;        answered 36 (room
//                            repeated ones dropped     walking, 4 x each path      for its walk when
//                            before the charge)        and 0.3 KiB more            it comes)
//   scan requests            - (16 tasks a uid;        130 KiB, 3 x each path and  START_SCAN_RESPONSE 36
//                            comments 1 KiB, longer:   48 bytes more, 144 bytes
//                            36 unasked)               a name of the walk's tree,
//                                                      2 x the comment
//   a link-following scan's  - (2 walks a scan;        32 bytes a directory met,   the walks stop; the scan
//     seen-sets              not charged for root's    0.1 KiB and 1 x the path a  reports where as failed
//                            socket)                   link target waiting, 0.1    (36 in its log line) and
//                                                      KiB a directory and 64      finishes with what it
//                                                      bytes and the name a file   found
//                                                      a link named; the tables'
//                                                      buckets
//   quarantine subscriptions -                         0.5 KiB                     QUARANTINE_ALARM 36
//     and their ends, locks                                                        (the end of one taken:
//                                                                                  charged anyway)
//   the healer's queue       -                         in the cures above
//
// A scan request is charged from when the session takes it (before its
// token check) until its task leaves the registry: the copies of its lists
// kept meanwhile (the request held for the token, the task's own, the walk's
// list, and the walk's tree of included and excluded paths, a node for each
// name the paths do not share) and its comment (tw_scan_request_cost).
//
// A scan that follows links keeps, in each of its two walks and for the
// whole walk, a key of every directory it met, the link targets waiting
// their turn and the files a link named in a directory whose listing had not
// begun (scan/internal/traverse.h). Each walk counts them as they grow and
// shrink; the task charges their sum each time they grew 16 KiB past what
// it holds (tried, so that the budget may refuse) and gives back what they
// dropped, until the walks end. Past the budget both walks stop at their
// next step, and the scan reports the directory where its walk stopped as
// failed (its log line says the resource limit was reached, 36) and
// finishes with what it found. Root's socket's scans are not charged for
// their walks: a scan of the whole machine must not end at a budget made
// for one user's queued work.
//
// A discovery is charged its own copy of its paths and the room its walk
// will take (its copy of the paths, their plain texts, the list and the map
// of what was found) from when it comes until its answer, so that nothing
// the user asks meanwhile takes that room.
//
// A flow at the budget holds its paths back and reads no more of its
// client, as at its own bounds, and tries again every tw_flow_budget_retry
// (the user's other sessions free the budget too). Temporary threats let
// the client's oldest go, and one that alone does not fit is not kept. A
// request that is charged until its answer is charged from when the session
// takes it (before its token check) and given back when its answer goes or
// the session closes; the healer's queue is fed only by such cures. A
// session closes only for a reply or a frame past the whole budget; root's
// monitor flow (a root session with a flow open) is not closed for the
// budget at all: its replies and frames count in root's budget but pass it,
// while its own bounds still hold. The room a session's link keeps between
// messages is not charged: it is kept small (tw_client_link_room).
//
// A client that asks faster than it takes its answers is slowed before any
// bound: once its replies not taken pass tw_client_reply_high_water its
// session reads no further request until they drain, and a session so held
// whose client takes nothing for tw_client_reply_deadline is not reading and
// is closed (a flow's session only slows: its client is the file monitor,
// which must never be cut off). Reply bytes are the replies queued for the
// client and not yet taken by it, plus a directory listing being gathered: a
// listing that alone would pass the frame limit is answered 36, one that
// passes a bound with the backlog means the client is not reading. Unfinished bytes are the bytes
// of frames that have not completed; one session never holds more than one
// frame of them, and a frame must complete within tw_client_frame_deadline.
// A token check waits on hubd, whose link must never fail: a session whose
// checks reach a bound stops reading until one of its own ends, so a uid
// holds at most its bound plus one check per session. Root's sessions count
// against root's bounds only; the links to the suite's daemons have none of
// these. Non-root sessions together stay below the process's descriptor
// limit by a reserve, so that root's sessions, scans and hubd's orders always
// find descriptors.
//
// The ledger and the accounts are I/O thread only, like the sessions that
// own the accounts: the ledger is made for the loop that runs them, and
// every account operation asserts that loop's thread (`used` is a plain
// read, for tests between turns). An account destroyed unreleased gives
// its share back unchecked: only at teardown, once the loop has stopped.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/client_budget.h"
#include "core/client_limits.h"

enum class tw_client_resource_t {
    sessions,
    reply_bytes,
    unfinished_bytes,
    scan_tasks,
    token_checks,
    // Descriptors held for the session (tw_client_descriptors_per_session).
    descriptors,
    // The kernel's buffer of the session's socket (memory).
    socket_buffers,
    // Bytes of memory queued work holds, one resource per container.
    proxy_requests,
    flow_files,
    temporary_threats,
    threat_requests,
    quarantine_requests,
    scan_requests,
    // Bytes of the users' copies rebuilt because the uid's lock held them
    // (memory, not queued work: charged whatever the budget says).
    copy_rebuilds,
};
inline constexpr std::size_t tw_client_resource_count = 14;

// Counted in the uid's memory budget: replies, unfinished frames and queued work.
bool tw_client_is_memory(tw_client_resource_t r);
// Queued work: refused (or its flow slowed) at what the budget leaves it.
bool tw_client_is_queued(tw_client_resource_t r);

// Bounds per resource; 0 is no bound.
struct tw_client_limits_t {
    std::array<std::uint64_t, tw_client_resource_count> per_session{};
    std::array<std::uint64_t, tw_client_resource_count> per_uid{};
    // Memory of one uid's sessions together (every memory resource), and
    // what of it the uid's queued work together may take (0: no bound).
    std::uint64_t memory_per_uid = 0;
    std::uint64_t queued_memory_per_uid = 0;
    // Sessions, and descriptors held for sessions, of every uid but root
    // together.
    std::uint64_t non_root_sessions = 0;
    std::uint64_t non_root_descriptors = 0;
    // Connections accepted on one non-root uid's socket: a burst, then a
    // rate per second (0, 0: not paced).
    std::uint64_t accept_burst = 0;
    std::uint64_t accepts_per_second = 0;

    std::uint64_t session_bound(tw_client_resource_t r) const { return per_session[static_cast<std::size_t>(r)]; }
    std::uint64_t uid_bound(tw_client_resource_t r) const { return per_uid[static_cast<std::size_t>(r)]; }
};

// The process's soft limit of open descriptors.
std::uint64_t tw_descriptor_limit();
// The send buffer the kernel gives the socket `fd`, in bytes: what a
// session is charged for the replies its client has not read (0 when it
// cannot be asked).
std::uint64_t tw_socket_send_buffer(int fd);
// The send buffer of a new local socket, asked once.
std::uint64_t tw_default_socket_buffer();
// The bounds of the table above; `descriptor_limit` is the process's soft
// limit of open descriptors, of which non-root sessions leave a reserve
// (a quarter, at least 256) to root and the daemon's own work; the memory
// budget has room for a full set of sessions' socket buffers of
// `socket_buffer` bytes besides.
tw_client_limits_t tw_default_client_limits(std::uint64_t descriptor_limit,
                                            std::uint64_t socket_buffer = tw_default_socket_buffer());
// The bounds as one line, for the log at start.
std::string tw_client_limits_text(const tw_client_limits_t& limits);
// The resource's name in log lines.
const char* tw_client_resource_name(tw_client_resource_t r);

// What the sessions of each uid hold together.
class tw_client_ledger_t {
public:
    // A ledger for the sessions that `io`'s loop runs.
    tw_client_ledger_t(boost::asio::io_context& io, const tw_client_limits_t& limits)
        : executor_(io.get_executor()), limits_(limits) {}
    tw_client_ledger_t(const tw_client_ledger_t&) = delete;
    tw_client_ledger_t& operator=(const tw_client_ledger_t&) = delete;

    const tw_client_limits_t& limits() const { return limits_; }
    // What the sessions of `uid` hold of `r`.
    std::uint64_t used(uid_t uid, tw_client_resource_t r) const;
    // What the sessions of `uid` hold of memory, every memory resource
    // together (`queued_only`: only queued work's).
    std::uint64_t memory_used(uid_t uid, bool queued_only = false) const;

private:
    friend class tw_client_account_t;
    using usage_t = std::array<std::uint64_t, tw_client_resource_count>;

    // Moves the uid's total of `r` from `from` to `to` of one session's share.
    void move(uid_t uid, tw_client_resource_t r, std::uint64_t from, std::uint64_t to);

    const boost::asio::io_context::executor_type executor_;
    const tw_client_limits_t limits_;
    // Only uids that hold something have an entry.
    std::map<uid_t, usage_t> usage_;
    std::uint64_t non_root_sessions_ = 0;
    std::uint64_t non_root_descriptors_ = 0;
};

// One session's share of its uid's usage. Destroying or releasing it gives
// everything back; after `release` it takes nothing more.
class tw_client_account_t {
public:
    tw_client_account_t(std::shared_ptr<tw_client_ledger_t> ledger, uid_t uid);
    ~tw_client_account_t() { give_back(); }
    tw_client_account_t(const tw_client_account_t&) = delete;
    tw_client_account_t& operator=(const tw_client_account_t&) = delete;

    // Sets this session's share of `r` to `amount`. False, with nothing
    // changed, when that raises the share above the session's bound or the
    // uid's total above the uid's (or, for sessions, every non-root uid's
    // together above theirs), or, for memory unless `past_budget`, the uid's
    // memory above its budget or its queued work above its part of it;
    // lowering always succeeds.
    bool try_set(tw_client_resource_t r, std::uint64_t amount, bool past_budget = false);
    bool try_add(tw_client_resource_t r, std::uint64_t n = 1) { return try_set(r, own(r) + n); }
    // Whether try_set would take `amount`, changing nothing.
    bool fits(tw_client_resource_t r, std::uint64_t amount, bool past_budget = false) const;
    // Sets the share whatever the bounds say.
    void set(tw_client_resource_t r, std::uint64_t amount);
    void remove(tw_client_resource_t r, std::uint64_t n = 1) { set(r, own(r) > n ? own(r) - n : 0); }

    std::uint64_t own(tw_client_resource_t r) const { return own_[static_cast<std::size_t>(r)]; }
    // Both the share and the uid's total are below their bounds.
    bool below_bounds(tw_client_resource_t r) const;
    uid_t uid() const { return uid_; }
    const tw_client_limits_t& limits() const { return ledger_->limits(); }

    // Gives back every share; later calls change nothing.
    void release();

private:
    // `set` and `release` without the thread check.
    void move_share(tw_client_resource_t r, std::uint64_t amount);
    void give_back();

    std::shared_ptr<tw_client_ledger_t> ledger_;
    uid_t uid_;
    bool released_ = false;
    std::array<std::uint64_t, tw_client_resource_count> own_{};
};

// The budget a container the session drives charges its items to
// (core/client_budget.h): the queued resource `r` of `account`, while the
// account lives. A refused charge is what the container's own bound would
// refuse; a forced one counts past the budget.
std::shared_ptr<tw_client_budget_t> tw_client_budget(const std::shared_ptr<tw_client_account_t>& account,
                                                     tw_client_resource_t r);

// The budgets of uids for what the daemon keeps on their behalf outside any
// session (core/client_budget.h): each call makes an account of `uid` of its
// own on `ledger`, kept alive by the budget it returns, which charges the
// memory resource `r`; when the budget goes, the account gives back what it
// still holds. The ledger lives as long as the budgets.
tw_uid_budgets_t tw_client_uid_budgets(std::shared_ptr<tw_client_ledger_t> ledger, tw_client_resource_t r);

// Descriptors one holder of a session (its proxy, its flow) keeps charged to
// the session's account, given back when reset or destroyed. The account
// must outlive the charge (the session closes its channels before it lets
// its account go). Without an account nothing is counted.
class tw_descriptor_charge_t {
public:
    explicit tw_descriptor_charge_t(std::uint64_t n) : n_(n) {}
    ~tw_descriptor_charge_t() { reset(); }
    tw_descriptor_charge_t(const tw_descriptor_charge_t&) = delete;
    tw_descriptor_charge_t& operator=(const tw_descriptor_charge_t&) = delete;

    // Takes the descriptors from `account` unless held already; false, with
    // nothing taken, past the uid's or the users' bound.
    bool take(tw_client_account_t* account);
    void reset();

private:
    const std::uint64_t n_;
    tw_client_account_t* account_ = nullptr;
};
