// The scan-engine connector's handling of whatever an engine may send, over
// a real local socket: each input is the byte stream the engine writes, then
// its end of the link. Every frame is either handed to the owner or ends the
// connector with on_connector_error (disconnected, bad size or bad format);
// nothing leaves the loop, nothing reaches the owner after the failure, and a
// result always carries a complete report or the engine-error stand-in.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "scan/se_connector.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

tw_fuzz::local_listener_t* listener = nullptr;

struct owner_t : tw_se_connector_t::delegate {
    void on_scan_result(std::uint32_t, const vx::ScanReport& report) override {
        if (failed) std::abort();
        if (!report.IsInitialized() && !(report.has_error() && report.error() == vx::SE_ENGINE_ERROR))
            std::abort();
    }
    void on_scan_info(std::uint32_t, const se::ScanFileInfo&) override {
        if (failed) std::abort();
    }
    void on_connector_error(const boost::system::error_code& error) override {
        if (failed) std::abort();
        failed = true;
        const bool expected = error == vx::make_error_code(vx::EC_LINK_DISCONNECTED) ||
                              error == vx::make_error_code(vx::EC_BAD_MESSAGE_SIZE) ||
                              error == vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT) ||
                              error.category() == boost::system::system_category();
        if (!expected) std::abort();
    }
    bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    listener = new tw_fuzz::local_listener_t("se");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    boost::asio::io_context io;
    owner_t owner;
    std::shared_ptr<tw_se_connector_t> connector;
    boost::asio::post(io, [&] {
        connector = tw_se_connector_t::connect(io, listener->path());
        connector->set_delegate(&owner);
    });
    io.run_one();
    const int peer = listener->accept();
    if (!connector || peer < 0) std::abort();
    tw_fuzz::feed(io, peer, data, size, [&] { return owner.failed; });
    tw_fuzz::finish(io, connector, peer);
    return 0;
}
