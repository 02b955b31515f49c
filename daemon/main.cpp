// Entry point of the daemon. hubd starts it with an already-connected stream
// socket whose descriptor number is in VORLO_MONITOR; started by hand, without
// it, the program only answers its small command line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include "cf/app.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "daemon/daemon_services.h"
#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "core/platform.h"

#ifndef TW_VERSION_TEXT
#error "TW_VERSION_TEXT (major.minor.patch.build) must be defined by the build"
#endif

namespace {

constexpr const char* program_name = "vorlo-tarnwick";
constexpr const char* version_text = TW_VERSION_TEXT;

// Lets the daemon's signals through while the inventory's waits for them are
// armed: one that came during the start-up is delivered now and handled once
// the loop runs. They are blocked again as the run ends, before the teardown
// takes the waits away, so that a late one cannot end the teardown by its
// default action.
class signals_delivered_t {
public:
    signals_delivered_t() noexcept { tw_unblock_daemon_signals(); }
    ~signals_delivered_t() { tw_block_daemon_signals(); }
    signals_delivered_t(const signals_delivered_t&) = delete;
    signals_delivered_t& operator=(const signals_delivered_t&) = delete;
};

// The daemon proper, run when hubd handed over its link.
[[noreturn]] void run_daemon(const char* monitor) {
    try {
        CF_LOG(CF_NOTICE, "Tarnwick " << version_text);
        // A signed 32-bit decimal and nothing else: no blanks, no trailing text.
        const std::int32_t monitor_fd = boost::lexical_cast<std::int32_t>(std::string(monitor));
        // The log's console writes there: as the link it would carry log lines
        // into the protocol, and its closing at teardown would swallow the
        // exit line.
        if (monitor_fd == STDERR_FILENO) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "VORLO_MONITOR names standard error");
        {
            tw_inventory_t inventory(tw_daemon_services(monitor_fd), /*wait_for_signals=*/true);
            const signals_delivered_t delivered;
            // Ordered on the loop's first turn: the link's operations run inside the loop.
            boost::asio::post(inventory.io_context(), [&inventory] { inventory.hubd().order_config(); });
            tw_ignore_sigpipe();
            inventory.io_context().run();
        }
        cf_exit(0);
    } catch (...) {
        // Caught here, not left to the terminate handler: the services built
        // so far are torn down, and the exit is logged with its reason.
        cf_exit_for_current_exception();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* monitor = std::getenv("VORLO_MONITOR");
    // Under hubd, from the first instruction: before any thread exists (each
    // inherits the mask) and before the log is set up. Started by hand the
    // program keeps the signals' usual meaning.
    if (monitor) tw_block_daemon_signals();
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();

    if (!monitor) {
        try {
            cf_run_standalone(program_name, version_text, argc, argv);
        } catch (...) {
            cf_exit_for_current_exception();
        }
    }
    run_daemon(monitor);
}
