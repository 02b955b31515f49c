// The neutralizer's chains against a recording delegate that answers on a
// later turn of the loop (or holds its answers for the test to release).
#include "threat_ops/threat_neutralizer.h"

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/scan_error.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/user_lines_clock.h"

namespace {

using threat_ptr = tw_threat_neutralizer_t::threat_ptr;
using checked_file_t = tw_threat_neutralizer_t::checked_file_t;
using tw_test::in_loop;
using tw_test::settle;

// Serves both as a detection report and as the base of failed cure reports: a report that still
// carries a virus and has no new path counts as not cured, even with no error set.
vx::ScanReport infected(const std::string& path) {
    vx::ScanReport report;
    report.set_object(path);
    vx::Virus* virus = report.add_virus();
    virus->set_type(static_cast<vx::VirusType>(1));
    virus->set_name("Test.Signature");
    return report;
}

// The neutralizer picks its chain from the report alone, so make_threat turns these values into
// report fields: an archive entry, the boot flag, or neither.
enum class kind_t { plain, archive_member, boot };

// The default key is shared by the threats of this suite, so two of them with different paths look
// like two names of one inode. The queueing test depends on that.
threat_ptr make_threat(const std::string& path, kind_t kind = kind_t::plain, tw_file_key_t key = {7, 42}) {
    vx::ScanReport report = infected(path);
    if (kind == kind_t::archive_member) {
        report.mutable_archive()->set_type(vx::SE_ARCHIVE);
        report.mutable_archive()->set_name("zip");
    }
    if (kind == kind_t::boot) report.set_boot(true);
    return std::make_shared<tw_threat_t>(0, 10, key, report);
}

// Stands in for the code that touches files. An async call notes itself at once and hands its
// result to answer(), so `calls` shows the order in which the neutralizer asks, not the order in
// which answers arrive. check_access is the exception: it answers synchronously, by returning or
// throwing.
struct recording_delegate_t : tw_threat_neutralizer_t::delegate_t {
    explicit recording_delegate_t(boost::asio::io_context& io) : io(io) {}

    boost::asio::io_context& io;
    // Takes in eliminations, boot cures and access checks too. `turns` leaves out eliminations and
    // boot cures, so tests of rights can compare it without the steps around an act.
    std::vector<std::string> calls;
    // Cures, quarantines and deletions: with whose rights, in whose turn.
    std::vector<std::string> turns;
    // Answers given; an unlisted path is cured / deleted / quarantined.
    std::map<std::string, vx::ScanReport> cure_reports;
    // Default-constructed codes mean success. The first two are passed to the done callback, while
    // access_result is thrown.
    boost::system::error_code quarantine_result, delete_result, access_result;
    // When set, answers wait in `held` for release().
    bool hold = false;
    // First in, first out: release() answers in the order the neutralizer asked.
    std::deque<std::function<void()>> held;

    // Never runs fn itself. The neutralizer therefore doesn't see a done callback run inside the
    // call that started the step, and the tests can tell a first step from what follows it.
    void answer(std::function<void()> fn) {
        if (hold) {
            held.push_back(std::move(fn));
        } else {
            boost::asio::post(io, std::move(fn));
        }
    }
    // Needs a non-empty `held`, so callers that loop check it first. The answer is taken off
    // before it runs, because running it may start the next step, which appends its own answer
    // behind those already waiting.
    void release() {
        auto fn = std::move(held.front());
        held.pop_front();
        fn();
    }
    static std::string path(const threat_ptr& t) { return t->report().object(); }
    // The engine leaves the virus of `path` in place.
    void refuse_cure(const std::string& path) {
        vx::ScanReport failed = infected(path);
        failed.set_error(vx::SE_CAN_NOT_BE_CURED);
        // The entry stays until it is overwritten, so repeated cures of the same path keep failing
        // without being set up again.
        cure_reports[path] = failed;
    }

    // Whose credentials an act or a check carries.
    static std::string as(const tw_credentials_ptr& user) { return user ? user->to_string() : "root"; }

    void async_delete(const threat_ptr& t, std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                      checked_file_t, tw_threat_neutralizer_t::error_done_t done) override {
        calls.push_back("delete " + path(t) + " uid " + std::to_string(uid));
        turns.push_back("delete uid " + std::to_string(uid) + " as " + as(user) + " turn " + std::to_string(turn_uid));
        // delete_result is read when the answer runs, not when it is queued, and so is
        // quarantine_result. A cure report is copied at the time of the call instead.
        answer([this, done] { done(delete_result); });
    }
    void async_cure(const threat_ptr& t, std::uint32_t uid, const tw_credentials_ptr& user, std::uint32_t turn_uid,
                    tw_threat_neutralizer_t::report_done_t done) override {
        calls.push_back("cure " + path(t));
        turns.push_back("cure uid " + std::to_string(uid) + " as " + as(user) + " turn " + std::to_string(turn_uid));
        // Without an entry in cure_reports the cure succeeds: cured is set and no virus is left.
        // An entry replaces this report as a whole rather than being merged into it.
        vx::ScanReport report;
        report.set_object(path(t));
        report.set_cured(true);
        if (const auto it = cure_reports.find(path(t)); it != cure_reports.end()) report = it->second;
        answer([done, report] { done(report); });
    }
    // Boot cures end in failure here whatever cure_reports holds: the virus is still listed and
    // the error is set. A test that needs a boot cure event can only get a failed one.
    void async_cure_boot(const threat_ptr& t, bool shell_trace, tw_threat_neutralizer_t::report_done_t done) override {
        calls.push_back("cure boot " + path(t) + (shell_trace ? " trace" : ""));
        vx::ScanReport report = infected(path(t));
        report.set_boot(true);
        report.set_error(vx::SE_CAN_NOT_BE_CURED);
        answer([done, report] { done(report); });
    }
    void async_quarantine(const threat_ptr& t, std::uint32_t uid, const tw_credentials_ptr& user,
                          std::uint32_t turn_uid, checked_file_t, tw_threat_neutralizer_t::error_done_t done) override {
        calls.push_back("quarantine " + path(t));
        turns.push_back("quarantine uid " + std::to_string(uid) + " as " + as(user) + " turn " +
                        std::to_string(turn_uid));
        answer([this, done] { done(quarantine_result); });
    }
    void async_eliminate(const threat_ptr& t, tw_threat_neutralizer_t::error_done_t done) override {
        calls.push_back("eliminate " + path(t));
        answer([done] { done({}); });
    }
    // The call is noted before the throw, so a refused check still shows in `calls`. It has no
    // turn uid to record, which is why the expected "check" entries end after the credentials.
    checked_file_t check_access(const threat_ptr& t, std::uint32_t uid, const tw_credentials_ptr& user,
                                vx::Application, vx::ThreatOp) override {
        calls.push_back("check access " + path(t) + " uid " + std::to_string(uid));
        turns.push_back("check uid " + std::to_string(uid) + " as " + as(user));
        if (access_result) throw boost::system::system_error(access_result);
        return nullptr;
    }
};

// The order of the members matters: the delegate keeps a reference to io, and the neutralizer gets
// both io and the delegate's address. Being declared later, the neutralizer is also destroyed
// before them.
struct ThreatNeutralizer : ::testing::Test {
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
    recording_delegate_t delegate{io};
    tw_threat_neutralizer_t neutralizer{io, &delegate};
    std::vector<std::string> completed;

    // The callback appends its label and ignores the threat. Comparing `completed` with a
    // one-element vector thus catches a completion that is missing as well as one that came twice.
    tw_threat_neutralizer_t::completion_t note(std::string name) {
        return [this, name](const threat_ptr&) { completed.push_back(name); };
    }
};

// Lets the case tables name an entry point as data. run_op maps a value to the call and fills in
// the arguments that the tables don't vary.
enum class op_t { cure, cure_or_quarantine, cure_or_delete, quarantine, delete_, ignore };

// The credentials a request of `uid`'s rights acts with: none for root's.
tw_credentials_ptr credentials_of(std::uint32_t uid, std::vector<std::uint32_t> groups = {}) {
    // The delegate prints a null pointer as "root", so expected strings with "as root" mean that
    // no credentials were passed.
    if (uid == 0) return nullptr;
    // The uid doubles as the gid, which is where "uid=1000 gid=1000" in the expected strings comes
    // from.
    return std::make_shared<const tw_credentials_t>(uid, uid, std::move(groups));
}

// Runs `op` for a request of `uid`'s rights (acting as `user`, by default
// credentials_of(uid)) from a session of `turn_uid`'s socket.
void run_op(tw_threat_neutralizer_t& n, op_t op, const threat_ptr& t, tw_threat_neutralizer_t::completion_t done,
            std::uint32_t uid = 500, std::uint32_t turn_uid = 500, tw_credentials_ptr user = nullptr) {
    // A null user with a non-zero uid can't be passed through this helper, since it is filled in
    // here. For uid 0 it stays null.
    if (!user) user = credentials_of(uid);
    switch (op) {
    // The false is the shell trace flag, which the delegate shows as " trace" for a boot cure. The
    // boot failure test calls cure() directly to pass true.
    case op_t::cure: return n.cure(t, vx::APP_HUBD, 11, false, uid, user, turn_uid, std::move(done));
    case op_t::cure_or_quarantine:
        return n.cure_or_quarantine(t, vx::APP_HUBD, 11, uid, user, turn_uid, nullptr, std::move(done));
    case op_t::cure_or_delete:
        return n.cure_or_delete(t, vx::APP_HUBD, 11, uid, user, turn_uid, nullptr, std::move(done));
    case op_t::quarantine: return n.quarantine(t, vx::APP_HUBD, 11, uid, user, turn_uid, nullptr, std::move(done));
    case op_t::delete_: return n.delete_(t, vx::APP_HUBD, 11, uid, user, turn_uid, nullptr, std::move(done));
    case op_t::ignore: return n.ignore(t, vx::APP_HUBD, 11, uid, user, turn_uid, std::move(done));
    }
}

TEST_F(ThreatNeutralizer, EachEntryPointRunsItsChainOrSkipsByTheKindOfThreat) {
    // On a plain file an elimination comes before and after the act. An archive member goes
    // straight to its quarantine or deletion, so its rows hold `q` or `d` alone.
    const std::string e = "eliminate /f", q = "quarantine /f", d = "delete /f uid 500";
    struct case_t {
        const char* name;
        op_t op;
        kind_t kind;
        std::vector<std::string> calls;  // empty: skipped
        std::vector<cf_event_t> events;
    };
    // The default cure report is a success, so the combined operations on a plain file stop after
    // the cure and their rows equal that of "cure plain". Skipped rows expect no call and no
    // event, yet the loop below still requires their completion.
    const std::vector<case_t> cases = {
        {"cure plain", op_t::cure, kind_t::plain, {e, "cure /f", e}, {cf_event_cure}},
        {"cure member", op_t::cure, kind_t::archive_member, {}, {}},
        {"cure boot", op_t::cure, kind_t::boot, {"cure boot /f"}, {cf_event_cure}},
        {"cure or quarantine plain", op_t::cure_or_quarantine, kind_t::plain, {e, "cure /f", e}, {cf_event_cure}},
        {"cure or quarantine member", op_t::cure_or_quarantine, kind_t::archive_member, {}, {}},
        {"cure or quarantine boot", op_t::cure_or_quarantine, kind_t::boot, {}, {}},
        {"cure or delete plain", op_t::cure_or_delete, kind_t::plain, {e, "cure /f", e}, {cf_event_cure}},
        {"cure or delete member", op_t::cure_or_delete, kind_t::archive_member, {}, {}},
        {"cure or delete boot", op_t::cure_or_delete, kind_t::boot, {}, {}},
        {"quarantine plain", op_t::quarantine, kind_t::plain, {e, q, e}, {cf_event_quarantine}},
        {"quarantine member", op_t::quarantine, kind_t::archive_member, {q}, {cf_event_quarantine}},
        {"quarantine boot", op_t::quarantine, kind_t::boot, {}, {}},
        {"delete plain", op_t::delete_, kind_t::plain, {e, d, e}, {cf_event_delete}},
        {"delete member", op_t::delete_, kind_t::archive_member, {d}, {cf_event_delete}},
        {"delete boot", op_t::delete_, kind_t::boot, {}, {}},
        {"ignore plain", op_t::ignore, kind_t::plain, {"check access /f uid 500"}, {cf_event_ignore}},
        {"ignore boot", op_t::ignore, kind_t::boot, {"check access /f uid 500"}, {cf_event_ignore}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives for the whole table, so what an earlier row recorded must go first.
        // The threat is made anew for the same reason, as events pile up in it.
        delegate.calls.clear();
        completed.clear();
        const threat_ptr threat = make_threat("/f", c.kind);
        in_loop(io, [&] { run_op(neutralizer, c.op, threat, note("done")); });
        EXPECT_TRUE(completed.empty()) << "never completed inside the entry point";
        settle(io);
        EXPECT_EQ(completed, std::vector<std::string>{"done"});
        EXPECT_EQ(delegate.calls, c.calls);
        std::vector<cf_event_t> events;
        // Origin and pid must be those given to the entry point. A new event starts with APP_OTHER
        // and -1, so a chain that forgot to fill them in would fail here.
        for (const auto& event : threat->events) {
            events.push_back(event.code);
            EXPECT_EQ(event.origin, vx::APP_HUBD);
            EXPECT_EQ(event.origin_pid, 11);
        }
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(ThreatNeutralizer, TheCureReportDecidesTheEventAndTheLogLines) {
    // Clearing the virus leaves a report with just its object, neither cured nor infected. Each
    // edit then adds only what its case is about, and the empty edit gives the "nothing found"
    // case.
    auto report = [](auto edit) {
        vx::ScanReport r = infected("/f");
        r.clear_virus();
        edit(r);
        return r;
    };
    struct case_t {
        const char* name;
        vx::ScanReport report;
        int error;
        bool neutralized;
        std::vector<std::string> lines;
    };
    // The virus that is left decides where the engine gave no error: "virus left" sets none and
    // still maps to SE_CAN_NOT_BE_CURED. An error that the engine did set is kept, as
    // SE_ENGINE_CRASH shows. With no virus, no error and no cured flag, the file is taken to have
    // changed since its detection.
    const std::vector<case_t> cases = {
        {"cured", report([](vx::ScanReport& r) { r.set_cured(true); }), vx::EC_OK, true,
         {"Notice: Cured: \"/f\""}},
        {"nothing found", report([](vx::ScanReport&) {}), vx::EC_FILE_WAS_CHANGED, false,
         {"Error: No virus found during cure: \"/f\""}},
        {"virus left", report([](vx::ScanReport& r) { *r.add_virus() = infected("/f").virus(0); }),
         cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED), false,
         {"Error: Cure failed: SE_CAN_NOT_BE_CURED: \"/f\""}},
        {"engine error in an item",
         report([](vx::ScanReport& r) {
             r.set_error(vx::SE_ENGINE_CRASH);
             r.add_item()->set_object("inner");
         }),
         cf_scan_error_to_proto(vx::SE_ENGINE_CRASH), false, {"Error: Cure failed: SE_ENGINE_CRASH: \"/f\""}},
        {"virus moved away",
         report([](vx::ScanReport& r) {
             *r.add_virus() = infected("/f").virus(0);
             // The new path turns the same leftover virus into a neutralized threat, because the
             // file no longer lies at /f. The error is recorded all the same, and the two log
             // lines name the old path and the new one respectively.
             r.set_new_path("/moved/f");
         }),
         cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED), true,
         {"Notice: Cured: \"/f\"", "Error: Cure failed: SE_CAN_NOT_BE_CURED: \"/moved/f\""}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.cure_reports["/f"] = c.report;
        const threat_ptr threat = make_threat("/f");
        log->clear();
        // Turn uid 0 matters: "virus left" and "virus moved away" both write a "Cure failed" line,
        // and for another user's socket the second within a minute would be dropped.
        in_loop(io, [&] { neutralizer.cure(threat, vx::APP_HUBD, 11, false, 0, nullptr, 0, note("done")); });
        settle(io);
        ASSERT_EQ(threat->events.size(), 1u);
        const tw_threat_t::event_t& event = threat->events[0];
        EXPECT_EQ(event.code, cf_event_cure);
        EXPECT_EQ(event.error.code(), c.error);
        EXPECT_EQ(event.neutralized, c.neutralized);
        // Comparing the serialized bytes shows that the event keeps the delegate's whole report,
        // not just the fields that decided the outcome.
        EXPECT_EQ(event.report.SerializeAsString(), c.report.SerializeAsString());
        // The filter drops lines about other steps, such as the eliminations. The vectors are then
        // compared whole, so an extra cure line or a changed order fails as well.
        std::vector<std::string> lines;
        for (const std::string& line : log->lines())
            if (line.find("Cure") != std::string::npos || line.find("cure") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ThreatNeutralizer, ABootCureThatFailsIsRecordedWithItsMappedError) {
    const threat_ptr threat = make_threat("/dev/ada0", kind_t::boot);
    in_loop(io, [&] { neutralizer.cure(threat, vx::APP_HUBD, 11, true, 0, nullptr, 0, note("done")); });
    settle(io);
    // The single entry shows that no elimination surrounds a boot cure and that the trace flag
    // reached the delegate.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"cure boot /dev/ada0 trace"});
    ASSERT_EQ(threat->events.size(), 1u);
    EXPECT_FALSE(threat->events[0].neutralized);
    EXPECT_EQ(threat->events[0].error.code(), cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED));
    EXPECT_TRUE(log->has("Error: Boot cure failed: SE_CAN_NOT_BE_CURED: \"/dev/ada0\""));
}

// Both steps leave an event in the same threat, oldest first. For /bad the cure adds one with
// neutralized false and the fallback one with true, giving {false, true}; for /good the chain ends
// after {true}.
TEST_F(ThreatNeutralizer, CombinedOperationsFallBackOnlyWhenTheCureFails) {
    delegate.refuse_cure("/bad");
    struct case_t {
        const char* name;
        op_t op;
        const char* path;
        std::vector<cf_event_t> events;
        std::vector<bool> neutralized;
    };
    const std::vector<case_t> cases = {
        {"quarantine after failed cure", op_t::cure_or_quarantine, "/bad", {cf_event_cure, cf_event_quarantine},
         {false, true}},
        {"no quarantine after cure", op_t::cure_or_quarantine, "/good", {cf_event_cure}, {true}},
        {"delete after failed cure", op_t::cure_or_delete, "/bad", {cf_event_cure, cf_event_delete}, {false, true}},
        {"no delete after cure", op_t::cure_or_delete, "/good", {cf_event_cure}, {true}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Events aren't cleared by the neutralizer, so reusing a threat across rows would mix the
        // history of one case into the next.
        const threat_ptr threat = make_threat(c.path);
        in_loop(io, [&] { run_op(neutralizer, c.op, threat, note("done")); });
        settle(io);
        std::vector<cf_event_t> events;
        std::vector<bool> neutralized;
        for (const auto& event : threat->events) {
            events.push_back(event.code);
            neutralized.push_back(event.neutralized);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(neutralized, c.neutralized);
    }
}

TEST_F(ThreatNeutralizer, DeleteAndQuarantineOutcomesAreRecordedAndLogged) {
    struct case_t {
        const char* name;
        op_t op;
        boost::system::error_code result;
        bool neutralized;
        std::string line;
    };
    // A file that is already missing counts as deleted, whether the code comes from the system
    // category or from the suite's own. EACCES stands for a real failure, and its message is taken
    // from the code because the text differs between platforms.
    const auto enoent = boost::system::error_code(ENOENT, boost::system::system_category());
    const auto eacces = boost::system::error_code(EACCES, boost::system::system_category());
    const std::vector<case_t> cases = {
        {"deleted", op_t::delete_, {}, true, "Notice: Deleted: \"/f\""},
        {"already gone", op_t::delete_, enoent, true, "Notice: Deleted: \"/f\""},
        {"gone, suite code", op_t::delete_, vx::make_error_code(vx::EC_NO_SUCH_ENTRY), true, "Notice: Deleted: \"/f\""},
        {"delete refused", op_t::delete_, eacces, false, "Error: Delete failed: " + eacces.message() + ": \"/f\""},
        {"quarantined", op_t::quarantine, {}, true, "Notice: Quarantined: \"/f\""},
        {"quarantine failed", op_t::quarantine, eacces, false,
         "Error: Quarantine failed: " + eacces.message() + ": \"/f\""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Both results are set, and the row's operation decides which one is read. The failing
        // rows run for socket 500, but they are of different kinds, so the limit of one line a
        // minute drops neither.
        delegate.delete_result = delegate.quarantine_result = c.result;
        const threat_ptr threat = make_threat("/f");
        log->clear();
        in_loop(io, [&] { run_op(neutralizer, c.op, threat, note("done")); });
        settle(io);
        ASSERT_EQ(threat->events.size(), 1u);
        EXPECT_EQ(threat->events[0].neutralized, c.neutralized);
        // The mapped code is recorded for successes and failures alike. An "already gone" deletion
        // is therefore neutralized and still carries the mapped ENOENT, so `neutralized` can't be
        // worked out from the error.
        EXPECT_EQ(threat->events[0].error.code(), cf_proto_error_from_code(c.result));
        EXPECT_TRUE(log->has(c.line));
    }
}

TEST_F(ThreatNeutralizer, ARefusedIgnoreRecordsTheRefusal) {
    // check_access throws this code. The neutralizer has to catch it, store it in an ignore event
    // and still complete, or the requester would wait for an answer that never comes.
    delegate.access_result = vx::make_error_code(vx::EC_PERMISSION_DENIED);
    const threat_ptr threat = make_threat("/f");
    in_loop(io, [&] { neutralizer.ignore(threat, vx::APP_HUBD, 11, 500, credentials_of(500), 500, note("done")); });
    EXPECT_TRUE(delegate.calls.empty()) << "the access check runs on a later turn";
    settle(io);
    ASSERT_EQ(threat->events.size(), 1u);
    EXPECT_EQ(threat->events[0].code, cf_event_ignore);
    EXPECT_FALSE(threat->events[0].neutralized);
    EXPECT_EQ(threat->events[0].error.code(), vx::EC_PERMISSION_DENIED);
    EXPECT_EQ(completed, std::vector<std::string>{"done"});
}

// A user a token raised to root's rights acts with them, yet its cures,
// quarantines and deletions queue at the shared workers in its socket's turn,
// as one user among others.
TEST_F(ThreatNeutralizer, ATokenRaisedUsersActionsTakeItsSocketsTurnWithRootsRights) {
    // With the cure refused, the combined rows go on to their second step, which shows that the
    // fallback keeps the same rights and turn as the cure before it.
    delegate.refuse_cure("/f");
    struct case_t {
        const char* name;
        op_t op;
        std::vector<std::string> turns;
    };
    const std::string cure = "cure uid 0 as root turn 1000";
    const std::vector<case_t> cases = {
        {"cure", op_t::cure, {cure}},
        {"quarantine", op_t::quarantine, {"quarantine uid 0 as root turn 1000"}},
        {"delete", op_t::delete_, {"delete uid 0 as root turn 1000"}},
        {"cure or quarantine", op_t::cure_or_quarantine, {cure, "quarantine uid 0 as root turn 1000"}},
        {"cure or delete", op_t::cure_or_delete, {cure, "delete uid 0 as root turn 1000"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.turns.clear();
        // Uid 0 makes run_op pass no credentials, while turn uid 1000 names the socket. If the two
        // were mixed up along the chain, the strings would read "uid 1000" or "turn 0".
        in_loop(io, [&] { run_op(neutralizer, c.op, make_threat("/f"), note("done"), 0, 1000); });
        settle(io);
        EXPECT_EQ(delegate.turns, c.turns);
    }
}

// A user's acts and checks carry its credentials, supplementary groups and
// all, as the session handed them: with those the kernel decides for it.
TEST_F(ThreatNeutralizer, AUsersActsAndChecksCarryItsCredentials) {
    delegate.refuse_cure("/f");
    // The groups go in as 20, 7 and are expected as "7,20", so the comparison doesn't depend on
    // the order in which they were given.
    const tw_credentials_ptr user = credentials_of(1000, {20, 7});
    const std::string as = " as uid=1000 gid=1000 groups=7,20";
    const std::string cure = "cure uid 1000" + as + " turn 1000";
    struct case_t {
        const char* name;
        op_t op;
        std::vector<std::string> turns;
    };
    const std::vector<case_t> cases = {
        {"cure", op_t::cure, {cure}},
        {"quarantine", op_t::quarantine, {"quarantine uid 1000" + as + " turn 1000"}},
        {"delete", op_t::delete_, {"delete uid 1000" + as + " turn 1000"}},
        {"cure or quarantine", op_t::cure_or_quarantine, {cure, "quarantine uid 1000" + as + " turn 1000"}},
        {"ignore", op_t::ignore, {"check uid 1000" + as}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.turns.clear();
        // The user is passed explicitly because credentials_of(1000), the default in run_op, has
        // no supplementary groups and would yield different strings.
        in_loop(io, [&] { run_op(neutralizer, c.op, make_threat("/f"), note("done"), 1000, 1000, user); });
        settle(io);
        EXPECT_EQ(delegate.turns, c.turns);
    }
}

// The Error lines of failed actions count against the socket that asked:
// a user a token raised to root's rights writes one a minute of each kind,
// while root's own socket writes every one.
TEST_F(ThreatNeutralizer, FailuresAreLoggedOnceAMinuteForTheAskingSocketEvenWithRootsRights) {
    // The test gives the clock one time point and never moves it on, so the repeated failures fall
    // into the same minute however slowly the test runs.
    const tw_test::user_lines_clock_t clock(std::chrono::steady_clock::time_point{});
    const auto eacces = boost::system::error_code(EACCES, boost::system::system_category());
    delegate.quarantine_result = delegate.delete_result = delegate.access_result = eacces;
    delegate.refuse_cure("/f");
    // With neither a virus nor the cured flag, this report leads to the "No virus found during
    // cure" line.
    vx::ScanReport clean;
    clean.set_object("/clean");
    delegate.cure_reports["/clean"] = clean;
    struct case_t {
        const char* name;
        op_t op;
        const char* path;
        std::string line;
        kind_t kind = kind_t::plain;
    };
    const std::vector<case_t> cases = {
        {"cure failed", op_t::cure, "/f", "Error: Cure failed: "},
        {"boot cure failed", op_t::cure, "/boot", "Error: Boot cure failed: ", kind_t::boot},
        {"nothing found", op_t::cure, "/clean", "Error: No virus found during cure: "},
        {"quarantine failed", op_t::quarantine, "/f", "Error: Quarantine failed: "},
        {"delete failed", op_t::delete_, "/f", "Error: Delete failed: "},
        {"ignore failed", op_t::ignore, "/f", "Error: Ignore failed: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // This empties the captured lines, not the limiter. Later rows still get their first line
        // from the same socket within the same minute, which shows that the kinds of failure are
        // limited separately.
        log->clear();
        for (int i = 0; i < 3; ++i) {
            in_loop(io, [&] { run_op(neutralizer, c.op, make_threat(c.path, c.kind), note("user"), 0, 1000); });
            settle(io);
        }
        // Three failures asked for by socket 1000 with root's rights leave one line. Limiting by
        // the rights' uid would have treated them as root's and left three.
        EXPECT_EQ(log->lines_starting(c.line).size(), 1u);
        for (int i = 0; i < 2; ++i) {
            in_loop(io, [&] { run_op(neutralizer, c.op, make_threat(c.path, c.kind), note("root"), 0, 0); });
            settle(io);
        }
        // One line from the user plus two from root's socket make three, so the user's used-up
        // allowance doesn't silence root.
        EXPECT_EQ(log->lines_starting(c.line).size(), 3u);
    }
}

TEST_F(ThreatNeutralizer, OperationsOnOneFileRunInTurnWhileAnotherPathOfTheSameInodeRunsAtOnce) {
    // Held answers let the test step through the chains one answer at a time and see which
    // operation starts while another is still under way.
    delegate.hold = true;
    const threat_ptr first = make_threat("/f");
    const threat_ptr second = make_threat("/f");
    const threat_ptr link = make_threat("/link");  // same device and inode
    in_loop(io, [&] {
        neutralizer.quarantine(first, vx::APP_HUBD, 11, 0, nullptr, 0, nullptr, note("first"));
        neutralizer.delete_(second, vx::APP_HUBD, 11, 0, nullptr, 0, nullptr, note("second"));
        neutralizer.quarantine(link, vx::APP_HUBD, 11, 0, nullptr, 0, nullptr, note("link"));
    });
    // The first step of the idle files ran inside the entry points.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"eliminate /f", "eliminate /link"}));
    while (!delegate.held.empty()) in_loop(io, [&] { delegate.release(); });
    // The fifth entry closes the quarantine of `first`; only after its answer does `second` open
    // with the seventh. The chain of `link` interleaves with that of `first` from the start,
    // though both have the same file key.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"eliminate /f", "eliminate /link", "quarantine /f",
                                                        "quarantine /link", "eliminate /f", "eliminate /link",
                                                        "eliminate /f", "delete /f uid 0", "eliminate /f"}));
    // `link` was asked for last but finishes before `second`, which had to wait for `first`.
    EXPECT_EQ(completed, (std::vector<std::string>{"first", "link", "second"}));
}

// Covers an operation in the middle of its chain, one queued behind it, a skipped one whose
// completion is still due, and one that arrives after the shutdown.
TEST_F(ThreatNeutralizer, AfterShutdownNothingCompletesAndNoEventIsAdded) {
    delegate.hold = true;
    const threat_ptr running = make_threat("/f");
    const threat_ptr waiting = make_threat("/f");
    const threat_ptr skipped = make_threat("/m", kind_t::archive_member);
    in_loop(io, [&] {
        neutralizer.quarantine(running, vx::APP_HUBD, 11, 0, nullptr, 0, nullptr, note("running"));
        neutralizer.quarantine(waiting, vx::APP_HUBD, 11, 0, nullptr, 0, nullptr, note("waiting"));
    });
    in_loop(io, [&] { delegate.release(); });  // elimination done, quarantine asked
    // The skipped cure has nothing to run, but its completion is left for a later turn. Shutting
    // down within the same turn catches it while it is pending.
    in_loop(io, [&] {
        neutralizer.cure(skipped, vx::APP_HUBD, 11, false, 0, nullptr, 0, note("skipped"));
        neutralizer.shutdown();
    });
    // The quarantine's answer arrives after the shutdown and must lead nowhere. Should the chain
    // go on, its next step would be held too, released by this loop and seen in `calls`.
    in_loop(io, [&] {
        while (!delegate.held.empty()) delegate.release();
        neutralizer.ignore(make_threat("/late"), vx::APP_HUBD, 11, 0, nullptr, 0, note("late"));
    });
    settle(io);
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(running->events.empty());
    EXPECT_TRUE(waiting->events.empty());
    // There is no closing elimination for `running`, no opening one for `waiting`, and no access
    // check for /late.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"eliminate /f", "quarantine /f"}));
    // Only the elimination's log line survives the shutdown.
    EXPECT_TRUE(log->lines_starting("Notice:").empty());
}

}  // namespace
