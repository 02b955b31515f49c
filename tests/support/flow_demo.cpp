// tw-flow-demo: drives one flow in process, as a file monitor's session
// would, against a running stand-in engine (and, with --nimbusd, a running
// stand-in nimbusd). The scripted hubd peer names their sockets.
//
// Standard input, one command a line:
//   PATH [OPTION_SET [ASK_ID]]   stream a path (a path without ask id gets no answer)
//   options TEXT                 an option set in protobuf text format,
//                                e.g. "options option_set: 1 actions { on_known_virus: FILE_ACTION_CURE }"
//   retry PATH                   the neutralization of PATH has ended
//   close                        close the flow (also at the end of input)
// Standard output, one line per call of the flow: "ready", "allow IDS",
// "deny IDS", "neutralize OP PATH", "alarm CODE TEXT", "closed". The
// daemon's log goes to standard error (debug lines with --debug).
//
//   tw-flow-demo --se SOCKET [--nimbusd SOCKET] [--auto-retry] [--debug]
//
// --auto-retry ends each neutralization at once, as if the threats
// connection had handled it. Exit status 0 after "closed", 1 after an alarm,
// 2 on bad arguments.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <google/protobuf/text_format.h>

#include "scan/flow.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

void usage(const char* self) {
    std::cerr << "usage: " << self << " --se SOCKET [--nimbusd SOCKET] [--auto-retry] [--debug]\n"
              << "commands on standard input: PATH [OPTION_SET [ASK_ID]] | options TEXT | retry PATH | close\n";
}

std::string ids_text(const std::vector<std::uint32_t>& ids) {
    std::string text;
    for (const std::uint32_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

bool is_number(const std::string& token) {
    return !token.empty() && token.size() <= 10 && token.find_first_not_of("0123456789") == std::string::npos;
}

// "PATH [OPTION_SET [ASK_ID]]": trailing numbers are the set and the ask id;
// the rest, spaces included, is the path.
tw::FlowPath parse_path_line(const std::string& line) {
    std::vector<std::string> numbers;
    std::string rest = line;
    while (numbers.size() < 2) {
        const std::size_t space = rest.find_last_of(' ');
        if (space == std::string::npos || !is_number(rest.substr(space + 1))) break;
        numbers.insert(numbers.begin(), rest.substr(space + 1));
        rest.erase(space);
    }
    tw::FlowPath path;
    path.set_path(rest);
    if (!numbers.empty()) path.set_option_set(static_cast<std::uint32_t>(std::stoul(numbers[0])));
    if (numbers.size() == 2) path.set_ask_id(static_cast<std::uint32_t>(std::stoul(numbers[1])));
    return path;
}

class session_t : public tw_flow_t::delegate_t {
public:
    explicit session_t(bool auto_retry) : auto_retry_(auto_retry) {}

    void flow_ready() override { say("ready"); }
    void flow_alarm(const boost::system::error_code& error) override {
        say("alarm " + std::to_string(error.value()) + " " + error.message());
        alarmed = true;
        done = true;
    }
    void close_flow_response() override {
        say("closed");
        done = true;
    }
    void flow_answer_allow(const std::vector<std::uint32_t>& ids) override { say("allow " + ids_text(ids)); }
    void flow_answer_deny(const std::vector<std::uint32_t>& ids) override { say("deny " + ids_text(ids)); }
    // The demo hands every line to the flow; paths held back are taken as it drains.
    void flow_full(bool) override {}
    void neutralize(vx::Application, std::int32_t, vx::ThreatOp op, const vx::ScanReport& report,
                    const tw_file_key_t&, const std::string&, const std::string&) override {
        say("neutralize " + vx::ThreatOp_Name(op) + " " + report.object());
        if (!auto_retry_ || !flow) return;
        // Ends after this call, as a threats connection's answer would.
        boost::asio::post(*io, [this, path = report.object()] {
            if (flow) flow->retry(path);
        });
    }

    void command(const std::string& line) {
        if (!flow || line.empty()) return;
        if (line == "close") {
            flow->close();
        } else if (line.rfind("retry ", 0) == 0) {
            flow->retry(line.substr(6));
        } else if (line.rfind("options ", 0) == 0) {
            tw::FlowOptions options;
            if (!google::protobuf::TextFormat::ParseFromString(line.substr(8), &options)) {
                std::cerr << "tw-flow-demo: not a FlowOptions text: " << line.substr(8) << "\n";
                return;
            }
            flow->set_options(std::move(options));
        } else {
            flow->add(parse_path_line(line));
        }
    }

    std::shared_ptr<tw_flow_t> flow;
    boost::asio::io_context* io = nullptr;
    bool done = false;
    bool alarmed = false;

private:
    static void say(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    bool auto_retry_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string se, nimbusd;
    bool auto_retry = false, debug = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--auto-retry") {
            auto_retry = true;
        } else if (arg == "--debug") {
            debug = true;
        } else if ((arg == "--se" || arg == "--nimbusd") && i + 1 < argc) {
            (arg == "--se" ? se : nimbusd) = argv[++i];
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (se.empty()) {
        usage(argv[0]);
        return 2;
    }

    tw_test::temp_dir_t dir;
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    boost::asio::io_context& io = inventory->io_context();
    session_t session(auto_retry);
    session.io = &io;
    tw_test::in_loop(io, [&] {
        auto config = tw_test::test_config(dir.path(), debug ? vx::LOG_LEVEL_DEBUG : vx::LOG_LEVEL_WARNING);
        config->set_debug_flow_scan(debug);
        config->set_use_cloud(!nimbusd.empty());
        config->set_max_cache_size(1 << 24);
        inventory.peer().set_se_answer({se, 0});
        if (!nimbusd.empty()) inventory.peer().set_nimbusd_answer({nimbusd, 0});
        inventory->set_config(std::move(config));
        session.flow = tw_flow_t::create(tw_test::verdict_services(*inventory), inventory->peer_paths(),
                                         vx::APP_LINUX_UI, ::getuid(), ::getpid(), session);
    });

    // Standard input is read on a thread of its own; each line runs in the loop.
    std::atomic<bool> input_done{false};
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            boost::asio::post(io, [&session, line] { session.command(line); });
        }
        boost::asio::post(io, [&session] {
            if (session.flow && session.flow->is_open()) session.flow->close();
        });
        input_done = true;
    });
    tw_test::run_until(io, [&] { return session.done; }, std::chrono::hours(24 * 365));
    tw_test::in_loop(io, [&] {
        session.flow->stop();
        session.flow.reset();
    });
    tw_test::settle(io);
    // The reader may still wait on the terminal: the process ends without it.
    if (!input_done) {
        reader.detach();
        std::fflush(stdout);
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(), ignored);
        std::_Exit(session.alarmed ? 1 : 0);
    }
    reader.join();
    return session.alarmed ? 1 : 0;
}
