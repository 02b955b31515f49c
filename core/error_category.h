// The daemon's own error category "tw": failures that are not vx::ErrorCode
// values and stay in this category (raised by the quarantine store and cache).
#pragma once

#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

enum tw_error_t {
    TW_NO_ERROR = 0,
    TW_MISSED_QUARANTINE_DIRECTORY = 1,  // "Missed quarantine directory"
    TW_VMON_QUARANTINE_DIRECTORY = 2,    // "VMON quarantine directory"
};

class tw_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    // "No error", "Missed quarantine directory", "VMON quarantine directory";
    // "Tarnwick error <n>" for any other value.
    std::string message(int value) const override;
};

// The one instance of the "tw" category.
const boost::system::error_category& tw_category() noexcept;

// An error code of the "tw" category:  boost::system::error_code ec = TW_VMON_QUARANTINE_DIRECTORY;
boost::system::error_code make_error_code(tw_error_t value) noexcept;

namespace boost::system {
template <>
struct is_error_code_enum<tw_error_t> : std::true_type {};
}  // namespace boost::system
