// Entry operations (quarantine/qentry_op.h) run to their end from a thread
// other than the loop's, as the quarantine engine runs them but without its
// time limits: each peer the operation waits for is asked on the loop, and its
// answer waited for. `run_op` needs the loop run by some other thread
// meanwhile; `restore` runs it itself, on the calling thread, while the
// operation waits (for an account lookup or a handler nobody else answers),
// so the caller must be the only thread that runs the loop.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/credentials.h"
#include "core/runtime.h"
#include "quarantine/qentry_op.h"
#include "tests/support/io_loop.h"
#include "tests/support/quarantine_services.h"

namespace tw_test {

// The entry the operation left; throws as it fails.
inline std::shared_ptr<vx::QEntry> run_op(tw_qentry_op_t& op, boost::asio::io_context& io) {
    op.start();
    while (op.waiting() != tw_qentry_op_t::wait_t::none) {
        auto answered = std::make_shared<std::promise<tw_qentry_op_t::answer_t>>();
        std::future<tw_qentry_op_t::answer_t> answer = answered->get_future();
        boost::asio::post(io, [&op, answered] {
            op.ask([answered](tw_qentry_op_t::answer_t a) { answered->set_value(std::move(a)); });
        });
        op.resume(answer.get());
    }
    return op.entry();
}

inline std::shared_ptr<vx::QEntry> run_op(std::shared_ptr<const tw_quarantine_dir_t> dir, vx::QEntryAction action,
                                          tw_credentials_ptr user, const std::string& id,
                                          const std::string& restore_path, const tw_qentry_services_t& services) {
    const std::uint32_t turn = user ? user->uid : 0;
    const auto op = tw_qentry_op_t::make(std::move(dir), action, std::move(user), turn, id, restore_path, services);
    return run_op(*op, services.runtime.io_context());
}

// Runs the operation on this thread, and the loop too while it waits.
inline std::shared_ptr<vx::QEntry> drive_op(tw_qentry_op_t& op, boost::asio::io_context& io) {
    op.start();
    while (op.waiting() != tw_qentry_op_t::wait_t::none) {
        auto answer = std::make_shared<std::optional<tw_qentry_op_t::answer_t>>();
        boost::asio::post(io, [&op, answer] {
            op.ask([answer](tw_qentry_op_t::answer_t a) { *answer = std::move(a); });
        });
        run_until(io, [&] { return answer->has_value(); });
        op.resume(std::move(*answer));
    }
    return op.entry();
}

inline std::shared_ptr<vx::QEntry> restore(std::shared_ptr<const tw_quarantine_dir_t> dir, tw_credentials_ptr user,
                                           const std::string& id, const std::string& restore_path,
                                           const tw_qentry_services_t& services) {
    const std::uint32_t turn = user ? user->uid : 0;
    const auto op = tw_qentry_op_t::make(std::move(dir), vx::QENTRY_ACTION_RESTORE, std::move(user), turn, id,
                                         restore_path, services);
    return drive_op(*op, services.runtime.io_context());
}

// The same for the user `uid` (user_of).
inline std::shared_ptr<vx::QEntry> restore(std::shared_ptr<const tw_quarantine_dir_t> dir, std::uint32_t uid,
                                           const std::string& id, const std::string& restore_path,
                                           const tw_qentry_services_t& services) {
    return restore(std::move(dir), user_of(uid), id, restore_path, services);
}

inline std::shared_ptr<vx::QEntry> cure(std::shared_ptr<const tw_quarantine_dir_t> dir, std::uint32_t uid,
                                        const std::string& id, const tw_qentry_services_t& services) {
    return run_op(std::move(dir), vx::QENTRY_ACTION_CURE, user_of(uid), id, "", services);
}

}  // namespace tw_test
