// Display texts of protobuf enum values: the value's `lex` option when present,
// otherwise its name. Reads only immutable descriptors; safe on any thread.
#pragma once

#include <string>
#include <type_traits>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

// The value's `lex` text when the option is present (even when empty), else
// its name. "" for a null descriptor.
std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value);

// The first value (declaration order) whose display text equals `text`
// ignoring case; here an empty `lex` counts as absent, so the name is used.
// Null when none matches.
const google::protobuf::EnumValueDescriptor* cf_enum_value_by_text(
    const google::protobuf::EnumDescriptor& type, const std::string& text);

// Lower-cased display text -> value number; of two values with the same text
// the earlier keeps the key. Empty for a null descriptor.
std::unordered_map<std::string, int> cf_enum_text_table(const google::protobuf::EnumDescriptor* type);

// Display text of a number of the generated enum E, or the number in decimal
// when it is no value of E:  cf_enum_text<vx::ErrorCode>(23).
template <class E>
std::string cf_enum_text(int number) {
    static_assert(google::protobuf::is_proto_enum<E>::value, "a generated protobuf enum");
    const google::protobuf::EnumValueDescriptor* v =
        google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number);
    return v ? cf_enum_value_text(v) : std::to_string(number);
}

// Display text of a value of a generated enum: cf_enum_text(vx::EC_NO_MEMORY).
template <class E, class = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
std::string cf_enum_text(E value) {
    return cf_enum_text<E>(static_cast<int>(value));
}
