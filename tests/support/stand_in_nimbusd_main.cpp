// tw-standin-nimbusd: the stand-in nimbusd as a program, for running the
// daemon by hand against something that answers cloud lookups.
//
// It listens at --socket until SIGTERM or SIGINT, answers each file check by
// the table (lines "SHA1HEX verdict [delay_ms]") or the default verdict, and
// writes one JSON line per check, detection and violation to standard output
// (or --log FILE). Violations also go to standard error.
//
//   tw-standin-nimbusd --socket PATH [--table FILE] [--default VERDICT] [--delay-ms N]
//                      [--log FILE] [--close-after N] [--url-response-at N] [--answer-twice SERIAL]
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_server.h"

namespace {

void usage(const char* self) {
    std::cerr << "usage: " << self << " --socket PATH [options]\n"
              << "  --socket PATH          where to listen (at most 103 bytes)\n"
              << "  --table FILE           lines \"SHA1HEX verdict [delay_ms]\"\n"
              << "  --default VERDICT      for digests not in the table (default unknown)\n"
              << "  --delay-ms N           delay of the default verdict (default 0)\n"
              << "  --log FILE             JSON lines there instead of standard output\n"
              << "  --close-after N        close each connection after its N-th request\n"
              << "  --url-response-at N    answer a connection's N-th request with CHECK_URL_RESPONSE\n"
              << "  --answer-twice SERIAL  answer that serial twice\n"
              << "verdicts: clean | virus:TYPE:NAME | unknown | error:CODE | silent\n";
}

std::uint32_t number(const char* text) { return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    tw_test::stand_in_nimbusd_t::options_t options;
    options.log_path = "-";
    std::string table_path, fallback = "unknown";
    std::uint32_t delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--socket") options.socket_path = value;
        else if (arg == "--table") table_path = value;
        else if (arg == "--default") fallback = value;
        else if (arg == "--delay-ms") delay_ms = number(value);
        else if (arg == "--log") options.log_path = value;
        else if (arg == "--close-after") options.faults.close_after = number(value);
        else if (arg == "--url-response-at") options.faults.url_response_at = number(value);
        else if (arg == "--answer-twice") options.faults.answer_twice = number(value);
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.socket_path.empty()) {
        usage(argv[0]);
        return 2;
    }
    try {
        options.fallback = tw_test::parse_nimbusd_verdict(fallback);
        options.fallback.delay_ms = delay_ms;
        if (!table_path.empty()) {
            std::ifstream in(table_path);
            if (!in) throw std::runtime_error("cannot read " + table_path);
            std::ostringstream text;
            text << in.rdbuf();
            options.table = tw_test::parse_nimbusd_table(text.str());
        }
    } catch (const std::exception& e) {
        std::cerr << "tw-standin-nimbusd: " << e.what() << "\n";
        return 2;
    }
    tw_test::stand_in_nimbusd_t nimbusd(options);
    if (!tw_test::stand_in_program_start("tw-standin-nimbusd", options.socket_path, [&] { nimbusd.start(); }))
        return 1;
    while (!tw_test::stand_in_stop_requested()) ::usleep(100 * 1000);
    nimbusd.stop();
    return 0;
}
