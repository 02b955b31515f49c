// The dispatch of one link's messages by their tag, from a table: for every
// tag the link serves, one row says which fields a message of that tag must
// carry, what a missing one raises, the label of that failure, whether the
// request is announced before its fields are checked, and the handler that
// serves it on the link's target (the link itself, or what it hands its
// messages to). Required fields are checked here, once: a handler never
// checks again what its row requires, only what a row cannot say (a count,
// a field inside a field).
//
// `dispatch` finds the row of the message's tag, announces it when the row
// says so, checks its fields and runs its handler. Failures are thrown, never
// answered; what they end is the link's business:
//   - a tag without a row: boost::system::system_error(the table's code for
//     it, its label, or else the tag's display text);
//   - a required field missing (a repeated one: without any entry), or none
//     of the row's one-of group present: system_error(the row's code, the
//     row's label, or else the tag's display text);
//   - whatever the handler throws passes through as it is.
// A table whose rows contradict themselves (two rows of one tag, a field
// number the message does not have, a row without handler) is a programming
// error: its constructor throws std::logic_error.
//
// Lookup is one index by tag. The table is constant once built and may be
// shared by every link of its kind on any thread; each dispatch runs on the
// thread of the link it serves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "error.pb.h"

// Field numbers of a row, held in place: a row is a literal aggregate, so
// rows written with designated initializers may leave its lists out.
class cf_field_numbers_t {
public:
    static constexpr std::size_t capacity = 8;
    constexpr cf_field_numbers_t() noexcept = default;
    // std::length_error beyond `capacity` numbers.
    constexpr cf_field_numbers_t(std::initializer_list<int> numbers) {
        if (numbers.size() > capacity) throw std::length_error("more field numbers than a row holds");
        for (const int number : numbers) numbers_[size_++] = number;
    }
    constexpr const int* begin() const noexcept { return numbers_.data(); }
    constexpr const int* end() const noexcept { return numbers_.data() + size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }

private:
    std::array<int, capacity> numbers_{};
    std::size_t size_ = 0;
};

// One row of a table: the tag it serves and its rules (see the table).
// Rows are written with designated initializers; what a row leaves out
// keeps the default below.
template <class Message, class Target>
struct cf_dispatch_row_t {
    using tag_t = std::decay_t<decltype(std::declval<const Message&>().tag())>;
    // May take the message apart: it is the link's own, parsed for it.
    using handler_t = void (*)(Target& target, Message& message);

    tag_t tag;
    // Field numbers of Message (spelled through its generated
    // k...FieldNumber constants) that must be present.
    cf_field_numbers_t required = {};
    // Field numbers of which at least one must be present; empty: none.
    cf_field_numbers_t one_of = {};
    // What a missing field raises.
    vx::ErrorCode missing = vx::EC_INVALID_ARGUMENT;
    // The label of that failure; null: the tag's display text.
    const char* label = nullptr;
    // The request is announced before its fields are checked, so one that
    // fails the check is still seen.
    bool announced = false;
    handler_t handler = nullptr;
};

template <class Message, class Target>
class cf_dispatch_table_t {
public:
    using row_t = cf_dispatch_row_t<Message, Target>;
    using tag_t = typename row_t::tag_t;
    // Writes the arrival of a request whose row announces it.
    using announce_t = void (*)(Target& target, const std::string& label);

    // What a tag without a row raises: system_error(code, label), the tag's
    // display text when the label is null.
    struct unknown_t {
        vx::ErrorCode code;
        const char* label = nullptr;
    };

    cf_dispatch_table_t(std::vector<row_t> rows, unknown_t unknown, announce_t announce = nullptr)
        : unknown_(unknown), announce_(announce) {
        const google::protobuf::Descriptor* type = Message::descriptor();
        const auto fields = [type](const cf_field_numbers_t& numbers) {
            std::vector<const google::protobuf::FieldDescriptor*> out;
            for (const int number : numbers) {
                const google::protobuf::FieldDescriptor* field = type->FindFieldByNumber(number);
                if (!field) throw std::logic_error(type->full_name() + " has no field " + std::to_string(number));
                out.push_back(field);
            }
            return out;
        };
        entries_.reserve(rows.size());
        for (row_t& row : rows) {
            const int tag = static_cast<int>(row.tag);
            if (tag < 0 || tag > max_tag) throw std::logic_error("a tag out of the table's range");
            if (!row.handler) throw std::logic_error("a row without handler: " + cf_enum_text<tag_t>(tag));
            if (static_cast<std::size_t>(tag) >= index_.size()) index_.resize(static_cast<std::size_t>(tag) + 1, 0);
            if (index_[tag] != 0) throw std::logic_error("two rows of " + cf_enum_text<tag_t>(tag));
            std::string label = row.label ? std::string(row.label) : cf_enum_text<tag_t>(tag);
            entries_.push_back(entry_t{std::move(row), std::move(label), {}, {}});
            entry_t& entry = entries_.back();
            entry.required = fields(entry.row.required);
            entry.one_of = fields(entry.row.one_of);
            index_[tag] = static_cast<std::uint16_t>(entries_.size());
        }
    }

    // The row of `tag`, or null when the link serves no such tag.
    const row_t* find(int tag) const noexcept {
        const entry_t* entry = entry_of(tag);
        return entry ? &entry->row : nullptr;
    }

    // Throws as the table says when `message`'s tag has no row or the
    // message lacks what its row requires; nothing is announced or run.
    void check(const Message& message) const { check(known(message), message); }

    // Serves `message` on `target` as its row says; see the file comment.
    void dispatch(Target& target, Message& message) const {
        const entry_t& entry = known(message);
        if (entry.row.announced && announce_) announce_(target, entry.label);
        check(entry, message);
        entry.row.handler(target, message);
    }

private:
    // Far above any tag a protocol of this suite numbers, so the index stays small.
    static constexpr int max_tag = 4096;

    struct entry_t {
        row_t row;
        std::string label;
        std::vector<const google::protobuf::FieldDescriptor*> required;
        std::vector<const google::protobuf::FieldDescriptor*> one_of;
    };

    const entry_t* entry_of(int tag) const noexcept {
        if (tag < 0 || static_cast<std::size_t>(tag) >= index_.size() || index_[tag] == 0) return nullptr;
        return &entries_[index_[tag] - 1];
    }

    const entry_t& known(const Message& message) const {
        const int tag = static_cast<int>(message.tag());
        if (const entry_t* entry = entry_of(tag)) return *entry;
        cf_throw(unknown_.code, unknown_.label ? std::string(unknown_.label) : cf_enum_text<tag_t>(tag));
    }

    static bool present(const Message& message, const google::protobuf::FieldDescriptor* field) {
        const google::protobuf::Reflection* reflection = message.GetReflection();
        return field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field);
    }

    static void check(const entry_t& entry, const Message& message) {
        bool complete = true;
        for (const google::protobuf::FieldDescriptor* field : entry.required) complete = complete && present(message, field);
        if (complete && !entry.one_of.empty()) {
            complete = false;
            for (const google::protobuf::FieldDescriptor* field : entry.one_of)
                complete = complete || present(message, field);
        }
        if (!complete) cf_throw(entry.row.missing, entry.label);
    }

    std::vector<entry_t> entries_;
    // Tag -> 1 + the entry's position; 0: no row.
    std::vector<std::uint16_t> index_;
    unknown_t unknown_;
    announce_t announce_;
};
