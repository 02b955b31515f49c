// LIST_DIR_REQUEST: one directory listed on behalf of a client's user, one
// tw::DirEntry per directory, regular file, or symbolic link to either, in
// the order the directory gives them. Devices, FIFOs, sockets and dangling
// links are left out without being opened. A directory entry tells whether
// the user may read it (`can_read`): never in a directory the user may read
// but not search, as nothing in it is within the user's reach (its entries'
// types are then those the listing itself gives, as the user's own `ls`
// shows them, and its links are left out). A link is answered with its
// target's type only where the user could have followed it, else left out
// like a dangling one.
//
// Every look is made with the user's own credentials (core/credentials.h),
// so the kernel decides as for the user's own process: the path must be
// absolute, a user other than root must be able to search every directory
// above it (as written and as it resolves) and read the directory itself;
// the path is walked by descriptors (core/path_walk.h), and the directory
// reached is listed through its descriptor. A request with a token waits until the session had hubd's word on it
// and bound it to its peer, and then runs as root.
//
// However large the directory and however slow its file system, the loop is
// not held: the path is walked and the entries read off the loop, on the
// thread for long work (the session's `off_loop`), a slice
// (tw_list_dir_entries_per_step) per step, users in turn; between steps the
// listing comes back to the loop to count its bytes. The session's further
// requests wait until the answer is sent. The answer is
// gathered as serialized bytes, never as a message object per entry (a
// frame's worth of short names would take several times its size as
// objects, and serializing them at the end would hold the loop), and counts
// against the session's reply bounds.
//
// Failures are answered: LIST_DIR_RESPONSE carries the error in place of
// entries (EC_NOT_ABSOLUTE_PATH, EC_PERMISSION_DENIED, EC_NOT_AUTHORIZED for
// a token refused or not issued to the client, EC_LIMIT_REACHED for an
// answer that would pass the frame limit or that the session refuses to
// count, or the system error of the failed call). A request reaches the
// listing with the serial and path its dispatch row requires
// (session/internal/client_dispatch.h).
//
// I/O thread only, like the session that calls it (asserted by the
// session's calls); it keeps no state. The session is held by the token
// callback until hubd answers, and by a listing until its answer is sent; a
// session closed meanwhile ends the listing unanswered after the step under
// way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/credentials.h"
#include "session/internal/command_session.h"
#include "tarnwick_client_ipc.pb.h"

class tw_list_dir_t {
public:
    // What a listing needs of the client session.
    class session_t : public virtual tw_command_session_t {
    public:
        // Runs `work` off the loop, on the thread for long work in the turn
        // of the session's user, then `done` on a later turn of the loop
        // (core/turn_worker.h: `work` owns nothing of the loop's).
        // boost::thread_resource_error when no thread can run it.
        virtual void off_loop(std::function<void()> work, std::function<void()> done) = 0;
        // While held, the session handles none of its client's further
        // requests.
        virtual void hold_requests(bool hold) = 0;
        // Counts `bytes` more (fewer, when negative) of an answer being
        // gathered against the session's reply bounds; false, with nothing
        // counted, when that would pass one.
        virtual bool charge_reply(std::int64_t bytes) = 0;
        // Sends the `size` bytes of a serialized ServerMessage, as send does.
        virtual void send_serialized(const std::uint8_t* body, std::size_t size) = 0;
    };

    void handle_request(const std::shared_ptr<session_t>& session, const tw::ClientMessage& message);
    // Answers LIST_DIR_RESPONSE for `path` as seen by `user` (null: with
    // root rights): the directory is opened and checked in the first step,
    // its entries read in the next, every look made with the user's own
    // credentials.
    void list(const std::shared_ptr<session_t>& session, std::uint32_t serial, const tw_credentials_ptr& user,
              const boost::filesystem::path& path);
};
