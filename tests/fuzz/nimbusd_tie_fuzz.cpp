// The nimbusd link's handling of whatever nimbusd may send, over a real local
// socket: each input is the byte stream nimbusd writes, then its end of the
// link. The link has three checks in flight; every frame either answers one
// of them (each at most once, only by a serial that was sent) or ends the
// link with one on_disconnected; nothing leaves the loop and nothing reaches
// the owner after the failure.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "scan/nimbusd_tie.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

tw_fuzz::local_listener_t* listener = nullptr;

struct owner_t : tw_nimbusd_tie_t::delegate_t {
    void answered(const std::string& sha1) {
        if (failed || !in_flight.erase(sha1)) std::abort();
    }
    void on_clean(const std::string& sha1) override { answered(sha1); }
    void on_unknown(const std::string& sha1, vx::ErrorCode code) override {
        if (code != vx::EC_RECORD_NOT_FOUND) std::abort();
        answered(sha1);
    }
    void on_virus(const std::string& sha1, const vx::Virus& virus) override {
        if (!virus.IsInitialized()) std::abort();
        answered(sha1);
    }
    void on_error(const std::string& sha1) override { answered(sha1); }
    void on_disconnected(const std::exception_ptr& error) override {
        if (failed) std::abort();
        failed = true;
        tw_fuzz::require_link_failure(error);
    }
    std::set<std::string> in_flight;
    bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    listener = new tw_fuzz::local_listener_t("nb");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    boost::asio::io_context io;
    owner_t owner;
    std::shared_ptr<tw_nimbusd_tie_t> tie;
    boost::asio::post(io, [&] {
        tie = tw_nimbusd_tie_t::connect(io, listener->path());
        tie->set_delegate(&owner);
        for (const char* text : {"0A0A", "0B0B", "0C0C"}) {
            nb::File file;
            file.set_sha1(text);
            file.set_path("/srv/f");
            file.set_size(1);
            tie->send_request(file);
            owner.in_flight.insert(text);
        }
    });
    io.run_one();
    const int peer = listener->accept();
    if (!tie || peer < 0) std::abort();
    tw_fuzz::feed(io, peer, data, size, [&] { return owner.failed; });
    tw_fuzz::finish(io, tie, peer);
    return 0;
}
