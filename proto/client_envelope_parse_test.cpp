// A peer's frame either parses as a complete envelope or is refused whole:
// undefined tag numbers and required fields missing at any depth must fail
// the parse, so the session code never sees a half-understood message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gd/channel/file/protocol.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tarnwick_vmon_ipc.pb.h"
#include "tests/support/wire.h"

namespace {

using tw_test::wire_t;
using parse_fn = std::function<bool(const std::string&)>;

// Builds protobuf frames by hand and checks whether parsing accepts or refuses them as a whole.
// The function template hides the message type behind one bytes-to-bool signature, so a table can
// hold rows for different envelopes and a loop can call them alike. Each call parses into a fresh
// message, so nothing from an earlier frame can stand in for a missing field. The tables then vary
// the tag, the ids inside a notification and the fields of nested payloads.
template <class M>
parse_fn parser() {
    return [](const std::string& bytes) {
        M m;
        // ParseFromString returns false for malformed bytes and also when a required field is
        // unset at any depth, so this one bool covers both kinds of refusal.
        return m.ParseFromString(bytes);
    };
}

// One row of the tag table. The envelope name serves only the failure message; the parser decides
// which message type is really tested, so the two must be kept in step.
struct tag_case {
    const char* envelope;
    parse_fn parse;
    // Held as a plain integer, not as an enum, because rows need numbers that the envelope's enum
    // does not define.
    uint64_t tag;
    bool parses;
};

// Each frame is well formed apart from its tag: it carries a serial (field 2
// in every envelope) next to the tag under test.
TEST(ClientEnvelopeParse, TagOutsideItsEnumFailsTheWholeFrame) {
    // The envelopes number their tags separately: 34 is refused as a client tag but accepted as a
    // server tag. Refused numbers include 0, values just past an accepted one (72 after 71) and
    // values lying between accepted ones.
    const tag_case cases[] = {
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 1, true},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 71, true},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 0, false},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 6, false},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 34, false},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 64, false},
        {"tw.ClientMessage", parser<tw::ClientMessage>(), 72, false},
        {"tw.ServerMessage", parser<tw::ServerMessage>(), 34, true},
        {"tw.ServerMessage", parser<tw::ServerMessage>(), 5, false},
        {"tw.ServerMessage", parser<tw::ServerMessage>(), 30, false},
        {"tw.ServerMessage", parser<tw::ServerMessage>(), 68, false},
        {"tw.VMON2TarnwickMessage", parser<tw::VMON2TarnwickMessage>(), 5, true},
        {"tw.VMON2TarnwickMessage", parser<tw::VMON2TarnwickMessage>(), 0, false},
        {"tw.VMON2TarnwickMessage", parser<tw::VMON2TarnwickMessage>(), 6, false},
        {"tw.Tarnwick2VMONMessage", parser<tw::Tarnwick2VMONMessage>(), 4, true},
        {"tw.Tarnwick2VMONMessage", parser<tw::Tarnwick2VMONMessage>(), 5, false},
        {"nb.ClientMessage", parser<nb::ClientMessage>(), 4, true},
        {"nb.ClientMessage", parser<nb::ClientMessage>(), 5, false},
        {"nb.ServerMessage", parser<nb::ServerMessage>(), 2, true},
        {"nb.ServerMessage", parser<nb::ServerMessage>(), 3, false},
        {"nb.ServerMessage", parser<nb::ServerMessage>(), 0, false},
    };
    for (const auto& c : cases) {
        // Tag 71 gives the bytes 08 47 10 07: key and value of field 1, then of field 2. A number
        // outside the enum is set aside as an unknown field, which leaves the required tag unset
        // and fails the parse. str() refers into the temporary builder, so the frame must be a
        // copy.
        const std::string frame = wire_t().varint(1, c.tag).varint(2, 7).str();
        EXPECT_EQ(c.parse(frame), c.parses) << c.envelope << " tag " << c.tag;
    }
}

// The frame is just 10 07, a well-formed serial, so the refusal comes from the absent tag and not
// from broken bytes.
TEST(ClientEnvelopeParse, FrameWithoutTagFails) {
    const std::string serial_only = wire_t().varint(2, 7).str();
    EXPECT_FALSE(parser<tw::ClientMessage>()(serial_only));
    EXPECT_FALSE(parser<tw::ServerMessage>()(serial_only));
    EXPECT_FALSE(parser<tw::VMON2TarnwickMessage>()(serial_only));
    EXPECT_FALSE(parser<tw::Tarnwick2VMONMessage>()(serial_only));
    EXPECT_FALSE(parser<nb::ClientMessage>()(serial_only));
    EXPECT_FALSE(parser<nb::ServerMessage>()(serial_only));
}

// Encodes an entry id with any of its three fields left out. Omitting a field writes no bytes at
// all for it, which differs from sending it empty: an empty value would still count as present.
wire_t qentry_id(bool file_id, bool entry_id, bool chunk_id) {
    wire_t id;
    if (file_id)
        id.varint(1, 42);
    if (entry_id)
        id.bytes(2, "6f1c2a9e-entry");
    // The explicit length 3 is needed because the value starts with a zero byte; built from the
    // bare literal, the string would be empty.
    if (chunk_id)
        id.bytes(3, std::string("\x00\x01\xff", 3));
    return id;
}

TEST(ClientEnvelopeParse, VmonQuarantineNotificationNeedsCompleteEntryIds) {
    // Each incomplete id lacks exactly one field, so a failing row points at the field whose
    // requirement changed.
    const struct {
        const char* what;
        wire_t id;
        bool parses;
    } cases[] = {
        {"complete id", qentry_id(true, true, true), true},
        {"no file_id", qentry_id(false, true, true), false},
        {"no entry_id", qentry_id(true, false, true), false},
        {"no chunk_id", qentry_id(true, true, false), false},
    };
    const int kMyQuarantineNotification = tw::VMON2TarnwickMessage::MY_QUARANTINE_NOTIFICATION;
    for (const auto& c : cases) {
        // A complete id first, so a failure is caused by the second one alone.
        const std::string frame = wire_t()
                                      .varint(1, kMyQuarantineNotification)
                                      .message(5, qentry_id(true, true, true))
                                      .message(5, c.id)
                                      .str();
        // The message is parsed here directly instead of through parser(), because the accepted
        // case goes on to read the parsed ids.
        tw::VMON2TarnwickMessage m;
        EXPECT_EQ(m.ParseFromString(frame), c.parses) << c.what;
        // A refused frame can leave the message partly filled, so its contents are read only where
        // parsing is expected to succeed. The size is asserted first because index 1, the id under
        // test, must exist.
        if (c.parses) {
            ASSERT_EQ(m.qentry_ids_size(), 2);
            EXPECT_EQ(m.qentry_ids(1).file_id(), 42);
            EXPECT_EQ(m.qentry_ids(1).chunk_id(), std::string("\x00\x01\xff", 3));
        }
    }
}

// Required fields of nested payloads, each missing in an otherwise valid frame.
TEST(ClientEnvelopeParse, MissingNestedRequiredFieldFailsTheEnvelope) {
    // The chained calls return a reference to the temporary builder, so these are declared as
    // values to copy the bytes; a reference would dangle after the statement. Fields 10 and 11 are
    // the origin and its pid, and each short variant drops one of them.
    const wire_t scan_request_full = wire_t().bytes(1, "/home").varint(10, 3).varint(11, 1234);
    const wire_t scan_request_no_origin = wire_t().bytes(1, "/home").varint(11, 1234);
    const wire_t scan_request_no_pid = wire_t().bytes(1, "/home").varint(10, 3);
    const wire_t virus = wire_t().varint(1, 1).bytes(2, "Eicar-Test");
    const wire_t virus_no_name = wire_t().varint(1, 1);
    // Carries only the text, field 2. The code, field 1, is missing, so wrapping this record in
    // any envelope should fail the parse.
    const wire_t error_no_code = wire_t().bytes(2, "text only");

    // Rows that should fail keep the rest of the frame valid, so the nested gap is the only cause.
    // The scan info row puts its gap two messages deep, and its -1 becomes a ten-byte varint. The
    // undefined result code 99999 is refused like a missing result, since an unknown enum number
    // leaves the required field unset.
    const struct {
        const char* what;
        parse_fn parse;
        std::string frame;
        bool parses;
    } cases[] = {
        {"scan request complete", parser<tw::ClientMessage>(),
         wire_t().varint(1, 1).varint(2, 1).message(3, scan_request_full).str(), true},
        {"scan request without origin", parser<tw::ClientMessage>(),
         wire_t().varint(1, 1).varint(2, 1).message(3, scan_request_no_origin).str(), false},
        {"scan request without origin_pid", parser<tw::ClientMessage>(),
         wire_t().varint(1, 1).varint(2, 1).message(3, scan_request_no_pid).str(), false},
        {"flow path with path", parser<tw::ClientMessage>(),
         wire_t().varint(1, 32).message(33, wire_t().bytes(1, "/a").varint(3, 0)).str(), true},
        {"flow path without path", parser<tw::ClientMessage>(),
         wire_t().varint(1, 32).message(33, wire_t().varint(2, 1).varint(3, 0)).str(), false},
        {"client error without code", parser<tw::ClientMessage>(),
         wire_t().varint(1, 63).varint(2, 9).message(100, error_no_code).str(), false},
        {"scan info report without report", parser<tw::ServerMessage>(),
         wire_t().varint(1, 3).message(4, wire_t().varint(1, 1).varint(2, 2).message(6, wire_t().varint(2, -1))).str(),
         false},
        {"file result complete", parser<nb::ServerMessage>(),
         wire_t().varint(1, 2).varint(2, 1).message(4, wire_t().varint(1, 0).message(2, virus)).str(), true},
        {"file result without result", parser<nb::ServerMessage>(),
         wire_t().varint(1, 2).varint(2, 1).message(4, wire_t().message(2, virus)).str(), false},
        {"file result virus without name", parser<nb::ServerMessage>(),
         wire_t().varint(1, 2).varint(2, 1).message(4, wire_t().varint(1, 0).message(2, virus_no_name)).str(),
         false},
        {"file result with undefined result code", parser<nb::ServerMessage>(),
         wire_t().varint(1, 2).varint(2, 1).message(4, wire_t().varint(1, 99999)).str(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parse(c.frame), c.parses) << c.what;
}

}  // namespace
