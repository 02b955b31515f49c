// One client's operation handler with a recording session in its place.
#include "threat_ops/op_handler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/io_loop.h"

namespace {

using tw_test::in_loop;
using tw_test::settle;

// Records each request as "<kind> <serial> <argument>".
struct recording_session_t : tw_op_handler_t::delegate_t {
    // In call order across all kinds of request, so one comparison checks serials, arguments and
    // sequence.
    std::vector<std::string> sent;

    void handle_cure_request(std::uint32_t serial, const std::string& path) override {
        sent.push_back("cure " + std::to_string(serial) + " " + path);
    }
    void handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) override {
        sent.push_back("quarantine " + std::to_string(serial) + " " + entry.entry_id());
    }
    void handle_delete_request(std::uint32_t serial, const std::string& path, const vx::FileStat& st) override {
        // The delegate is promised a stat with only `dev` and `ino`; a size that slipped in would
        // show up as " +size" and break the comparison.
        sent.push_back("delete " + std::to_string(serial) + " " + path + " " + std::to_string(st.dev()) + ":" +
                       std::to_string(st.ino()) + (st.has_size() ? " +size" : ""));
    }
    void handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry, const std::string& path,
                                       const vx::FileStat& st) override {
        sent.push_back("restore " + std::to_string(serial) + " " + entry.entry_id() + " " + path + " " +
                       std::to_string(st.dev()) + ":" + std::to_string(st.ino()));
    }
    void handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& first,
                                  const tw_op_handler_t::paths_t& second) override {
        // Records only the lengths of the two lists: two paths and one path give "2+1".
        sent.push_back("discovery " + std::to_string(serial) + " " + std::to_string(first.size()) + "+" +
                       std::to_string(second.size()));
    }
    void handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) override {
        sent.push_back("update " + std::to_string(serial) + " " + entry.entry_id());
    }
};

vx::Error error_of(vx::ErrorCode code) {
    vx::Error error;
    error.set_code(code);
    return error;
}

vx::QEntry entry_named(const std::string& id) {
    vx::QEntry entry;
    entry.set_entry_id(id);
    return entry;
}

// `session` is declared before `handler`, which keeps a plain pointer to it, and so is destroyed
// after it. `done` is destroyed before `handler`, which is harmless to callbacks still pending,
// since the destructor drops them without a call.
struct OpHandler : ::testing::Test {
    boost::asio::io_context io;
    recording_session_t session;
    tw_op_handler_t handler{io, &session};
    // Completions as "<kind> <code> <payload>".
    std::vector<std::string> done;

    // `name` is captured by value because the callback is stored in the handler and runs after
    // this function has returned.
    tw_op_handler_t::done_t plain(std::string name) {
        return [this, name](const vx::Error& e) { done.push_back(name + " " + std::to_string(e.code())); };
    }
    // The report's object comes last, so an empty report leaves a trailing space, as in "cure 0 ".
    tw_op_handler_t::report_done_t cure_done() {
        return [this](const vx::Error& e, const vx::ScanReport& r) {
            done.push_back("cure " + std::to_string(e.code()) + " " + r.object());
        };
    }
};

// Issues one request of each kind in a single turn and answers none, so the serials run from 1 to
// 6 across all kinds rather than per kind.
TEST_F(OpHandler, RequestsAreNumberedFromOneAndReachTheSessionWithTheirArguments) {
    in_loop(io, [&] {
        handler.async_cure("/f", cure_done());
        handler.async_quarantine(entry_named("q1"), [](const vx::Error&, const vx::QEntry&) {});
        // Inodes and devices beyond 32 bits reach the session intact.
        handler.async_delete("/d", tw_file_key_t(0x100000001ull, 0xffffffff00000002ull), plain("delete"));
        handler.async_restore_qentry(entry_named("q2"), "/r", tw_file_key_t(3, 4), plain("restore"));
        handler.async_discovery({"/a", "/b"}, {"/c"}, [](const vx::Error&, const tw_op_handler_t::paths_t&) {});
        handler.async_update_qentry(entry_named("q3"), plain("update"));
    });
    // The key's first number arrives as `dev` and its second as `ino`, as "3:4" shows. The
    // delete's large values would lose their upper halves if anything on the way cut them to 32
    // bits, leaving "1:2".
    EXPECT_EQ(session.sent, (std::vector<std::string>{
                                "cure 1 /f",
                                "quarantine 2 q1",
                                "delete 3 /d 4294967297:18446744069414584322",
                                "restore 4 q2 /r 3:4",
                                "discovery 5 2+1",
                                "update 6 q3",
                            }));
    EXPECT_EQ(handler.pending(), 6u);
    // Sending alone completes nothing; the callbacks wait for an answer or a cancellation.
    EXPECT_TRUE(done.empty());
}

// Answers all six kinds, beginning with serial 5, so completions must follow the order of the
// answers and not that of the requests.
TEST_F(OpHandler, EachResponseCompletesItsOwnRequestInsideTheCall) {
    vx::QEntry got_entry;
    std::vector<std::string> got_paths;
    in_loop(io, [&] {
        handler.async_cure("/f", cure_done());
        handler.async_quarantine(entry_named("q"), [&](const vx::Error& e, const vx::QEntry& entry) {
            done.push_back("quarantine " + std::to_string(e.code()));
            got_entry = entry;
        });
        handler.async_delete("/d", tw_file_key_t(1, 2), plain("delete"));
        handler.async_restore_qentry(entry_named("q"), "/r", tw_file_key_t(1, 2), plain("restore"));
        handler.async_update_qentry(entry_named("q"), plain("update"));
        handler.async_discovery({}, {}, [&](const vx::Error& e, const tw_op_handler_t::paths_t& paths) {
            done.push_back("discovery " + std::to_string(e.code()));
            got_paths = paths;
        });

        vx::ScanReport report;
        report.set_object("/f");
        // Two errors are kept apart here: the returned code says whether the answer matched a
        // pending request, while the client's own error goes to the callback. A matched answer
        // that reports a failure therefore still returns success.
        EXPECT_FALSE(handler.handle_update_qentry_response(5, error_of(vx::EC_PERMISSION_DENIED)));
        EXPECT_FALSE(handler.handle_cure_response(1, report));
        EXPECT_FALSE(handler.handle_quarantine_response(2, vx::Error(), entry_named("back")));
        EXPECT_FALSE(handler.handle_delete_response(3, error_of(vx::EC_NO_SUCH_ENTRY)));
        EXPECT_FALSE(handler.handle_restore_qentry_response(4, vx::Error()));
        EXPECT_FALSE(handler.handle_discovery_response(6, vx::Error(), {"/q1", "/q2"}));
    });
    EXPECT_EQ(done, (std::vector<std::string>{"update 24", "cure 0 /f", "quarantine 0", "delete 23",
                                              "restore 0", "discovery 0"}));
    // The callback gets the entry from the answer, "back", not the entry "q" that was sent.
    EXPECT_EQ(got_entry.entry_id(), "back");
    EXPECT_EQ(got_paths, (std::vector<std::string>{"/q1", "/q2"}));
    EXPECT_EQ(handler.pending(), 0u);
}

// Serial 1 is a cure and serial 2 a delete. Delete, restore and update share the callback type
// `done_t`, so the mismatched cases pair requests and answers whose callback types differ.
TEST_F(OpHandler, AResponseForAnUnknownSerialOrAnotherKindIsRefusedAndTheRequestStaysPending) {
    in_loop(io, [&] {
        handler.async_cure("/f", cure_done());
        handler.async_delete("/d", tw_file_key_t(1, 2), plain("delete"));
        struct case_t {
            const char* name;
            boost::system::error_code result;
        };
        // The six answers are given while this array is being initialised, in the order listed;
        // the loop below only compares the stored results.
        const case_t cases[] = {
            {"delete answer for a cure", handler.handle_delete_response(1, vx::Error())},
            {"restore answer for a cure", handler.handle_restore_qentry_response(1, vx::Error())},
            {"quarantine answer for a delete", handler.handle_quarantine_response(2, vx::Error(), vx::QEntry())},
            {"cure answer for a delete", handler.handle_cure_response(2, vx::ScanReport())},
            {"unknown serial", handler.handle_delete_response(7, vx::Error())},
            {"serial zero", handler.handle_cure_response(0, vx::ScanReport())},
        };
        for (const case_t& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.result, vx::make_error_code(vx::EC_INVALID_ARGUMENT));
        }
        // A refused answer must not use up the request, or the right answer could no longer
        // complete it.
        EXPECT_EQ(handler.pending(), 2u);
        // Still answerable by the right kind; a second answer is refused.
        EXPECT_FALSE(handler.handle_cure_response(1, vx::ScanReport()));
        // The first accepted answer removed serial 1 from the pending callbacks, so a repeat looks
        // like an unknown serial and the callback runs only once.
        EXPECT_EQ(handler.handle_cure_response(1, vx::ScanReport()), vx::make_error_code(vx::EC_INVALID_ARGUMENT));
    });
    // The delete was never answered properly, so its callback must not appear.
    EXPECT_EQ(done, (std::vector<std::string>{"cure 0 "}));
}

// Cancels three pending requests, the second of which issues a new one from its callback. The new
// request must not complete within that callback, nor disturb the third, which is still waiting
// its turn.
TEST_F(OpHandler, CancelFailsPendingInSerialOrderAndLaterRequestsOnALaterTurnWithoutSending) {
    std::vector<std::string> inside_cancel;
    in_loop(io, [&] {
        handler.async_delete("/a", tw_file_key_t(1, 1), plain("delete"));
        // This callback issues a new request while the handler is being cancelled.
        handler.async_cure("/b", [&](const vx::Error& e, const vx::ScanReport&) {
            done.push_back("cure " + std::to_string(e.code()));
            handler.async_update_qentry(entry_named("late"), plain("late update"));
            // Copied right after the late request was made: if that one had completed on the spot,
            // "late update 6" would be in the copy.
            inside_cancel = done;
        });
        handler.async_update_qentry(entry_named("c"), plain("update"));
        handler.cancel(vx::make_error_code(vx::EC_LINK_DISCONNECTED));
        EXPECT_EQ(handler.pending(), 0u);
        handler.async_cure("/after", cure_done());
        // The three are the delete, the cure and the update that were pending. The late request
        // and "/after" have failed too, but their callbacks are still waiting on the loop.
        EXPECT_EQ(done.size(), 3u) << "later requests never complete inside the call";
    });
    EXPECT_EQ(inside_cancel, (std::vector<std::string>{"delete 6", "cure 6"}));
    // Lets the posted failures run before the final comparison.
    settle(io);
    // The late update comes before "/after" because its failure was posted first. The two cures
    // can be told apart by the trailing space, which only `cure_done` adds.
    EXPECT_EQ(done, (std::vector<std::string>{"delete 6", "cure 6", "update 6", "late update 6", "cure 6 "}));
    // Neither "late" nor "/after" was sent, as both came once the handler was cancelled.
    EXPECT_EQ(session.sent, (std::vector<std::string>{"delete 1 /a 1:1", "cure 2 /b", "update 3 c"}));
    EXPECT_EQ(handler.pending(), 0u);
}

TEST_F(OpHandler, CancelWithoutAnErrorStillFailsTheRequests) {
    in_loop(io, [&] {
        handler.async_delete("/a", tw_file_key_t(1, 1), plain("delete"));
        // A default error code means success. Passed on unchanged, it would tell the caller that a
        // file was deleted although no client had confirmed it.
        handler.cancel(boost::system::error_code());
    });
    EXPECT_EQ(done, (std::vector<std::string>{"delete " + std::to_string(vx::EC_UNEXPECTED_ERROR)}));
}

// Checks that the failure brings the code's message along with its number, so a caller can report
// it without a lookup of its own.
TEST_F(OpHandler, TheCancellationErrorCarriesItsText) {
    vx::Error got;
    in_loop(io, [&] {
        // Copies the error, since the reference is only promised for the length of the callback.
        handler.async_delete("/a", tw_file_key_t(1, 1), [&](const vx::Error& e) { got = e; });
        handler.cancel(vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    });
    EXPECT_EQ(got.code(), vx::EC_LINK_DISCONNECTED);
    EXPECT_EQ(got.what(), vx::make_error_code(vx::EC_LINK_DISCONNECTED).message());
}

}  // namespace
