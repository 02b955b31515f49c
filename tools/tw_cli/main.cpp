// tw-cli: the command-line client of the file-checking daemon (see
// cli_args.h for the line, cli_commands.h for the commands, cli_output.h
// for what it writes and its exit statuses).
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/common.h>

#include "tools/tw_cli/cli_args.h"
#include "tools/tw_cli/cli_commands.h"
#include "tools/tw_cli/cli_output.h"

namespace {

// Hands the options to the command and returns its exit status; failures pass through as
// exceptions to main. Only the scan needs to know whether standard output is a terminal, for its
// progress line.
int run(const cli_options_t& options) {
    switch (options.command) {
    case cli_command_t::help:
        std::cout << cli_usage_text();
        return cli_done;
    case cli_command_t::scan:
        return cli_scan(options, std::cout, ::isatty(STDOUT_FILENO) == 1);
    case cli_command_t::proxy:
        return cli_proxy(options, std::cout);
    case cli_command_t::flow:
        return cli_flow(options, std::cin, std::cout);
    case cli_command_t::threats_list:
        return cli_threats_list(options, std::cout);
    case cli_command_t::threats_subscribe:
        return cli_threats_subscribe(options, std::cout);
    case cli_command_t::threat_op:
        return cli_threat_op(options, std::cout);
    case cli_command_t::quarantine_list:
        return cli_quarantine_list(options, std::cout);
    case cli_command_t::quarantine_restore:
        return cli_quarantine_restore(options, std::cout);
    }
    // Reached only with a value that none of the cases covers.
    return cli_usage;
}

}  // namespace

int main(int argc, char** argv) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Leaves out the program name, so args[0] is the first real argument.
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = cli_done;
    try {
        // getenv gives null for an unset variable, so cli_parse_args gets a null pointer then, as
        // does cli_take_token below.
        cli_options_t options = cli_parse_args(args, std::getenv("TW_SOCKET"));
        // Help is left out, so it works without any token handling.
        if (options.command != cli_command_t::help) cli_take_token(options, std::getenv("TW_TOKEN"));
        status = run(options);
    } catch (const cli_error_t& e) {
        // Results already written go out before the error line, which keeps the two in order when
        // both streams share a terminal or file.
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        status = e.status();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << cli_error_line("tw-cli", vx::EC_UNEXPECTED_ERROR, e.what()) << std::endl;
        // Failures that carry no status of their own, such as std::bad_alloc, share status 3.
        status = cli_daemon_error;
    }
    // Must stay after the try block: by then the options, links and messages of the command are
    // destroyed, and no protobuf object may be used after this call.
    google::protobuf::ShutdownProtobufLibrary();
    return status;
}
