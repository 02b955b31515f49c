/*
 * Carries out a client's requests to start and to interrupt a scan, and answers them through the
 * session that asked. Each handle_request() hands its work to as_principal() with two callbacks:
 * one does the work under the principal found, the other answers EC_NOT_AUTHORIZED. The first
 * leads to start_task() or interrupt(), which act on the registry behind the session's tasks. A
 * start is charged to the budget before any other work, and that charge travels through the
 * callback to the entry of the new task.
 */
#include "session/internal/scan_cmds.h"

#include <utility>

#include "cf/exception.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "scan/scan.h"
#include "session/internal/client_scan.h"
#include "session/internal/session_log.h"

namespace {

void send_interrupt_response(tw_command_session_t& session, tw::ServerMessage& response) {
    session.send(response);
    TW_SESSION_DEBUG(session, "--> INTERRUPT_SCAN_RESPONSE (" << tw_client_error_text(response) << ")");
}

// START_SCAN_RESPONSE to `serial`, with `code` as its error unless EC_OK.
tw::ServerMessage start_response(std::uint32_t serial, vx::ErrorCode code) {
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::START_SCAN_RESPONSE);
    response.set_serial(serial);
    if (code != vx::EC_OK) cf_set_proto_error(*response.mutable_error(), vx::make_error_code(code));
    return response;
}

void send_start_response(tw_command_session_t& session, const tw::ServerMessage& response) {
    session.send(response);
    TW_SESSION_DEBUG(session, "--> START_SCAN_RESPONSE (" << tw_client_error_text(response) << ")");
}

tw::ServerMessage interrupt_response(std::uint32_t task_id) {
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::INTERRUPT_SCAN_RESPONSE);
    response.set_task_id(task_id);
    return response;
}

}  // namespace

void tw_start_scan_t::handle_request(const std::shared_ptr<tw_command_session_t>& session, tw_client_scan_t& tasks,
                                     tw::ClientMessage message, const std::shared_ptr<tw_client_budget_t>& budget) {
    const tw::ScanRequest& asked = message.scan_request();
    // Both before anything else is done for the request, its line included:
    // a comment every subscriber would be sent, and the copies the request
    // makes.
    auto charge = std::make_shared<tw_budget_charge_t>(budget);
    // The length is tested first, so an overlong comment is refused without touching the budget.
    // The charge sits in a shared_ptr so that the callback below can be copied and still hand the
    // one charge on.
    const bool refused = asked.comment().size() > tw_scan_comment_max || !charge->try_add(tw_scan_request_cost(asked));
    TW_SESSION_DEBUG(*session, "<-- START_SCAN_REQUEST serial=" << message.serial() << " "
                                                                << (message.token().empty() ? "" : " +token"));
    if (refused) {
        send_start_response(*session, start_response(message.serial(), vx::EC_LIMIT_REACHED));
        return;
    }
    // The callbacks hold the session, which keeps the channel's tasks alive for the reference
    // captured beside it. The scan request is moved out of the message while the arguments are
    // built, so neither asked nor that field may be read from here on; the serial is copied.
    session->as_principal(
        message,
        [this, session, &tasks, serial = message.serial(), request = std::move(*message.mutable_scan_request()),
         charge, budget](const tw_principal_t& principal) {
            // Moves the charge out of its shared holder, so this callback can serve only one run.
            start_task(*session, tasks, serial, request, principal, std::move(*charge), budget);
        },
        [session, serial = message.serial()] {
            send_start_response(*session, start_response(serial, vx::EC_NOT_AUTHORIZED));
        });
}

void tw_start_scan_t::start_task(tw_command_session_t& session, tw_client_scan_t& tasks, std::uint32_t serial,
                                 const tw::ScanRequest& request, const tw_principal_t& principal,
                                 tw_budget_charge_t charge, const std::shared_ptr<tw_client_budget_t>& budget) {
    // Counted against the session's uid, whoever the task runs as.
    if (!tasks.may_start_task()) {
        send_start_response(session, start_response(serial, vx::EC_LIMIT_REACHED));
        return;
    }
    // What a walk keeps is its user's too, whatever uid a token lets it run
    // as; root's walks keep whatever a scan of the whole machine needs.
    const std::shared_ptr<tw_client_budget_t> walk_budget = principal.socket_uid() == 0 ? nullptr : budget;
    // The choice of budget goes by the uid of the connection, not by the one a token grants. A
    // client connected as uid 1000 that may act as root still has its walk charged; one connected
    // as uid 0 passes null.
    const unsigned int task_id = tasks.registry().create_task(request, principal, walk_budget);
    // Before the reply: the task's notices belong to this session from now.
    tasks.task_enqueued(task_id, std::move(charge));
    tw::ServerMessage response = start_response(serial, vx::EC_OK);
    // Only a start that succeeded sets the id, so its presence tells the client that a task
    // exists.
    response.set_task_id(task_id);
    send_start_response(session, response);
}

void tw_interrupt_scan_t::handle_request(const std::shared_ptr<tw_command_session_t>& session,
                                         tw_client_scan_t& tasks, const tw::ClientMessage& message) {
    // Copied because the callbacks capture it by value and may run when the message, held here by
    // reference, is gone.
    const std::uint32_t task_id = message.task_id();
    TW_SESSION_DEBUG(*session, "<-- INTERRUPT_SCAN_REQUEST task_id=" << task_id << " "
                                                                     << (message.token().empty() ? "" : " +token"));
    session->as_principal(
        message,
        [this, session, &tasks, task_id](const tw_principal_t& principal) {
            interrupt(*session, tasks, task_id, principal);
        },
        [session, task_id] {
            tw::ServerMessage response = interrupt_response(task_id);
            cf_set_proto_error(*response.mutable_error(), vx::make_error_code(vx::EC_NOT_AUTHORIZED));
            send_interrupt_response(*session, response);
        });
}

void tw_interrupt_scan_t::interrupt(tw_command_session_t& session, tw_client_scan_t& tasks, std::uint32_t task_id,
                                    const tw_principal_t& principal) {
    tw::ServerMessage response = interrupt_response(task_id);
    try {
        tw_scan_t& registry = tasks.registry();
        // Root skips the owner lookup. Others must own the task: a principal of uid 1000 asking
        // for a task of uid 1001 gets EC_PERMISSION_DENIED.
        if (!principal.is_root() && registry.task_uid(task_id) != principal.uid())
            cf_throw(vx::EC_PERMISSION_DENIED);
        // This reason tells a stop the client asked for from the EC_LINK_DISCONNECTED given when
        // the channel closes.
        registry.interrupt_task(task_id, vx::EC_INTERRUPTED_BY_USER);
    } catch (const std::exception& e) {
        // A failure such as an unknown task becomes the answer's error. If the exception left this
        // method, the client would get no answer to its request.
        cf_set_proto_error_from_exception(*response.mutable_error(), e);
    }
    send_interrupt_response(session, response);
}
