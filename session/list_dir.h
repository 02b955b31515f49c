// LIST_DIR_REQUEST: one directory listed on behalf of a client's user, one
// tw::DirEntry per directory, regular file, or symbolic link to either, in
// the order the directory gives them. Devices, FIFOs, sockets and dangling
// links are left out without being opened. A directory entry tells whether
// the user may read it (`can_read`).
//
// The path must be absolute. A user other than root must be able to search
// every directory above it (as written and as it resolves) and read the
// directory itself; the directory is opened once, checked on its
// descriptor, and listed through that descriptor. A request with a token
// waits until the session had hubd's word on it and bound it to its peer,
// and then runs as root.
//
// Failures are answered: LIST_DIR_RESPONSE carries the error in place of
// entries (EC_NOT_ABSOLUTE_PATH, EC_PERMISSION_DENIED, EC_NOT_AUTHORIZED for
// a token refused or not issued to the client, or the system error of the
// failed call). Only a request without `serial` or `path` throws
// boost::system::system_error (EC_INVALID_ARGUMENT, "LIST_DIR_REQUEST"): the
// session ends.
//
// I/O thread only, like the session that calls it; it keeps no state. The
// session is held by the token callback until hubd answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/principal.h"
#include "tarnwick_client_ipc.pb.h"

class tw_list_dir_t {
public:
    // What a listing needs of the client session.
    class session_t {
    public:
        virtual ~session_t() = default;
        // The session's name: the prefix of its log lines.
        virtual const std::string& name() const = 0;
        // Whether the session's debug lines are written (`debug_client_ipc`).
        virtual bool debug_ipc() const = 0;
        // The client's link is still open.
        virtual bool is_open() const = 0;
        virtual void send(const tw::ServerMessage& message) = 0;
        // Who asks through this session, without a token.
        virtual const tw_principal_t& principal() const = 0;
        // Receives the principal a token raised, or nullopt when it was refused.
        using token_bound_t = std::function<void(const std::optional<tw_principal_t>&)>;
        // Asks hubd about `token` and binds it to the session's peer: the
        // callback gets the session's principal with the token, or nullopt
        // when hubd refused the token or its passport names someone else
        // (logged by the session).
        virtual void check_token(const std::string& token, token_bound_t callback) = 0;
    };

    void handle_request(const std::shared_ptr<session_t>& session, const tw::ClientMessage& message);
    // The token's principal: refused 48, bound lists as it.
    void on_token_checked(const std::shared_ptr<session_t>& session, std::uint32_t serial,
                          const boost::filesystem::path& path, const std::optional<tw_principal_t>& principal);
    // Answers LIST_DIR_RESPONSE for `path` as seen by `uid`.
    void list(session_t& session, std::uint32_t serial, std::uint32_t uid, const boost::filesystem::path& path);
    void send_error(session_t& session, std::uint32_t serial, const boost::system::error_code& error);
};
