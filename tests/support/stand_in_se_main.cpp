// tw-standin-se: the stand-in scan engine as a program, for running the
// daemon by hand against something that answers engine requests.
//
// It listens at --socket until SIGTERM or SIGINT, writes one JSON line per
// request to standard output and, when it stops, a last line with its
// counters. Standard input takes the directives of the control language
// (tests/support/stand_in_se_script.h), one per line; --rules reads them
// from a file before the first connection.
//
//   tw-standin-se --socket PATH [--delay-ms N] [--fingerprint TEXT]
//                 [--rules FILE] [--zero-cost] [--staging-dir DIR]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/stand_in_se.h"

namespace {

void usage(const char* self) {
    std::cerr << "usage: " << self
              << " --socket PATH [--delay-ms N] [--fingerprint TEXT] [--rules FILE] [--zero-cost] [--staging-dir DIR]\n"
              << "  --socket PATH       where to listen (at most 103 bytes)\n"
              << "  --delay-ms N        answer each request N ms after it came (default 50, or 0 with --zero-cost)\n"
              << "  --fingerprint TEXT  the core fingerprint every report carries\n"
              << "  --rules FILE        directives applied before the first connection\n"
              << "  --zero-cost         answer every file clean at once without reading it\n"
              << "  --staging-dir DIR   where cleaned copies of cured files go (the daemon's staging directory)\n"
              << "directives on standard input, one per line: rule GLOB ... end | delay [GLOB] MS |\n"
              << "  stall | resume | hold-open GLOB | open-held | answer-held | close | close-after N | bad-frame |\n"
              << "  no-report SERIAL |\n"
              << "  unknown-serial SERIAL | notices | fingerprint TEXT | zero-cost on|off | counters\n";
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tw_test::stand_in_se_t::options_t options;
    options.json_log = stdout;
    bool zero_cost = false;
    bool delay_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--zero-cost") {
            options.script += "zero-cost on\n";
            zero_cost = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        if (arg == "--socket") {
            options.socket_path = argv[++i];
        } else if (arg == "--delay-ms") {
            options.reply_delay_ms = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            delay_given = true;
        } else if (arg == "--staging-dir") {
            options.staging_dir = argv[++i];
        } else if (arg == "--fingerprint") {
            options.core_fingerprint = argv[++i];
        } else if (arg == "--rules") {
            std::string rules;
            if (!read_file(argv[++i], rules)) {
                std::cerr << "tw-standin-se: cannot read " << argv[i] << "\n";
                return 1;
            }
            options.script += rules + "\n";
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    // An engine that costs nothing also keeps no one waiting, unless asked to.
    if (zero_cost && !delay_given) options.reply_delay_ms = 0;
    if (options.socket_path.empty()) {
        usage(argv[0]);
        return 2;
    }
    std::unique_ptr<tw_test::stand_in_se_t> engine;
    try {
        engine = std::make_unique<tw_test::stand_in_se_t>(options);
    } catch (const std::exception& e) {
        std::cerr << "tw-standin-se: " << e.what() << "\n";
        return 2;
    }
    if (!tw_test::stand_in_program_start("tw-standin-se", options.socket_path, [&] { engine->start(); })) return 1;

    tw_test::stand_in_se_script_t script;
    tw_test::stand_in_program_serve("tw-standin-se", [&](const std::string& line) {
        if (auto directive = script.feed(line)) engine->apply(*directive);
    });
    engine->stop();
    std::printf("%s\n", engine->counters_json().c_str());
    return 0;
}
