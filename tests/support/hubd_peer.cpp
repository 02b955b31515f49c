/*
 * Plays hubd's part on one end of a stream socket pair, so that the daemon's link exchanges real
 * frames with it. `adopt` wraps the descriptor and starts reading; each frame then reaches
 * `on_message`, which counts it by tag and replies at once from what the setters stored. A setter
 * therefore has to run before the request it is meant for is read. The stored answers, counts and
 * statistics have no lock, because they belong to the I/O thread.
 */
#include "tests/support/hubd_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "application.pb.h"
#include "se_appinfo.pb.h"

namespace tw_test {

std::shared_ptr<hubd_peer_t> hubd_peer_t::create(boost::asio::io_context& io, int& daemon_fd) {
    CF_ASSERT_IO_THREAD(io);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "socketpair");
    daemon_fd = fds[1];
    return adopt(io, fds[0]);
}

std::shared_ptr<hubd_peer_t> hubd_peer_t::adopt(boost::asio::io_context& io, int peer_fd) {
    CF_ASSERT_IO_THREAD(io);
    // The constructor is private, which rules out make_shared. A shared_ptr must own the peer
    // before reading starts, since `shared_self` calls shared_from_this.
    std::shared_ptr<hubd_peer_t> peer(new hubd_peer_t());
    auto socket = std::make_shared<cf_local_socket_t>(io);
    socket->assign(boost::asio::local::stream_protocol(), peer_fd);
    peer->set_socket(std::move(socket));
    peer->start_receive();
    return peer;
}

void hubd_peer_t::set_se_answer(path_answer_t answer) {
    CF_ASSERT_IO_THREAD(*socket());
    se_answer_ = std::move(answer);
}

void hubd_peer_t::set_nimbusd_answer(path_answer_t answer) {
    CF_ASSERT_IO_THREAD(*socket());
    nimbusd_answer_ = std::move(answer);
}

// Requests that arrive during a hold are dropped, not queued: releasing it answers later requests
// only.
void hubd_peer_t::hold_path_requests(bool hold) {
    CF_ASSERT_IO_THREAD(*socket());
    hold_ = hold;
}

void hubd_peer_t::send_fingerprint(const std::string& fingerprint) {
    CF_ASSERT_IO_THREAD(*socket());
    vx::Hubd2TarnwickMessage message;
    message.set_tag(vx::Hubd2TarnwickMessage::APPINFO_NOTIFICATION);
    vx::AppInfo& info = *message.add_appinfo();
    info.set_app(vx::APP_ENGINE_DAEMON);
    info.set_pid(1);
    info.MutableExtension(vx::se_info)->set_core_fingerprint(fingerprint);
    async_send_message(message);
}

void hubd_peer_t::set_accepted_tokens(std::map<std::string, vx::TokenPassport> tokens) {
    accepted_tokens_ = std::move(tokens);
}

void hubd_peer_t::close() {
    CF_ASSERT_IO_THREAD(*socket());
    // The error_code overload keeps a second close from throwing, as when the test closes the peer
    // and `on_error` then closes it again.
    boost::system::error_code ignored;
    socket()->close(ignored);
}

// A tag that never came has no entry and reads as 0.
int hubd_peer_t::count(vx::Tarnwick2HubdMessage::MessageTag tag) const {
    const auto found = counts_.find(tag);
    return found == counts_.end() ? 0 : found->second;
}

void hubd_peer_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(*socket());
    vx::Tarnwick2HubdMessage message;
    // A frame that does not parse ends the link and is not counted.
    if (!message.ParseFromZeroCopyStream(&frame)) {
        close();
        return;
    }
    // Counted before the switch, so held requests and tags without a case count too.
    ++counts_[message.tag()];
    switch (message.tag()) {
    case vx::Tarnwick2HubdMessage::GET_SE_REQUEST:
        answer(vx::Hubd2TarnwickMessage::GET_SE_RESPONSE, se_answer_);
        break;
    case vx::Tarnwick2HubdMessage::GET_NIMBUSD_REQUEST:
        answer(vx::Hubd2TarnwickMessage::GET_NIMBUSD_RESPONSE, nimbusd_answer_);
        break;
    case vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION:
        last_stat_ = message.stat();
        break;
    case vx::Tarnwick2HubdMessage::CHECK_TOKEN_REQUEST: {
        vx::Hubd2TarnwickMessage reply;
        reply.set_tag(vx::Hubd2TarnwickMessage::CHECK_TOKEN_RESPONSE);
        // The token is echoed whether it is accepted or refused.
        reply.set_token(message.token());
        if (const auto found = accepted_tokens_.find(message.token()); found != accepted_tokens_.end()) {
            *reply.mutable_token_passport() = found->second;
        } else {
            reply.mutable_error()->set_code(vx::EC_PERMISSION_DENIED);
        }
        async_send_message(reply);
        break;
    }
    default:
        break;
    }
}

void hubd_peer_t::on_error(const boost::system::error_code&) { close(); }

void hubd_peer_t::answer(vx::Hubd2TarnwickMessage::MessageTag tag, const path_answer_t& answer) {
    if (hold_) return;
    vx::Hubd2TarnwickMessage message;
    message.set_tag(tag);
    // A nonzero error wins: the path is then not sent, even if one is set.
    if (answer.error != 0)
        message.mutable_error()->set_code(static_cast<vx::ErrorCode>(answer.error));
    else
        message.set_socket_path(answer.path);
    async_send_message(message);
}

}  // namespace tw_test
