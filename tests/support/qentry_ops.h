// Entry operations (quarantine/qentry_op.h) run to their end from a thread
// other than the loop's, as the quarantine engine runs them but without its
// time limits: each peer the operation waits for is asked on the loop, and its
// answer waited for; the loop must be run by some other thread meanwhile.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime.h"
#include "quarantine/qentry_op.h"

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
                                          std::uint32_t uid, const std::string& id, const std::string& restore_path,
                                          const tw_qentry_services_t& services) {
    const auto op = tw_qentry_op_t::make(std::move(dir), action, uid, uid, id, restore_path, services);
    return run_op(*op, services.runtime.io_context());
}

inline std::shared_ptr<vx::QEntry> restore(std::shared_ptr<const tw_quarantine_dir_t> dir, std::uint32_t uid,
                                           const std::string& id, const std::string& restore_path,
                                           const tw_qentry_services_t& services) {
    return run_op(std::move(dir), vx::QENTRY_ACTION_RESTORE, uid, id, restore_path, services);
}

inline std::shared_ptr<vx::QEntry> cure(std::shared_ptr<const tw_quarantine_dir_t> dir, std::uint32_t uid,
                                        const std::string& id, const tw_qentry_services_t& services) {
    return run_op(std::move(dir), vx::QENTRY_ACTION_CURE, uid, id, "", services);
}

}  // namespace tw_test
