// What the fuzz targets that plant rows in a database file share: a reader of
// the fuzzer's bytes (numbers little-endian; past the end everything reads
// as zero or empty) and a statement runner that aborts on any failure, since
// planting a row must never fail for the input to mean anything.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace tw_fuzz {

struct reader_t {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    // The next `bytes` bytes as a little-endian number.
    std::uint64_t number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at < size ? data[at++] : 0) << (8 * i);
        return value;
    }
    // The next `n` bytes, fewer at the end of the input.
    std::string bytes(std::size_t n) {
        const std::size_t from = std::min(at, size);
        const std::size_t take = std::min(n, size - from);
        at += take;
        return std::string(reinterpret_cast<const char*>(data) + from, take);
    }
};

// Runs one statement to completion with the bindings `bind` makes.
inline void run(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind = nullptr) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    if (bind) bind(s);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_finalize(s);
}

}  // namespace tw_fuzz
