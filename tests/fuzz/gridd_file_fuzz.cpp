// The gridd file channel's handling of whatever gridd may send, over a real
// local socket: each input is the byte stream gridd writes, then its end of
// the link. Every Post either is handled (answers, extensions) or ends the
// link with one on_disconnected; clean verdicts reach the owner only under
// this host's fingerprint; nothing leaves the loop and nothing reaches the
// owner after the failure.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "core/inventory.h"
#include "scan/gridd_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

tw_fuzz::local_listener_t* listener = nullptr;
tw_inventory_t* inventory = nullptr;

struct owner_t : tw_gridd_file_t::delegate_t {
    void on_clean(const std::string&) override {
        if (failed) std::abort();
    }
    void on_disconnected(const std::exception_ptr& error) override {
        if (failed) std::abort();
        failed = true;
        tw_fuzz::require_link_failure(error);
    }
    bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    listener = new tw_fuzz::local_listener_t("grid");
    inventory = new tw_inventory_t(tw_inventory_t::core_only);
    inventory->set_core_fingerprint("core-1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    boost::asio::io_context& io = inventory->io_context();
    owner_t owner;
    std::shared_ptr<tw_gridd_file_t> link;
    boost::asio::post(io, [&] {
        link = tw_gridd_file_t::connect(*inventory, listener->path());
        link->set_delegate(&owner);
        link->ask(std::string(20, 'a'));
    });
    io.restart();
    io.run_one();
    const int peer = listener->accept();
    if (!link || peer < 0) std::abort();
    tw_fuzz::feed(io, peer, data, size, [&] { return owner.failed; });
    tw_fuzz::finish(io, link, peer);
    return 0;
}
