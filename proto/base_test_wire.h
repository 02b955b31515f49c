// Hand encoding of protobuf wire bytes for the schema tests, so that parsing
// is checked against bytes a peer could send rather than against our own
// serializer.
#pragma once

#include <cstdint>
#include <string>

namespace base_wire {

inline std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}

// Field `number` as a varint (wire type 0).
inline std::string num(uint32_t number, uint64_t v) {
    return varint(uint64_t{number} << 3) + varint(v);
}

// Field `number` as length-delimited bytes (wire type 2): strings, bytes, messages.
inline std::string len(uint32_t number, const std::string& payload) {
    return varint((uint64_t{number} << 3) | 2) + varint(payload.size()) + payload;
}

}  // namespace base_wire
