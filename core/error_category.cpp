/*
 * Turns tw_error_t values into boost error codes and numbers of the category into text. Boost
 * tells such categories apart by address, so codes must refer to the single instance that
 * tw_category() builds on first use.
 */
#include "core/error_category.h"

const char* tw_error_impl_t::name() const noexcept { return "tw"; }

std::string tw_error_impl_t::message(int value) const {
    switch (value) {
    case TW_NO_ERROR:
        return "No error";
    case TW_MISSED_QUARANTINE_DIRECTORY:
        return "Missed quarantine directory";
    case TW_VMON_QUARANTINE_DIRECTORY:
        return "VMON quarantine directory";
    default:
        return "Tarnwick error " + std::to_string(value);
    }
}

const boost::system::error_category& tw_category() noexcept {
    static const tw_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(tw_error_t value) noexcept {
    return boost::system::error_code(static_cast<int>(value), tw_category());
}
