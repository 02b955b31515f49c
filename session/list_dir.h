// LIST_DIR_REQUEST: one directory listed on behalf of a client's user, one
// tw::DirEntry per directory, regular file, or symbolic link to either, in
// the order the directory gives them. Devices, FIFOs, sockets and dangling
// links are left out without being opened. A directory entry tells whether
// the user may read it (`can_read`): never in a directory the user may read
// but not search, as nothing in it is within the user's reach. A link is
// answered with its target's type only where the user could have followed
// it (core/path_walk.h), else left out like a dangling one.
//
// The path must be absolute. A user other than root must be able to search
// every directory above it (as written and as it resolves) and read the
// directory itself; the path is walked by descriptors (core/path_walk.h),
// and the directory reached is checked on its descriptor and listed through
// it. A request with a token waits until the session had hubd's word on it
// and bound it to its peer, and then runs as root.
//
// However large the directory, the loop is not held: the entries are read a
// slice (tw_list_dir_entries_per_turn) per turn of the loop, and the
// session's further requests wait until the answer is sent. The answer being
// gathered counts against the session's reply bounds.
//
// Failures are answered: LIST_DIR_RESPONSE carries the error in place of
// entries (EC_NOT_ABSOLUTE_PATH, EC_PERMISSION_DENIED, EC_NOT_AUTHORIZED for
// a token refused or not issued to the client, EC_LIMIT_REACHED for an
// answer that would pass the frame limit or that the session refuses to
// count, or the system error of the failed call). Only a request without `serial` or `path` throws
// boost::system::system_error (EC_INVALID_ARGUMENT, "LIST_DIR_REQUEST"): the
// session ends.
//
// I/O thread only, like the session that calls it; it keeps no state. The
// session is held by the token callback until hubd answers, and by a
// listing until its answer is sent; a session closed meanwhile ends the
// listing unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "session/command_session.h"
#include "tarnwick_client_ipc.pb.h"

class tw_list_dir_t {
public:
    // What a listing needs of the client session.
    class session_t : public virtual tw_command_session_t {
    public:
        // Runs `step` on a later turn of the loop, behind what is ready.
        virtual void defer(std::function<void()> step) = 0;
        // While held, the session handles none of its client's further
        // requests.
        virtual void hold_requests(bool hold) = 0;
        // Counts `bytes` more (fewer, when negative) of an answer being
        // gathered against the session's reply bounds; false, with nothing
        // counted, when that would pass one.
        virtual bool charge_reply(std::int64_t bytes) = 0;
    };

    void handle_request(const std::shared_ptr<session_t>& session, const tw::ClientMessage& message);
    // Answers LIST_DIR_RESPONSE for `path` as seen by `uid`: the directory
    // is opened and checked at once, its entries read in slices.
    void list(const std::shared_ptr<session_t>& session, std::uint32_t serial, std::uint32_t uid,
              const boost::filesystem::path& path);
};
