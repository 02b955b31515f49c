/*
 * Keeps one session's record of its scan tasks and decides when each may leave the registry. An
 * entry is free, watched or held: the subscription at enqueue time picks free or watched, and a
 * pending threat registration turns watched into held. When the registry signals that a task is
 * finishing, it is finished through a posted call unless held; otherwise the end of the
 * registration or an unsubscription triggers it later. The removed signal then erases the entry
 * and gives back its budget and account share. State is touched on the io thread.
 */
#include "session/internal/client_scan.h"

#include <iterator>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "scan/scan.h"
#include "session/client_limits.h"

namespace {

using task_hold_t = tw_client_scan_t::task_hold_t;

// The hold's transitions as a task's registrations begin and end.
task_hold_t registration_began(task_hold_t hold) {
    // A free entry stays free, so a task enqueued without a subscription is never held back by a
    // mark.
    return hold == task_hold_t::watched ? task_hold_t::held : hold;
}

task_hold_t registrations_ended(task_hold_t hold) {
    // The hold is a flag, not a count: after two marks a single end already gives watched.
    return hold == task_hold_t::held ? task_hold_t::watched : hold;
}

}  // namespace

tw_client_scan_t::tw_client_scan_t(boost::asio::io_context& io, tw_scan_t& registry)
    : io_(io), registry_(registry) {}

bool tw_client_scan_t::may_start_task() const {
    CF_ASSERT_IO_THREAD(io_);
    // Without an account there is no limit. Otherwise the descriptors in use plus one more scan's
    // share must still fit.
    return !account_ || (account_->below_bounds(tw_client_resource_t::scan_tasks) &&
                         account_->fits(tw_client_resource_t::descriptors,
                                        account_->own(tw_client_resource_t::descriptors) +
                                            tw_client_descriptors_per_scan));
}

void tw_client_scan_t::task_enqueued(unsigned int id, tw_budget_charge_t charge) {
    CF_ASSERT_IO_THREAD(io_);
    const task_hold_t hold = subscribed_ ? task_hold_t::watched : task_hold_t::free;
    // A repeated id keeps its first hold and is not counted twice in the account.
    if (tasks_.emplace(id, hold).second && account_) {
        account_->set(tw_client_resource_t::scan_tasks, tasks_.size());
        account_->set(tw_client_resource_t::descriptors,
                      account_->own(tw_client_resource_t::descriptors) + tw_client_descriptors_per_scan);
    }
    charges_.try_emplace(id, std::move(charge));
    // Both signals are connected with the first task and dropped with the last, so testing one
    // connection is enough.
    if (removed_connection_.connected()) return;
    tw_scan_t& registry = this->registry();
    finishing_connection_ = registry.finishing_signal.connect([this](unsigned int task) { on_finishing(task); });
    removed_connection_ = registry.removed_signal.connect([this](unsigned int task) { on_removed(task); });
}

void tw_client_scan_t::set_subscribed(bool on) {
    CF_ASSERT_IO_THREAD(io_);
    subscribed_ = on;
    if (on) return;
    for (auto& [id, hold] : tasks_) {
        // Freed before the check, or a held task already finishing would stay. Subscribing again
        // does not turn free entries back to watched.
        hold = task_hold_t::free;
        finish_if_due(id, hold);
    }
}

void tw_client_scan_t::mark_threat_pending(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = tasks_.find(id);
    if (it != tasks_.end()) it->second = registration_began(it->second);
}

void tw_client_scan_t::threat_registered(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second = registrations_ended(it->second);
    finish_if_due(id, it->second);
}

tw_scan_t& tw_client_scan_t::registry() { return registry_; }

void tw_client_scan_t::finish_if_due(unsigned int id, task_hold_t hold) {
    if (hold == task_hold_t::held) return;
    // If the task is not finishing yet, nothing is posted; on_finishing comes back here when it
    // is.
    if (finishing(id)) post_finish(id);
}

std::optional<tw_client_scan_t::task_hold_t> tw_client_scan_t::find(unsigned int id) const {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

void tw_client_scan_t::post_finish(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    // Posted because finishing removes the task, which would erase entries under the walk in
    // set_subscribed. The guard drops the call once the record is gone.
    boost::asio::post(io_, liveness_.guard([this, id] {
        // Several finishes may be posted for one task (an unsubscription and
        // registrations ending): only the first finds it still registered.
        tw_scan_t& registry = this->registry();
        if (registry.task_view(id) == nullptr) return;
        // An exception escaping a handler would leave through the io_context's run call.
        try {
            registry.finish_task(id);
        } catch (const std::exception& e) {
            CF_LOG(CF_WARNING, "Scan #" << id << ": finish: " << cf_exception_text(e));
        }
    }));
}

void tw_client_scan_t::interrupt_all(vx::ErrorCode reason) {
    CF_ASSERT_IO_THREAD(io_);
    // A session that started no task has nothing to interrupt.
    if (tasks_.empty()) return;
    tw_scan_t& registry = this->registry();
    // The interruption raises the removed signal at once, which erases the
    // current entry under the walk: step off it first.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const unsigned int id = it->first;
        it = std::next(it);
        try {
            registry.interrupt_task(id, reason);
        } catch (const std::exception& e) {
            CF_LOG(CF_WARNING, "Scan #" << id << ": interrupt: " << cf_exception_text(e));
            // A failed interruption may not have raised the signal, so the entry is dropped here;
            // if it was already erased, this does nothing.
            on_removed(id);
        }
    }
}

bool tw_client_scan_t::finishing(unsigned int id) const {
    const auto view = registry_.task_view(id);
    return view && view->state() == tw::SCAN_STATE_FINISHING;
}

void tw_client_scan_t::on_finishing(unsigned int id) {
    // The registry signals other sessions' tasks too; ids not in this record are ignored.
    const auto it = tasks_.find(id);
    if (it != tasks_.end()) finish_if_due(id, it->second);
}

void tw_client_scan_t::on_removed(unsigned int id) {
    // This return keeps a second call for the same id from giving descriptors back twice.
    if (tasks_.erase(id) == 0) return;
    charges_.erase(id);
    if (account_) {
        account_->set(tw_client_resource_t::scan_tasks, tasks_.size());
        const std::uint64_t held = account_->own(tw_client_resource_t::descriptors);
        // Clamped at zero because the subtraction is unsigned and would wrap.
        account_->set(tw_client_resource_t::descriptors, held - std::min(held, tw_client_descriptors_per_scan));
    }
    if (!tasks_.empty()) return;
    finishing_connection_.disconnect();
    removed_connection_.disconnect();
}
