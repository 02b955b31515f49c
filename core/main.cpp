// Entry point of the daemon. hubd starts it with an already-connected stream
// socket whose descriptor number is in VORLO_MONITOR; started by hand, without
// it, the program only answers its small command line.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include "cf/app.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "core/platform.h"
#include "error.pb.h"

#ifndef TW_VERSION_TEXT
#error "TW_VERSION_TEXT (major.minor.patch.build) must be defined by the build"
#endif

namespace {

constexpr const char* program_name = "vorlo-tarnwick";
constexpr const char* version_text = TW_VERSION_TEXT;

// The daemon proper, run when hubd handed over its link.
[[noreturn]] void run_daemon(const char* monitor) {
    try {
        CF_LOG(CF_NOTICE, "Tarnwick " << version_text);
        // A signed 32-bit decimal and nothing else: no blanks, no trailing text.
        const std::int32_t monitor_fd = boost::lexical_cast<std::int32_t>(std::string(monitor));
        {
            tw_inventory_t inventory(monitor_fd);
            // Ordered on the loop's first turn: the link's operations run inside the loop.
            boost::asio::post(inventory.io_context(), [&inventory] { inventory.hubd().order_config(); });
            tw_ignore_sigpipe();
            inventory.io_context().run();
        }
        cf_exit(0);
    } catch (vx::ErrorCode code) {
        cf_exit(code);
    } catch (const std::exception& e) {
        CF_LOG(CF_ERROR, cf_exception_text(e));
        cf_exit(cf_proto_error_from_exception(e));
    }
}

}  // namespace

int main(int argc, char** argv) {
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();

    const char* monitor = std::getenv("VORLO_MONITOR");
    if (!monitor) {
        try {
            cf_run_standalone(program_name, version_text, argc, argv);
        } catch (const std::exception& e) {
            CF_LOG(CF_ERROR, cf_exception_text(e));
            cf_exit(cf_proto_error_from_exception(e));
        }
    }
    run_daemon(monitor);
}
