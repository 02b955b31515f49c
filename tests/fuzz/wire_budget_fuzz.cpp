// The field count a client frame is judged by before its parse: whatever
// bytes a client sends, the count never passes the bytes, stops just past
// its limit, and for bytes the full parser takes, is at least what the
// parser builds from them (each field, each element of a repeated one, those
// of nested messages and the unknown fields kept).
//
// Input: one byte that sets the limit, then the frame's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "cf/wire_budget.h"
#include "tarnwick_client_ipc.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

std::size_t unknown_fields(const UnknownFieldSet& set) {
    std::size_t n = 0;
    for (int i = 0; i < set.field_count(); ++i) {
        ++n;
        if (set.field(i).type() == google::protobuf::UnknownField::TYPE_GROUP) n += unknown_fields(set.field(i).group());
    }
    return n;
}

std::size_t parsed_fields(const Message& message) {
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    std::size_t n = unknown_fields(reflection->GetUnknownFields(message));
    for (const FieldDescriptor* field : fields) {
        const bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if (!field->is_repeated()) {
            n += 1 + (nested ? parsed_fields(reflection->GetMessage(message, field)) : 0);
            continue;
        }
        const int size = reflection->FieldSize(message, field);
        n += static_cast<std::size_t>(size);
        for (int i = 0; nested && i < size; ++i) n += parsed_fields(reflection->GetRepeatedMessage(message, field, i));
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    // A small limit now and then makes its edge reachable.
    const std::size_t limit = data[0] < 32 ? data[0] : static_cast<std::size_t>(-2);
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    const auto& type = *tw::ClientMessage::descriptor();
    const std::size_t counted = cf_wire_field_count(type, body, length, limit);
    if (counted > limit + 1) std::abort();
    // Each field takes a byte at least, and a packed element one too.
    if (counted <= limit && counted > length) std::abort();
    if (limit != static_cast<std::size_t>(-2)) return 0;
    tw::ClientMessage parsed;
    if (parsed.ParsePartialFromArray(body, static_cast<int>(length)) && counted < parsed_fields(parsed)) std::abort();
    return 0;
}
