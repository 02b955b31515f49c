#include "cf/ipc_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

void cf_ipc_buffer_t::reallocate(std::uint64_t capacity, cf_resize_mode_t mode) {
    const std::uint64_t kept = std::min(size_, capacity);
    if (capacity == 0) {
        if (mode == cf_resize_mode_t::keep_and_wipe && capacity_ != 0) OPENSSL_cleanse(data_.get(), capacity_);
        data_.reset();
    } else if (mode == cf_resize_mode_t::keep && data_) {
        // The old array's bytes move with it; none needs wiping.
        void* moved = std::realloc(data_.get(), capacity);
        if (!moved) throw std::bad_alloc();
        (void)data_.release();
        data_.reset(static_cast<std::uint8_t*>(moved));
    } else {
        array_t fresh(static_cast<std::uint8_t*>(std::malloc(capacity)));
        if (!fresh) throw std::bad_alloc();
        if (mode != cf_resize_mode_t::discard && kept != 0) std::memcpy(fresh.get(), data_.get(), kept);
        if (mode == cf_resize_mode_t::keep_and_wipe && capacity_ != 0) OPENSSL_cleanse(data_.get(), capacity_);
        data_ = std::move(fresh);
    }
    capacity_ = capacity;
}

void cf_ipc_buffer_t::resize(std::uint64_t new_size, cf_resize_mode_t mode) {
    if (new_size > capacity_) {
        reallocate(std::max(capacity_ + capacity_ / 2, new_size), mode);
    } else if (mode == cf_resize_mode_t::keep_and_wipe && new_size < size_) {
        OPENSSL_cleanse(data_.get() + new_size, size_ - new_size);
    }
    size_ = new_size;
}

void cf_ipc_buffer_t::shrink_to(std::uint64_t capacity, cf_resize_mode_t mode) {
    capacity = std::max(capacity, size_);
    if (capacity >= capacity_) return;
    reallocate(capacity, mode);
}

void cf_ipc_buffer_t::wipe() noexcept {
    if (capacity_ != 0) OPENSSL_cleanse(data_.get(), capacity_);
}

void cf_ipc_buffer_t::swap(cf_ipc_buffer_t& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    data_.swap(other.data_);
}
