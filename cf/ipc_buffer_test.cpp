#include "cf/ipc_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

// The bytes at [from, to) of the buffer's storage, which stays readable up to
// its capacity.
std::string bytes(const cf_ipc_buffer_t& b, std::uint64_t from, std::uint64_t to) {
    return std::string(reinterpret_cast<const char*>(b.data()) + from, to - from);
}

void fill(cf_ipc_buffer_t& b, char c) { std::memset(b.data(), c, b.size()); }

TEST(ipc_buffer, capacity_grows_by_half_or_to_the_size_asked_and_resizing_never_shrinks) {
    const struct {
        std::uint64_t new_size;
        std::uint64_t capacity;
    } steps[] = {
        {4, 4},       // from nothing: exactly what is asked
        {5, 6},       // 1.5 x 4
        {6, 6},       // fits
        {7, 9},       // 1.5 x 6
        {100, 100},   // more than 1.5 x 9
        {0, 100},     // emptied: the room stays
        {101, 150},   // 1.5 x 100
        {151, 225},
        {3, 225},
    };
    cf_ipc_buffer_t b;
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.empty());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.new_size);
        b.resize(s.new_size, cf_resize_mode_t::discard);
        EXPECT_EQ(b.size(), s.new_size);
        EXPECT_EQ(b.capacity(), s.capacity);
        EXPECT_EQ(b.empty(), s.new_size == 0);
    }
}

// Giving room back: never below the bytes held, which stay (unless
// discarded); nothing happens to a buffer already within the limit.
TEST(ipc_buffer, shrink_gives_room_back_down_to_the_bytes_held) {
    const struct {
        const char* name;
        std::uint64_t size;
        std::uint64_t limit;
        std::uint64_t capacity;
    } cases[] = {
        {"empty, all room goes", 0, 0, 0},
        {"to the limit", 10, 64, 64},
        {"not below the size", 300, 64, 300},
        {"within the limit: unchanged", 10, 5000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf_ipc_buffer_t b;
        b.resize(1000, cf_resize_mode_t::discard);
        fill(b, 'k');
        b.resize(c.size, cf_resize_mode_t::keep);
        b.shrink_to(c.limit, cf_resize_mode_t::keep);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_EQ(b.size(), c.size);
        EXPECT_EQ(bytes(b, 0, c.size), std::string(c.size, 'k'));
    }
    // Room given back grows again on demand.
    cf_ipc_buffer_t b;
    b.resize(1000, cf_resize_mode_t::discard);
    b.resize(0, cf_resize_mode_t::discard);
    b.shrink_to(0, cf_resize_mode_t::keep_and_wipe);
    b.resize(3, cf_resize_mode_t::keep);
    EXPECT_EQ(b.capacity(), 3u);
}

TEST(ipc_buffer, kept_modes_keep_the_leading_bytes_across_growth) {
    for (cf_resize_mode_t mode : {cf_resize_mode_t::keep, cf_resize_mode_t::keep_and_wipe}) {
        cf_ipc_buffer_t b;
        b.resize(8, mode);
        std::memcpy(b.data(), "abcdefgh", 8);
        b.resize(5, mode);  // shrink inside the capacity
        b.resize(100, mode);  // then grow past it: a new array
        EXPECT_EQ(bytes(b, 0, 5), "abcde");
        b.resize(3, mode);
        EXPECT_EQ(bytes(b, 0, 3), "abc");
    }
}

// Arrays from cf_ipc_mapped_size on are pages of their own: the bytes kept
// survive every move between the heap and such pages, and between sizes of
// pages, in both modes that keep them.
TEST(ipc_buffer, kept_bytes_survive_moves_between_the_heap_and_mapped_pages) {
    constexpr std::uint64_t big = cf_ipc_mapped_size;
    const struct {
        const char* name;
        std::uint64_t size;
    } steps[] = {
        {"on the heap", 1000},
        {"heap to pages", big + 1},
        {"pages to more pages", 5 * big},
        {"within the pages", 2 * big},
    };
    for (cf_resize_mode_t mode : {cf_resize_mode_t::keep, cf_resize_mode_t::keep_and_wipe}) {
        cf_ipc_buffer_t b;
        std::uint64_t written = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            b.resize(s.size, mode);
            const std::uint64_t kept = std::min(written, s.size);
            for (std::uint64_t i = 0; i < kept; i += 4093) ASSERT_EQ(b.data()[i], static_cast<std::uint8_t>(i % 251));
            for (std::uint64_t i = 0; i < s.size; ++i) b.data()[i] = static_cast<std::uint8_t>(i % 251);
            written = s.size;
        }
        // Pages back to the heap.
        b.resize(100, mode);
        b.shrink_to(100, mode);
        EXPECT_EQ(b.capacity(), 100u);
        for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(b.data()[i], static_cast<std::uint8_t>(i % 251));
    }
}

TEST(ipc_buffer, keep_and_wipe_clears_every_byte_given_up) {
    cf_ipc_buffer_t b;
    b.resize(16, cf_resize_mode_t::keep);
    fill(b, 's');
    b.resize(10, cf_resize_mode_t::keep_and_wipe);
    EXPECT_EQ(bytes(b, 0, 10), std::string(10, 's'));
    EXPECT_EQ(bytes(b, 10, 16), std::string(6, '\0'));

    // Plain keep leaves the bytes given up as they were.
    cf_ipc_buffer_t k;
    k.resize(16, cf_resize_mode_t::keep);
    fill(k, 's');
    k.resize(10, cf_resize_mode_t::keep);
    EXPECT_EQ(bytes(k, 10, 16), std::string(6, 's'));
}

TEST(ipc_buffer, wipe_clears_the_whole_capacity) {
    cf_ipc_buffer_t b;
    b.resize(32, cf_resize_mode_t::keep);
    fill(b, 'x');
    b.resize(4, cf_resize_mode_t::keep);
    b.wipe();
    EXPECT_EQ(bytes(b, 0, 32), std::string(32, '\0'));
    cf_ipc_buffer_t none;
    none.wipe();  // nothing held: nothing to do
    EXPECT_EQ(none.capacity(), 0u);
}

TEST(ipc_buffer, swap_exchanges_contents_and_room) {
    cf_ipc_buffer_t a, b;
    a.resize(3, cf_resize_mode_t::keep);
    std::memcpy(a.data(), "abc", 3);
    b.resize(40, cf_resize_mode_t::keep);
    b.resize(1, cf_resize_mode_t::keep);
    b.data()[0] = 'z';
    const std::uint8_t* a_data = a.data();
    a.swap(b);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.capacity(), 40u);
    EXPECT_EQ(bytes(a, 0, 1), "z");
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.capacity(), 3u);
    EXPECT_EQ(b.data(), a_data);
    EXPECT_EQ(bytes(b, 0, 3), "abc");
}

}  // namespace

// Room backed ahead of a read is memory before anything writes to it, and
// keeps what it held; room beyond what was asked stays unbacked, and a
// growth that moves the pages keeps them backed.
TEST(ipc_buffer, backing_room_gives_it_memory_without_writing_it) {
    if (tw_test::sanitized_build) GTEST_SKIP() << "arrays are on the heap in address-checked builds";
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Pages of [from, to) of `buffer` in memory.
    const auto resident = [&](cf_ipc_buffer_t& buffer, std::uint64_t from, std::uint64_t to) {
        std::vector<unsigned char> in((to - from) / page);
        EXPECT_EQ(0, ::mincore(buffer.data() + from, to - from, in.data())) << std::strerror(errno);
        return static_cast<std::uint64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    };
    cf_ipc_buffer_t::give_back_kept_room();  // fresh pages, not an earlier case's
    cf_ipc_buffer_t buffer;
    buffer.resize(4 * cf_ipc_mapped_size, cf_resize_mode_t::discard);
    std::memcpy(buffer.data(), "held", 4);
    const std::uint64_t backed = cf_ipc_mapped_size;
    buffer.back(backed);
    EXPECT_EQ(buffer.backed(), backed);
    EXPECT_EQ(resident(buffer, 0, backed), backed / page);
    EXPECT_EQ(resident(buffer, backed, buffer.capacity() / page * page), 0u) << "backed beyond what was asked";
    EXPECT_EQ(0, std::memcmp(buffer.data(), "held", 4));
    EXPECT_EQ(buffer.data()[backed - 1], 0);

    buffer.resize(16 * cf_ipc_mapped_size, cf_resize_mode_t::keep);
    EXPECT_EQ(buffer.backed(), backed);
    EXPECT_EQ(resident(buffer, 0, backed), backed / page);
    EXPECT_EQ(0, std::memcmp(buffer.data(), "held", 4));
}

// A mapped array let go keeps its pages for the next array of about its
// size on the thread, up to the kept bound; what is too large, or past the
// bound, goes back to the system.
TEST(ipc_buffer, a_large_array_let_go_serves_the_next_one_with_its_pages) {
    if (tw_test::sanitized_build) GTEST_SKIP() << "arrays are on the heap in address-checked builds";
    cf_ipc_buffer_t::give_back_kept_room();
    const std::uint64_t size = 2 * cf_ipc_mapped_size;
    const std::uint8_t* first = nullptr;
    {
        cf_ipc_buffer_t buffer;
        buffer.resize(size, cf_resize_mode_t::discard);
        buffer.back(size);
        fill(buffer, 'x');
        first = buffer.data();
        buffer.resize(0, cf_resize_mode_t::discard);
        buffer.shrink_to(0, cf_resize_mode_t::discard);
        EXPECT_EQ(buffer.data(), nullptr);
    }
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), size);

    // Far smaller: fresh room, the kept array stays.
    cf_ipc_buffer_t small;
    small.resize(size / 2, cf_resize_mode_t::discard);
    EXPECT_NE(small.data(), first);
    EXPECT_EQ(small.backed(), 0u);
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), size);

    // About its size, grown from the heap keeping its bytes: the kept array,
    // backed as it was, with the bytes kept copied in.
    cf_ipc_buffer_t next;
    next.resize(5, cf_resize_mode_t::keep);
    std::memcpy(next.data(), "held", 5);
    next.resize(size - size / 8, cf_resize_mode_t::keep);
    EXPECT_EQ(next.data(), first);
    EXPECT_EQ(next.capacity(), size);
    EXPECT_EQ(next.backed(), size);
    EXPECT_STREQ(reinterpret_cast<const char*>(next.data()), "held");
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), 0u);

    // Many let go at once: kept up to the bound, the rest given back.
    {
        std::vector<cf_ipc_buffer_t> many(cf_ipc_kept_room / size + 2);
        for (auto& buffer : many) buffer.resize(size, cf_resize_mode_t::discard);
    }
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), cf_ipc_kept_room);
    cf_ipc_buffer_t::give_back_kept_room();
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), 0u);
    {
        cf_ipc_buffer_t huge;
        huge.resize(cf_ipc_kept_room + 1, cf_resize_mode_t::discard);
    }
    EXPECT_EQ(cf_ipc_buffer_t::kept_room(), 0u);
}
