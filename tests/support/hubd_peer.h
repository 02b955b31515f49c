// The far end of the daemon's hubd link, in-process: it holds one end of a
// socket pair on the test's own I/O context and hands the other end to the
// hubd link under test.
//
// It answers GET_SE_REQUEST and GET_NIMBUSD_REQUEST with what the test set
// (a socket path, or an error code; a dead or over-long path is just a path),
// sends APPINFO_NOTIFICATION with an engine fingerprint on command, counts the
// requests it received by tag and keeps the last MY_STAT_NOTIFICATION.
//
// I/O thread only: every operation runs inside the loop of the context it was
// made on (tests use in_loop). The peer's pending reads keep it alive; `close`
// ends the link from this side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cf/ipc_link.h"
#include "hubd_tarnwick_ipc.pb.h"

namespace tw_test {

class hubd_peer_t : public cf_ipc_link_t, public std::enable_shared_from_this<hubd_peer_t> {
public:
    // What a path request is answered with: an error when `error` is not 0.
    struct path_answer_t {
        std::string path;
        int error = 0;
    };

    // Makes the socket pair; the peer keeps one end and starts reading,
    // `daemon_fd` receives the other (the caller owns it).
    static std::shared_ptr<hubd_peer_t> create(boost::asio::io_context& io, int& daemon_fd);
    // The peer on `peer_fd`, one end of a pair made earlier (for a hubd link
    // built with its inventory, before the loop runs); it starts reading.
    static std::shared_ptr<hubd_peer_t> adopt(boost::asio::io_context& io, int peer_fd);

    void set_se_answer(path_answer_t answer);
    void set_nimbusd_answer(path_answer_t answer);
    // CHECK_TOKEN_REQUEST is answered with the passport given for its token
    // (tests/support/passports.h) and with EC_PERMISSION_DENIED for any other.
    void set_accepted_tokens(std::map<std::string, vx::TokenPassport> tokens);
    // While set, path requests are counted and left unanswered: the asker waits.
    void hold_path_requests(bool hold);
    // Announces `fingerprint` as the scan engine's core fingerprint.
    void send_fingerprint(const std::string& fingerprint);
    void close();

    // Requests received with `tag`.
    int count(vx::Tarnwick2HubdMessage::MessageTag tag) const;
    // The statistics of the last MY_STAT_NOTIFICATION (empty before one).
    const vx::TarnwickAppStat& last_stat() const { return last_stat_; }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    hubd_peer_t() = default;
    void answer(vx::Hubd2TarnwickMessage::MessageTag tag, const path_answer_t& answer);

    path_answer_t se_answer_;
    path_answer_t nimbusd_answer_;
    std::map<std::string, vx::TokenPassport> accepted_tokens_;
    bool hold_ = false;
    std::map<int, int> counts_;
    vx::TarnwickAppStat last_stat_;
};

}  // namespace tw_test
