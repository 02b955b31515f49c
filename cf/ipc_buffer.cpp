#include "cf/ipc_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

}  // namespace

std::uint8_t* cf_ipc_buffer_t::allocate(std::uint64_t capacity) {
    if (capacity == 0) return nullptr;
    void* p = mapped(capacity) ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : std::malloc(capacity);
    if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

void cf_ipc_buffer_t::release(std::uint8_t* data, std::uint64_t capacity) noexcept {
    if (!data) return;
    if (mapped(capacity))
        ::munmap(data, capacity);
    else
        std::free(data);
}

void cf_ipc_buffer_t::reallocate(std::uint64_t capacity, cf_resize_mode_t mode) {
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
    std::uint8_t* fresh = allocate(capacity);
    const std::uint64_t kept = std::min(size_, capacity);
    if (mode != cf_resize_mode_t::discard && kept != 0) {
        back_pages(fresh, fresh + kept);
        std::memcpy(fresh, data_, kept);
    }
    if (mode == cf_resize_mode_t::keep_and_wipe && capacity_ != 0) OPENSSL_cleanse(data_, capacity_);
    release(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
    backed_ = mode != cf_resize_mode_t::discard ? kept : 0;
}

void cf_ipc_buffer_t::resize(std::uint64_t new_size, cf_resize_mode_t mode) {
    if (new_size > capacity_) {
        reallocate(std::max(capacity_ + capacity_ / 2, new_size), mode);
    } else if (mode == cf_resize_mode_t::keep_and_wipe && new_size < size_) {
        OPENSSL_cleanse(data_ + new_size, size_ - new_size);
    }
    size_ = new_size;
}

void cf_ipc_buffer_t::shrink_to(std::uint64_t capacity, cf_resize_mode_t mode) {
    capacity = std::max(capacity, size_);
    if (capacity >= capacity_) return;
    reallocate(capacity, mode);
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
