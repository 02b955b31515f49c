// Protobuf wire bytes written by hand, for the schema tests: parsing is
// checked against bytes a peer could send rather than against our own
// serializer, and a test can put on the wire what no well-behaved writer
// would (undefined enum numbers, missing required fields, packed encodings,
// two members of one oneof).
//
// Two spellings of the same encoding: free functions that compose by string
// concatenation (`num(1, 4) + len(6, ...)`), and the chaining builder `wire_t`.
// Expected wire images can also be written as hex text (`bytes("0A 00")`).
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw_test {

// A base-128 varint, least significant group first.
inline std::string varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}

// Field `number` as a varint (wire type 0).
inline std::string num(std::uint32_t number, std::uint64_t v) {
    return varint(std::uint64_t{number} << 3) + varint(v);
}

// Field `number` as length-delimited bytes (wire type 2): strings, bytes, messages.
inline std::string len(std::uint32_t number, std::string_view payload) {
    return varint((std::uint64_t{number} << 3) | 2) + varint(payload.size()) + std::string(payload);
}

class wire_t {
public:
    // A varint field (wire type 0).
    wire_t& varint(std::uint32_t field, std::uint64_t value) {
        out_ += num(field, value);
        return *this;
    }
    // A length-delimited field (wire type 2) holding raw bytes.
    wire_t& bytes(std::uint32_t field, std::string_view value) {
        out_ += len(field, value);
        return *this;
    }
    // A nested message field.
    wire_t& message(std::uint32_t field, const wire_t& nested) { return bytes(field, nested.str()); }
    // A packed repeated varint field: one length-delimited record of varints.
    wire_t& packed(std::uint32_t field, const std::vector<std::uint64_t>& values) {
        std::string body;
        for (std::uint64_t v : values) body += tw_test::varint(v);
        return bytes(field, body);
    }

    const std::string& str() const { return out_; }

private:
    std::string out_;
};

// "0A 00 a0 1f" -> the four bytes; blanks are ignored.
inline std::string bytes(const std::string& hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("bad hex digit in test data: " + hex);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits in test data: " + hex);
    return out;
}

// The four bytes above -> "0A 00 A0 1F".
inline std::string hex(const std::string& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace tw_test
