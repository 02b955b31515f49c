// Client messages for the tests that drive a session: a well-formed message
// of every tag a session serves (with the fields whose absence ends it), the
// answers a client gives to operation-handler requests, and the ways a peer
// can spoil a message on the wire (a required field dropped, an enumeration
// number the schema does not define, a field of the wrong wire type, a
// nested message cut short). The spoilt bodies are written through the
// message's unknown fields or by hand (wire.h), never by a serializer that
// would refuse them.
//
// Plain functions of their arguments; nothing here fails except on a
// message whose fields the caller named wrongly (a null field descriptor).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "tarnwick_client_ipc.pb.h"
#include "tests/support/frames.h"
#include "tests/support/wire.h"

namespace tw_test {

// A well-formed message of every tag the session serves, in an order in
// which each is accepted by a root session that sent the ones before, with
// the fields whose absence ends the session and the label it is logged with.
struct served_row_t {
    tw::ClientMessage message;
    std::vector<std::string> required;
    std::string label;
    // A missing field is a protocol violation, labelled with the tag.
    bool violation = false;
};

// The rows; listings, proxy and flow paths name `tree`.
inline std::vector<served_row_t> served_rows(const std::string& tree) {
    using m = tw::ClientMessage;
    const auto tagged = [](m::ClientMessageTag tag) {
        m message;
        message.set_tag(tag);
        return message;
    };
    std::vector<served_row_t> rows;
    m start = tagged(m::START_SCAN_REQUEST);
    start.set_serial(1);
    start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    start.mutable_scan_request()->set_origin_pid(1);
    start.mutable_scan_request()->add_included_path("nothing/absolute");
    rows.push_back({start, {"serial", "scan_request"}, "START_SCAN_REQUEST"});
    m interrupt = tagged(m::INTERRUPT_SCAN_REQUEST);
    interrupt.set_task_id(4711);
    rows.push_back({interrupt, {"task_id"}, "INTERRUPT_SCAN_REQUEST"});
    m subscribe = tagged(m::SUBSCRIBE_TO_SCAN_INFO);
    subscribe.mutable_info_options();
    rows.push_back({subscribe, {"info_options"}, "SUBSCRIBE_TO_SCAN_INFO"});
    rows.push_back({tagged(m::UNSUBSCRIBE_FROM_SCAN_INFO), {}, ""});
    m list = tagged(m::LIST_DIR_REQUEST);
    list.set_serial(2);
    list.set_path(tree);
    rows.push_back({list, {"serial", "path"}, "LIST_DIR_REQUEST"});
    m open = tagged(m::OPEN_PROXY);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(77);
    rows.push_back({open, {"origin", "pid"}, "OPEN_PROXY"});
    m options = tagged(m::PROXY_OPTIONS_NOTIFICATION);
    options.mutable_proxy_options();
    rows.push_back({options, {"proxy_options"}, "PROXY_OPTIONS_REQUEST"});
    m ask = tagged(m::PROXY_SCAN_REQUEST);
    ask.set_serial(3);
    ask.set_path(tree);
    rows.push_back({ask, {"serial", "path"}, "PROXY_SCAN_REQUEST"});
    rows.push_back({tagged(m::CLOSE_PROXY_REQUEST), {}, ""});
    rows.push_back({tagged(m::ENUMERATE_DISKS_REQUEST), {}, ""});
    rows.push_back({tagged(m::SUBSCRIBE_TO_THREATS), {}, ""});
    rows.push_back({tagged(m::UNSUBSCRIBE_FROM_THREATS), {}, ""});
    m op = tagged(m::THREAT_OP_REQUEST);
    op.set_serial(4);
    op.set_threat_id(4711);
    op.set_op(vx::THREAT_OP_IGNORE);
    op.set_origin(vx::APP_LINUX_UI);
    op.set_pid(77);
    rows.push_back({op, {"serial", "threat_id", "op", "origin", "pid"}, "THREAT_OP_REQUEST"});
    m sync = tagged(m::THREAT_SYNC_REQUEST);
    sync.set_serial(5);
    sync.set_threat_id(4711);
    sync.set_origin(vx::APP_LINUX_UI);
    sync.set_pid(77);
    rows.push_back({sync, {"serial", "threat_id", "origin", "pid"}, "THREAT_SYNC_REQUEST"});
    m seen = tagged(m::MY_THREAT_NOTIFICATION);
    seen.set_history_id(1);
    rows.push_back({seen, {"history_id"}, "MY_THREAT_NOTIFICATION"});
    rows.push_back({tagged(m::DISCOVERY_QUARANTINE_REQUEST), {}, ""});
    rows.push_back({tagged(m::SUBSCRIBE_TO_QUARANTINE), {}, ""});
    rows.push_back({tagged(m::UNSUBSCRIBE_FROM_QUARANTINE), {}, ""});
    m restore = tagged(m::QUARANTINE_OP_REQUEST);
    restore.set_serial(6);
    restore.set_q_op(vx::QENTRY_ACTION_RESTORE);
    restore.set_file_id(4711);
    rows.push_back({restore, {"serial", "q_op", "file_id"}, "QUARANTINE_OP_REQUEST"});
    m lock = tagged(m::QUARANTINE_LOCK_REQUEST);
    lock.set_serial(7);
    lock.set_file_id(4711);
    rows.push_back({lock, {"serial", "file_id"}, "QUARANTINE_LOCK_REQUEST"});
    m unlock = lock;
    unlock.set_tag(m::QUARANTINE_UNLOCK_REQUEST);
    rows.push_back({unlock, {"serial", "file_id"}, "QUARANTINE_UNLOCK_REQUEST"});
    m open_flow = tagged(m::OPEN_FLOW);
    open_flow.set_origin(vx::APP_LINUX_UI);
    open_flow.set_pid(77);
    rows.push_back({open_flow, {"origin", "pid"}, "OPEN_FLOW", true});
    m flow_options = tagged(m::FLOW_OPTIONS_NOTIFICATION);
    flow_options.add_flow_options()->set_option_set(1);
    rows.push_back({flow_options, {}, ""});
    m flow_data = tagged(m::FLOW_DATA_NOTIFICATION);
    flow_data.add_flow_path()->set_path(tree);
    rows.push_back({flow_data, {}, ""});
    rows.push_back({tagged(m::CLOSE_FLOW_REQUEST), {}, ""});
    m handlers = tagged(m::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_cure(true);
    rows.push_back({handlers, {"handlers"}, "REGISTER_HANDLERS_REQUEST", true});
    return rows;
}

// A client's answer to each kind of handler request, complete as a
// registered handler would send it: serial `serial`, a report for the cure,
// an error for the others.
inline std::vector<tw::ClientMessage> handler_responses(std::uint32_t serial) {
    using m = tw::ClientMessage;
    std::vector<m> out;
    for (const auto tag : {m::HANDLE_CURE_RESPONSE, m::HANDLE_QUARANTINE_RESPONSE, m::HANDLE_DELETE_RESPONSE,
                           m::HANDLE_RESTORE_QENTRY_RESPONSE, m::HANDLE_DISCOVERY_RESPONSE,
                           m::HANDLE_UPDATE_QENTRY_RESPONSE}) {
        m answer;
        answer.set_tag(tag);
        answer.set_serial(serial);
        if (tag == m::HANDLE_CURE_RESPONSE)
            answer.mutable_scan_report()->set_object("/x");
        else
            answer.mutable_error()->set_code(vx::EC_NOT_READY);
        out.push_back(answer);
    }
    return out;
}

// The body of `message` with field `name` sent with another wire type than
// the schema's: a varint where a length-delimited field belongs and the
// reverse.
inline std::string wrong_wire_type_body(const tw::ClientMessage& message, const std::string& name) {
    const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    tw::ClientMessage without = message;
    without.GetReflection()->ClearField(&without, field);
    const bool length_delimited = field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES ||
                                  field->type() == google::protobuf::FieldDescriptor::TYPE_STRING ||
                                  field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE;
    const std::string odd = length_delimited ? num(field->number(), 1) : len(field->number(), "x");
    return without.SerializePartialAsString() + odd;
}

// The same, framed.
inline std::string with_wrong_wire_type(const tw::ClientMessage& message, const std::string& name) {
    return frame(wrong_wire_type_body(message, name));
}

namespace client_messages_detail {

inline std::size_t pick(std::mt19937& random, std::size_t n) { return n ? random() % n : 0; }

// The fields set in `message`.
inline std::vector<const google::protobuf::FieldDescriptor*> set_fields(const google::protobuf::Message& message) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    return fields;
}

// Replaces one singular enumeration field of `message`, or of a singular
// message inside it, with a number its enumeration does not define; false
// when there is none.
inline bool put_undefined_enum(google::protobuf::Message& message, std::mt19937& random) {
    using google::protobuf::FieldDescriptor;
    std::vector<const FieldDescriptor*> enums, nested;
    for (const FieldDescriptor* f : set_fields(message)) {
        if (f->is_repeated()) continue;
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) enums.push_back(f);
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) nested.push_back(f);
    }
    const google::protobuf::Reflection* reflection = message.GetReflection();
    if (!enums.empty() && (nested.empty() || random() % 2)) {
        const FieldDescriptor* f = enums[pick(random, enums.size())];
        int number = static_cast<int>(random() % 100000) - 50000;
        while (f->enum_type()->FindValueByNumber(number)) ++number;
        reflection->ClearField(&message, f);
        // Kept aside by the parser; the field reads as missing.
        reflection->MutableUnknownFields(&message)->AddVarint(f->number(), static_cast<std::uint64_t>(number));
        return true;
    }
    for (std::size_t tries = nested.size(); tries > 0; --tries) {
        const FieldDescriptor* f = nested[pick(random, nested.size())];
        if (put_undefined_enum(*reflection->MutableMessage(&message, f), random)) return true;
    }
    return false;
}

}  // namespace client_messages_detail

// `message` (one of `served_rows` or `handler_responses`) spoilt one way at
// random, as a frame body: a required field dropped, an undefined
// enumeration number, a field of the wrong wire type, a nested message cut
// short, or the body itself cut. A message without what a way needs gets
// another way.
inline std::string spoilt_body(const tw::ClientMessage& message, const std::vector<std::string>& required,
                               std::mt19937& random) {
    using namespace client_messages_detail;
    using google::protobuf::FieldDescriptor;
    const std::string whole = message.SerializePartialAsString();
    const auto fields = set_fields(message);
    for (;;) {
        switch (random() % 5) {
        case 0: {
            // A field dropped: one the row requires, else any (the tag too).
            tw::ClientMessage copy = message;
            const FieldDescriptor* f =
                required.empty() ? fields[pick(random, fields.size())]
                                 : message.GetDescriptor()->FindFieldByName(required[pick(random, required.size())]);
            copy.GetReflection()->ClearField(&copy, f);
            return copy.SerializePartialAsString();
        }
        case 1: {
            tw::ClientMessage copy = message;
            if (put_undefined_enum(copy, random)) return copy.SerializePartialAsString();
            break;
        }
        case 2:
            return wrong_wire_type_body(message, fields[pick(random, fields.size())]->name());
        case 3: {
            std::vector<const FieldDescriptor*> nested;
            for (const FieldDescriptor* f : fields)
                if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) nested.push_back(f);
            if (nested.empty()) break;
            const FieldDescriptor* f = nested[pick(random, nested.size())];
            const google::protobuf::Reflection* reflection = message.GetReflection();
            const google::protobuf::Message& inner =
                f->is_repeated() ? reflection->GetRepeatedMessage(message, f, 0) : reflection->GetMessage(message, f);
            const std::string bytes = inner.SerializePartialAsString();
            if (bytes.empty()) break;
            tw::ClientMessage copy = message;
            copy.GetReflection()->ClearField(&copy, f);
            return copy.SerializePartialAsString() + len(f->number(), bytes.substr(0, pick(random, bytes.size())));
        }
        default:
            return whole.substr(0, pick(random, whole.size()));
        }
    }
}

}  // namespace tw_test
