// The frame format of the framed link, for the link itself and for every peer
// that speaks it (test peers, the stand-in hubd).
//
// A frame is a header holding the body's length L as a 4-byte little-endian
// unsigned integer, followed by the L body bytes; 1 <= L <= the maximum
// message size. The header codec below is the one place that knows the byte
// order. Header-only, without Asio or protobuf, so that light peers can use
// it; pure functions, callable on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

// Largest frame body every link of the suite accepts and sends.
inline constexpr std::uint64_t cf_ipc_max_message_size = 0x4000000;  // 64 MiB
// Size of the length field in front of every frame.
inline constexpr std::uint64_t cf_ipc_header_size = 4;

using cf_ipc_header_t = std::array<std::uint8_t, cf_ipc_header_size>;

// The header of a frame whose body is `length` bytes.
constexpr cf_ipc_header_t cf_ipc_encode_header(std::uint32_t length) noexcept {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// The body length announced by the header at `header` (cf_ipc_header_size
// bytes of any one-byte type: char, unsigned char, std::uint8_t).
template <class Byte>
    requires(sizeof(Byte) == 1 && std::is_integral_v<Byte>)
constexpr std::uint32_t cf_ipc_decode_header(const Byte* header) noexcept {
    std::uint32_t length = 0;
    for (std::uint64_t i = 0; i < cf_ipc_header_size; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    return length;
}
