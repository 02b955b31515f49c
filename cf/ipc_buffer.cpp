#include "cf/ipc_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#if defined(__SANITIZE_ADDRESS__)
#define CF_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CF_ADDRESS_CHECKED 1
#endif
#endif

namespace {

#if defined(CF_ADDRESS_CHECKED)
// The address checker sees overruns only of what the heap gave.
bool mapped(std::uint64_t) { return false; }
#else
bool mapped(std::uint64_t capacity) { return capacity >= cf_ipc_mapped_size; }
#endif

// Backs the pages of [from, to) with memory as a write to each would,
// without writing: a page faulted in by a copy costs several times as much.
// The pages around the range lie in the array's own mapping, or in the
// heap's, where backing a neighbour's page changes nothing of it. A failure
// (a kernel without it) leaves the pages to the write.
void back_pages(std::uint8_t* from, std::uint8_t* to) noexcept {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)from;
    (void)to;
#endif
}

// Mapped arrays let go on this thread, kept with their pages for the next
// array of about their size (see cf_ipc_kept_room). Each is as it was let go:
// its bytes are stale, its first `backed` bytes in memory.
struct kept_arrays_t {
    struct array_t {
        std::uint8_t* data;
        std::uint64_t capacity;
        std::uint64_t backed;
    };
    static constexpr std::size_t most = 16;
    std::array<array_t, most> arrays{};
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    bool closed = false;

    // A buffer let go after this (one destroyed late in the thread's end)
    // goes back to the system.
    ~kept_arrays_t() {
        give_back();
        closed = true;
    }

    // Takes the smallest kept array of `capacity` to `most` bytes, if any.
    std::optional<array_t> take(std::uint64_t capacity, std::uint64_t most) noexcept {
        std::size_t best = count;
        for (std::size_t i = 0; i < count; ++i)
            if (arrays[i].capacity >= capacity && arrays[i].capacity <= most &&
                (best == count || arrays[i].capacity < arrays[best].capacity))
                best = i;
        if (best == count) return std::nullopt;
        const array_t taken = arrays[best];
        arrays[best] = arrays[--count];
        bytes -= taken.capacity;
        return taken;
    }

    // False when the array does not fit the bound.
    bool keep(const array_t& array) noexcept {
        if (closed || count == most || array.capacity > cf_ipc_kept_room - bytes) return false;
        arrays[count++] = array;
        bytes += array.capacity;
        return true;
    }

    void give_back() noexcept {
        for (std::size_t i = 0; i < count; ++i) ::munmap(arrays[i].data, arrays[i].capacity);
        count = 0;
        bytes = 0;
    }
};

kept_arrays_t& kept_arrays() noexcept {
    thread_local kept_arrays_t kept;
    return kept;
}

}  // namespace

void cf_ipc_buffer_t::allocate(std::uint64_t capacity, std::uint64_t most) {
    if (capacity == 0) {
        data_ = nullptr;
        capacity_ = 0;
        backed_ = 0;
        return;
    }
    if (mapped(capacity)) {
        if (const auto kept = kept_arrays().take(capacity, most)) {
            data_ = kept->data;
            capacity_ = kept->capacity;
            backed_ = kept->backed;
            return;
        }
    }
    void* p = mapped(capacity) ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : std::malloc(capacity);
    if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
    backed_ = 0;
}

void cf_ipc_buffer_t::release() noexcept {
    if (!data_) return;
    if (!mapped(capacity_))
        std::free(data_);
    else if (!kept_arrays().keep({data_, capacity_, backed_}))
        ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    backed_ = 0;
}

std::uint64_t cf_ipc_buffer_t::kept_room() noexcept { return kept_arrays().bytes; }

void cf_ipc_buffer_t::give_back_kept_room() noexcept { kept_arrays().give_back(); }

void cf_ipc_buffer_t::reallocate(std::uint64_t capacity, std::uint64_t most, cf_resize_mode_t mode) {
#ifdef MREMAP_MAYMOVE
    if (mode == cf_resize_mode_t::keep && data_ && mapped(capacity_) && mapped(capacity)) {
        // The pages move; none is copied, none needs wiping.
        void* moved = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(moved);
        capacity_ = capacity;
        backed_ = std::min(backed_, capacity);  // the pages moved with their memory
        return;
    }
#endif
    cf_ipc_buffer_t fresh;
    fresh.allocate(capacity, most);
    const std::uint64_t kept = std::min(size_, fresh.capacity_);
    if (mode != cf_resize_mode_t::discard && kept != 0) {
        fresh.back(kept);
        std::memcpy(fresh.data_, data_, kept);
    }
    if (mode == cf_resize_mode_t::keep_and_wipe && capacity_ != 0) OPENSSL_cleanse(data_, capacity_);
    fresh.size_ = size_;
    swap(fresh);
}

void cf_ipc_buffer_t::resize(std::uint64_t new_size, cf_resize_mode_t mode) {
    if (new_size > capacity_) {
        // Room kept from an array let go serves if it is at most a quarter more.
        const std::uint64_t capacity = std::max(capacity_ + capacity_ / 2, new_size);
        reallocate(capacity, capacity + capacity / 4, mode);
    } else if (mode == cf_resize_mode_t::keep_and_wipe && new_size < size_) {
        OPENSSL_cleanse(data_ + new_size, size_ - new_size);
    }
    size_ = new_size;
}

void cf_ipc_buffer_t::shrink_to(std::uint64_t capacity, cf_resize_mode_t mode) {
    capacity = std::max(capacity, size_);
    if (capacity >= capacity_) return;
    reallocate(capacity, capacity, mode);
}

void cf_ipc_buffer_t::wipe() noexcept {
    if (capacity_ != 0) OPENSSL_cleanse(data_, capacity_);
    backed_ = capacity_;
}

void cf_ipc_buffer_t::back(std::uint64_t end) noexcept {
    end = std::min(end, capacity_);
    if (end <= backed_) return;
    back_pages(data_ + backed_, data_ + end);
    backed_ = end;
}

void cf_ipc_buffer_t::swap(cf_ipc_buffer_t& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    std::swap(backed_, other.backed_);
}
