// The stand-in scan engine: listens on a local stream socket and answers the
// daemon's scan-engine requests the way the engine does, from the messages
// alone, so that connectors and their owners run against a real socket.
//
// Each request is answered on a timer `reply_delay_ms` after it came, so
// several are in flight at once; while one waits, a SCAN_FILE_INFO note goes
// out every `info_interval_ms` of the request (none when 0). A file that holds
// the test signature is infected (SE_KNOWN_VIRUS, "Test.Standin"); a missing
// file gives SE_FILE_NOT_FOUND, an unreadable one SE_NO_ACCESS. Every report
// carries `object`, `size`, the request's `heuristic_analysis` and
// `scan_timeout_ms`, and the fingerprint the stand-in was started with. A boot
// request is answered with `boot` set, and SE_FILE_NOT_BLOCK_DEVICE for a
// path that is no block device.
//
// On command, on the connection accepted last (so a test can fail one
// connector and watch an older one go on): close it, send a frame that is no
// se::ServerMessage, a result without report, a result for a serial nobody
// asked, or the two notices that answer no request.
//
// The engine runs its own I/O context on its own thread, started by `start`
// and joined by `stop` or the destructor; every public operation may be
// called from any other thread. The request log sits behind its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "se_client_ipc.pb.h"
#include "tests/support/stand_in_server.h"

namespace tw_test {

// The content that makes a file infected for the stand-in, put together at
// run time so that no file of the repository holds it.
std::string stand_in_se_signature();

class stand_in_se_t {
public:
    struct options_t {
        std::string socket_path;
        std::uint32_t reply_delay_ms = 50;
        std::string core_fingerprint = "standin-fingerprint";
    };

    enum class command_t {
        close_now,        // close every connection
        bad_frame,        // a frame that does not parse
        no_report,        // SCAN_FILE_RESULT without scan_report, for `serial`
        unknown_serial,   // a clean SCAN_FILE_RESULT for `serial`
        notices,          // INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE
    };

    explicit stand_in_se_t(options_t options);
    ~stand_in_se_t();
    stand_in_se_t(const stand_in_se_t&) = delete;
    stand_in_se_t& operator=(const stand_in_se_t&) = delete;

    // Binds the socket (replacing a stale file) and starts the thread.
    // Throws boost::system::system_error when the socket cannot be bound.
    void start();
    // Closes every connection and joins the thread; the socket file is removed.
    void stop();

    void command(command_t command, std::uint32_t serial = 0);

    // Every request received so far, in arrival order.
    std::vector<se::ClientMessage> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;

    class connection_t;

private:
    void record(const se::ClientMessage& request);

    options_t options_;
    stand_in_server_t server_;

    mutable std::mutex mutex_;  // guards requests_
    std::vector<se::ClientMessage> requests_;
};

}  // namespace tw_test
