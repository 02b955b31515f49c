// The framed link: base class of every peer connection of the daemon.
//
// Each frame (a length header and that many bytes, see cf/ipc_frame.h)
// carries one serialized protobuf message. The link cuts the incoming byte
// stream into frames and hands each frame's bytes to its owner (`on_message`),
// and appends outgoing messages as frames to one contiguous buffer that it
// writes in batches, at most one write in flight. It knows no message type:
// owners parse, dispatch and decide what a failure means.
//
// Owners derive from the link and from std::enable_shared_from_this, set the
// socket, call start_receive once, and return shared_from_this() from
// shared_self(): every pending read or write holds that pointer. Once the
// socket is set, everything runs on the I/O thread of the socket's context,
// inside its loop (start_receive and async_send_message assert it); nothing
// here takes a lock.
//
// Receiving reads what has actually arrived (never the length a header
// announces), so a peer that sends a large length and then little or nothing
// makes the link hold no more than those bytes plus one small read chunk.
// Once a frame has brought a good part of its length
// (cf_ipc_frame_room_share), the rest of it gets its room in one growth,
// rather than the room growing with each read and moving the frame's bytes
// each time: room at most a few times what came, and pages nothing has been
// written to yet cost no memory.
// Room beyond the retained capacity (cf_ipc_retained_capacity unless the
// owner sets less) that a large message took is given back once that message
// is through, so one large message does not pin its size for the life of the
// link.
//
// An owner may pause receiving (no frame is handed out and the socket is not
// read until it resumes), and may set two options that bound what one peer
// costs the loop: a number of frames handed out per turn of the loop, after
// which the link yields and goes on in a handler of its own, and a deadline
// for a frame whose first bytes arrived. Neither is set by default: the links
// to the suite's own daemons read everything as it comes.
//
// Links whose peers must take turns of the loop (clients of several users)
// are given a turn (cf_ipc_turn_t, made by the owner's layer, which decides
// who shares one): every step of the link's receiving then waits for it, and
// a step makes at most one read (of at most cf_ipc_max_read_size, and at
// most cf_ipc_fresh_read_size into room no read has used yet) and hands out
// at most one frame, the frame a step's read completed in that same step
// (a request that comes whole waits for one turn, not one to be read and
// another to be handed out). Every copy from the kernel is such a step: a step that
// finds nothing to read waits for the socket to become readable and asks its
// next turn then, so a peer that is not given its turn is read no further:
// its bytes stay in the kernel. The time a step waits for its turn does not
// count toward the frame deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "cf/exception.h"
#include "cf/ipc_buffer.h"
#include "cf/ipc_frame.h"
#include "cf/liveness.h"
#include "cf/thread_check.h"

// Smallest room offered to a read.
inline constexpr std::uint64_t cf_ipc_min_read_size = 4096;
// Most bytes one read takes, whatever room a frame has: the links of every
// client share one thread, each read is one turn of it, and a turn that
// copied all a socket holds would make every other link wait that long.
inline constexpr std::uint64_t cf_ipc_max_read_size = 64 * 1024;
// Most bytes one read of a link with a turn takes into room no read has used
// yet (a large frame's rest): such room is backed with memory in the same
// step, and the copy and the backing together cost some times a read into
// room in use; a step stays short beside the other links' steps.
inline constexpr std::uint64_t cf_ipc_fresh_read_size = 16 * 1024;
// A frame still arriving gets room for all its announced length once at
// least this share of it (1/N) has come: fewer growths, each moving the
// bytes held, and no room far beyond what the peer actually sent.
inline constexpr std::uint64_t cf_ipc_frame_room_share = 8;
// Room each buffer of a link keeps between messages; a buffer that has grown
// beyond it shrinks back once what filled it is through. Above the batches
// that ordinary traffic builds, so they reuse their room.
inline constexpr std::uint64_t cf_ipc_retained_capacity = 8 * 1024 * 1024;

// The turn a link's receiving waits for (see the file comment). `queue`
// runs `step` later on the loop's thread, from a handler of its own, once
// the steps that the owner's order puts first have run; every step queued
// runs, or is destroyed unrun when its owner goes. A turn is shared by the
// links whose steps it takes one at a time; I/O thread only.
class cf_ipc_turn_t {
public:
    virtual ~cf_ipc_turn_t() = default;
    virtual void queue(std::function<void()> step) = 0;
};

// What the link needs of its socket beyond the Asio stream operations.
template <class Socket>
struct basic_socket_traits {
    // -1 once the socket is closed.
    static int native_handle(Socket& socket) noexcept { return socket.native_handle(); }
};

template <class Socket, class Traits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t : private boost::noncopyable {
public:
    using socket_type = Socket;
    using socket_ptr = std::shared_ptr<Socket>;

    virtual ~cf_basic_ipc_link_t() {
        if (outgoing_secure_) outgoing_buffer_.wipe();
        if (inflight_secure_) inflight_buffer_.wipe();
    }

    // Starts the read loop; call once after the socket is set. The loop then
    // runs until an error, the owner closing the socket, or an exception
    // leaving on_message.
    void start_receive() {
        CF_ASSERT_IO_THREAD(*socket_);
        if (receiving_ || read_pending_ || wait_pending_ || !socket_) return;
        receiving_ = true;
        receive_buffer_.resize(0, cf_resize_mode_t::discard);
        receive_start_ = 0;
        receive_end_ = 0;
        last_read_ = 0;
        last_read_filled_ = false;
        partial_since_.reset();
        if (turn_) {
            // Reads happen inside the turn's steps, never blocking.
            boost::system::error_code error;
            socket_->non_blocking(true, error);
            if (error) {
                receiving_ = false;
                boost::asio::post(socket_->get_executor(),
                                  [self = shared_self(), this, error] { on_error(error); });
                return;
            }
            post_pump();
        } else {
            pump();
        }
    }

    // No frame is handed out after the one being handled (when called from
    // on_message) and the socket is not read while any reason to pause
    // holds. `reason` is one bit of the owner's choosing, so that pauses for
    // unrelated causes (a listing under way, a bound reached) neither undo
    // nor wait for each other; pausing twice for one reason is pausing once.
    // A read already under way completes and its bytes are kept (an error it
    // brings is reported as usual). The frame deadline does not run meanwhile.
    // A paused link has no read pending that would hold it, so it holds
    // itself (shared_self) until it resumes or its owner gives it up
    // (release_buffers): whatever paused it need not keep it alive.
    void pause_receive(std::uint32_t reason = 1) {
        CF_ASSERT_IO_THREAD(*socket_);
        if (receiving_ && is_open() && !paused_hold_) paused_hold_ = shared_self();
        paused_ |= reason;
    }
    // Ends the pause for `reason`. Once no reason holds, receiving goes on
    // from a handler of its own on a later turn of the loop, never inside
    // this call: frames held are handed out first. An unfinished frame's
    // deadline starts afresh.
    void resume_receive(std::uint32_t reason = 1) {
        CF_ASSERT_IO_THREAD(*socket_);
        if ((paused_ & reason) == 0) return;
        paused_ &= ~reason;
        if (paused_ != 0) return;
        if (partial_since_) partial_since_ = std::chrono::steady_clock::now();
        if (receiving_) post_pump();
        // The caller may be what the hold alone kept alive.
        cf_release_later(socket_->get_executor(), std::move(paused_hold_));
    }
    bool receive_paused() const noexcept { return paused_ != 0; }

    // At most `frames` frames are handed out per turn of the loop (0: every
    // frame held); the rest follow from a handler of the link's own, behind
    // whatever else the loop has ready, and the socket is read again only
    // once no complete frame is held.
    void set_frames_per_turn(std::uint32_t frames) noexcept { frames_per_turn_ = frames; }
    // Room each buffer keeps between messages (cf_ipc_retained_capacity by
    // default): an owner with many links of one peer keeps less.
    void set_retained_capacity(std::uint64_t bytes) noexcept { retained_capacity_ = bytes; }
    // A frame whose first bytes arrived must be complete within `deadline` of
    // reading (paused time does not count, nor the time a step waits for the
    // link's turn), else the link fails with
    // boost::asio::error::timed_out. Zero: no deadline.
    void set_frame_deadline(std::chrono::steady_clock::duration deadline) noexcept { frame_deadline_ = deadline; }
    // Every step of receiving waits for `turn` from now on (nullptr: none,
    // the default); set before start_receive. A step under a turn hands out
    // one frame at most, whatever set_frames_per_turn says.
    void set_turn(std::shared_ptr<cf_ipc_turn_t> turn) noexcept { turn_ = std::move(turn); }

    // Queues `message` as one frame and starts a write when none is in flight.
    // Throws boost::system::system_error (EC_BAD_MESSAGE_SIZE,
    // "async_send_message") when the message serializes to more than the
    // maximum, or to nothing (a zero length would fail the peer's link);
    // nothing is queued then. False, with nothing queued, when the owner's
    // admit_send refused the frame. Does not test whether the socket is open.
    bool async_send_message(const google::protobuf::MessageLite& message) {
        CF_ASSERT_IO_THREAD(*socket_);
        const std::size_t size = message.ByteSizeLong();
        return queue_frame(size, [&](std::uint8_t* body) { message.SerializeWithCachedSizesToArray(body); });
    }
    // As async_send_message, for a message whose `size` bytes were
    // serialized already (an answer built across turns of the loop).
    bool async_send_serialized(const std::uint8_t* body, std::size_t size) {
        CF_ASSERT_IO_THREAD(*socket_);
        return queue_frame(size, [&](std::uint8_t* to) { std::memcpy(to, body, size); });
    }

    // True when a socket is set and not closed.
    bool is_open() const noexcept { return socket_ && Traits::native_handle(*socket_) != -1; }

    std::uint64_t max_message_size() const noexcept { return max_message_size_; }
    void set_max_message_size(std::uint64_t size) noexcept { max_message_size_ = size; }

    const socket_ptr& socket() const noexcept { return socket_; }
    void set_socket(socket_ptr socket) noexcept { socket_ = std::move(socket); }

    // Bytes reserved for receiving; it grows only with bytes that arrived.
    std::uint64_t receive_capacity() const noexcept { return receive_buffer_.capacity(); }
    // Bytes reserved for sending: the queued batch and the one being written.
    std::uint64_t send_capacity() const noexcept {
        return outgoing_buffer_.capacity() + inflight_buffer_.capacity();
    }
    // Bytes received and not yet handed out: an unfinished frame, and
    // complete ones waiting for their turn.
    std::uint64_t received_held() const noexcept { return receive_end_ - receive_start_; }
    // Bytes of frames sent and not yet taken by the peer.
    std::uint64_t send_backlog() const noexcept { return outgoing_buffer_.size() + inflight_buffer_.size(); }

protected:
    cf_basic_ipc_link_t() = default;

    // One received frame: a stream over exactly its L bytes, valid during the call.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& frame) = 0;
    // The link failed: read or write error, end of file, bad frame length.
    // Never called for what the owner's own close of the socket cancels.
    virtual void on_error(const boost::system::error_code& error) = 0;
    // The owner's shared pointer, held by pending reads and writes.
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_self() = 0;
    // A batch of frames starts being written.
    virtual void on_write_begin() {}
    // A batch has been written completely.
    virtual void on_write_done() {}
    // A write step found nothing to send.
    virtual void on_write_idle() {}
    // A frame of `bytes` is about to be queued behind the send backlog;
    // false refuses it (before any room is taken for it).
    virtual bool admit_send(std::uint64_t /*bytes*/) { return true; }
    // The bytes held (received_held) changed: after a read, and after frames
    // were handed out. The owner may close the link here.
    virtual void on_received_held(std::uint64_t /*held*/) {}

    // Bytes queued for the next batch, and bytes of the batch being written.
    std::uint64_t outgoing_size() const noexcept { return outgoing_buffer_.size(); }
    std::uint64_t inflight_size() const noexcept { return inflight_buffer_.size(); }

    // Frames queued from now until the next batch starts are wiped from
    // memory once written or given up.
    void set_outgoing_secure(bool secure) noexcept { outgoing_secure_ = secure; }

    // The owner has closed the socket and gives the link up: the bytes held
    // for receiving and queued for sending go now, not when the last pending
    // operation lets go of the link. Buffers that a pending read or write
    // still refers to go when it completes.
    void release_buffers() noexcept {
        partial_since_.reset();
        if (deadline_timer_) deadline_timer_->cancel();
        if (!read_pending_) free_receive_buffer();
        free_buffer(outgoing_buffer_, outgoing_secure_);
        // Given up inside one of the owner's calls: the pause's hold goes on
        // a later turn.
        if (paused_hold_) cf_release_later(socket_->get_executor(), std::move(paused_hold_));
    }

private:
    // Queues a frame of a `size`-byte body that `fill` writes in place.
    template <class Fill>
    bool queue_frame(std::size_t size, Fill fill) {
        if (size == 0 || size > max_message_size_ || size > UINT32_MAX)
            cf_throw(vx::EC_BAD_MESSAGE_SIZE, "async_send_message");
        if (!admit_send(cf_ipc_header_size + size)) return false;
        const std::uint64_t old = outgoing_buffer_.size();
        outgoing_buffer_.resize(old + cf_ipc_header_size + size,
                                outgoing_secure_ ? cf_resize_mode_t::keep_and_wipe
                                                 : cf_resize_mode_t::keep);
        std::uint8_t* p = outgoing_buffer_.data() + old;
        const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(size));
        std::memcpy(p, header.data(), header.size());
        fill(p + cf_ipc_header_size);
        start_write();
        return true;
    }

    // Completion condition of a batch write: every byte, each write offering
    // all that remains (Asio's own conditions cut writes into 64 KiB pieces,
    // each costing a trip through the event loop).
    struct write_all_t {
        std::size_t operator()(const boost::system::error_code& error, std::size_t) const noexcept {
            return error ? 0 : SIZE_MAX;
        }
    };

    // One step of the read loop: hands out what frames the turn allows,
    // then reads on once no complete frame is held, or yields the loop. A
    // step of a link with a turn that has read already leaves the next read
    // to its next step.
    void pump() {
        if (!receiving_ || !is_open()) return;
        if (!cut_frames()) return;
        const std::uint64_t held = received_held();
        if (held == 0)
            partial_since_.reset();
        else if (!partial_since_)
            partial_since_ = std::chrono::steady_clock::now();
        on_received_held(held);
        if (!is_open()) {  // the owner closed the link over what it holds
            receiving_ = false;
            return;
        }
        if (paused_ != 0) return;
        if (frame_complete()) {
            post_pump();
            return;
        }
        arm_deadline();
        if (read_pending_ || wait_pending_) return;
        if (turn_ && step_read_) {
            post_pump();
            return;
        }
        read_more(last_read_);
    }

    // The next step, on a later turn of the loop: the link's turn, when it
    // has one.
    void post_pump() {
        if (pump_posted_) return;
        pump_posted_ = true;
        if (!turn_) {
            boost::asio::post(socket_->get_executor(), [self = shared_self(), this] {
                pump_posted_ = false;
                pump();
            });
            return;
        }
        turn_->queue([self = shared_self(), this, queued = std::chrono::steady_clock::now()] {
            pump_posted_ = false;
            step_read_ = false;
            step_handed_ = false;
            // The unfinished frame's time runs while its peer is awaited, not
            // while the other links' steps go first.
            if (partial_since_) {
                const auto now = std::chrono::steady_clock::now();
                *partial_since_ += now - std::max(queued, *partial_since_);
            }
            pump();
        });
    }

    // A complete frame (or a header out of bounds) is held.
    bool frame_complete() const noexcept {
        const std::uint64_t held = received_held();
        if (held < cf_ipc_header_size) return false;
        const std::uint32_t length = cf_ipc_decode_header(receive_buffer_.data() + receive_start_);
        return length == 0 || length > max_message_size_ || held - cf_ipc_header_size >= length;
    }

    // Offers the socket the free room of the receive buffer. The buffer grows
    // only when the room is below one chunk or the last read filled its room
    // (so more is probably waiting), and then to twice what that read brought
    // (at most the retained capacity more): it never grows ahead of the
    // bytes that actually came.
    void read_more(std::uint64_t last_read) {
        // A large message is through: its room goes back, the bytes not yet
        // handed out stay. Only with little unread, so the room of a large
        // frame still arriving is never taken from under it.
        if (receive_buffer_.capacity() > retained_capacity_) {
            const std::uint64_t unread = receive_buffer_.size() - receive_start_;
            if (unread <= retained_capacity_ / 8) {
                compact();
                receive_buffer_.shrink_to(unread, cf_resize_mode_t::keep);
            }
        }
        std::uint64_t held = receive_buffer_.size();
        std::uint64_t room = receive_buffer_.capacity() - held;
        // Never more than the room a link keeps at once: a large read right
        // after a large frame (a peer that wrote fast) does not pin its size.
        const std::uint64_t wanted = std::max(cf_ipc_min_read_size, std::min(2 * last_read, retained_capacity_));
        // A frame whose rest is known is offered room for that rest, no more.
        const std::uint64_t rest = frame_rest();
        if (rest != 0 ? room < rest : room < wanted && (room < cf_ipc_min_read_size || last_read_filled_)) {
            compact();
            held = receive_buffer_.size();
            room = std::max(receive_buffer_.capacity() - held, rest != 0 ? rest : wanted);
        }
        receive_buffer_.resize(held + room, cf_resize_mode_t::keep);
        receive_end_ = held;  // the room offered holds nothing yet
        std::uint64_t offered = std::min(room, cf_ipc_max_read_size);
        if (turn_) {
            const std::uint64_t used = receive_buffer_.backed() > held ? receive_buffer_.backed() - held : 0;
            offered = std::min(offered, std::max(used, cf_ipc_fresh_read_size));
        }
        // Room never written to is backed now, not page by page as the
        // kernel's copy faults it in: that costs several times as much.
        receive_buffer_.back(held + offered);
        if (turn_) {
            read_in_step(held, offered);
            return;
        }
        read_pending_ = true;
        socket_->async_read_some(
            boost::asio::buffer(receive_buffer_.data() + held, offered),
            [self = shared_self(), this, held, offered](const boost::system::error_code& error,
                                                        std::size_t n) {
                read_pending_ = false;
                last_read_filled_ = n == offered;
                handle_read(error, held, n);
            });
    }

    // The read of a step of a link with a turn: it takes what the socket holds
    // now, or, finding nothing, waits for the socket to become readable and
    // asks the next step then, so the copy is always done in a step.
    void read_in_step(std::uint64_t held, std::uint64_t offered) {
        step_read_ = true;
        boost::system::error_code error;
        const std::size_t n = socket_->read_some(boost::asio::buffer(receive_buffer_.data() + held, offered), error);
        if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
            last_read_filled_ = n == offered;
            handle_read(error, held, n);
            return;
        }
        receive_buffer_.resize(held, cf_resize_mode_t::keep);
        wait_pending_ = true;
        socket_->async_wait(Socket::wait_read, [self = shared_self(), this](const boost::system::error_code& error) {
            wait_pending_ = false;
            if (!is_open()) {  // closed by the owner, as for reads
                receiving_ = false;
                free_receive_buffer();
                return;
            }
            if (!receiving_) return;
            if (error) {
                receiving_ = false;
                on_error(error);
                return;
            }
            post_pump();
        });
    }

    // Bytes still to come of the unfinished frame held, once it has brought
    // its share (cf_ipc_frame_room_share) of its length; else 0.
    std::uint64_t frame_rest() const noexcept {
        const std::uint64_t held = receive_end_ - receive_start_;
        if (held < cf_ipc_header_size) return 0;
        const std::uint64_t length = cf_ipc_decode_header(receive_buffer_.data() + receive_start_);
        const std::uint64_t came = held - cf_ipc_header_size;
        if (came >= length || came < length / cf_ipc_frame_room_share) return 0;
        return length - came;
    }

    // Moves the bytes not yet handed out to the front of the receive buffer.
    void compact() noexcept {
        if (receive_start_ == 0) return;
        const std::uint64_t rest = receive_buffer_.size() - receive_start_;
        std::memmove(receive_buffer_.data(), receive_buffer_.data() + receive_start_, rest);
        receive_buffer_.resize(rest, cf_resize_mode_t::keep);
        receive_start_ = 0;
        receive_end_ = rest;
    }

    // A closed socket means the owner closed the link: the completion (a read
    // cancelled by the close, or one that completed before the close but runs
    // after it) ends the loop quietly. So does one that finds reading stopped
    // by a failure already reported.
    void handle_read(const boost::system::error_code& error, std::uint64_t held, std::size_t n) {
        if (!is_open()) {
            receiving_ = false;
            free_receive_buffer();
            return;
        }
        receive_buffer_.resize(held + n, cf_resize_mode_t::keep);
        receive_end_ = held + n;
        if (!receiving_) return;
        if (error) {
            receiving_ = false;
            on_error(error);
            return;
        }
        last_read_ = n;
        // What came is handed out in this step when it has handed out nothing
        // yet (a link with a turn reads only in its steps), else in the next.
        if (turn_ && step_handed_)
            post_pump();
        else
            pump();
    }

    // Hands out the complete frames held, as many as the turn allows. False
    // when reading stops.
    bool cut_frames() {
        if (turn_ && step_handed_) return true;
        const std::uint32_t per_turn = turn_ ? 1 : frames_per_turn_;
        for (std::uint32_t handed = 0; paused_ == 0 && (per_turn == 0 || handed < per_turn); ++handed) {
            const std::uint64_t held = receive_end_ - receive_start_;
            if (held < cf_ipc_header_size) break;
            const std::uint8_t* p = receive_buffer_.data() + receive_start_;
            const std::uint32_t length = cf_ipc_decode_header(p);
            if (length == 0 || length > max_message_size_ || length > INT_MAX) {
                receiving_ = false;
                on_error(vx::make_error_code(vx::EC_BAD_MESSAGE_SIZE));
                return false;
            }
            if (held - cf_ipc_header_size < length) break;
            receive_start_ += cf_ipc_header_size + length;
            partial_since_.reset();
            step_handed_ = turn_ != nullptr;
            google::protobuf::io::ArrayInputStream frame(p + cf_ipc_header_size,
                                                         static_cast<int>(length));
            try {
                on_message(frame);
            } catch (...) {
                receiving_ = false;
                throw;
            }
            if (!is_open()) {  // the owner closed the link while handling the frame
                receiving_ = false;
                return false;
            }
        }
        // Not under a read still pending: its bytes land where it was offered room.
        if (receive_start_ == receive_end_ && !read_pending_) {
            receive_buffer_.resize(0, cf_resize_mode_t::discard);
            receive_start_ = 0;
            receive_end_ = 0;
        }
        return true;
    }

    // Starts the deadline of the unfinished frame held, unless one runs.
    void arm_deadline() {
        if (frame_deadline_ == std::chrono::steady_clock::duration::zero() || !partial_since_ || deadline_armed_)
            return;
        if (!deadline_timer_) deadline_timer_.emplace(socket_->get_executor());
        deadline_armed_ = true;
        deadline_timer_->expires_at(*partial_since_ + frame_deadline_);
        // Held weakly: a closed link is not kept for the deadline's sake.
        deadline_timer_->async_wait(
            [weak = std::weak_ptr<cf_basic_ipc_link_t>(shared_self()), this](const boost::system::error_code& error) {
                const auto self = weak.lock();
                if (!self || error == boost::asio::error::operation_aborted) return;
                deadline_armed_ = false;
                on_deadline();
            });
    }

    void on_deadline() {
        if (!receiving_ || !is_open() || paused_ != 0 || !partial_since_) return;
        // A step is waiting for its turn: it sets the deadline again as it
        // runs, without the time it waited.
        if (turn_ && pump_posted_) return;
        if (std::chrono::steady_clock::now() < *partial_since_ + frame_deadline_) {
            arm_deadline();  // the frame it was set for is through; this one is younger
            return;
        }
        receiving_ = false;
        on_error(boost::asio::error::timed_out);
    }

    void free_receive_buffer() noexcept {
        receive_start_ = 0;
        receive_end_ = 0;
        free_buffer(receive_buffer_, false);
    }
    static void free_buffer(cf_ipc_buffer_t& buffer, bool secure) noexcept {
        const cf_resize_mode_t mode = secure ? cf_resize_mode_t::keep_and_wipe : cf_resize_mode_t::discard;
        buffer.resize(0, mode);
        buffer.shrink_to(0, mode);
    }

    void start_write() {
        if (!inflight_buffer_.empty()) return;  // the frame waits for the next batch
        if (outgoing_buffer_.empty()) {
            on_write_idle();
            return;
        }
        if (!socket_) return;
        outgoing_buffer_.swap(inflight_buffer_);
        inflight_secure_ = outgoing_secure_;
        outgoing_secure_ = false;
        on_write_begin();
        boost::asio::async_write(
            *socket_, boost::asio::buffer(inflight_buffer_.data(), inflight_buffer_.size()),
            write_all_t(),
            [self = shared_self(), this](const boost::system::error_code& error, std::size_t) {
                handle_write(error);
            });
    }

    void handle_write(const boost::system::error_code& error) {
        if (!is_open()) {  // closed by the owner, as for reads
            free_buffer(inflight_buffer_, inflight_secure_);
            return;
        }
        if (error) {
            // The in-flight buffer stays full: no later write starts on this link.
            on_error(error);
            return;
        }
        const cf_resize_mode_t mode = inflight_secure_ ? cf_resize_mode_t::keep_and_wipe : cf_resize_mode_t::keep;
        inflight_buffer_.resize(0, mode);
        // A large batch is through: its room goes back.
        if (inflight_buffer_.capacity() > retained_capacity_) inflight_buffer_.shrink_to(0, mode);
        inflight_secure_ = false;
        on_write_done();
        start_write();
    }

    std::uint64_t max_message_size_ = cf_ipc_max_message_size;
    socket_ptr socket_;
    cf_ipc_buffer_t receive_buffer_;
    cf_ipc_buffer_t outgoing_buffer_;
    cf_ipc_buffer_t inflight_buffer_;
    bool outgoing_secure_ = false;
    bool inflight_secure_ = false;
    std::uint64_t receive_start_ = 0;  // first byte of the receive buffer not yet handed out
    std::uint64_t receive_end_ = 0;    // end of the bytes received (a read's room lies beyond)
    bool receiving_ = false;
    bool read_pending_ = false;
    bool wait_pending_ = false;  // a link with a turn waits for its socket to become readable
    std::uint32_t paused_ = 0;  // the reasons to pause that hold
    // The link itself while paused with reading under way (see pause_receive).
    std::shared_ptr<cf_basic_ipc_link_t> paused_hold_;
    bool pump_posted_ = false;       // a handler goes on with the frames held
    // What the running step of a link with a turn has done: a read, a frame
    // handed out (each at most once a step).
    bool step_read_ = false;
    bool step_handed_ = false;
    std::uint64_t last_read_ = 0;    // bytes the last read brought
    bool last_read_filled_ = false;  // the last read filled all the room it was given
    std::uint32_t frames_per_turn_ = 0;
    std::shared_ptr<cf_ipc_turn_t> turn_;
    std::chrono::steady_clock::duration frame_deadline_{};
    std::uint64_t retained_capacity_ = cf_ipc_retained_capacity;
    // Since when the bytes of the unfinished frame held have been waiting.
    std::optional<std::chrono::steady_clock::time_point> partial_since_;
    std::optional<boost::asio::steady_timer> deadline_timer_;
    bool deadline_armed_ = false;
};

// The local stream socket every link of the daemon runs on.
using cf_local_socket_t =
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;
using cf_ipc_link_t = cf_basic_ipc_link_t<cf_local_socket_t, basic_socket_traits<cf_local_socket_t>>;

extern template class cf_basic_ipc_link_t<cf_local_socket_t, basic_socket_traits<cf_local_socket_t>>;
