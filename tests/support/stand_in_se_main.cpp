// tw-standin-se: the stand-in scan engine as a program, for running the
// daemon by hand against something that answers engine requests.
//
// It listens at --socket until SIGTERM or SIGINT. Lines on standard input
// command the connection accepted last:
//   close                   close it now
//   bad-frame               send a frame that is no engine answer
//   no-report SERIAL        send a result without report
//   unknown-serial SERIAL   send a clean result for SERIAL
//   notices                 send INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE
//
//   tw-standin-se --socket PATH [--delay-ms N] [--fingerprint TEXT]
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/stand_in_se.h"
#include "tests/support/stand_in_server.h"

namespace {

void usage(const char* self) {
    std::cerr << "usage: " << self << " --socket PATH [--delay-ms N] [--fingerprint TEXT]\n"
              << "  --socket PATH       where to listen (at most 103 bytes)\n"
              << "  --delay-ms N        answer each request N ms after it came (default 50)\n"
              << "  --fingerprint TEXT  the core fingerprint every report carries\n"
              << "control lines on standard input: close | bad-frame | no-report SERIAL |"
                 " unknown-serial SERIAL | notices\n";
}

// Applies one control line; false when it is not one.
bool apply(tw_test::stand_in_se_t& engine, const std::string& line) {
    using command_t = tw_test::stand_in_se_t::command_t;
    std::istringstream in(line);
    std::string word;
    unsigned long serial = 0;
    in >> word >> serial;
    if (word == "close") engine.command(command_t::close_now);
    else if (word == "bad-frame") engine.command(command_t::bad_frame);
    else if (word == "no-report") engine.command(command_t::no_report, static_cast<std::uint32_t>(serial));
    else if (word == "notices") engine.command(command_t::notices);
    else if (word == "unknown-serial") engine.command(command_t::unknown_serial, static_cast<std::uint32_t>(serial));
    else return word.empty();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tw_test::stand_in_se_t::options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        if (arg == "--socket") options.socket_path = argv[++i];
        else if (arg == "--delay-ms") options.reply_delay_ms = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--fingerprint") options.core_fingerprint = argv[++i];
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.socket_path.empty()) {
        usage(argv[0]);
        return 2;
    }
    tw_test::stand_in_se_t engine(options);
    if (!tw_test::stand_in_program_start("tw-standin-se", options.socket_path, [&] { engine.start(); })) return 1;

    bool input_open = true;
    std::string pending;
    while (!tw_test::stand_in_stop_requested()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (!input_open || ::poll(&in, 1, 200) <= 0) {
            if (!input_open) ::usleep(200 * 1000);
            continue;
        }
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input_open = false;  // keep serving until a signal
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!apply(engine, line)) std::cerr << "tw-standin-se: unknown command: " << line << "\n";
        }
    }
    engine.stop();
    return 0;
}
