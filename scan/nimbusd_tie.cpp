/*
 * Turns file checks and detections into protobuf messages for nimbusd and routes the numbered
 * answers back to a delegate. A check stores its digest text under a fresh serial when it is sent;
 * an incoming frame is parsed in `on_message` and passed to `handle`, where the serial finds the
 * text again and the result code picks the delegate call. With a delegate set, bad frames and
 * socket errors meet in `fail`. The table and the delegate pointer are shared without a lock, so
 * the work has to stay on the I/O thread.
 */
#include "scan/nimbusd_tie.h"

#include <utility>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "scan/internal/peer_connect.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

std::string tw_nimbusd_hex(const std::string& raw) { return boost::algorithm::hex(raw); }

// Two characters make one byte: "F0" gives 15 << 4 | 0 = 240. The loop stops before an unpaired
// last character, so "ABC" yields the single byte 0xAB.
std::string tw_nimbusd_raw(const std::string& hex) {
    std::string raw;
    raw.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        raw.push_back(static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
    return raw;
}

std::shared_ptr<tw_nimbusd_tie_t> tw_nimbusd_tie_t::connect(boost::asio::io_context& io,
                                                            const boost::filesystem::path& socket_path) {
    CF_ASSERT_IO_THREAD(io);
    auto socket = tw_connect_peer(io, socket_path);
    // The constructor is private, so `std::make_shared` could not reach it. The `shared_ptr` must
    // own the object before receiving starts, because `shared_self` relies on `shared_from_this`.
    std::shared_ptr<tw_nimbusd_tie_t> tie(new tw_nimbusd_tie_t());
    tie->set_socket(std::move(socket));
    tie->start_receive();
    return tie;
}

tw_nimbusd_tie_t::~tw_nimbusd_tie_t() { requests_.clear(); }

void tw_nimbusd_tie_t::send_request(const nb::File& file) {
    CF_ASSERT_IO_THREAD(*socket());
    nb::ClientMessage message;
    message.set_tag(nb::ClientMessage::CHECK_FILE_REQUEST);
    message.set_serial(++serial_);
    *message.mutable_file() = file;
    async_send_message(message);
    // The answer is handled on this same thread, so it cannot be looked up before the entry
    // exists. If sending throws, no entry is left behind.
    requests_[serial_] = file.sha1();
}

void tw_nimbusd_tie_t::send_detect(const nb::Detect& detect) {
    CF_ASSERT_IO_THREAD(*socket());
    nb::ClientMessage message;
    message.set_tag(nb::ClientMessage::DETECT_NOTIFICATION);
    *message.mutable_detect() = detect;
    async_send_message(message);
}

void tw_nimbusd_tie_t::close() {
    CF_ASSERT_IO_THREAD(*socket());
    boost::system::error_code ignored;
    socket()->close(ignored);
}

void tw_nimbusd_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(*socket());
    try {
        nb::ServerMessage message;
        if (!message.ParseFromZeroCopyStream(&frame))
            cf_throw(vx::EC_BAD_MESSAGE_FORMAT, "Nimbus");
        if (message.tag() != nb::ServerMessage::CHECK_FILE_RESPONSE)
            cf_throw(vx::EC_UNEXPECTED_MESSAGE, "Nimbus " + std::to_string(message.tag()));
        handle(message);
    } catch (...) {
        // Exceptions thrown by delegate callbacks inside `handle` land here too and end the link
        // like a bad frame.
        if (!delegate_) throw;
        fail(std::current_exception());
    }
}

void tw_nimbusd_tie_t::handle(const nb::ServerMessage& message) {
    const auto found = requests_.find(message.serial());
    if (found == requests_.end()) return;
    // The text is moved out and the entry erased before the delegate is called, so a callback may
    // send new checks, and a repeated answer finds nothing.
    const std::string sha1 = std::move(found->second);
    requests_.erase(found);
    if (!delegate_) return;
    const nb::FileResult& result = message.file_result();
    switch (result.result()) {
    case vx::EC_OK:
        if (result.has_virus())
            delegate_->on_virus(sha1, result.virus());
        else
            delegate_->on_clean(sha1);
        break;
    case vx::EC_RECORD_NOT_FOUND:
        delegate_->on_unknown(sha1, vx::EC_RECORD_NOT_FOUND);
        break;
    default:
        // The delegate receives just the digest text, so the log line is where the actual code is
        // kept.
        CF_LOG(CF_WARNING, "Cloud: " << cf_enum_text<vx::ErrorCode>(result.result()));
        delegate_->on_error(sha1);
        break;
    }
}

void tw_nimbusd_tie_t::on_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(*socket());
    const boost::system::error_code reason =
        error == boost::asio::error::eof ? vx::make_error_code(vx::EC_LINK_DISCONNECTED) : error;
    const std::exception_ptr failure = std::make_exception_ptr(boost::system::system_error(reason, "Nimbus"));
    if (!delegate_) {
        requests_.clear();
        std::rethrow_exception(failure);
    }
    fail(failure);
}

void tw_nimbusd_tie_t::fail(const std::exception_ptr& error) {
    // Closing and clearing come first, so the delegate finds a closed link with no checks in
    // flight.
    close();
    requests_.clear();
    // The delegate may drop its last reference to this link; the pending
    // read that called here keeps it alive until this returns.
    if (delegate_) delegate_->on_disconnected(error);
}
