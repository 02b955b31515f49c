// The dispatch table's rules on a real link message (vmon's, which has
// optional, repeated and message fields): which row serves a tag, what each
// kind of missing field raises, what a tag without a row raises, that an
// announced request is seen before its check and that a handler runs only
// after it, and the tables it refuses to build.
#include "cf/dispatch_table.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick_vmon_ipc.pb.h"

namespace {

using message_t = tw::VMON2TarnwickMessage;

// What the rows did, in order.
struct target_t {
    // A handler appends its entry as it runs and the announcer appends "announced <label>", so
    // comparing the whole vector checks the order as well as the set of calls.
    std::vector<std::string> events;
};

using table_t = cf_dispatch_table_t<message_t, target_t>;

// Built at the first call and shared by the tests after it. The lambdas capture nothing and write
// only to the target they are handed, so no events carry over from one dispatch to the next.
const table_t& table() {
    using m = message_t;
    // The first row leaves `missing` and `label` unset to show the defaults, and the second sets
    // both. Designated initializers must follow the declaration order of the members, so a newly
    // used member goes in at its place and not at the end.
    static const table_t table(
        {
            {.tag = m::MY_THREAT_NOTIFICATION,
             .required = {m::kHistoryIdFieldNumber},
             .handler = [](target_t& t, m&) { t.events.push_back("threat"); }},
            {.tag = m::THREATS_OP_RESPONSE,
             .required = {m::kSerialFieldNumber, m::kOpFieldNumber},
             .missing = vx::EC_PROTOCOL_VIOLATION,
             .label = "THREAT ANSWER",
             .announced = true,
             .handler = [](target_t& t, m&) { t.events.push_back("answer"); }},
            {.tag = m::MY_QUARANTINE_NOTIFICATION,
             .required = {m::kQentryIdsFieldNumber},
             .handler = [](target_t& t, m& msg) { t.events.push_back("ids " + std::to_string(msg.qentry_ids_size())); }},
            {.tag = m::QUARANTINE_OP_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .one_of = {m::kQOpFieldNumber, m::kErrorFieldNumber},
             .handler =
                 [](target_t& t, m& msg) {
                     // Serial 13 is the trigger for the test of a handler that throws. Other cases
                     // must use another serial, as they do with 1.
                     if (msg.serial() == 13) throw std::runtime_error("handler broke");
                     t.events.push_back("entry");
                 }},
        },
        {vx::EC_UNEXPECTED_MESSAGE},
        [](target_t& t, const std::string& label) { t.events.push_back("announced " + label); });
    return table;
}

// Only the tag is set, so any other field counts as missing until a test fills it in.
message_t tagged(message_t::MessageTag tag) {
    message_t m;
    m.set_tag(tag);
    return m;
}

// What dispatching `m` did: the events, and the failure's code and text.
struct outcome_t {
    std::vector<std::string> events;
    // Empty when dispatch returned normally, which keeps "did not throw" apart from an error code
    // of value 0.
    std::optional<boost::system::error_code> code;
    std::string what;
};

// Takes the message by value because handlers receive it as non-const, so the caller's copy stays
// as it was. Only boost::system::system_error is turned into an outcome; an exception of another
// kind leaves this function.
outcome_t dispatched(message_t m) {
    target_t target;
    outcome_t out;
    try {
        table().dispatch(target, m);
    } catch (const boost::system::system_error& e) {
        out.code = e.code();
        out.what = e.what();
    }
    // Read after the catch, so what was recorded before a throw is kept. The announced request
    // that then fails its check depends on this: it has both an event and a code.
    out.events = target.events;
    return out;
}

TEST(DispatchTable, EachTagFindsItsOwnRowAndATagWithoutOneFindsNone) {
    using m = message_t;
    for (const auto tag : {m::MY_THREAT_NOTIFICATION, m::THREATS_OP_RESPONSE, m::MY_QUARANTINE_NOTIFICATION,
                           m::QUARANTINE_OP_RESPONSE}) {
        SCOPED_TRACE(cf_enum_text(tag));
        const table_t::row_t* found = table().find(tag);
        // ASSERT rather than EXPECT, since the next line dereferences the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->tag, tag);
    }
    // The first is a tag of the enum that no row names. The others are bare numbers, zero,
    // negative and large, and each must give null too.
    EXPECT_EQ(table().find(m::QUARANTINE_DB_SYNCED), nullptr);
    EXPECT_EQ(table().find(0), nullptr);
    EXPECT_EQ(table().find(-1), nullptr);
    EXPECT_EQ(table().find(100000), nullptr);
}

TEST(DispatchTable, AMessageIsServedOnlyWithWhatItsRowRequires) {
    using m = message_t;
    const auto invalid = vx::make_error_code(vx::EC_INVALID_ARGUMENT);
    const auto violation = vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
    // One message and what must come of it. `events` and `code` are judged separately, because a
    // refused message may still have been announced; `what` counts only when `code` is set.
    struct case_t {
        const char* name;
        // Runs on a message that carries the tag alone, so it shows exactly which fields the case
        // is about.
        std::function<void(message_t&)> fill;
        m::MessageTag tag;
        std::vector<std::string> events;
        std::optional<boost::system::error_code> code;
        std::string what;  // the failure's label, before ": "
    };
    // Presence decides, not value: set_history_id(0) satisfies the row although the id is zero.
    // For a repeated field the size decides: add_qentry_ids() takes it from 0 to 1, and the
    // handler then reports "ids 1".
    const case_t cases[] = {
        {"a required field missing: the row's code, the tag's text for label", [](message_t&) {},
         m::MY_THREAT_NOTIFICATION, {}, invalid, "MY_THREAT_NOTIFICATION"},
        {"a required field present", [](message_t& msg) { msg.set_history_id(0); }, m::MY_THREAT_NOTIFICATION,
         {"threat"}, std::nullopt, ""},
        {"one of two required: the row's own code and label",
         [](message_t& msg) { msg.set_serial(1); }, m::THREATS_OP_RESPONSE, {"announced THREAT ANSWER"}, violation,
         "THREAT ANSWER"},
        {"all required", [](message_t& msg) {
             msg.set_serial(1);
             msg.set_op(vx::THREAT_OP_DELETE);
         },
         m::THREATS_OP_RESPONSE, {"announced THREAT ANSWER", "answer"}, std::nullopt, ""},
        {"a repeated field without entries is missing", [](message_t&) {}, m::MY_QUARANTINE_NOTIFICATION, {},
         invalid, "MY_QUARANTINE_NOTIFICATION"},
        {"a repeated field with one entry is present", [](message_t& msg) { msg.add_qentry_ids(); },
         m::MY_QUARANTINE_NOTIFICATION, {"ids 1"}, std::nullopt, ""},
        {"none of the one-of group", [](message_t& msg) { msg.set_serial(1); }, m::QUARANTINE_OP_RESPONSE, {},
         invalid, "QUARANTINE_OP_RESPONSE"},
        {"the first of the one-of group", [](message_t& msg) {
             msg.set_serial(1);
             msg.set_q_op(vx::QENTRY_ACTION_RESTORE);
         },
         m::QUARANTINE_OP_RESPONSE, {"entry"}, std::nullopt, ""},
        {"the second of the one-of group", [](message_t& msg) {
             msg.set_serial(1);
             // mutable_error() is what makes the message field present, so this case covers
             // presence of a submessage, where q_op covers that of a plain field.
             msg.mutable_error()->set_code(vx::EC_NOT_READY);
         },
         m::QUARANTINE_OP_RESPONSE, {"entry"}, std::nullopt, ""},
        {"the one-of group without the required field", [](message_t& msg) { msg.set_q_op(vx::QENTRY_ACTION_RESTORE); },
         m::QUARANTINE_OP_RESPONSE, {}, invalid, "QUARANTINE_OP_RESPONSE"},
        {"a tag without a row: the table's code, the tag's text", [](message_t&) {}, m::QUARANTINE_DB_SYNCED, {},
         vx::make_error_code(vx::EC_UNEXPECTED_MESSAGE), "QUARANTINE_DB_SYNCED"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        message_t msg = tagged(c.tag);
        c.fill(msg);
        // Works on a copy, so the check further down judges the same unchanged message.
        const outcome_t out = dispatched(msg);
        EXPECT_EQ(out.events, c.events);
        // Two empty optionals are equal, so this also fails when a case expected to succeed
        // throws, or the other way round. Error codes compare by category as well as by number.
        EXPECT_EQ(out.code, c.code);
        if (c.code) {
            // The label comes from the row, the tag or the table, while the message is that of the
            // code. The THREATS_OP_RESPONSE case therefore expects "THREAT ANSWER: " followed by
            // the text of EC_PROTOCOL_VIOLATION.
            EXPECT_EQ(out.what, c.what + ": " + c.code->message());
        }

        // The check alone judges alike, and neither announces nor runs anything.
        std::optional<boost::system::error_code> checked;
        try {
            // check() is given no target, so a row's handler would have nothing to write to.
            // `checked` stays empty when the message passes.
            table().check(msg);
        } catch (const boost::system::system_error& e) {
            checked = e.code();
        }
        EXPECT_EQ(checked, c.code);
    }
}

// Serial and q_op together satisfy the row, so the check passes and the exception can come only
// from the handler. Dispatch is called directly because dispatched() would record a system_error
// instead of letting it out.
TEST(DispatchTable, AHandlersOwnFailurePassesThroughAsItIs) {
    message_t msg = tagged(message_t::QUARANTINE_OP_RESPONSE);
    msg.set_serial(13);
    msg.set_q_op(vx::QENTRY_ACTION_RESTORE);
    target_t target;
    EXPECT_THROW(table().dispatch(target, msg), std::runtime_error);
}

TEST(DispatchTable, ATableThatContradictsItselfIsNotBuilt) {
    using m = message_t;
    // A valid handler that does nothing, so that each table using it has just the one defect under
    // test.
    const auto handler = [](target_t&, message_t&) {};
    EXPECT_THROW(table_t({{.tag = m::MY_THREAT_NOTIFICATION, .handler = handler},
                          {.tag = m::MY_THREAT_NOTIFICATION, .handler = handler}},
                         {vx::EC_UNEXPECTED_MESSAGE}),
                 std::logic_error)
        << "two rows of one tag";
    // The field numbers are looked up when the table is built, so a wrong one shows up before a
    // message is dispatched.
    EXPECT_THROW(table_t({{.tag = m::MY_THREAT_NOTIFICATION, .required = {99}, .handler = handler}},
                         {vx::EC_UNEXPECTED_MESSAGE}),
                 std::logic_error)
        << "a field the message does not have";
    EXPECT_THROW(table_t({{.tag = m::MY_THREAT_NOTIFICATION, .one_of = {98}, .handler = handler}},
                         {vx::EC_UNEXPECTED_MESSAGE}),
                 std::logic_error)
        << "a one-of field the message does not have";
    EXPECT_THROW(table_t({{.tag = m::MY_THREAT_NOTIFICATION}}, {vx::EC_UNEXPECTED_MESSAGE}), std::logic_error)
        << "a row without handler";
    // The list of numbers enforces its own limit, before a table is involved. std::length_error is
    // itself a std::logic_error, so the narrower type is named to tell this refusal from those
    // above.
    EXPECT_THROW(cf_field_numbers_t({1, 2, 3, 4, 5, 6, 7, 8, 9}), std::length_error) << "more fields than a row holds";
}

// Counterpart of the last case above, where the table has no label and the tag's text is used
// instead. Here the second member of the fallback supplies the label.
TEST(DispatchTable, ATagWithoutARowRaisesTheTablesOwnLabelWhenItHasOne) {
    const cf_dispatch_table_t<message_t, target_t> table(
        {{.tag = message_t::MY_THREAT_NOTIFICATION, .handler = [](target_t&, message_t&) {}}},
        {vx::EC_BAD_MESSAGE_FORMAT, "VMON2TarnwickMessage"});
    message_t msg = tagged(message_t::QUARANTINE_DB_SYNCED);
    target_t target;
    try {
        table.dispatch(target, msg);
        // Without this a dispatch that returned normally would skip the catch block, and the test
        // would pass having checked nothing.
        ADD_FAILURE() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT));
        EXPECT_EQ(std::string(e.what()),
                  "VMON2TarnwickMessage: " + vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT).message());
    }
}

}  // namespace
