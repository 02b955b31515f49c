/*
 * Converts failures between error codes, exceptions and vx::Error records. An exception is first
 * reduced to a Boost error code, by its type, and cf_proto_error_from_code then reduces that code
 * to one vx::ErrorCode. Text takes a separate path through cf_exception_text, and the
 * cf_set_proto_error functions join the two in a reply. The category instance is shared by all of
 * it, and one display text lives in a per-thread string.
 */
#include "cf/exception.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "cf/enum_text.h"

namespace vx {

const char* cf_proto_error_impl_t::name() const noexcept { return "vx.Error"; }

std::string cf_proto_error_impl_t::message(int value) const {
    // A number outside the enum keeps its category in the text: 300 reads "vx.Error 300" here but
    // plain "300" from cf_error_code_text.
    if (const auto* v = ErrorCode_descriptor()->FindValueByNumber(value)) return cf_enum_value_text(v);
    return "vx.Error " + std::to_string(value);
}

const boost::system::error_category& cf_proto_error_category() noexcept {
    // Boost compares a category without an id of its own by address, so there must be one instance
    // only. With a second one, the category test in cf_proto_error_from_code would fail for codes
    // made from it.
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode code) noexcept {
    return boost::system::error_code(static_cast<int>(code), cf_proto_error_category());
}

boost::system::error_condition make_error_condition(ErrorCode code) noexcept {
    return boost::system::error_condition(static_cast<int>(code), cf_proto_error_category());
}

}  // namespace vx

void cf_throw(vx::ErrorCode code) { throw boost::system::system_error(vx::make_error_code(code)); }

void cf_throw(vx::ErrorCode code, const std::string& what) {
    throw boost::system::system_error(vx::make_error_code(code), what);
}

void cf_throw(const boost::system::error_code& code) { throw boost::system::system_error(code); }

void cf_throw(const boost::system::error_code& code, const std::string& what) {
    throw boost::system::system_error(code, what);
}

void cf_throw_errno(int err) { throw boost::system::system_error(cf_errno_code(err)); }

void cf_throw_errno(int err, const char* what) { throw boost::system::system_error(cf_errno_code(err), what); }

// A handler for boost::system::system_error does not catch this type; both are reached through
// std::runtime_error.
void cf_throw_text(vx::ErrorCode code, const std::string& text) { throw cf_proto_exception_t(code, text); }

// The number is stored unchecked. One that is no vx::ErrorCode value survives here and becomes
// EC_UNEXPECTED_ERROR only when it passes through cf_proto_error_from_code.
cf_proto_exception_t::cf_proto_exception_t(int code, const std::string& what)
    : std::runtime_error(what), code_(code) {}

cf_proto_exception_t::cf_proto_exception_t(const vx::Error& error)
    : std::runtime_error(cf_proto_error_text(error)), code_(error.code()) {}

cf_proto_exception_t::~cf_proto_exception_t() = default;

vx::ErrorCode cf_proto_error_from_code(const boost::system::error_code& code) noexcept {
    // A "vx.Error" code with an undefined number goes on to the table, matches no generic
    // condition there and ends as EC_UNEXPECTED_ERROR.
    if (code.category() == vx::cf_proto_error_category() && vx::ErrorCode_IsValid(code.value()))
        return static_cast<vx::ErrorCode>(code.value());

    using boost::system::errc::errc_t;
    namespace errc = boost::system::errc;
    // Compared as generic conditions, so any category whose codes map to errno
    // values (the system category above all) matches by meaning, not by number.
    static constexpr struct {
        errc_t condition;
        vx::ErrorCode result;
    } table[] = {
        {errc::success, vx::EC_OK},
        {errc::permission_denied, vx::EC_PERMISSION_DENIED},       // EACCES
        {errc::operation_not_permitted, vx::EC_PERMISSION_DENIED}, // EPERM
        {errc::no_such_file_or_directory, vx::EC_NO_SUCH_ENTRY},   // ENOENT
        {errc::not_a_directory, vx::EC_NOT_A_DIRECTORY},           // ENOTDIR
        {errc::read_only_file_system, vx::EC_READ_ONLY_FS},        // EROFS
        {errc::invalid_argument, vx::EC_INVALID_ARGUMENT},         // EINVAL
        {errc::file_exists, vx::EC_FILE_EXISTS},                   // EEXIST
        {errc::address_in_use, vx::EC_NAME_ALREADY_IN_USE},        // EADDRINUSE
        {errc::cross_device_link, vx::EC_CROSS_DEVICE_LINK},       // EXDEV
        {errc::not_enough_memory, vx::EC_NO_MEMORY},               // ENOMEM
    };
    // ENOENT in the system category equals the generic no_such_file_or_directory and gives
    // EC_NO_SUCH_ENTRY. An errno without a row, such as EIO, falls out of the loop.
    for (const auto& row : table)
        if (code == errc::make_error_condition(row.condition)) return row.result;
    return vx::EC_UNEXPECTED_ERROR;
}

boost::system::error_code cf_error_code_from_exception(const std::exception& e) noexcept {
    // Also catches filesystem_error, which derives from system_error. The code is passed on with
    // its own category, so the system's number is not lost at this stage.
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code();
    if (const auto* pe = dynamic_cast<const cf_proto_exception_t*>(&e))
        return boost::system::error_code(pe->code(), vx::cf_proto_error_category());
    if (dynamic_cast<const std::bad_alloc*>(&e)) return vx::make_error_code(vx::EC_NO_MEMORY);
    return vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
}

vx::ErrorCode cf_proto_error_from_exception(const std::exception& e) noexcept {
    return cf_proto_error_from_code(cf_error_code_from_exception(e));
}

boost::system::error_code cf_error_code_from_exception_ptr(const std::exception_ptr& p) noexcept {
    if (!p) return vx::make_error_code(vx::EC_OK);
    try {
        // Rethrowing is the way to learn the type of a held exception. The catch-all at the end is
        // needed because the function is noexcept: anything that escaped would terminate the
        // program. A thrown vx::ErrorCode value ends there too, although cf_exception_ptr_text
        // shows its text.
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        return vx::make_error_code(vx::EC_NO_MEMORY);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (const cf_proto_exception_t& e) {
        return boost::system::error_code(e.code(), vx::cf_proto_error_category());
    } catch (...) {
        return vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
    }
}

vx::ErrorCode cf_proto_error_from_exception_ptr(const std::exception_ptr& p) noexcept {
    return cf_proto_error_from_code(cf_error_code_from_exception_ptr(p));
}

std::exception_ptr cf_exception_ptr_from_error_code(const boost::system::error_code& code) {
    // Null stands for success, so a caller can test the pointer alone.
    if (!code.failed()) return nullptr;
    return std::make_exception_ptr(boost::system::system_error(code));
}

std::exception_ptr cf_exception_ptr_from_error_code(const boost::system::error_code& code,
                                                    const std::string& prefix) {
    if (!code.failed()) return nullptr;
    return std::make_exception_ptr(boost::system::system_error(code, prefix));
}

std::exception_ptr cf_exception_ptr_from_proto_error(const vx::Error& error) {
    // A record without a code counts as no error, even when it carries a `what`.
    if (!error.has_code() || error.code() == vx::EC_OK) return nullptr;
    return std::make_exception_ptr(cf_proto_exception_t(error));
}

namespace {

// Plain ASCII ranges, so the result depends neither on the locale nor on whether char is signed.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the leading "boost::(\w+::)*" of `text`, 0 when it does not start so.
std::size_t boost_prefix_length(const char* text) {
    static constexpr char head[] = "boost::";
    if (std::strncmp(text, head, sizeof head - 1) != 0) return 0;
    const char* p = text + sizeof head - 1;
    for (;;) {
        const char* q = p;
        while (is_word_char(*q)) ++q;
        // p moves only past a complete "name::", so a last word without the double colon stays in
        // the text. q[1] is read only after q[0] proved to be a colon, hence not beyond the
        // terminator.
        if (q == p || q[0] != ':' || q[1] != ':') break;
        p = q + 2;
    }
    return static_cast<std::size_t>(p - text);
}

}  // namespace

const char* cf_exception_text(const std::exception& e) noexcept {
    const char* what = e.what();
    const std::size_t prefix = boost_prefix_length(what);
    // The exact type is compared, so a class derived from std::bad_alloc shows its own what(),
    // even though its code is still EC_NO_MEMORY.
    if (prefix == 0) return typeid(e) == typeid(std::bad_alloc) ? "Not enough memory" : what;

    const char* rest = what + prefix;
    static constexpr char iterator_prefix[] = "boost::filesystem::directory_iterator::";
    static constexpr char construct[] = "construct:";
    // The prefix must be the iterator's chain and nothing longer.
    // "boost::filesystem::directory_iterator::construct: X" becomes "opendir: X".
    if (prefix == sizeof iterator_prefix - 1 && std::strncmp(what, iterator_prefix, prefix) == 0 &&
        std::strncmp(rest, construct, sizeof construct - 1) == 0) {
        // A directory that cannot be listed reads better as the call that failed.
        thread_local std::string text;
        // The next such call on the same thread overwrites this string, so two results cannot be
        // held side by side as pointers.
        text.assign("opendir:");
        text.append(rest + sizeof construct - 1);
        return text.c_str();
    }
    return rest;
}

std::string cf_error_code_text(int code) { return cf_enum_text<vx::ErrorCode>(code); }

std::string cf_exception_ptr_text(const std::exception_ptr& p) {
    if (!p) return cf_error_code_text(vx::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        // The text is copied into the returned string while the exception is still alive, as the
        // pointer may lead into its what().
        return cf_exception_text(e);
    } catch (vx::ErrorCode code) {
        return "ErrorCode: " + cf_error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

std::string cf_proto_error_text(const vx::Error& error) {
    // A `what` that is set but empty is returned as it is; only an unset one falls back to the
    // code's text.
    return error.has_what() ? error.what() : cf_error_code_text(error.code());
}

void cf_set_proto_error(vx::Error& error, const boost::system::error_code& code) {
    // The number is reduced but the text is not: EIO is sent as EC_UNEXPECTED_ERROR together with
    // the system's own message, which keeps the cause readable.
    error.set_code(cf_proto_error_from_code(code));
    error.set_what(code.message());
}

void cf_set_proto_error_from_exception(vx::Error& error, const std::exception& e) {
    error.set_code(cf_proto_error_from_exception(e));
    error.set_what(cf_exception_text(e));
}

// A null pointer fills in EC_OK and its text, so the record then reports success and
// cf_exception_ptr_from_proto_error turns it back into null.
void cf_set_proto_error_from_exception_ptr(vx::Error& error, const std::exception_ptr& p) {
    error.set_code(cf_proto_error_from_exception_ptr(p));
    error.set_what(cf_exception_ptr_text(p));
}
