/*
 * Forwards every call on the public engine to one service object, which keeps the service's
 * internals out of the header. The constructor creates and starts that service, and each
 * connection is made with the same shared pointer, so all clients work on one state.
 */
#include "threats/threats_engine.h"

#include <utility>

#include "threats/internal/threats_service.h"

tw_threats_engine_t::delegate_t::~delegate_t() = default;

class tw_threats_engine_t::impl_t : public tw_threats::service_t {
public:
    using service_t::service_t;
};

tw_threats_engine_t::tw_threats_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {
    impl_->start();
}

// After an explicit `shutdown` this calls the service's shutdown again, so the service has to
// accept being stopped twice.
tw_threats_engine_t::~tw_threats_engine_t() { shutdown(); }

void tw_threats_engine_t::shutdown() { impl_->shutdown(); }

std::unique_ptr<tw_threats_connection_t> tw_threats_engine_t::create_connection(
    const std::weak_ptr<tw_threats_connection_t::delegate_t>& delegate, std::uint32_t turn_uid) {
    return tw_threats::make_connection(impl_, delegate, turn_uid);
}

std::unique_ptr<tw_threats_connection_vmon_t> tw_threats_engine_t::create_vmon_connection(
    const std::weak_ptr<tw_threats_connection_vmon_t::delegate_t>& delegate) {
    return tw_threats::make_vmon_connection(impl_, delegate);
}

void tw_threats_engine_t::charge_copy_rebuilds_to(tw_uid_budgets_t budgets) {
    impl_->charge_copy_rebuilds_to(std::move(budgets));
}

const std::string& tw_threats_engine_t::database_path() const { return impl_->database_path(); }

tw_threats_store_t& tw_threats_engine_t::store() { return impl_->store(); }
