// A thin stand-in for the client session's threat commands: it reads
// THREAT_OP_REQUEST frames from one end of a socket pair on a thread of its
// own, hands each to its threats connection on the I/O thread with the uid
// it was made for, and writes every THREATS_OP_RESPONSE back as a frame.
// Other messages are ignored; other answers of the service are dropped.
//
// The reading thread ends when the peer closes its end; `join` waits for it.
// Answers are written (blocking) on the I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf/fd_io.h"
#include "cf/ipc_frame.h"
#include "tarnwick_client_ipc.pb.h"
#include "threats/threats_connection.h"

namespace tw_test {

class threat_op_driver_t : public tw_threats_connection_t::delegate_t {
public:
    threat_op_driver_t(boost::asio::io_context& io, int fd, std::uint32_t uid) : io_(io), fd_(fd), uid_(uid) {}
    ~threat_op_driver_t() override { join(); }

    // The connection to drive; set before `start`, used on the I/O thread only.
    std::unique_ptr<tw_threats_connection_t> connection;

    void start() {
        reader_ = std::thread([this] { read_requests(); });
    }
    void join() {
        if (reader_.joinable()) reader_.join();
    }

    void threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                             std::optional<vx::ThreatOp> op) override {
        tw::ServerMessage message;
        message.set_tag(tw::ServerMessage::THREATS_OP_RESPONSE);
        message.set_serial(serial);
        if (error) message.mutable_error()->set_code(static_cast<vx::ErrorCode>(error.value()));
        if (op) message.set_op(*op);
        const std::string body = message.SerializeAsString();
        const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
        cf_write_exact(fd_, header.data(), header.size());
        cf_write_exact(fd_, body.data(), body.size());
    }
    void threats_subscribed(const std::string&, std::int64_t) override {}
    void threats_notification(std::int64_t) override {}
    void threats_alarm(const boost::system::error_code&) override {}
    void threat_sync_response(const boost::system::error_code&, std::uint32_t, std::int64_t) override {}
    void threat_registered(std::uint32_t) override {}
    void retry_file(const std::string&) override {}

private:
    void read_requests() {
        for (;;) {
            cf_ipc_header_t header{};
            boost::system::error_code ec;
            cf_read(fd_, header.data(), header.size(), ec);
            if (ec) return;
            std::string body(cf_ipc_decode_header(header.data()), '\0');
            cf_read(fd_, body.data(), body.size(), ec);
            if (ec) return;
            tw::ClientMessage message;
            if (!message.ParseFromString(body) || message.tag() != tw::ClientMessage::THREAT_OP_REQUEST) continue;
            boost::asio::post(io_, [this, message] {
                connection->op_request(message.serial(), message.threat_id(), message.op(), message.origin(),
                                       static_cast<std::int32_t>(message.pid()), message.token(),
                                       message.shell_trace(), uid_);
            });
        }
    }

    boost::asio::io_context& io_;
    int fd_;
    std::uint32_t uid_;
    std::thread reader_;
};

}  // namespace tw_test
