/*
 * Checks the display text of enum values, the case-blind search and the lower-cased table. The
 * generated enums supply real texts and numbers, while enum_fixture_t supplies what needs a
 * made-up enum: absent, empty and clashing texts. A fixture turns a list of value_spec_t into a
 * file description, builds that in its own pool and hands out the resulting descriptor.
 */
#include "cf/enum_text.h"

#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "annotation.pb.h"
#include "error.pb.h"
#include "log.pb.h"

namespace {

namespace pb = google::protobuf;

struct value_spec_t {
    const char* name;
    int number;
    // nullopt leaves the option off and an empty string sets it to empty. The display function
    // tells the two apart, so the fixture has to as well.
    std::optional<std::string> lex;
};

// Builds an enum with the given values (and `lex` options) in a pool layered
// over the generated one, so the options carry the real `lex` extension.
class enum_fixture_t {
public:
    explicit enum_fixture_t(const std::vector<value_spec_t>& values) : pool_(pb::DescriptorPool::generated_pool()) {
        pb::FileDescriptorProto file;
        file.set_name("enum_fixture.proto");
        file.set_package("fixture");
        // proto2 allows an enum to start at any number. proto3 demands zero first, and the
        // fixtures here start at 1.
        file.set_syntax("proto2");
        file.add_dependency("annotation.proto");
        pb::EnumDescriptorProto* e = file.add_enum_type();
        e->set_name("Fixture");
        for (const auto& v : values) {
            pb::EnumValueDescriptorProto* ev = e->add_value();
            ev->set_name(v.name);
            ev->set_number(v.number);
            if (v.lex) ev->mutable_options()->SetExtension(vx::lex, *v.lex);
        }
        // BuildFile returns null for a description it rejects, and type_ is then null. Each test
        // therefore asserts on type() before using it.
        const pb::FileDescriptor* fd = pool_.BuildFile(file);
        type_ = fd ? fd->FindEnumTypeByName("Fixture") : nullptr;
    }
    const pb::EnumDescriptor* type() const { return type_; }

private:
    // Owns the descriptors that type_ points into, so the fixture must outlive every descriptor
    // taken from it.
    pb::DescriptorPool pool_;
    const pb::EnumDescriptor* type_ = nullptr;
};

TEST(EnumValueText, LexOrName) {
    EXPECT_EQ(cf_enum_value_text(vx::ErrorCode_descriptor()->FindValueByNumber(21)), "Not enough memory");
    EXPECT_EQ(cf_enum_value_text(vx::Log_LogFacility_descriptor()->FindValueByNumber(13)), "Local3");
    // annotation.proto gives its hints no texts.
    EXPECT_EQ(cf_enum_value_text(vx::LexHint_descriptor()->FindValueByNumber(0)), "HINT_NONE");
    EXPECT_EQ(cf_enum_value_text(nullptr), "");
}

TEST(EnumValueText, PresentButEmptyLexIsEmpty) {
    // NAMED and BLANK differ only in whether the option is present: the first shows its name, the
    // second shows nothing.
    enum_fixture_t f({{"NAMED", 1, std::nullopt}, {"BLANK", 2, std::string()}, {"SHOWN", 3, "Shown"}});
    ASSERT_NE(f.type(), nullptr);
    EXPECT_EQ(cf_enum_value_text(f.type()->FindValueByNumber(1)), "NAMED");
    EXPECT_EQ(cf_enum_value_text(f.type()->FindValueByNumber(2)), "");
    EXPECT_EQ(cf_enum_value_text(f.type()->FindValueByNumber(3)), "Shown");
}

TEST(EnumValueByText, IgnoresCase) {
    const pb::EnumDescriptor& codes = *vx::ErrorCode_descriptor();
    // The texts one character short and one too long guard against a match on a prefix.
    const struct {
        const char* text;
        int expected;  // -1: no match
    } rows[] = {
        {"Not enough memory", 21},
        {"NOT ENOUGH MEMORY", 21},
        {"not enough memory", 21},
        {"SUCCESS", 0},
        {"ec_ok", -1},  // EC_OK has a text, so its name does not count
        {"Not enough memor", -1},
        {"Not enough memoryy", -1},
        {"", -1},
    };
    for (const auto& r : rows) {
        const pb::EnumValueDescriptor* v = cf_enum_value_by_text(codes, r.text);
        EXPECT_EQ(v ? v->number() : -1, r.expected) << r.text;
    }
}

TEST(EnumValueByText, NameStandsInForMissingOrEmptyLex) {
    // SECOND is found by its name because its text is empty, but "third" finds nothing because
    // THIRD has a text. THIRD and FOURTH differ only in case, so both spellings give 3, the value
    // declared first.
    enum_fixture_t f({{"FIRST", 1, std::nullopt}, {"SECOND", 2, std::string()}, {"THIRD", 3, "Same"},
                      {"FOURTH", 4, "SAME"}});
    ASSERT_NE(f.type(), nullptr);
    const struct {
        const char* text;
        int expected;
    } rows[] = {{"first", 1}, {"Second", 2}, {"same", 3}, {"SAME", 3}, {"third", -1}, {"", -1}};
    for (const auto& r : rows) {
        const pb::EnumValueDescriptor* v = cf_enum_value_by_text(*f.type(), r.text);
        EXPECT_EQ(v ? v->number() : -1, r.expected) << r.text;
    }
}

TEST(EnumTextTable, LowerCasedTextsEarlierValueWins) {
    // Five values give four keys: "same text" is entered with 3, and the later 4 does not replace
    // it.
    enum_fixture_t f({{"FIRST", 1, std::nullopt}, {"SECOND", 2, std::string()}, {"THIRD", 3, "Same Text"},
                      {"FOURTH", 4, "SAME TEXT"}, {"FIFTH", 5, "Other"}});
    ASSERT_NE(f.type(), nullptr);
    const auto table = cf_enum_text_table(f.type());
    const std::unordered_map<std::string, int> expected{
        {"first", 1}, {"second", 2}, {"same text", 3}, {"other", 5}};
    EXPECT_EQ(table, expected);
    EXPECT_LE(table.max_load_factor(), 1.0f);
}

TEST(EnumTextTable, ErrorCodesAndNull) {
    const auto table = cf_enum_text_table(vx::ErrorCode_descriptor());
    // Holds only while no two error codes share a text ignoring case, since a clash would drop a
    // key. A new code with a text already in use fails here.
    EXPECT_EQ(table.size(), static_cast<std::size_t>(vx::ErrorCode_descriptor()->value_count()));
    EXPECT_EQ(table.at("permission denied"), 24);
    EXPECT_EQ(table.at("success"), 0);
    EXPECT_TRUE(cf_enum_text_table(nullptr).empty());
}

TEST(EnumText, NumbersOfGeneratedEnums) {
    EXPECT_EQ(cf_enum_text(vx::EC_NO_MEMORY), "Not enough memory");
    EXPECT_EQ(cf_enum_text<vx::ErrorCode>(107), "Process terminated by signal");
    // 300 and -2 are not values of the enum, so the number itself comes back in decimal, sign
    // included.
    EXPECT_EQ(cf_enum_text<vx::ErrorCode>(300), "300");
    EXPECT_EQ(cf_enum_text<vx::ErrorCode>(-2), "-2");
    EXPECT_EQ(cf_enum_text(vx::Log::AUTO), "Auto");
}

}  // namespace
