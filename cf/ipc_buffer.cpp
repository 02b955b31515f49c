#include "cf/ipc_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

void cf_ipc_buffer_t::resize(std::uint64_t new_size, cf_resize_mode_t mode) {
    if (new_size > capacity_) {
        const std::uint64_t grown = std::max(capacity_ + capacity_ / 2, new_size);
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[grown]);
        if (mode != cf_resize_mode_t::discard && size_ != 0)
            std::memcpy(fresh.get(), data_.get(), size_);
        if (mode == cf_resize_mode_t::keep_and_wipe && capacity_ != 0)
            OPENSSL_cleanse(data_.get(), capacity_);
        data_ = std::move(fresh);
        capacity_ = grown;
    } else if (mode == cf_resize_mode_t::keep_and_wipe && new_size < size_) {
        OPENSSL_cleanse(data_.get() + new_size, size_ - new_size);
    }
    size_ = new_size;
}

void cf_ipc_buffer_t::shrink_to(std::uint64_t capacity, cf_resize_mode_t mode) {
    capacity = std::max(capacity, size_);
    if (capacity >= capacity_) return;
    std::unique_ptr<std::uint8_t[]> fresh(capacity != 0 ? new std::uint8_t[capacity] : nullptr);
    if (mode != cf_resize_mode_t::discard && size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
    if (mode == cf_resize_mode_t::keep_and_wipe) OPENSSL_cleanse(data_.get(), capacity_);
    data_ = std::move(fresh);
    capacity_ = capacity;
}

void cf_ipc_buffer_t::wipe() noexcept {
    if (capacity_ != 0) OPENSSL_cleanse(data_.get(), capacity_);
}

void cf_ipc_buffer_t::swap(cf_ipc_buffer_t& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    data_.swap(other.data_);
}
