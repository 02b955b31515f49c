// Errors in their three forms and the glue between them:
// - Boost error codes: operating-system errors in the system category, the
//   suite's own codes (vx::ErrorCode values) in the "vx.Error" category;
// - exceptions: boost::system::system_error, thrown through cf_throw and
//   cf_throw_errno below (boost::filesystem::filesystem_error where a path
//   belongs to the failure); cf_proto_exception_t for a peer's vx::Error or a
//   code with a text of its own, thrown through cf_throw_text (core/sqlite.h's
//   tw_db_error_t is one); std::bad_alloc;
// - vx::Error records carried in replies to peers.
// Every failure that reaches a peer or an exit status becomes one vx::ErrorCode
// through cf_proto_error_from_code / cf_proto_error_from_exception.
//
// The rule: an error on a path a client or a peer reaches (its request, its
// input, the files and links it makes the daemon use, an exit status) is
// raised through cf_throw, cf_throw_errno or cf_throw_text (or as one of the
// typed forms above, which carry their code too), so the code it is answered
// with is chosen where the failure is known. A plain standard exception
// stays only for a broken invariant inside the program (a std::logic_error
// such as a malformed dispatch table or a call out of order) and for
// std::bad_alloc: the one maps to EC_UNEXPECTED_ERROR, and no client can
// bring it about; the other is what any allocation throws.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"

namespace vx {

// The "vx.Error" category: values are vx::ErrorCode numbers, messages their
// display texts ("vx.Error <n>" for a number that is no ErrorCode value).
class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one instance of the "vx.Error" category.
const boost::system::error_category& cf_proto_error_category() noexcept;

// error_code / error_condition of `code` in the "vx.Error" category.
boost::system::error_code make_error_code(ErrorCode code) noexcept;
boost::system::error_condition make_error_condition(ErrorCode code) noexcept;

}  // namespace vx

// An operating-system error (an errno value) in the system category.
inline boost::system::error_code cf_errno_code(int err) noexcept {
    return boost::system::error_code(err, boost::system::system_category());
}

// Lets a vx::ErrorCode value convert to a Boost error code:
//   boost::system::error_code ec = vx::EC_NO_SUCH_ENTRY;
namespace boost::system {
template <>
struct is_error_code_enum<vx::ErrorCode> : std::true_type {};
}  // namespace boost::system

// Throws boost::system::system_error of `code`: its what() is the code's
// message, or "<what>: <message>" with a `what` (the request or the call that
// failed). The one way this tree throws an error code.
[[noreturn]] void cf_throw(vx::ErrorCode code);
[[noreturn]] void cf_throw(vx::ErrorCode code, const std::string& what);
[[noreturn]] void cf_throw(const boost::system::error_code& code);
[[noreturn]] void cf_throw(const boost::system::error_code& code, const std::string& what);
// The same for the operating-system error `err` (an errno value). Pass errno
// itself: nothing between the failed call and the throw may change it.
[[noreturn]] void cf_throw_errno(int err);
[[noreturn]] void cf_throw_errno(int err, const char* what);
// Throws cf_proto_exception_t of `code` whose what() is `text` alone, without
// the code's message: for a failure whose text is known word for word (a log
// line, a reply) and must stay so. Not a boost::system::system_error.
[[noreturn]] void cf_throw_text(vx::ErrorCode code, const std::string& text);

// A runtime error carrying a vx::ErrorCode value.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(int code, const std::string& what);
    // what() = cf_proto_error_text(error), code = error.code().
    explicit cf_proto_exception_t(const vx::Error& error);
    ~cf_proto_exception_t() override;

    int code() const noexcept { return code_; }

private:
    int code_;
};

// The one vx::ErrorCode for an error code: a defined "vx.Error" value as is;
// success 0; EACCES/EPERM 24; ENOENT 23; ENOTDIR 25; EROFS 28; EINVAL 60;
// EEXIST 27; EADDRINUSE 34; EXDEV 37; ENOMEM 21; anything else 125.
vx::ErrorCode cf_proto_error_from_code(const boost::system::error_code& code) noexcept;

// Error code of an exception by its dynamic type: Boost system (and filesystem)
// errors their own code; cf_proto_exception_t its code in "vx.Error";
// std::bad_alloc EC_NO_MEMORY; else EC_UNEXPECTED_ERROR.
boost::system::error_code cf_error_code_from_exception(const std::exception& e) noexcept;
vx::ErrorCode cf_proto_error_from_exception(const std::exception& e) noexcept;

// The same for a held exception; any thrown type is accepted (a non-standard
// one gives EC_UNEXPECTED_ERROR); a null pointer gives EC_OK.
boost::system::error_code cf_error_code_from_exception_ptr(const std::exception_ptr& p) noexcept;
vx::ErrorCode cf_proto_error_from_exception_ptr(const std::exception_ptr& p) noexcept;

// A pointer to a boost::system::system_error for a failed code (the prefix
// then precedes the code's message in what()); null for a code that has not failed.
std::exception_ptr cf_exception_ptr_from_error_code(const boost::system::error_code& code);
std::exception_ptr cf_exception_ptr_from_error_code(const boost::system::error_code& code,
                                                    const std::string& prefix);

// A pointer to a cf_proto_exception_t when `error` has a non-zero code; else null.
std::exception_ptr cf_exception_ptr_from_proto_error(const vx::Error& error);

// Display text of an exception for logs and replies: what() without a leading
// "boost::name::...::" chain ("opendir:" in place of a directory iterator's
// "construct:"), "Not enough memory" for a plain std::bad_alloc. Points into
// what() or into a per-thread string; copy it before the exception dies.
const char* cf_exception_text(const std::exception& e) noexcept;

// Display text of a held exception: cf_exception_text for a standard exception,
// "ErrorCode: <text>" for a thrown vx::ErrorCode value, "Unexpected exception"
// for anything else; the text of EC_OK for a null pointer.
std::string cf_exception_ptr_text(const std::exception_ptr& p);

// Display text of an error code number: the vx::ErrorCode value's text, or the
// number in decimal when it is no value of the enum.
std::string cf_error_code_text(int code);

// The error's `what` when set, else the text of its code.
std::string cf_proto_error_text(const vx::Error& error);

// Fill a vx::Error for a reply: `code` the mapped vx::ErrorCode, `what` the
// code's own message / the exception's display text.
void cf_set_proto_error(vx::Error& error, const boost::system::error_code& code);
void cf_set_proto_error_from_exception(vx::Error& error, const std::exception& e);
void cf_set_proto_error_from_exception_ptr(vx::Error& error, const std::exception_ptr& p);
