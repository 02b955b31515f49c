// Growable byte array behind the framed link's receive, outgoing and in-flight
// buffers. Resizing never shrinks the capacity, so a link that has carried a
// frame of some size carries the next one of that size without allocating;
// only `shrink_to` gives room back, when its owner decides the room is more
// than the link normally needs. An array of cf_ipc_mapped_size bytes or more
// is mapped from the system on its own, and room that keeps its bytes without
// wiping the old ones moves its pages rather than copying them: a large
// buffer that grows never holds its old and its new array at once, nor stops
// its thread to copy megabytes. (Where the system cannot move pages they are
// copied; address-checked builds keep every array on the heap, where overruns
// are seen.) Room about to be written by the kernel (a read) can be backed
// with memory first (`back`): a page that the kernel's copy faults in one at
// a time costs several times what backing it beforehand costs. A mapped
// array let go is kept with its pages, up to cf_ipc_kept_room per thread,
// and serves the next array of about its size on that thread: a link that
// carries one large frame after another (or many links in turn) then
// neither maps nor faults in the room of each, which on a virtual machine
// costs microseconds a page even for pages the kernel wrote. Not for use by
// several threads at once.
#pragma once

#include <cstdint>

enum class cf_resize_mode_t {
    keep,           // the first min(old size, new size) bytes survive
    keep_and_wipe,  // as keep, and every byte given up is overwritten first
    discard,        // the contents need not survive
};

// Arrays from this size on are mapped on their own.
inline constexpr std::uint64_t cf_ipc_mapped_size = 1 << 20;
// Mapped room each thread keeps from arrays let go: a few frames of a few
// MiB, a bound on what an idle daemon holds beyond its buffers in use.
inline constexpr std::uint64_t cf_ipc_kept_room = 8 << 20;

class cf_ipc_buffer_t {
public:
    cf_ipc_buffer_t() = default;
    ~cf_ipc_buffer_t() { release(); }
    cf_ipc_buffer_t(const cf_ipc_buffer_t&) = delete;
    cf_ipc_buffer_t& operator=(const cf_ipc_buffer_t&) = delete;

    // Sets the size. Growing past the capacity allocates
    // max(1.5 x capacity, new size) bytes (or takes kept room of up to a
    // quarter more); otherwise nothing is allocated.
    // Throws std::bad_alloc (the buffer is then unchanged).
    void resize(std::uint64_t new_size, cf_resize_mode_t mode);

    // Lowers the capacity to `capacity` (not below the size) when it is above
    // it: the bytes held move to an array of that capacity (none for 0). The
    // old array is wiped first in keep_and_wipe mode; discard mode moves no
    // bytes. Throws std::bad_alloc (the buffer is then unchanged).
    void shrink_to(std::uint64_t capacity, cf_resize_mode_t mode);

    // Overwrites the whole capacity (for buffers that held secrets).
    void wipe() noexcept;

    // Backs the first `end` bytes of the capacity with memory, as a write to
    // each page would, without writing them: what was already backed costs
    // nothing, the rest costs its pages. A system that cannot back ahead
    // leaves the pages to be faulted in by the write itself.
    void back(std::uint64_t end) noexcept;

    void swap(cf_ipc_buffer_t& other) noexcept;

    // The mapped room this thread keeps from arrays let go, and giving it
    // back to the system.
    static std::uint64_t kept_room() noexcept;
    static void give_back_kept_room() noexcept;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // Bytes from the start backed by memory (see `back`).
    std::uint64_t backed() const noexcept { return backed_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    // Gives the empty buffer an array of `capacity` bytes (none for 0), or
    // kept room of up to `most`; throws std::bad_alloc.
    void allocate(std::uint64_t capacity, std::uint64_t most);
    // Lets the array go: to the system, or kept (see cf_ipc_kept_room).
    void release() noexcept;
    // Moves the buffer to an array of `capacity` (to `most`) bytes, as
    // `mode` says.
    void reallocate(std::uint64_t capacity, std::uint64_t most, cf_resize_mode_t mode);

    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
    // Bytes from the start known to be backed by memory: written to, copied
    // into, or backed ahead.
    std::uint64_t backed_ = 0;
    // Mapped on its own when capacity_ >= cf_ipc_mapped_size, else from the heap.
    std::uint8_t* data_ = nullptr;
};
