// One client session's record of the scan tasks it started, and the one
// rule (`finish_if_due`) that says when such a task, once every file is done
// (SCAN_STATE_FINISHING), may be finished: not while the session was
// subscribed to scan information when the task started and a threat the task
// found is still being registered for the client. The record is the scan
// channel's (session/internal/scan_channel.h); everything else only tells it what
// happened: the registry that a task is finishing or gone, the channel that
// the subscription changed or a threat is about to be registered, the
// threats service (through the threats channel) that a task's registrations
// ended. Closing the session interrupts every task it still has.
//
// Each task has a hold (task_hold_t), taken from the session's subscription
// when the task was enqueued and moved as its registrations begin and end;
// only a held task stays in SCAN_STATE_FINISHING. Every session hears every
// task of the registry; a task without an entry here belongs to another
// session and is left alone.
//
// Finishes are posted, never run inside a registry signal or the caller; a
// posted finish for a task that has left the registry by then does nothing,
// and none runs once this record is gone. Nothing here fails.
//
// I/O thread only (the inventory's context, asserted). Owned by the scan
// channel; the registry must outlive it. Connections to the registry's
// signals exist only while the record holds a task.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "cf/liveness.h"
#include "core/client_budget.h"
#include "error.pb.h"

class tw_client_account_t;
class tw_scan_t;

class tw_client_scan_t {
public:
    // What keeps a task of the record in SCAN_STATE_FINISHING:
    // - free: nothing; the session was not subscribed when the task was
    //   enqueued, or has unsubscribed since. A free task stays free.
    // - watched: the session was subscribed then, and none of the task's
    //   threats is being registered;
    // - held: watched, and a threat of the task is being registered.
    // watched -> held when a registration begins, held -> watched when the
    // task's registrations end, any -> free at an unsubscription.
    enum class task_hold_t { free, watched, held };

    // The record's tasks live in `registry`; finishes are posted to `io`.
    tw_client_scan_t(boost::asio::io_context& io, tw_scan_t& registry);
    tw_client_scan_t(const tw_client_scan_t&) = delete;
    tw_client_scan_t& operator=(const tw_client_scan_t&) = delete;

    // The account that counts the record's tasks against its uid's bound;
    // none: no bound. It must outlive the record's tasks.
    void set_account(tw_client_account_t* account) { account_ = account; }
    // Whether one more task may start under the bound.
    bool may_start_task() const;
    // The registry made task `id` for this session; an entry already there
    // stays as it is. The request's `charge` is held until the task leaves
    // the registry.
    void task_enqueued(unsigned int id, tw_budget_charge_t charge = tw_budget_charge_t());
    // SUBSCRIBE_TO_SCAN_INFO (true) / UNSUBSCRIBE_FROM_SCAN_INFO (false).
    // Unsubscribing frees every task, so the tasks waiting in
    // SCAN_STATE_FINISHING are finished.
    void set_subscribed(bool on);
    // A threat of task `id` is about to be registered.
    void mark_threat_pending(unsigned int id);
    // The task's registrations ended: its pending mark goes, and a finishing
    // task is finished. One ending releases the task, however many began.
    void threat_registered(unsigned int id);
    // The task's hold, or none when the task is not this session's.
    std::optional<task_hold_t> find(unsigned int id) const;
    // Posts the registry's finish of task `id`.
    void post_finish(unsigned int id);
    // Interrupts every task of the record with `reason`, ascending by id.
    void interrupt_all(vx::ErrorCode reason);

    bool subscribed() const noexcept { return subscribed_; }
    // The registry the record's tasks live in.
    tw_scan_t& registry();

private:
    // The rule: task `id`, whose hold is `hold`, is finished when it is in
    // SCAN_STATE_FINISHING and is not held.
    void finish_if_due(unsigned int id, task_hold_t hold);
    bool finishing(unsigned int id) const;
    void on_finishing(unsigned int id);
    void on_removed(unsigned int id);

    boost::asio::io_context& io_;
    tw_scan_t& registry_;
    tw_client_account_t* account_ = nullptr;
    bool subscribed_ = false;
    std::map<unsigned int, task_hold_t> tasks_;
    // What each task's request is charged, given back as the task goes.
    std::map<unsigned int, tw_budget_charge_t> charges_;
    boost::signals2::scoped_connection finishing_connection_;
    boost::signals2::scoped_connection removed_connection_;
    // Guards the posted finishes: none runs once the record is gone.
    cf_liveness_t liveness_;
};
