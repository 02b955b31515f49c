// One link to nimbusd, the suite's cloud-lookup daemon: a framed link over a
// local stream socket carrying nb::ClientMessage requests out and
// nb::ServerMessage answers in.
//
// File checks are numbered 1, 2, ... per link and remembered (serial -> the
// digest's hex text) until answered; an answer hands the verdict for that
// text to the one delegate the owner installs right after `connect`. A
// detection notification carries no serial and is not remembered. An answer
// for a serial not in the table (never sent, or answered already) is ignored.
//
// Failures: a frame that is no nb::ServerMessage (EC_BAD_MESSAGE_FORMAT,
// "Nimbus"), an answer of another kind (EC_UNEXPECTED_MESSAGE, "Nimbus " and
// its tag number), a bad frame length, end of file (EC_LINK_DISCONNECTED) or
// any socket error end the link: the socket is closed, the table is cleared
// (checks in flight get no answer of their own) and the delegate's
// `on_disconnected` receives the error, once. The owner's own `close` is
// silent. Without a delegate the error leaves the I/O loop instead.
//
// I/O thread only: every operation runs inside the loop of the context the
// link was made on and asserts it; `connect` blocks that thread for the
// connect call. Pending reads and writes hold the link alive; the delegate is
// not owned and must be cleared (or outlive the link) before it goes.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "cf/ipc_link.h"
#include "error.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "scan_report.pb.h"

// nimbusd names a digest by its upper-case hex text, high half first.
std::string tw_nimbusd_hex(const std::string& raw);
// The raw bytes of such a text; a character that is no hex digit reads as 0.
std::string tw_nimbusd_raw(const std::string& hex);

class tw_nimbusd_tie_t : public cf_ipc_link_t, public std::enable_shared_from_this<tw_nimbusd_tie_t> {
public:
    // Implemented by the link's owner; called on the I/O thread. `sha1` is the
    // hex text that was sent.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_clean(const std::string& sha1) = 0;
        virtual void on_unknown(const std::string& sha1, vx::ErrorCode code) = 0;
        virtual void on_virus(const std::string& sha1, const vx::Virus& virus) = 0;
        virtual void on_error(const std::string& sha1) = 0;
        // The link has ended; `error` holds a boost::system::system_error.
        virtual void on_disconnected(const std::exception_ptr& error) = 0;
    };

    // Connects to nimbusd at `socket_path` and starts receiving; no delegate
    // is set. Every failure, a path over 103 bytes included (ENAMETOOLONG),
    // throws boost::filesystem::filesystem_error ("connect", the path).
    static std::shared_ptr<tw_nimbusd_tie_t> connect(boost::asio::io_context& io,
                                                     const boost::filesystem::path& socket_path);

    ~tw_nimbusd_tie_t() override;

    // Not owned; null stops every call to it: the owner lets go with
    // cf_drop_link (cf/liveness.h).
    void set_delegate(delegate_t* delegate) noexcept { delegate_ = delegate; }

    // CHECK_FILE_REQUEST with the next serial; remembers serial -> file.sha1.
    void send_request(const nb::File& file);
    // DETECT_NOTIFICATION, without serial.
    void send_detect(const nb::Detect& detect);
    // Closes the socket; nothing more reaches the delegate.
    void close();

    // Checks sent and not yet answered.
    std::size_t requests_in_flight() const noexcept { return requests_.size(); }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    tw_nimbusd_tie_t() = default;

    void handle(const nb::ServerMessage& message);
    // Ends the link with `error` (see the failures above).
    void fail(const std::exception_ptr& error);

    delegate_t* delegate_ = nullptr;
    std::uint32_t serial_ = 0;  // the last serial used
    std::map<std::uint32_t, std::string> requests_;
};
