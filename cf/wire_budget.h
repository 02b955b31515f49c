// The count of what a protobuf message's wire bytes would make the parser
// build, taken before the parse.
//
// A frame is bounded in bytes, but what the parser builds from it is not:
// each element of a repeated field becomes an object of its own (a string of
// 32 bytes, a nested message of about 60, a slot in its field's array), so a
// frame of many tiny elements parses into about ten times its size. A peer
// that may send such frames is held to a count of fields before its frame is
// parsed.
//
// The count is an upper bound of the fields the full parser sets: every
// field on the wire counts once, those of nested messages (known fields and
// extensions alike, by the message's descriptor) and unknown ones too, and a
// packed array counts its elements. Bytes that are no valid message are
// counted as far as they go; the full parser judges them afterwards. Any
// thread; no state.
#pragma once

#include <cstddef>

namespace google::protobuf {
class Descriptor;
}

// The fields of the message of `type` in `size` bytes at `data`, or
// `limit + 1` as soon as there are more than `limit`.
std::size_t cf_wire_field_count(const google::protobuf::Descriptor& type, const void* data, std::size_t size,
                                std::size_t limit);
