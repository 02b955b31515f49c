/*
 * Turns protobuf enum values into text and text back into values, working from descriptors alone.
 * Display keeps a `lex` that is present but empty, while both ways back go through match_text,
 * which then falls back to the name.
 */
#include "cf/enum_text.h"

#include <locale>

#include "annotation.pb.h"

namespace {

// The text used for matching: `lex`, or the name when `lex` is absent or empty.
const std::string& match_text(const google::protobuf::EnumValueDescriptor* v) {
    const std::string& lex = v->options().GetExtension(vx::lex);
    return lex.empty() ? v->name() : lex;
}

}  // namespace

std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value) {
    if (!value) return {};
    const auto& options = value->options();
    if (options.HasExtension(vx::lex)) return options.GetExtension(vx::lex);
    return value->name();
}

const google::protobuf::EnumValueDescriptor* cf_enum_value_by_text(
    const google::protobuf::EnumDescriptor& type, const std::string& text) {
    const std::locale loc;
    for (int i = 0; i < type.value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* v = type.value(i);
        const std::string& t = match_text(v);
        // Equal sizes are also what makes text[k] valid in the loop below.
        if (t.size() != text.size()) continue;
        bool equal = true;
        for (std::size_t k = 0; k < t.size() && equal; ++k)
            equal = std::toupper(t[k], loc) == std::toupper(text[k], loc);
        if (equal) return v;
    }
    return nullptr;
}

std::unordered_map<std::string, int> cf_enum_text_table(const google::protobuf::EnumDescriptor* type) {
    std::unordered_map<std::string, int> table;
    table.max_load_factor(1.0f);
    if (!type) return table;
    const std::locale loc;
    for (int i = 0; i < type->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* v = type->value(i);
        std::string key = match_text(v);
        // Lowered one char at a time under the global locale, so a caller must lower its key the
        // same way before looking it up.
        for (char& c : key) c = std::tolower(c, loc);
        table.emplace(std::move(key), v->number());  // keeps the earlier value on a clash
    }
    return table;
}
