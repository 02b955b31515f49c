// Hand-built protobuf wire bytes for schema tests: lets a test put on the
// wire what no well-behaved generated writer would (undefined enum numbers,
// missing required fields, packed encodings, two members of one oneof).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw_test {

class wire_t {
public:
    // A varint field (wire type 0).
    wire_t& varint(uint32_t field, uint64_t value) {
        key(field, 0);
        put_varint(value);
        return *this;
    }
    // A length-delimited field (wire type 2) holding raw bytes.
    wire_t& bytes(uint32_t field, std::string_view value) {
        key(field, 2);
        put_varint(value.size());
        out_.append(value);
        return *this;
    }
    // A nested message field.
    wire_t& message(uint32_t field, const wire_t& nested) { return bytes(field, nested.str()); }
    // A packed repeated varint field: one length-delimited record of varints.
    wire_t& packed(uint32_t field, const std::vector<uint64_t>& values) {
        wire_t body;
        for (uint64_t v : values)
            body.put_varint(v);
        return bytes(field, body.str());
    }

    const std::string& str() const { return out_; }

private:
    void key(uint32_t field, uint32_t wire_type) { put_varint((uint64_t{field} << 3) | wire_type); }
    void put_varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }

    std::string out_;
};

}  // namespace tw_test
