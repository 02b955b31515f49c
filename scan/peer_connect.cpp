/*
 * Opens a local stream socket and connects it to a path, blocking until done; the caller gets a
 * connected socket or a filesystem_error naming that path.
 */
#include "scan/internal/peer_connect.h"

#include <cerrno>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"
#include "core/platform.h"

std::shared_ptr<cf_local_socket_t> tw_connect_peer(boost::asio::io_context& io,
                                                   const boost::filesystem::path& socket_path) {
    // Tested first because the endpoint's constructor throws for an overlong path too, but without
    // naming it.
    if (socket_path.native().size() > tw_peer_socket_path_max)
        throw boost::filesystem::filesystem_error(
            "connect", socket_path, cf_errno_code(ENAMETOOLONG));
    const boost::asio::local::stream_protocol::endpoint endpoint(socket_path.native());

    auto socket = std::make_shared<cf_local_socket_t>(io);
    boost::system::error_code error;
    // Each step runs only if the previous one succeeded, so `error` keeps the first failure.
    if (!socket->open(boost::asio::local::stream_protocol(), error)) {
        error = tw_socket_no_sigpipe(socket->native_handle());
        if (!error) socket->connect(endpoint, error);
    }
    if (error) {
        boost::system::error_code ignored;
        // A separate code, so closing cannot overwrite the error thrown next.
        socket->close(ignored);
        throw boost::filesystem::filesystem_error("connect", socket_path, error);
    }
    return socket;
}
