/*
 * Checks the conversions between the forms an error can take: a Boost error_code, a thrown C++
 * exception, an exception_ptr and the vx::Error protobuf record. Table tests push one value
 * through several readers and expect matching answers, and the throwing helpers are followed from
 * the throw through the handler to the filled record. Texts are checked apart from codes, because
 * a code with no counterpart in the enum collapses to EC_UNEXPECTED_ERROR while its own message
 * survives. A null exception_ptr stands for success in both directions.
 */
#include "cf/exception.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

error_code sys(int e) { return error_code(e, system_category()); }
// Takes a plain int rather than the enum, so that rows can hold numbers the enum lacks, such as 14
// or -1.
error_code vxc(int v) { return error_code(v, vx::cf_proto_error_category()); }

TEST(ProtoErrorCategory, NameAndMessages) {
    EXPECT_STREQ(vx::cf_proto_error_category().name(), "vx.Error");
    const struct {
        int value;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {21, "Not enough memory"},
        {107, "Process terminated by signal"},
        {125, "Unexpected error"},
        {14, "vx.Error 14"},   // gap in the enum
        {126, "vx.Error 126"}, // past its end
        {-3, "vx.Error -3"},
    };
    // A number without a text falls back to the category name plus the decimal value, so 14 reads
    // "vx.Error 14"; negative numbers take the same path.
    for (const auto& r : rows)
        EXPECT_EQ(vx::cf_proto_error_category().message(r.value), r.text) << r.value;
}

TEST(ProtoErrorCategory, EnumConvertsToErrorCode) {
    // The enum converts implicitly, which Boost allows only for enums registered as error code
    // enums.
    error_code ec = vx::EC_NO_SUCH_ENTRY;
    EXPECT_EQ(ec.value(), 23);
    // Compares addresses: Boost tells categories apart by identity, so the accessor has to return
    // the same object on each call.
    EXPECT_EQ(&ec.category(), &vx::cf_proto_error_category());
    EXPECT_TRUE(ec.failed());
    EXPECT_EQ(ec.message(), "No such file or directory");
    // Comparing a code with a condition goes through the category's equivalence check, not through
    // plain equality of two codes, so it needs its own expectation.
    EXPECT_TRUE(ec == vx::make_error_condition(vx::EC_NO_SUCH_ENTRY));
    // Same number, other category: not the same error.
    EXPECT_FALSE(vxc(ENOENT) == sys(ENOENT));

    ec = vx::EC_OK;
    EXPECT_FALSE(ec.failed());
}

// The mapping reads the category first and the number second. An errno value counts under both the
// system and the generic category, two errno values may share one result (EACCES and EPERM), and
// an errno without a counterpart, such as ECONNREFUSED, becomes EC_UNEXPECTED_ERROR. A "vx.Error"
// value passes through unchanged when the enum has it: 13 stays EC_UNKNOWN_STATE, although 13
// under the system category means permission denied.
TEST(ProtoErrorFromCode, Table) {
    const struct {
        error_code code;
        vx::ErrorCode expected;
    } rows[] = {
        {error_code(), vx::EC_OK},
        {sys(0), vx::EC_OK},
        {sys(EACCES), vx::EC_PERMISSION_DENIED},
        {sys(EPERM), vx::EC_PERMISSION_DENIED},
        {sys(ENOENT), vx::EC_NO_SUCH_ENTRY},
        {sys(ENOTDIR), vx::EC_NOT_A_DIRECTORY},
        {sys(EROFS), vx::EC_READ_ONLY_FS},
        {sys(EINVAL), vx::EC_INVALID_ARGUMENT},
        {sys(EEXIST), vx::EC_FILE_EXISTS},
        {sys(EADDRINUSE), vx::EC_NAME_ALREADY_IN_USE},
        {sys(EXDEV), vx::EC_CROSS_DEVICE_LINK},
        {sys(ENOMEM), vx::EC_NO_MEMORY},
        {sys(ECONNREFUSED), vx::EC_UNEXPECTED_ERROR},
        {sys(ECANCELED), vx::EC_UNEXPECTED_ERROR},
        {sys(ENAMETOOLONG), vx::EC_UNEXPECTED_ERROR},
        {error_code(ENOENT, generic_category()), vx::EC_NO_SUCH_ENTRY},
        {error_code(EADDRINUSE, generic_category()), vx::EC_NAME_ALREADY_IN_USE},
        {vxc(7), vx::EC_BAD_MESSAGE_SIZE},
        {vxc(0), vx::EC_OK},
        {vxc(125), vx::EC_UNEXPECTED_ERROR},
        // A "vx.Error" value that is no enum value is unexpected, even when its
        // number happens to be an errno value (13 is EACCES on both platforms).
        {vxc(14), vx::EC_UNEXPECTED_ERROR},
        {vxc(13), vx::EC_UNKNOWN_STATE},
        {vxc(-1), vx::EC_UNEXPECTED_ERROR},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cf_proto_error_from_code(r.code), r.expected)
            << r.code.category().name() << ":" << r.code.value();
}

// A class derived from bad_alloc maps like bad_alloc but keeps its own text.
struct odd_alloc_t : std::bad_alloc {
    // Differs from the fixed text given for a plain bad_alloc, so the tests can tell which of the
    // two was used.
    const char* what() const noexcept override { return "odd allocation"; }
};

// Each row goes through both entry points, the one taking an exception_ptr and the one taking a
// std::exception reference, and both must agree. The code 14 row shows that an exception carrying
// a number outside the enum is not passed on as it is.
TEST(ProtoErrorFromException, ByDynamicType) {
    const struct {
        const char* name;
        std::exception_ptr p;
        vx::ErrorCode expected;
    } rows[] = {
        {"system_error", std::make_exception_ptr(boost::system::system_error(sys(ENOENT))), vx::EC_NO_SUCH_ENTRY},
        {"filesystem_error",
         std::make_exception_ptr(boost::filesystem::filesystem_error("x", "/p", sys(EACCES))),
         vx::EC_PERMISSION_DENIED},
        {"cf_proto_exception_t", std::make_exception_ptr(cf_proto_exception_t(7, "size")), vx::EC_BAD_MESSAGE_SIZE},
        {"cf_proto_exception_t undefined", std::make_exception_ptr(cf_proto_exception_t(14, "?")),
         vx::EC_UNEXPECTED_ERROR},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), vx::EC_NO_MEMORY},
        {"derived bad_alloc", std::make_exception_ptr(odd_alloc_t()), vx::EC_NO_MEMORY},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), vx::EC_UNEXPECTED_ERROR},
        {"logic_error", std::make_exception_ptr(std::logic_error("x")), vx::EC_UNEXPECTED_ERROR},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cf_proto_error_from_exception_ptr(r.p), r.expected) << r.name;
        try {
            // Rethrowing and catching by reference keeps the dynamic type, so the mapping sees
            // filesystem_error or odd_alloc_t and not a sliced std::exception.
            std::rethrow_exception(r.p);
        } catch (const std::exception& e) {
            EXPECT_EQ(cf_proto_error_from_exception(e), r.expected) << r.name;
        }
    }
}

TEST(ProtoErrorFromException, NonStandardThrownValues) {
    // A null pointer means that nothing was thrown, which reads as success and not as an
    // unexpected error.
    EXPECT_EQ(cf_error_code_from_exception_ptr(nullptr), vx::make_error_code(vx::EC_OK));
    EXPECT_EQ(cf_proto_error_from_exception_ptr(nullptr), vx::EC_OK);
    // A bare error code value thrown is not a standard exception: unexpected.
    EXPECT_EQ(cf_proto_error_from_exception_ptr(std::make_exception_ptr(vx::EC_APP_TERMINATED)),
              vx::EC_UNEXPECTED_ERROR);
    // An int has no code and no what(), so only the catch-all result is left for it.
    EXPECT_EQ(cf_proto_error_from_exception_ptr(std::make_exception_ptr(42)), vx::EC_UNEXPECTED_ERROR);
    // The code of a system error is kept as it is, category included.
    EXPECT_EQ(cf_error_code_from_exception_ptr(std::make_exception_ptr(boost::system::system_error(sys(EXDEV)))),
              sys(EXDEV));
}

// What a thrower hands on is what every reader finds: the handlers that
// catch boost::system::system_error, the code a peer or an exit status gets,
// and the text of the log line.
TEST(Throw, CarriesItsCodeAndTextToEveryReader) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*thrower)();
        error_code code;
        vx::ErrorCode proto;
        // A std::string, since several expected texts are put together at run time from the
        // platform's own strerror or category message.
        std::string text;
    } rows[] = {
        {"suite code", [] { cf_throw(vx::EC_NOT_READY); }, vxc(vx::EC_NOT_READY), vx::EC_NOT_READY,
         vx::make_error_code(vx::EC_NOT_READY).message()},
        {"suite code with its request", [] { cf_throw(vx::EC_PROTOCOL_VIOLATION, "OPEN_FLOW"); },
         vxc(vx::EC_PROTOCOL_VIOLATION), vx::EC_PROTOCOL_VIOLATION,
         "OPEN_FLOW: " + vx::make_error_code(vx::EC_PROTOCOL_VIOLATION).message()},
        {"code without a value of the enum", [] { cf_throw(vxc(14), "odd"); }, vxc(14), vx::EC_UNEXPECTED_ERROR,
         "odd: vx.Error 14"},
        {"system code", [] { cf_throw(sys(EXDEV)); }, sys(EXDEV), vx::EC_CROSS_DEVICE_LINK, sys(EXDEV).message()},
        {"system code with the call", [] { cf_throw(sys(EEXIST), "mkdir"); }, sys(EEXIST), vx::EC_FILE_EXISTS,
         "mkdir: " + sys(EEXIST).message()},
        {"errno", [] { cf_throw_errno(ENOENT); }, sys(ENOENT), vx::EC_NO_SUCH_ENTRY, std::strerror(ENOENT)},
        {"errno with the call", [] { cf_throw_errno(EACCES, "open"); }, sys(EACCES), vx::EC_PERMISSION_DENIED,
         std::string("open: ") + std::strerror(EACCES)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Stays null if the helper returns without throwing. A null pointer reads as EC_OK, and no
        // row expects that, so the checks after the handlers then fail.
        std::exception_ptr thrown;
        try {
            r.thrower();
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(cf_error_code_from_exception(e), r.code);
            EXPECT_EQ(cf_proto_error_from_exception(e), r.proto);
            EXPECT_STREQ(cf_exception_text(e), r.text.c_str());
            // The exception_ptr keeps the exception alive after the handler ends, for the checks
            // below.
            thrown = std::current_exception();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a boost::system::system_error: " << e.what();
            // Without a stored exception the remaining checks would only repeat this failure.
            continue;
        }
        EXPECT_EQ(cf_error_code_from_exception_ptr(thrown), r.code);
        EXPECT_EQ(cf_proto_error_from_exception_ptr(thrown), r.proto);
        // A fresh record for each row, so no field left from the row before can satisfy a check.
        vx::Error reply;
        cf_set_proto_error_from_exception_ptr(reply, thrown);
        EXPECT_EQ(reply.code(), r.proto);
        EXPECT_EQ(reply.what(), r.text);
    }
}

// A text thrown word for word reaches every reader as it was written, with
// its code: the log line, the reply, the code a peer or an exit status gets.
// It is no system error, so a handler of those does not take it.
TEST(ThrowText, CarriesItsCodeAndItsTextWordForWord) {
    // The empty row matters: a text that was given but is empty must stay empty and must not be
    // replaced by the text of its code.
    const struct {
        const char* name;
        vx::ErrorCode code;
        std::string text;
    } rows[] = {
        {"unexpected", vx::EC_UNEXPECTED_ERROR, "Flow has already opened"},
        {"suite code", vx::EC_LIMIT_REACHED, "too many paths"},
        {"empty text", vx::EC_BAD_CONFIG, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::exception_ptr thrown;
        try {
            // The system_error handler stands first, so an exception that such handlers would also
            // take is reported there and does not reach the checks for cf_proto_exception_t.
            cf_throw_text(r.code, r.text);
        } catch (const boost::system::system_error& e) {
            ADD_FAILURE() << "a boost::system::system_error: " << e.what();
            continue;
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(std::string(e.what()), r.text);
            EXPECT_EQ(cf_error_code_from_exception(e), vxc(r.code));
            EXPECT_EQ(cf_proto_error_from_exception(e), r.code);
            // From here on the same exception is read through the pointer functions, which have to
            // agree with the reference functions used in this handler.
            thrown = std::current_exception();
        }
        EXPECT_EQ(cf_error_code_from_exception_ptr(thrown), vxc(r.code));
        EXPECT_EQ(cf_proto_error_from_exception_ptr(thrown), r.code);
        vx::Error reply;
        cf_set_proto_error_from_exception_ptr(reply, thrown);
        EXPECT_EQ(reply.code(), r.code);
        EXPECT_EQ(reply.what(), r.text);
    }

    // In place of a plain std::runtime_error, a text thrown with
    // EC_UNEXPECTED_ERROR changes nothing a reader finds.
    const std::runtime_error plain("fnmatch failed");
    // The handler names only std::runtime_error, so the test also requires the thrown type to
    // derive from it; otherwise the exception would leave the test body and fail it.
    try {
        cf_throw_text(vx::EC_UNEXPECTED_ERROR, "fnmatch failed");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(cf_error_code_from_exception(e), cf_error_code_from_exception(plain));
        EXPECT_EQ(cf_proto_error_from_exception(e), cf_proto_error_from_exception(plain));
        EXPECT_STREQ(cf_exception_text(e), cf_exception_text(plain));
    }
}

// Only a text that begins with exactly "boost::" is shortened: each following "name::" is dropped,
// and the last name stays with the rest. "boost::filesystem::status: Permission denied" loses
// "boost::" and "filesystem::" and stops at "status", whose colon is single. The full prefix
// "boost::filesystem::directory_iterator::construct:" turns into "opendir:"; "constructor",
// another member or a missing class name does not trigger that rewrite.
TEST(ExceptionText, Table) {
    const struct {
        const char* what;
        const char* shown;
    } rows[] = {
        {"boost::filesystem::status: Permission denied", "status: Permission denied"},
        {"boost::a::b_2::C3::rest of it", "rest of it"},
        {"boost::plain", "plain"},
        {"boost:: spaced", " spaced"},
        {"boost::filesystem::directory_iterator::construct: No such file", "opendir: No such file"},
        {"boost::filesystem::directory_iterator::increment: Bad", "increment: Bad"},
        {"boost::filesystem::directory_iterator::constructor", "constructor"},
        {"boost::filesystem::directory_iterator::x::construct: e", "construct: e"},
        {"boost::filesystem::construct: e", "construct: e"},
        {"boostx::a::b", "boostx::a::b"},
        {"boost: a", "boost: a"},
        {"boost", "boost"},
        {" boost::a::b", " boost::a::b"},
        {"error in boost::a::b", "error in boost::a::b"},
        {"", ""},
    };
    // The temporary exception lives until the end of the full expression, so the returned pointer
    // is compared while the text is still there.
    for (const auto& r : rows) EXPECT_STREQ(cf_exception_text(std::runtime_error(r.what)), r.shown) << r.what;

    // A plain bad_alloc shows the text of EC_NO_MEMORY in place of the library's what(), whereas a
    // derived class keeps its own. The text therefore depends on the exact type, although both map
    // to the same code.
    EXPECT_STREQ(cf_exception_text(std::bad_alloc()), "Not enough memory");
    EXPECT_STREQ(cf_exception_text(odd_alloc_t()), "odd allocation");
}

// The table above uses hand-written strings; this one takes the text from Boost itself, so a Boost
// release that words its prefix differently makes the test fail.
TEST(ExceptionText, RealDirectoryIteratorFailure) {
    tw_test::temp_dir_t dir;
    try {
        boost::filesystem::directory_iterator it(dir / "missing");
        FAIL() << "iterating a missing directory succeeded";
    } catch (const boost::filesystem::filesystem_error& e) {
        const std::string shown = cf_exception_text(e);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(shown.rfind("opendir:", 0), 0u) << e.what();
        EXPECT_NE(shown.find("missing"), std::string::npos) << shown;
        EXPECT_EQ(cf_proto_error_from_exception(e), vx::EC_NO_SUCH_ENTRY);
    }
}

TEST(ExceptionText, RewrittenTextIsPerThread) {
    const std::runtime_error mine("boost::filesystem::directory_iterator::construct: mine");
    const char* text = cf_exception_text(mine);
    // The other thread rewrites a text of its own while this thread still holds its pointer. With
    // one buffer shared by all threads, the last check would find "opendir: other thread's".
    // Joining first makes sure that the other rewrite has already happened.
    std::thread([] {
        const std::runtime_error theirs("boost::filesystem::directory_iterator::construct: other thread's");
        EXPECT_STREQ(cf_exception_text(theirs), "opendir: other thread's");
    }).join();
    EXPECT_STREQ(text, "opendir: mine");
}

TEST(ExceptionPtrText, Table) {
    EXPECT_EQ(cf_exception_ptr_text(nullptr), "Success");
    EXPECT_EQ(cf_exception_ptr_text(std::make_exception_ptr(vx::EC_APP_TERMINATED)),
              "ErrorCode: Process terminated by signal");
    // A value without a text is shown as its bare number here, not in the "vx.Error 14" form that
    // the category's message() uses.
    EXPECT_EQ(cf_exception_ptr_text(std::make_exception_ptr(static_cast<vx::ErrorCode>(300))), "ErrorCode: 300");
    EXPECT_EQ(cf_exception_ptr_text(std::make_exception_ptr(42)), "Unexpected exception");
    // The shortening of Boost names applies through the pointer function as well: "boost::x::" is
    // removed and "y: z" remains.
    EXPECT_EQ(cf_exception_ptr_text(std::make_exception_ptr(std::runtime_error("boost::x::y: z"))), "y: z");
    EXPECT_EQ(cf_exception_ptr_text(std::make_exception_ptr(std::bad_alloc())), "Not enough memory");
}

// Presence decides, not content: the text of the code is used only while the what field is unset.
TEST(ProtoErrorText, WhatOrCodeText) {
    vx::Error e;
    e.set_code(vx::EC_NO_MEMORY);
    EXPECT_EQ(cf_proto_error_text(e), "Not enough memory");
    e.set_what("disk full");
    EXPECT_EQ(cf_proto_error_text(e), "disk full");
    e.set_what("");
    EXPECT_EQ(cf_proto_error_text(e), "");  // set, though empty
    EXPECT_EQ(cf_error_code_text(300), "300");
    EXPECT_EQ(cf_error_code_text(102), "Invalid configuration");
}

// One record is filled three times, and each call has to replace both the code and the text of the
// call before.
TEST(SetProtoError, FromCodeKeepsTheCodesOwnMessage) {
    vx::Error e;
    cf_set_proto_error(e, sys(ENOENT));
    EXPECT_EQ(e.code(), vx::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(e.what(), std::strerror(ENOENT));
    // IsInitialized() is true only when the required fields of the message are set, which a
    // complete serialized record needs.
    EXPECT_TRUE(e.IsInitialized());

    cf_set_proto_error(e, vx::EC_BAD_CONFIG);
    EXPECT_EQ(e.code(), vx::EC_BAD_CONFIG);
    EXPECT_EQ(e.what(), "Invalid configuration");

    cf_set_proto_error(e, sys(ECONNREFUSED));
    // The number of the system error is lost in the mapping, so the text is the only part of the
    // record that still tells ECONNREFUSED from other unexpected errors.
    EXPECT_EQ(e.code(), vx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(e.what(), std::strerror(ECONNREFUSED));
}

TEST(SetProtoError, FromExceptions) {
    vx::Error e;
    cf_set_proto_error_from_exception(e, boost::filesystem::filesystem_error("boost::filesystem::remove", "/x",
                                                                             sys(EROFS)));
    EXPECT_EQ(e.code(), vx::EC_READ_ONLY_FS);
    // The record holds the shortened text: the "boost::filesystem::" in front of "remove" is gone.
    EXPECT_EQ(e.what().rfind("remove", 0), 0u) << e.what();

    cf_set_proto_error_from_exception_ptr(e, std::make_exception_ptr(vx::EC_CANCELED));
    // A bare enum value that was thrown counts as unexpected even though it names a code; the name
    // survives in the text only.
    EXPECT_EQ(e.code(), vx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(e.what(), "ErrorCode: Operation canceled");

    // A null pointer does not leave the record alone: it overwrites the earlier failure with
    // success.
    cf_set_proto_error_from_exception_ptr(e, nullptr);
    EXPECT_EQ(e.code(), vx::EC_OK);
    EXPECT_EQ(e.what(), "Success");

    // What a peer receives parses back into the same record.
    cf_set_proto_error_from_exception(e, std::bad_alloc());
    vx::Error back;
    ASSERT_TRUE(back.ParseFromString(e.SerializeAsString()));
    EXPECT_EQ(back.code(), vx::EC_NO_MEMORY);
    EXPECT_EQ(back.what(), "Not enough memory");
}

TEST(ExceptionPtrFromErrorCode, OnlyFailedCodes) {
    // Success gives a null pointer, and a prefix does not change that, so callers can test the
    // pointer itself for failure.
    EXPECT_FALSE(cf_exception_ptr_from_error_code(error_code()));
    EXPECT_FALSE(cf_exception_ptr_from_error_code(vx::EC_OK, "prefix"));

    std::exception_ptr p = cf_exception_ptr_from_error_code(sys(EPIPE), "Cloud link");
    // ASSERT, because rethrow_exception must not be given a null pointer.
    ASSERT_TRUE(p);
    try {
        std::rethrow_exception(p);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), sys(EPIPE));
        EXPECT_EQ(std::string(e.what()).rfind("Cloud link: ", 0), 0u) << e.what();
    }
    // Without a prefix, a code of the enum comes through the exception and back unchanged.
    EXPECT_EQ(cf_proto_error_from_exception_ptr(cf_exception_ptr_from_error_code(vx::EC_LINK_DISCONNECTED)),
              vx::EC_LINK_DISCONNECTED);
}

TEST(ExceptionPtrFromProtoError, NonZeroCodeOnly) {
    vx::Error e;
    // A record whose code was never set counts as success, the same as one that holds EC_OK.
    EXPECT_FALSE(cf_exception_ptr_from_proto_error(e));  // no code
    e.set_code(vx::EC_OK);
    EXPECT_FALSE(cf_exception_ptr_from_proto_error(e));

    e.set_code(vx::EC_LINK_DISCONNECTED);
    std::exception_ptr p = cf_exception_ptr_from_proto_error(e);
    ASSERT_TRUE(p);
    try {
        std::rethrow_exception(p);
    } catch (const cf_proto_exception_t& x) {
        EXPECT_EQ(x.code(), vx::EC_LINK_DISCONNECTED);
        // With no what in the record, the exception takes the text of its code.
        EXPECT_STREQ(x.what(), "Link disconnected");
    }
    // A what given by the peer replaces the text of the code, while the code itself still comes
    // back unchanged.
    e.set_what("peer went away");
    EXPECT_EQ(cf_exception_ptr_text(cf_exception_ptr_from_proto_error(e)), "peer went away");
    EXPECT_EQ(cf_proto_error_from_exception_ptr(cf_exception_ptr_from_proto_error(e)), vx::EC_LINK_DISCONNECTED);
}

}  // namespace
