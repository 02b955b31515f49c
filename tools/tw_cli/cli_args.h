// tw-cli's command line: the options shared by every command, the command
// and its words, checked before anything is sent.
//
//   tw-cli [--socket PATH] [--timeout SECONDS] [--token-file PATH] [-v] COMMAND ...
//
// Options may stand anywhere on the line, as "--name VALUE" or
// "--name=VALUE"; "--" ends them. The socket comes from --socket, else from
// the environment variable TW_SOCKET. A token never comes from the command
// line, which every user of the machine can read: it comes from a file
// (--token-file, which only its owner may read) or from the environment
// variable TW_TOKEN; `--token` is a usage error that says so. A wrong line
// throws cli_error_t with status 2 (cli_usage) naming the fault; `--help`
// gives the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "action.pb.h"
#include "tarnwick_client_ipc.pb.h"

enum class cli_command_t {
    help,
    scan,               // scan PATH...
    proxy,              // proxy PATH...
    flow,               // flow (paths from standard input)
    threats_list,       // threats list
    threats_subscribe,  // threats subscribe
    threat_op,          // threat op ID cure|quarantine|delete|ignore
    quarantine_list,    // quarantine list
    quarantine_restore  // quarantine restore UUID|ID [--to PATH]
};

struct cli_options_t {
    cli_command_t command = cli_command_t::help;
    std::string socket;
    std::chrono::milliseconds timeout{30000};
    std::string token;  // "" when not given
    // --token-file, read by cli_take_token.
    std::optional<std::string> token_file;
    bool verbose = false;
    // scan, proxy: the paths, made absolute.
    std::vector<std::string> paths;
    // threat op.
    std::int64_t threat_id = 0;
    vx::ThreatOp op = vx::THREAT_OP_REPORT;
    // quarantine restore: the entry as given, and its file id when it was
    // given as one (decimal digits) rather than as a UUID.
    std::string uuid;
    std::optional<std::int64_t> file_id;
    std::optional<std::string> restore_to;
    // flow: --action [CLASS=]ACTION, every class at the default "report".
    tw::ActionSet actions;
};

// `args` without the program name; `env_socket` is TW_SOCKET (null when unset).
cli_options_t cli_parse_args(const std::vector<std::string>& args, const char* env_socket);

// Sets `options.token`: the content of --token-file when given, else
// `env_token` (TW_TOKEN; null when unset). The file is read once, through one
// descriptor, and refused (status 2, naming the file and why) when it is no
// regular file, when its group or others may read or write it, or when it
// holds no token (cli_token_of).
void cli_take_token(cli_options_t& options, const char* env_token);
// The token a token file's `content` holds: the content without one line
// end ("\n" or "\r\n") at its end. A usage error beginning with `what`
// when that is empty, or longer than any token the daemon forwards to hubd
// (tw_client_token_size).
std::string cli_token_of(std::string content, const std::string& what);

// `path` made absolute against the current directory (relative paths only);
// throws a usage error for an empty path or when there is no current directory.
std::string cli_absolute_path(const std::string& path);

// The usage text, for --help and after a usage error.
const char* cli_usage_text();
