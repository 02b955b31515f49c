// tw-demo-hubd: runs the daemon under the stand-in hubd in the foreground.
//
// It starts the daemon, answers every configuration request with what a
// supervisor would send (16 engine requests in flight, a 64 MiB result cache,
// Notice logging to the terminal; each changed by a flag) and the run and data
// directories in a temporary tree, orders the client and vmon sockets, answers
// the daemon's requests for the engine's and nimbusd's sockets and its token
// checks, and prints one line per message that hubd receives. With
// --ready-file it writes the first client socket's path there once the daemon
// made it (written aside, then renamed in place, so a script waiting for the
// file reads it whole). Ctrl-C (or --seconds) stops the daemon with SIGTERM
// and waits for its exit status; the daemon's own log goes to standard error.
//
//   tw-demo-hubd [--daemon PATH] [--uid N]... [--no-vmon] [--se SOCKET] [--nimbusd SOCKET]
//                [--token TOKEN[:USER]]... [--ready-file PATH] [--seconds N] [--quiet-stats]
//                [--se-queue-size N] [--cache-size BYTES] [--log-level LEVEL] [--debug]
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cf/enum_text.h"
#include "tests/support/passports.h"
#include "tests/support/stand_in_hubd.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

// Only stores the flag, because little else is allowed inside a signal handler; the printing and
// the SIGTERM happen later in main's loop.
void on_stop_signal(int) { stop_requested = 1; }

void usage(const char* self) {
    std::cerr << "usage: " << self
              << " [--daemon PATH] [--uid N]... [--no-vmon] [--se SOCKET] [--nimbusd SOCKET]\n"
                 "       [--token TOKEN[:USER]]... [--ready-file PATH] [--seconds N] [--quiet-stats]\n"
                 "       [--se-queue-size N] [--cache-size BYTES] [--log-level LEVEL] [--debug]\n"
                 "  --daemon PATH   the daemon binary (default: vorlo-tarnwick beside this program)\n"
                 "  --uid N         order a client socket for user N (default: the current user)\n"
                 "  --no-vmon       do not order the vmon socket\n"
                 "  --se SOCKET     the scan engine's socket given to the daemon (default: none)\n"
                 "  --nimbusd SOCKET  nimbusd's socket given to the daemon, cloud checks on (default: none, off)\n"
                 "  --token TOKEN[:USER]  a token hubd accepts, issued to the desktop application of USER\n"
                 "                  (default: the user running this program)\n"
                 "  --ready-file PATH  write the first client socket's path there once it exists\n"
                 "  --seconds N     stop the daemon after N seconds instead of waiting for Ctrl-C\n"
                 "  --quiet-stats   do not print the statistics that arrive every second\n"
                 "  --se-queue-size N  engine requests the daemon keeps in flight (default 16)\n"
                 "  --cache-size BYTES  the daemon's result cache (default 67108864, 64 MiB)\n"
                 "  --log-level LEVEL  Debug, Info, Notice, Warning or Error (default Notice)\n"
                 "  --debug         the same as --log-level Debug\n";
}

// The name of the user running this program ("" when it has none).
std::string current_user() {
    // getpwuid returns null for a uid without a passwd entry, and otherwise a pointer to storage
    // that a later call may overwrite, so the name is copied into the returned string at once.
    const struct passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

// What this supervisor configures beyond the run and data directories.
struct demo_settings_t {
    std::uint32_t se_queue_size = 16;
    std::uint32_t cache_size = 64u << 20;
    vx::LogLevel log_level = vx::LOG_LEVEL_NOTICE;
};

// A decimal number that fits 32 bits, or nullopt.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
    // strtoull would itself accept leading spaces and a sign, and would wrap a negative number
    // into a large positive one; allowing digits alone rules that out. An empty text is refused
    // here too, since strtoull would give 0 for it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look too large.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // 4294967295 passes and 4294967296 does not; a number too long even for 64 bits is caught by
    // ERANGE.
    if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Tags without a case of their own give just the arrow and the tag name. Optional fields are
// printed only when present, so a refused socket shows its error and no empty path.
std::string describe(const vx::Tarnwick2HubdMessage& m) {
    std::string line = "hubd <-- " + tw_test::tag_name(m);
    switch (m.tag()) {
    case vx::Tarnwick2HubdMessage::MY_INFO_NOTIFICATION:
        line += " revision=" + std::to_string(m.config_revision());
        break;
    case vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION:
        if (m.has_stat()) {
            const auto& c = m.stat().clients();
            // The counters are totals over the scan entries: two entries with 3 and 5 scanned
            // files print "scan entries=2 scanned=8".
            std::uint64_t scanned = 0, cache_hits = 0;
            for (const auto& entry : m.stat().scan()) {
                scanned += entry.scanned_files();
                cache_hits += entry.cache_hit_files();
            }
            line += " clients base=" + std::to_string(c.base()) + " in=" + std::to_string(c.in()) +
                    " out=" + std::to_string(c.out()) + " scan entries=" + std::to_string(m.stat().scan_size()) +
                    " scanned=" + std::to_string(scanned) + " cache_hits=" + std::to_string(cache_hits);
        }
        break;
    case vx::Tarnwick2HubdMessage::CREATE_SOCKET_RESPONSE:
    case vx::Tarnwick2HubdMessage::CREATE_VMON_SOCKET_RESPONSE:
        if (m.has_uid()) line += " uid=" + std::to_string(m.uid());
        if (m.has_client_socket()) line += " socket=" + m.client_socket();
        if (m.has_error()) line += " error=" + std::to_string(m.error().code()) + " " + m.error().what();
        break;
    default:
        break;
    }
    return line;
}

// Writes `text` to `path` through a file beside it renamed in place.
bool write_ready_file(const std::string& path, const std::string& text) {
    // The extra file is in the same directory, hence normally on the same filesystem, which rename
    // needs in order to replace the target in one step.
    const std::string aside = path + ".part";
    {
        // The inner block closes the stream before the rename. Truncating drops whatever an
        // interrupted run left in the side file.
        std::ofstream out(aside, std::ios::trunc);
        out << text << "\n";
        // Flushing brings out a failed open or write while the target is still untouched; on
        // failure the side file may stay behind.
        if (!out.flush()) return false;
    }
    return std::rename(aside.c_str(), path.c_str()) == 0;
}

// Keeps the directory part of argv[0] with its slash: "/opt/bin/demo" gives "/opt/bin/" plus
// `name`. When the program was started by a bare name there is no directory to keep, and `name` is
// returned alone.
std::string beside_self(const char* argv0, const std::string& name) {
    std::string self = argv0;
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
    tw_test::stand_in_hubd_t::options_t options;
    options.daemon_path = beside_self(argv[0], "vorlo-tarnwick");
    options.capture_output = false;
    // A terminal sends Ctrl-C to the whole foreground process group. A daemon in a group of its
    // own does not receive it, so the SIGTERM from the loop below is what stops it.
    options.own_process_group = true;
    std::vector<std::uint32_t> uids;
    tw_test::stand_in_hubd_t::answers_t answers;
    std::string ready_file;
    bool vmon = true;
    bool quiet_stats = false;
    long seconds = 0;
    demo_settings_t settings;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the flag and moves `i` onto it, so the loop's own increment
        // then passes it: for "--uid 1000" at index 1, `i` becomes 2 here and 3 in the loop. The
        // next argument is taken whatever it looks like, even another flag.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(argv[0]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--daemon") options.daemon_path = value();
        else if (arg == "--uid") uids.push_back(static_cast<std::uint32_t>(std::stoul(value())));
        else if (arg == "--no-vmon") vmon = false;
        else if (arg == "--se") answers.se_path = value();
        else if (arg == "--nimbusd") answers.nimbusd_path = value();
        else if (arg == "--token") {
            const std::string text = value();
            // The last colon separates the user, so a token may hold colons itself: "a:b:bob" is
            // token "a:b" for user "bob".
            const std::size_t colon = text.rfind(':');
            const std::string token = colon == std::string::npos ? text : text.substr(0, colon);
            const std::string user = colon == std::string::npos ? current_user() : text.substr(colon + 1);
            // An empty user comes from a trailing colon, or from a current user without a passwd
            // entry.
            if (token.empty() || user.empty()) {
                usage(argv[0]);
                return 2;
            }
            // A token given twice keeps the user of its last occurrence.
            answers.tokens[token] = tw_test::user_passport(user);
        }
        else if (arg == "--ready-file") ready_file = value();
        else if (arg == "--seconds") seconds = std::stol(value());
        else if (arg == "--quiet-stats") quiet_stats = true;
        else if (arg == "--se-queue-size" || arg == "--cache-size") {
            const auto number = parse_u32(value());
            if (!number) {
                usage(argv[0]);
                return 2;
            }
            (arg == "--se-queue-size" ? settings.se_queue_size : settings.cache_size) = *number;
        }
        else if (arg == "--log-level") {
            const auto* level = cf_enum_value_by_text(*vx::LogLevel_descriptor(), value());
            if (!level) {
                usage(argv[0]);
                return 2;
            }
            settings.log_level = static_cast<vx::LogLevel>(level->number());
        }
        else if (arg == "--debug") settings.log_level = vx::LOG_LEVEL_DEBUG;
        else {
            usage(argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    // Filled in after parsing, so that any --uid replaces the default user instead of adding to
    // it.
    if (uids.empty()) uids.push_back(static_cast<std::uint32_t>(::getuid()));

    // Installed before the daemon starts, so an early Ctrl-C is only recorded and the loop can
    // still stop the daemon in order. SIGPIPE is ignored so that writing to a closed pipe or
    // socket returns an error instead of ending this program.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        tw_test::stand_in_hubd_t hubd(options);
        hubd.start();
        std::cout << "demo: daemon " << options.daemon_path << " started, pid " << hubd.pid() << "\n"
                  << "demo: run dir " << hubd.run_dir() << ", var dir " << hubd.var_dir() << "\n"
                  << "demo: Ctrl-C stops it" << std::endl;

        const auto started = std::chrono::steady_clock::now();
        // Raised before each configuration is sent, so the first one carries revision 1 and a
        // repeated request gets a new number.
        std::uint32_t revision = 0;
        bool sockets_ordered = false;
        bool stopping = false;
        for (;;) {
            // `stopping` makes this happen once; further signals set a flag that is already set.
            // The loop keeps reading afterwards, so messages sent during shutdown are still
            // printed.
            if (stop_requested && !stopping) {
                std::cout << "demo: stopping the daemon (SIGTERM)" << std::endl;
                hubd.signal(SIGTERM);
                stopping = true;
            }
            // Sets the same flag as the handler, and the next pass sends the SIGTERM. Zero or a
            // negative number of seconds means no time limit.
            if (seconds > 0 && !stopping &&
                std::chrono::steady_clock::now() - started >= std::chrono::seconds(seconds))
                stop_requested = 1;

            std::optional<vx::Tarnwick2HubdMessage> message;
            try {
                // The timeout bounds how long a stop request or the daemon's exit can go unnoticed
                // when no messages come. If the read throws, `message` stays empty and the pass
                // goes on to the exit check.
                message = hubd.read(std::chrono::milliseconds(200));
            } catch (const std::exception& e) {
                std::cout << "demo: " << e.what() << std::endl;
            }
            if (message) {
                if (!(quiet_stats && message->tag() == vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION))
                    std::cout << describe(*message) << std::endl;
                if (hubd.answer(*message, answers)) continue;
                if (message->tag() == vx::Tarnwick2HubdMessage::CREATE_SOCKET_RESPONSE &&
                    message->has_client_socket() && !ready_file.empty()) {
                    if (!write_ready_file(ready_file, message->client_socket()))
                        std::cout << "demo: cannot write " << ready_file << ": " << std::strerror(errno) << std::endl;
                    // Cleared even when writing failed, so there is one attempt only, and with
                    // several users the file holds the path from whichever response came first.
                    ready_file.clear();
                }
                if (message->tag() == vx::Tarnwick2HubdMessage::GET_CONFIG_REQUEST) {
                    ++revision;
                    std::cout << "hubd --> GET_CONFIG_RESPONSE revision=" << revision << std::endl;
                    vx::TarnwickConfig config = hubd.default_config();
                    config.set_se_queue_size(settings.se_queue_size);
                    config.set_max_cache_size(settings.cache_size);
                    config.set_log_level(settings.log_level);
                    // A nimbusd to ask is what turns the cloud on.
                    if (!answers.nimbusd_path.empty()) config.set_use_cloud(true);
                    hubd.send_config(config, revision);
                    // A daemon that asks for its configuration again gets a new one, but its
                    // sockets are not ordered twice.
                    if (!sockets_ordered) {
                        sockets_ordered = true;
                        for (auto uid : uids) {
                            std::cout << "hubd --> CREATE_SOCKET_REQUEST uid=" << uid << std::endl;
                            hubd.send_create_socket(uid);
                        }
                        if (vmon) {
                            std::cout << "hubd --> CREATE_VMON_SOCKET_REQUEST" << std::endl;
                            hubd.send_create_vmon_socket();
                        }
                    }
                }
                continue;
            }
            // Reached only when a read brought nothing, so messages that are still waiting are
            // printed before the exit is looked at.
            if (hubd.peer_closed() || !hubd.running()) {
                auto status = hubd.wait_exit(std::chrono::seconds(10));
                if (!status) {
                    std::cout << "demo: the daemon closed the link but does not exit; killing it" << std::endl;
                    return 1;
                }
                if (status->exited)
                    std::cout << "demo: daemon exited with status " << status->code << std::endl;
                else
                    std::cout << "demo: daemon killed by signal " << status->code << std::endl;
                // SIGTERM's own status (107) is the clean end of a stop we asked for.
                if (stopping && status->exited && status->code == 107) return 0;
                // A death by signal is reported the way shells do it: signal 9 gives 137.
                return status->exited ? status->code : 128 + status->code;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << std::endl;
        return 1;
    }
}
