// What the full protobuf parser built of a message, counted as the frame
// field count counts it (cf/wire_budget.h): each field set, each element of a
// repeated one, those of nested messages, and the unknown fields kept (a
// group's own fields too). The reference its tests and fuzz target judge it by.
#pragma once

#include <cstddef>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace tw_test {

inline std::size_t unknown_fields(const google::protobuf::UnknownFieldSet& set) {
    std::size_t n = 0;
    for (int i = 0; i < set.field_count(); ++i) {
        ++n;
        if (set.field(i).type() == google::protobuf::UnknownField::TYPE_GROUP) n += unknown_fields(set.field(i).group());
    }
    return n;
}

inline std::size_t parsed_fields(const google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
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

}  // namespace tw_test
