// The identity of a file: its device and inode number, each at full 64-bit
// width. Every file-level table of the daemon (result cache, lock registry,
// hash results, threats, flag holders) is keyed by it; a narrower key would let
// the verdict, lock or flags of one file apply to another.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

struct tw_file_key_t {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    constexpr tw_file_key_t() = default;
    constexpr tw_file_key_t(std::uint64_t device, std::uint64_t inode) : dev(device), ino(inode) {}

    // The key of the file that `st` describes.
    static tw_file_key_t from_stat(const struct stat& st) {
        return tw_file_key_t(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    }

    // Device first, then inode.
    friend constexpr auto operator<=>(const tw_file_key_t&, const tw_file_key_t&) = default;
    friend constexpr bool operator==(const tw_file_key_t&, const tw_file_key_t&) = default;

    // "dev:ino", both in decimal.
    std::string to_string() const { return std::to_string(dev) + ":" + std::to_string(ino); }
};

// Writes "dev:ino" in decimal.
inline std::ostream& operator<<(std::ostream& os, const tw_file_key_t& key) {
    return os << key.dev << ':' << key.ino;
}

// Hash for unordered containers: both halves are mixed, so keys that differ only
// in the device (or only in the inode) spread over the buckets.
struct tw_file_key_hash_t {
    std::size_t operator()(const tw_file_key_t& key) const noexcept {
        std::uint64_t h = key.dev * 0x9e3779b97f4a7c15ULL;
        h ^= key.ino + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        // Final avalanche (splitmix64) so low bits depend on every input bit.
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        return static_cast<std::size_t>(h);
    }
};

template <>
struct std::hash<tw_file_key_t> : tw_file_key_hash_t {};
