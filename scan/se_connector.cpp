/*
 * Sends file and boot scan requests to a scan engine over a local socket and passes the answers to
 * a delegate. One request message of each kind lives as long as the connector: the setters write
 * options into it, and a scan call fills in the serial and path, so options hold for later scans
 * until set again. Incoming frames are parsed and dispatched by tag, with the serial that ties an
 * answer to its request. Frames that do not parse and socket errors both end in fail(), which
 * closes the socket and tells the delegate. The work belongs on the I/O thread.
 */
#include "scan/se_connector.h"

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/platform_hooks.h"
#include "scan/internal/peer_connect.h"

namespace {

// Copies every option of a client's request, defaults included, so that each
// is sent whether the client set it or not.
template <class Options>
void copy_common_options(se::ScanFileRequest& request, const Options& options) {
    // Reading an unset protobuf field yields its declared default, and setting that value marks
    // the field present in the request. The options type must offer these seven getters under the
    // same names.
    request.set_scan_timeout_ms(options.scan_timeout_ms());
    request.set_heuristic_analysis(options.heuristic_analysis());
    request.set_packer_max_level(options.packer_max_level());
    request.set_archive_max_level(options.archive_max_level());
    request.set_mail_max_level(options.mail_max_level());
    request.set_container_max_level(options.container_max_level());
    request.set_max_compression_ratio(options.max_compression_ratio());
}

}  // namespace

std::shared_ptr<tw_se_connector_t> tw_se_connector_t::connect(boost::asio::io_context& io,
                                                              const boost::filesystem::path& socket_path) {
    CF_ASSERT_IO_THREAD(io);
    // Checked before any socket is made, so an overlong path is reported as ENAMETOOLONG; a path
    // of exactly the maximum length still passes.
    if (socket_path.native().size() > tw_peer_socket_path_max)
        cf_throw_errno(ENAMETOOLONG, "connect");
    auto socket = tw_connect_peer(io, socket_path);
    std::shared_ptr<tw_se_connector_t> connector(new tw_se_connector_t());
    // The socket has to be in place before receiving starts. The connector is returned without a
    // delegate, so the caller should set one before going back to the loop, or answers are
    // dropped.
    connector->set_socket(std::move(socket));
    connector->start_receive();
    return connector;
}

tw_se_connector_t::tw_se_connector_t() {
    // The tags are set once here and never change; later calls alter only the other fields.
    file_request_.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
    boot_request_.set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
    CF_LOG(CF_DEBUG, "ScanEngine " << static_cast<const void*>(this) << ": Created");
}

tw_se_connector_t::~tw_se_connector_t() {
    CF_LOG(CF_DEBUG, "ScanEngine " << static_cast<const void*>(this) << ": Destroyed");
}

void tw_se_connector_t::set_scan_options(const tw::ScanRequest& options) {
    CF_ASSERT_IO_THREAD(*socket());
    se::ScanFileRequest& request = *file_request_.mutable_scan_file_request();
    copy_common_options(request, options);
    // Only this setter writes the extraction limit. The proxy and flow setters leave it alone, so
    // a value set here stays in later requests even after one of them is called.
    request.set_max_size_to_extract(options.max_size_to_extract());
}

void tw_se_connector_t::set_proxy_options(const tw::ProxyOptions& options) {
    CF_ASSERT_IO_THREAD(*socket());
    copy_common_options(*file_request_.mutable_scan_file_request(), options);
}

void tw_se_connector_t::set_flow_options(const tw::FlowOptions& options) {
    CF_ASSERT_IO_THREAD(*socket());
    copy_common_options(*file_request_.mutable_scan_file_request(), options);
}

void tw_se_connector_t::set_cure(bool cure) {
    CF_ASSERT_IO_THREAD(*socket());
    file_request_.mutable_scan_file_request()->set_cure(cure);
}

void tw_se_connector_t::set_info_interval_ms(std::uint32_t interval_ms) {
    CF_ASSERT_IO_THREAD(*socket());
    file_request_.mutable_scan_file_request()->set_info_interval_ms(interval_ms);
}

void tw_se_connector_t::set_shell_trace(bool shell_trace) {
    CF_ASSERT_IO_THREAD(*socket());
    file_request_.mutable_scan_file_request()->set_shell_trace(shell_trace);
}

// Boot scans have their own message, so options set for file scans do not carry over to them.
void tw_se_connector_t::set_boot_scan_timeout_ms(std::uint32_t timeout_ms) {
    CF_ASSERT_IO_THREAD(*socket());
    boot_request_.mutable_scan_boot_request()->set_scan_timeout_ms(timeout_ms);
}

void tw_se_connector_t::set_boot_cure(bool cure) {
    CF_ASSERT_IO_THREAD(*socket());
    boot_request_.mutable_scan_boot_request()->set_cure(cure);
}

void tw_se_connector_t::set_boot_heuristic_analysis(bool heuristic_analysis) {
    CF_ASSERT_IO_THREAD(*socket());
    boot_request_.mutable_scan_boot_request()->set_heuristic_analysis(heuristic_analysis);
}

void tw_se_connector_t::set_boot_shell_trace(bool shell_trace) {
    CF_ASSERT_IO_THREAD(*socket());
    boot_request_.mutable_scan_boot_request()->set_shell_trace(shell_trace);
}

void tw_se_connector_t::send_file_request(std::uint32_t serial, const std::string& path) {
    file_request_.set_serial(serial);
    file_request_.mutable_scan_file_request()->set_path(path);
    async_send_message(file_request_);
}

// The caller picks the serial, and the priority is whatever the last call that set one left
// behind: after scan_file_next_serial(path, se::MEDIUM), this request goes out as MEDIUM too.
void tw_se_connector_t::scan_file(std::uint32_t serial, const std::string& path) {
    CF_ASSERT_IO_THREAD(*socket());
    send_file_request(serial, path);
}

void tw_se_connector_t::scan_file_with_priority(std::uint32_t serial, const std::string& path,
                                                se::Priority priority) {
    CF_ASSERT_IO_THREAD(*socket());
    file_request_.set_priority(priority);
    send_file_request(serial, path);
}

std::uint32_t tw_se_connector_t::scan_file_next_serial(const std::string& path, se::Priority priority) {
    CF_ASSERT_IO_THREAD(*socket());
    // File and boot scans draw from the same counter, so their serials do not clash with each
    // other. Serials passed to scan_file do not advance it, so a caller mixing both styles must
    // keep them apart.
    const std::uint32_t serial = next_serial_++;
    file_request_.set_priority(priority);
    send_file_request(serial, path);
    return serial;
}

std::uint32_t tw_se_connector_t::scan_boot(const std::string& path) {
    CF_ASSERT_IO_THREAD(*socket());
    platform_noop(path);
    const std::uint32_t serial = next_serial_++;
    boot_request_.set_serial(serial);
    se::ScanBootRequest& request = *boot_request_.mutable_scan_boot_request();
    request.set_path(path);
    // The message is reused, so the disks of the previous request must go first; otherwise a
    // second scan on a machine with two disks would list four.
    request.clear_disks();
    for (vx::Disk& disk : list_disks_stub(true)) *request.add_disks() = std::move(disk);
    async_send_message(boot_request_);
    return serial;
}

void tw_se_connector_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(*socket());
    se::ServerMessage message;
    // Bytes from another process: a frame that does not parse (a nested
    // report without its object, a virus without its type) ends this link,
    // never the daemon.
    if (!message.ParseFromZeroCopyStream(&frame)) {
        fail(vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT));
        return;
    }
    // Parsing comes first, so a malformed frame closes the link even when no delegate is set; a
    // well-formed one is then dropped.
    if (!delegate_) return;
    switch (message.tag()) {
    case se::ServerMessage::SCAN_BOOT_RESULT:
        if (message.has_scan_report())
            platform_noop(message.scan_report().object(), message.scan_report().cured());
        [[fallthrough]];
    case se::ServerMessage::SCAN_FILE_RESULT:
        // An empty report would read as clean; the owner fills in the object.
        if (!message.has_scan_report()) message.mutable_scan_report()->set_error(vx::SE_ENGINE_ERROR);
        // The report belongs to the local message and is gone when this method returns, so a
        // delegate that needs it later must copy it.
        delegate_->on_scan_result(message.serial(), message.scan_report());
        break;
    case se::ServerMessage::SCAN_FILE_INFO:
        delegate_->on_scan_info(message.serial(), message.scan_info());
        break;
    // A message with any other tag is ignored and the link stays open.
    default:
        break;
    }
}

void tw_se_connector_t::on_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(*socket());
    // An orderly close by the engine arrives as end of file and is passed on as a lost link; other
    // errors go through unchanged.
    fail(error == boost::asio::error::eof ? vx::make_error_code(vx::EC_LINK_DISCONNECTED) : error);
}

void tw_se_connector_t::fail(const boost::system::error_code& error) {
    CF_LOG(CF_WARNING, "ScanEngine " << static_cast<const void*>(this) << ": " << error.message());
    if (socket()) {
        // An error from closing is discarded so that the delegate receives the original cause, and
        // it is told only after the close.
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
    if (delegate_) delegate_->on_connector_error(error);
}
