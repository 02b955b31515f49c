#include "cf/wire_budget.h"

#include <climits>
#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using wire = google::protobuf::internal::WireFormatLite;

// Nested deeper than the parser's own limit, the parse fails anyway.
constexpr int max_depth = 100;

class counter_t {
public:
    explicit counter_t(std::size_t limit) : limit_(limit) {}

    // False once the count passes the limit (counting stops there).
    // A message of `type` (or, without one, a group kept as unknown fields)
    // up to the end of the bytes or of its group. The count stops short only
    // where the bytes are no message, which the parser then refuses.
    bool message(const Descriptor* type, CodedInputStream& in, int depth) {
        if (depth > max_depth) return add(limit_ + 1);
        for (;;) {
            const std::uint32_t tag = in.ReadTag();
            if (tag == 0) return true;  // the end, or bytes that are no tag
            const FieldDescriptor* field = type ? field_of(*type, wire::GetTagFieldNumber(tag)) : nullptr;
            switch (wire::GetTagWireType(tag)) {
                case wire::WIRETYPE_LENGTH_DELIMITED:
                    if (field) {
                        if (!length_delimited(*field, in, depth)) return false;
                        continue;
                    }
                    break;
                case wire::WIRETYPE_START_GROUP:
                    // Whatever the field, the parser keeps a group's fields
                    // one by one.
                    if (!add(1) || !message(nullptr, in, depth + 1)) return false;
                    continue;
                case wire::WIRETYPE_END_GROUP:
                    return true;
                default:
                    break;
            }
            if (!add(1)) return false;
            if (!wire::SkipField(&in, tag)) return true;
        }
    }

    std::size_t count() const { return count_; }

private:
    static const FieldDescriptor* field_of(const Descriptor& type, int number) {
        if (const FieldDescriptor* field = type.FindFieldByNumber(number)) return field;
        return type.file()->pool()->FindExtensionByNumber(&type, number);
    }

    bool length_delimited(const FieldDescriptor& field, CodedInputStream& in, int depth) {
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length) || length > INT_MAX) return add(1);
        const auto limit = in.PushLimit(static_cast<int>(length));
        bool below = true;
        if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
            below = add(1) && message(field.message_type(), in, depth + 1);
        } else if (field.is_packable()) {
            below = packed(field, in, length);
        } else {
            below = add(1);
        }
        // What is left of the field (all of it for bytes) is skipped; a field
        // that ends past the bytes leaves the stream at their end.
        in.Skip(in.BytesUntilLimit());
        in.PopLimit(limit);
        return below;
    }

    bool packed(const FieldDescriptor& field, CodedInputStream& in, std::uint32_t length) {
        const std::size_t fixed = fixed_size(field.type());
        if (fixed != 0) return add(length / fixed);
        std::size_t elements = 0;
        const void* data;
        int size;
        while (in.GetDirectBufferPointer(&data, &size)) {
            // A varint ends at each byte whose high bit is clear.
            const auto* p = static_cast<const std::uint8_t*>(data);
            for (int i = 0; i < size; ++i) elements += p[i] < 0x80;
            in.Skip(size);
        }
        return add(elements);
    }

    static std::size_t fixed_size(FieldDescriptor::Type type) {
        switch (type) {
            case FieldDescriptor::TYPE_FIXED32:
            case FieldDescriptor::TYPE_SFIXED32:
            case FieldDescriptor::TYPE_FLOAT:
                return 4;
            case FieldDescriptor::TYPE_FIXED64:
            case FieldDescriptor::TYPE_SFIXED64:
            case FieldDescriptor::TYPE_DOUBLE:
                return 8;
            default:
                return 0;
        }
    }

    bool add(std::size_t n) {
        count_ = n > limit_ - count_ ? limit_ + 1 : count_ + n;
        return count_ <= limit_;
    }

    std::size_t limit_;
    std::size_t count_ = 0;
};

}  // namespace

std::size_t cf_wire_field_count(const Descriptor& type, const void* data, std::size_t size, std::size_t limit) {
    if (size > INT_MAX) return limit + 1;
    CodedInputStream in(static_cast<const std::uint8_t*>(data), static_cast<int>(size));
    counter_t counter(limit);
    counter.message(&type, in, 0);
    return counter.count();
}
