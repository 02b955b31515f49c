/*
 * Carries file questions, clean reports and answers over one socket to gridd, as protobuf posts.
 * Outgoing digests gather in a shared batch that is sent from a later turn of the loop, while
 * reports go out singly. Incoming frames are parsed and dispatched by kind: answers reach the
 * delegate, extensions set the flags that gate reports. Failures end in one place that closes the
 * socket before telling the delegate, so a delegate must be set after connecting to receive
 * either.
 */
#include "scan/gridd_file.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/runtime.h"
#include "scan/internal/peer_connect.h"

namespace {

using post_t = gd::channel::file::Post;

std::string upper(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::shared_ptr<tw_gridd_file_t> tw_gridd_file_t::connect(tw_runtime_t& runtime,
                                                          const boost::filesystem::path& socket_path) {
    CF_ASSERT_IO_THREAD(runtime.io_context());
    auto socket = tw_connect_peer(runtime.io_context(), socket_path);
    // Owned by a shared_ptr from the start, because ask() calls shared_from_this().
    std::shared_ptr<tw_gridd_file_t> link(new tw_gridd_file_t(runtime));
    link->set_socket(std::move(socket));
    link->start_receive();
    return link;
}

tw_gridd_file_t::tw_gridd_file_t(tw_runtime_t& runtime)
    : io_(runtime.io_context()), fingerprint_(runtime.core_fingerprint()) {
    ask_post_.mutable_ask();
    fingerprint_connection_ =
        runtime.fingerprint_signal.connect([this](const std::string& value) { fingerprint_ = value; });
}

tw_gridd_file_t::~tw_gridd_file_t() = default;

void tw_gridd_file_t::ask(const std::string& sha1) {
    CF_ASSERT_IO_THREAD(io_);
    gd::channel::file::Ask& batch = *ask_post_.mutable_ask();
    batch.add_sha1(sha1);
    // The first digest of a batch schedules its sending; the rest of this
    // turn's digests join it.
    if (batch.sha1_size() == 1)
        boost::asio::post(io_, [self = shared_from_this()] { self->flush_asks(); });
}

void tw_gridd_file_t::flush_asks() {
    if (is_open()) async_send_message(ask_post_);
    // Cleared even when the socket is closed and the digests are dropped: a leftover would make
    // the next ask see size 2 and never schedule a flush.
    ask_post_.mutable_ask()->clear_sha1();
}

void tw_gridd_file_t::report_clean(const std::string& sha1, const std::string& fingerprint) {
    CF_ASSERT_IO_THREAD(io_);
    if (!extensions_.report_clean) return;
    post_t post;
    post.mutable_clean()->set_sha1(sha1);
    post.mutable_clean()->set_fingerprint(fingerprint);
    async_send_message(post);
}

void tw_gridd_file_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    boost::system::error_code ignored;
    // The error_code overload keeps a failing close from throwing into fail().
    socket()->close(ignored);
}

void tw_gridd_file_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(io_);
    try {
        post_t post;
        if (!post.ParseFromZeroCopyStream(&frame))
            cf_throw(vx::EC_BAD_MESSAGE_FORMAT, "Grid.File");
        switch (post.kind_case()) {
        case post_t::kAnswer:
            handle_answers(post.answer());
            break;
        case post_t::kExtensions:
            handle_extensions(post.extensions());
            break;
        default:
            cf_throw(vx::EC_UNEXPECTED_MESSAGE, "Grid.File " + std::to_string(post.kind_case()));
        }
    } catch (...) {
        // Without a delegate the exception goes to the caller; with one, a bad frame or a throwing
        // on_clean costs the link.
        if (!delegate_) throw;
        fail(std::current_exception());
    }
}

void tw_gridd_file_t::handle_answers(const gd::channel::file::Answer& answer) {
    CF_LOG(CF_DEBUG, "Grid.File --> Answers n=" << answer.pair_size());
    for (const auto& pair : answer.pair()) {
        // The delegate may have let go of this link while handling a pair.
        if (!delegate_) return;
        if (!pair.has_clean()) {
            CF_LOG(CF_WARNING, "TODO: Implement non-clean answers");
            continue;
        }
        const auto& prints = pair.clean().fingerprint();
        // An empty own fingerprint skips this test; otherwise one match in the list is enough.
        if (!fingerprint_.empty() && std::find(prints.begin(), prints.end(), fingerprint_) == prints.end()) {
            CF_LOG(CF_WARNING, "TODO: Implement clean answers for a foreign engine fingerprint");
            continue;
        }
        delegate_->on_clean(pair.sha1());
    }
}

void tw_gridd_file_t::handle_extensions(const gd::channel::file::Extensions& extensions) {
    if (cf_log_enabled(CF_DEBUG)) {
        std::string names;
        const auto* descriptor = extensions.GetDescriptor();
        const auto* reflection = extensions.GetReflection();
        // Reflection lists just the fields present, so report_clean alone logs as (REPORT_CLEAN).
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const auto* field = descriptor->field(i);
            if (!reflection->HasField(extensions, field)) continue;
            if (!names.empty()) names += ' ';
            names += upper(field->name());
        }
        CF_LOG(CF_DEBUG, "Grid.File --> Extensions (" << names << ")");
    }
    // Both flags are overwritten by each message, so a field left out falls back to its protobuf
    // default instead of keeping its earlier value.
    extensions_.report_clean = extensions.report_clean();
    extensions_.assist_scan = extensions.assist_scan();
}

void tw_gridd_file_t::on_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    // End of file is the peer hanging up, reported as a disconnected link; other errors pass
    // unchanged.
    const boost::system::error_code reason =
        error == boost::asio::error::eof ? vx::make_error_code(vx::EC_LINK_DISCONNECTED) : error;
    const std::exception_ptr failure = std::make_exception_ptr(boost::system::system_error(reason, "Grid.File"));
    if (!delegate_) std::rethrow_exception(failure);
    fail(failure);
}

void tw_gridd_file_t::fail(const std::exception_ptr& error) {
    close();
    // Kept last, since the delegate may let go of this link during the call.
    if (delegate_) delegate_->on_disconnected(error);
}
