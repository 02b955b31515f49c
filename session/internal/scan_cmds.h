// START_SCAN_REQUEST and INTERRUPT_SCAN_REQUEST of a client session: make a
// scan task in the scan registry and answer its id, or stop a task. A
// request may carry a token; the session has it checked by hubd and bound to
// its peer first: a bound token acts as root (uid 0), a refused one is
// answered EC_NOT_AUTHORIZED. A task records the principal that started it
// (whom scan information tells in full). Without root rights a user may
// interrupt only tasks of its own uid (EC_PERMISSION_DENIED otherwise); an
// unknown task is answered EC_RECORD_NOT_FOUND. A start beyond the live
// tasks the session's uid may have, one whose comment is longer than
// tw_scan_comment_max, and one the uid's memory budget has no room for
// (tw_scan_request_cost, charged from the request's arrival until its task
// leaves the registry) are answered EC_LIMIT_REACHED. What a task's
// link-following walks keep of what they met is charged to the same budget
// as they go, and past it they stop and the scan reports the failure
// (scan/internal/path_producer.h); root's socket's walks are not charged.
//
// A request reaches a command with the fields its dispatch row requires
// (session/internal/client_dispatch.h). Failures: a failure to make the task throws,
// and the session ends unanswered. A token answer that comes after the
// session's link closed does nothing.
//
// I/O thread only, like the session; the command objects keep no state. A
// token check in flight holds the session until hubd answers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/client_budget.h"
#include "core/principal.h"
#include "session/internal/command_session.h"
#include "tarnwick_client_ipc.pb.h"

class tw_client_scan_t;

// Each command acts for a session (who asks, where the answer goes) on the
// session's record of its tasks, and through it on the registry.
class tw_start_scan_t {
public:
    // `message` is taken: a request waiting on its token keeps its scan
    // request without a copy, charged to `budget` (none: nothing is
    // counted). The session is held (and with it `tasks`) until hubd
    // answered.
    void handle_request(const std::shared_ptr<tw_command_session_t>& session, tw_client_scan_t& tasks,
                        tw::ClientMessage message, const std::shared_ptr<tw_client_budget_t>& budget = nullptr);
    // Makes the task for `principal`, enqueues it on `tasks` with the
    // request's `charge`, answers; the task's walks are charged to `budget`
    // unless the socket is root's. A session whose uid has its bound of live
    // tasks (counted by the session's socket uid, whatever uid a token lets
    // the task run as) is answered EC_LIMIT_REACHED and no task is made.
    void start_task(tw_command_session_t& session, tw_client_scan_t& tasks, std::uint32_t serial,
                    const tw::ScanRequest& request, const tw_principal_t& principal,
                    tw_budget_charge_t charge = tw_budget_charge_t(),
                    const std::shared_ptr<tw_client_budget_t>& budget = nullptr);
};

class tw_interrupt_scan_t {
public:
    void handle_request(const std::shared_ptr<tw_command_session_t>& session, tw_client_scan_t& tasks,
                        const tw::ClientMessage& message);
    // Interrupts the task when `principal` may, and answers.
    void interrupt(tw_command_session_t& session, tw_client_scan_t& tasks, std::uint32_t task_id,
                   const tw_principal_t& principal);
};
