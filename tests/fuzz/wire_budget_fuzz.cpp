// The field count a client frame is judged by before its parse: whatever
// bytes a client sends, the count never passes the bytes, stops just past
// its limit, and for bytes the full parser takes, is at least what the
// parser builds from them (each field, each element of a repeated one, those
// of nested messages and the unknown fields kept).
//
// Input: one byte that sets the limit, then the frame's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cf/wire_budget.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/parsed_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    // A small limit now and then makes its edge reachable.
    const std::size_t limit = data[0] < 32 ? data[0] : static_cast<std::size_t>(-2);
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    const auto& type = *tw::ClientMessage::descriptor();
    const std::size_t counted = cf_wire_field_count(type, body, length, limit);
    if (counted > limit + 1) std::abort();
    // Each field takes a byte at least, and a packed element one too.
    if (counted <= limit && counted > length) std::abort();
    if (limit != static_cast<std::size_t>(-2)) return 0;
    tw::ClientMessage parsed;
    if (parsed.ParsePartialFromArray(body, static_cast<int>(length)) && counted < tw_test::parsed_fields(parsed)) std::abort();
    return 0;
}
