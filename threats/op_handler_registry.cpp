/*
 * Keeps the io_context by reference and reads the registration count under the registry's one
 * mutex.
 */
#include "threats/op_handler_registry.h"

tw_op_handler_registry_t::tw_op_handler_registry_t(boost::asio::io_context& io) : io_(io) {}

tw_op_handler_registry_t::~tw_op_handler_registry_t() = default;

std::size_t tw_op_handler_registry_t::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return registrations_.size();
}
