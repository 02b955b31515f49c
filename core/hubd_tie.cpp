/*
 * Exchanges tagged protobuf messages with the process at the other end of a local socket, on the
 * thread of the runtime's io_context, which is what guards the queues in place of locks. Callers
 * queue a callback per question, and only the first waiter for a question sends a request; the
 * answer then serves all who wait for it. Incoming frames are parsed, routed by tag through one
 * static table and handled there. Orders for sockets that arrive before the first configuration
 * are held and replayed once it has been taken.
 */
#include "core/hubd_tie.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/runtime.h"
#include "gridd_appinfo.pb.h"
#include "se_appinfo.pb.h"

namespace {

using in_message_t = vx::Hubd2TarnwickMessage;
using out_message_t = vx::Tarnwick2HubdMessage;

// Error code and path of a path answer: a present error decides.
std::pair<boost::system::error_code, std::string> path_of(const in_message_t& message) {
    // With an error the path is empty, so a callback has to look at the code before it uses the
    // path.
    if (message.has_error())
        return {boost::system::error_code(message.error().code(), vx::cf_proto_error_category()),
                std::string()};
    return {boost::system::error_code(), message.socket_path()};
}

}  // namespace

// The size limit and the socket are set before the receive is posted, as the loop may run it at
// once on another thread. The posted function holds its own reference, so the link lives at least
// until receiving has started.
std::shared_ptr<tw_hubd_tie_t> tw_hubd_tie_t::create(tw_runtime_t& runtime, int fd, tw_socket_maker_t& sockets) {
    std::shared_ptr<tw_hubd_tie_t> tie(new tw_hubd_tie_t(runtime, sockets));
    tie->set_max_message_size(cf_ipc_max_message_size);
    auto socket = std::make_shared<cf_local_socket_t>(runtime.io_context());
    // Once assigned, the socket owns `fd` and closes it; the caller must not.
    socket->assign(boost::asio::local::stream_protocol(), fd);
    tie->set_socket(std::move(socket));
    // Link operations run inside the loop, and the inventory builds the link
    // before its loop runs.
    boost::asio::post(runtime.io_context(), [tie] { tie->start_receive(); });
    return tie;
}

tw_hubd_tie_t::tw_hubd_tie_t(tw_runtime_t& runtime, tw_socket_maker_t& sockets)
    : runtime_(runtime), sockets_(sockets) {}

tw_hubd_tie_t::~tw_hubd_tie_t() = default;

// Works only while a shared_ptr owns the object, which `create` sees to; it cannot be used from
// the constructor.
std::shared_ptr<cf_ipc_link_t> tw_hubd_tie_t::shared_self() { return shared_from_this(); }

bool tw_hubd_tie_t::configured() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return configured_;
}

// Takes no callback: the answer goes to handle_config, and its effect shows in the runtime and in
// `configured`. Each call sends a request, even while an earlier one is unanswered.
void tw_hubd_tie_t::order_config() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    send_tag(out_message_t::GET_CONFIG_REQUEST);
}

void tw_hubd_tie_t::send_stat(const vx::TarnwickAppStat& stat) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    out_message_t message;
    message.set_tag(out_message_t::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = stat;
    send(message);
}

void tw_hubd_tie_t::get_se(path_callback_t callback) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // The queue is tested before the callback joins it. Of two callers who ask before the answer
    // comes, the first sends the request and the second only waits.
    if (se_waiters_.empty()) send_tag(out_message_t::GET_SE_REQUEST);
    se_waiters_.push_back(std::move(callback));
}

// Works like get_se but with its own queue, so a pending question of the other kind does not hold
// this one back.
void tw_hubd_tie_t::get_nimbusd(path_callback_t callback) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (nimbusd_waiters_.empty()) send_tag(out_message_t::GET_NIMBUSD_REQUEST);
    nimbusd_waiters_.push_back(std::move(callback));
}

void tw_hubd_tie_t::get_gridd(vx::GridChannel channel, path_callback_t callback) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // Waiters are kept per channel: a question about a second channel sends its own request while
    // the first is still pending.
    if (gridd_waiters_.find(channel) == gridd_waiters_.end()) {
        out_message_t message;
        message.set_tag(out_message_t::GET_GRIDD_REQUEST);
        message.set_gridd_channel(channel);
        send(message);
    }
    gridd_waiters_.emplace(channel, std::move(callback));
}

void tw_hubd_tie_t::check_token(const std::string& token, token_callback_t callback) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // One request goes out per distinct token with waiters. Asking for A, A and B sends two
    // requests and leaves three callbacks waiting.
    if (token_waiters_.find(token) == token_waiters_.end()) {
        out_message_t message;
        message.set_tag(out_message_t::CHECK_TOKEN_REQUEST);
        message.set_token(token);
        send(message);
    }
    // Equal keys keep their insertion order.
    token_waiters_.emplace(token, std::move(callback));
}

void tw_hubd_tie_t::send_tag(out_message_t::MessageTag tag) {
    out_message_t message;
    message.set_tag(tag);
    send(message);
}

void tw_hubd_tie_t::send(const out_message_t& message) { async_send_message(message); }

void tw_hubd_tie_t::on_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    boost::system::error_code reason = error;
    // Changes only the logged text, so that a closed connection reads as a disconnect; the code
    // thrown below is the same for every reason.
    if (reason == boost::asio::error::eof) reason = vx::EC_LINK_DISCONNECTED;
    CF_LOG(CF_ERROR, "Monitor: " << reason.message());
    throw vx::EC_MONITOR_IPC_ERROR;
}

void tw_hubd_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // A thrown vx::ErrorCode (a configuration that the holder refused) is not
    // a link failure and passes through with its own status.
    try {
        in_message_t message;
        if (!message.ParseFromZeroCopyStream(&frame))
            cf_throw(vx::EC_BAD_MESSAGE_FORMAT);
        // Callbacks of waiters run inside this call, so a std::exception that one of them lets out
        // also ends in EC_MONITOR_IPC_ERROR.
        table().dispatch(*this, message);
    } catch (const std::exception& e) {
        CF_LOG(CF_ERROR, "Monitor: " << cf_exception_text(e));
        throw vx::EC_MONITOR_IPC_ERROR;
    }
}

const tw_hubd_tie_t::table_t& tw_hubd_tie_t::table() {
    using m = in_message_t;
    // Built on the first call and shared by all links, which is why each handler gets the link as
    // an argument and captures nothing.
    static const table_t table(
        {
            {.tag = m::GET_CONFIG_RESPONSE,
             .required = {m::kConfigFieldNumber, m::kConfigRevisionFieldNumber},
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_config(message); }},
            // Checked before anything else, also while the order waits for
            // the first configuration.
            {.tag = m::CREATE_SOCKET_REQUEST,
             .required = {m::kUidFieldNumber},
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_socket_order(message); }},
            {.tag = m::CREATE_VMON_SOCKET_REQUEST,
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_socket_order(message); }},
            {.tag = m::GET_SE_RESPONSE,
             .one_of = {m::kSocketPathFieldNumber, m::kErrorFieldNumber},
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_path_answer(message, tie.se_waiters_); }},
            {.tag = m::GET_NIMBUSD_RESPONSE,
             .one_of = {m::kSocketPathFieldNumber, m::kErrorFieldNumber},
             .handler = [](tw_hubd_tie_t& tie,
                           m& message) { tie.handle_path_answer(message, tie.nimbusd_waiters_); }},
            {.tag = m::GET_GRIDD_RESPONSE,
             .required = {m::kGriddChannelFieldNumber},
             .one_of = {m::kSocketPathFieldNumber, m::kErrorFieldNumber},
             .missing = vx::EC_PROTOCOL_VIOLATION,
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_gridd_answer(message); }},
            {.tag = m::CHECK_TOKEN_RESPONSE,
             .required = {m::kTokenFieldNumber},
             .one_of = {m::kTokenPassportFieldNumber, m::kErrorFieldNumber},
             .missing = vx::EC_PROTOCOL_VIOLATION,
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_token_answer(message); }},
            {.tag = m::APPINFO_NOTIFICATION,
             .handler = [](tw_hubd_tie_t& tie, m& message) { tie.handle_appinfo(message); }},
        },
        {vx::EC_UNEXPECTED_MESSAGE});
    return table;
}

void tw_hubd_tie_t::handle_config(in_message_t& message) {
    // Ownership moves from the message to the runtime without a copy. This comes first: if the
    // runtime throws, the revision is not reported and `configured_` keeps its value.
    runtime_.set_config(std::unique_ptr<vx::TarnwickConfig>(message.release_config()));

    out_message_t info;
    info.set_tag(out_message_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(message.config_revision());
    // Marks the field as present although nothing in it is set.
    info.mutable_info();
    send(info);

    if (configured_) return;
    // Must be set before the loop: otherwise handle_socket_order would put each replayed order
    // back at the end of the queue, and the queue would never empty.
    configured_ = true;
    // Socket orders held back until now, in their arrival order.
    while (!deferred_.empty()) {
        // The handler works on a reference to the queued message, so the message is removed only
        // after the call.
        table().dispatch(*this, deferred_.front());
        deferred_.pop_front();
    }
}

void tw_hubd_tie_t::handle_socket_order(const in_message_t& message) {
    const bool vmon = message.tag() == in_message_t::CREATE_VMON_SOCKET_REQUEST;
    if (!configured_) {
        // The socket directory is known only from the configuration.
        deferred_.push_back(message);
        return;
    }
    out_message_t answer;
    answer.set_tag(vmon ? out_message_t::CREATE_VMON_SOCKET_RESPONSE
                        : out_message_t::CREATE_SOCKET_RESPONSE);
    // Set before the attempt, so that an answer with an error names the uid too.
    if (!vmon) answer.set_uid(message.uid());
    // A failure to make the socket is reported in the answer. Left to on_message, the same
    // exception would be turned into EC_MONITOR_IPC_ERROR.
    try {
        answer.set_client_socket(vmon ? sockets_.create_vmon_socket()
                                      : sockets_.create_client_socket(message.uid()));
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, cf_exception_text(e));
        CF_LOG(CF_WARNING, "Cannot create client socket");
        // Keeps the answer from carrying a socket beside the error.
        answer.clear_client_socket();
        cf_set_proto_error_from_exception(*answer.mutable_error(), e);
    }
    send(answer);
}

void tw_hubd_tie_t::handle_path_answer(const in_message_t& message,
                                       std::deque<path_callback_t>& waiters) {
    const auto [code, path] = path_of(message);
    // Each waiter stays queued while it runs, so one it queues meanwhile is
    // served by this same answer and sends no new request.
    while (!waiters.empty()) {
        // A callback may add to this queue while it runs: push_back on a deque leaves references
        // to its elements valid, so the running callback stays in place. With a vector, growth
        // could move it away.
        waiters.front()(code, path);
        waiters.pop_front();
    }
}

// Unlike handle_path_answer, takes the waiters out before calling them. A callback that asks for
// the same channel again finds no entry, so it sends a new request and waits for the next answer.
void tw_hubd_tie_t::handle_gridd_answer(const in_message_t& message) {
    const auto [code, path] = path_of(message);
    const auto range = gridd_waiters_.equal_range(message.gridd_channel());
    std::vector<path_callback_t> served;
    for (auto it = range.first; it != range.second; ++it) served.push_back(std::move(it->second));
    // Has to precede the calls: erasing afterwards could also remove a waiter that a callback has
    // just added for this channel.
    gridd_waiters_.erase(range.first, range.second);
    for (auto& callback : served) callback(code, path);
}

void tw_hubd_tie_t::handle_token_answer(const in_message_t& message) {
    // An error decides, as in the path answers, even beside a passport.
    tw_token_answer_t answer;
    if (message.has_error())
        answer.refusal = boost::system::error_code(message.error().code(), vx::cf_proto_error_category());
    else
        answer.passport = message.token_passport();
    // An answer for a token nobody waits for gives an empty range, and no callback runs.
    const auto range = token_waiters_.equal_range(message.token());
    std::vector<token_callback_t> served;
    for (auto it = range.first; it != range.second; ++it) served.push_back(std::move(it->second));
    token_waiters_.erase(range.first, range.second);
    // The waiters left the map above, so a callback may check the same token again and gets a
    // fresh request.
    for (auto& callback : served) callback(answer);
}

void tw_hubd_tie_t::handle_appinfo(const in_message_t& message) {
    for (const vx::AppInfo& entry : message.appinfo()) {
        // Reset for every entry, so an entry without engine data cannot reuse the previous one's.
        // It points into the message and is not kept beyond the loop.
        const vx::SEAppInfo* engine = nullptr;
        if (entry.app() == vx::APP_ENGINE_DAEMON && entry.HasExtension(vx::se_info))
            engine = &entry.GetExtension(vx::se_info);
        else if (entry.app() == vx::APP_GRIDD && entry.HasExtension(vx::gridd_info))
            engine = &entry.GetExtension(vx::gridd_info).se_adaptor_info();
        // An absent fingerprint leaves the runtime's value alone instead of replacing it with the
        // field's default. When several entries carry one, each is passed on in order and the last
        // call comes from the last such entry.
        if (engine && engine->has_core_fingerprint())
            runtime_.set_core_fingerprint(engine->core_fingerprint());
    }
}
