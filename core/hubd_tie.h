// The daemon's link to hubd, the suite's configuration and supervision
// daemon, over the local stream socket that hubd left open in the process.
//
// Over it the daemon orders and acknowledges its configuration, reports
// statistics, creates the client and vmon sockets on hubd's order, learns the
// socket paths of the scan-engine daemon, nimbusd and gridd's channels, has
// client tokens identified, and hears the scan engine's core fingerprint.
//
// The link is vital: any failure on it logs "Monitor: " with the reason and
// throws the vx::ErrorCode value EC_MONITOR_IPC_ERROR, which leaves the I/O
// loop and ends the process with status 1. A configuration that the holder
// refuses (its log cannot be set up, or a directory setting is unusable)
// leaves with EC_BAD_CONFIG instead (status 102).
//
// Everything runs on the I/O thread, inside the inventory's loop: each
// operation and handler asserts it, and callers on other threads post first.
// `create` may run before the loop does; the link starts reading once it runs.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "cf/dispatch_table.h"
#include "cf/ipc_link.h"
#include "core/token_checker.h"
#include "hubd_tarnwick_ipc.pb.h"

class tw_runtime_t;

// Carries out hubd's orders to create the listening sockets (the socket
// server). Each returns the socket's path, or throws a standard exception.
class tw_socket_maker_t {
public:
    virtual ~tw_socket_maker_t() = default;
    // The socket of user `uid`.
    virtual std::string create_client_socket(unsigned int uid) = 0;
    // The socket of the volume monitor vmon.
    virtual std::string create_vmon_socket() = 0;
};

class tw_hubd_tie_t : public cf_ipc_link_t, public std::enable_shared_from_this<tw_hubd_tie_t> {
public:
    // Receives a socket path from hubd: error code 0 (success) and the path, or
    // a "vx.Error" code and an empty path.
    using path_callback_t = std::function<void(const boost::system::error_code&, const std::string&)>;
    // Receives hubd's answer on a token.
    using token_callback_t = tw_token_checker_t::token_callback_t;

    // Wraps `fd` (a connected local stream socket) on the runtime's I/O
    // context; receiving starts on the loop's next turn. Configurations and
    // the engine's core fingerprint go to the runtime; socket orders go to
    // `sockets`, which must outlive the link. Throws
    // boost::system::system_error when `fd` cannot be used.
    static std::shared_ptr<tw_hubd_tie_t> create(tw_runtime_t& runtime, int fd, tw_socket_maker_t& sockets);

    ~tw_hubd_tie_t() override;

    // Sends GET_CONFIG_REQUEST.
    void order_config();
    // Sends MY_STAT_NOTIFICATION with a copy of `stat`.
    void send_stat(const vx::TarnwickAppStat& stat);

    // Ask hubd for a socket path or a token's owner. A request goes out only
    // when no waiter of the same kind (gridd: the same channel; tokens: the
    // same token) is queued; one answer serves every waiter queued for it, in
    // the order they asked. There is no time limit.
    void get_se(path_callback_t callback);
    void get_nimbusd(path_callback_t callback);
    void get_gridd(vx::GridChannel channel, path_callback_t callback);
    void check_token(const std::string& token, token_callback_t callback);

    // True once the first configuration has been applied.
    bool configured() const;

private:
    tw_hubd_tie_t(tw_runtime_t& runtime, tw_socket_maker_t& sockets);

    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override;

    using table_t = cf_dispatch_table_t<vx::Hubd2TarnwickMessage, tw_hubd_tie_t>;
    // Each message's required fields and its handler; a tag without a row,
    // a missing field or a handler's failure ends the process.
    static const table_t& table();
    void handle_config(vx::Hubd2TarnwickMessage& message);
    void handle_socket_order(const vx::Hubd2TarnwickMessage& message);
    void handle_path_answer(const vx::Hubd2TarnwickMessage& message,
                            std::deque<path_callback_t>& waiters);
    void handle_gridd_answer(const vx::Hubd2TarnwickMessage& message);
    void handle_token_answer(const vx::Hubd2TarnwickMessage& message);
    void handle_appinfo(const vx::Hubd2TarnwickMessage& message);

    void send_tag(vx::Tarnwick2HubdMessage::MessageTag tag);
    void send(const vx::Tarnwick2HubdMessage& message);

    tw_runtime_t& runtime_;
    tw_socket_maker_t& sockets_;
    bool configured_ = false;
    std::deque<vx::Hubd2TarnwickMessage> deferred_;
    std::deque<path_callback_t> se_waiters_;
    std::multimap<std::string, token_callback_t> token_waiters_;
    std::multimap<vx::GridChannel, path_callback_t> gridd_waiters_;
    std::deque<path_callback_t> nimbusd_waiters_;
};
