// Connecting the daemon to a peer daemon's local stream socket (the scan
// engine, nimbusd, gridd's channels): one place for the path limit, the
// no-SIGPIPE option and what a failure throws. Runs on the caller's thread
// and blocks it for the connect call; the socket it returns is on `io`.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "cf/ipc_link.h"

// The socket-path field of the platforms the daemon builds for holds 104
// bytes with its terminating zero; Linux's holds 108, so the limit is kept
// here rather than left to the address type.
inline constexpr std::size_t tw_peer_socket_path_max = 103;

// A local stream socket connected to `socket_path`, with writes to a gone
// peer failing instead of raising SIGPIPE. Every failure, a path longer than
// tw_peer_socket_path_max included (ENAMETOOLONG), throws
// boost::filesystem::filesystem_error ("connect", the path, the error) and
// leaves no descriptor open.
std::shared_ptr<cf_local_socket_t> tw_connect_peer(boost::asio::io_context& io,
                                                   const boost::filesystem::path& socket_path);
