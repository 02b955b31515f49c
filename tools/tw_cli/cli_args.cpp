/*
 * Turns a command line into a cli_options_t and reports mistakes as cli_usage_error.
 * cli_parse_args first parts the arguments into options and words, then reads the command from the
 * words, and last checks that the options fit it, so options may stand before or after the
 * command. cli_take_token is a separate step on the options that come back, because it needs their
 * token_file and reads that file. What the user typed goes through cli_printable before it enters
 * a message.
 */
#include "tools/tw_cli/cli_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/client_limits.h"
#include "tools/tw_cli/cli_output.h"

namespace {

// Options that take a value.
const char* const valued[] = {"--socket", "--timeout", "--token-file", "--to", "--action"};

bool takes_value(const std::string& name) {
    for (const char* v : valued)
        if (name == v) return true;
    return false;
}

std::int64_t parse_number(const std::string& text, const std::string& what) {
    // Checked apart: strtoll would leave end on the terminator of an empty text, and it would pass
    // as 0.
    if (text.empty()) throw cli_usage_error(what + ": a number is expected");
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old error would otherwise look like an
    // overflow. In "12x" end stops at the x and the text is refused; a leading minus sign is
    // accepted.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') throw cli_usage_error(what + ": not a number: " + cli_printable(text));
    return value;
}

std::chrono::milliseconds parse_timeout(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // strtod also reads "nan" and "inf". The test below is written !(seconds > 0) because every
    // comparison with NaN is false, so NaN is refused there and infinity by the upper limit.
    const double seconds = std::strtod(text.c_str(), &end);
    // Up to a day; a longer wait is no timeout a person means.
    if (text.empty() || errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400)
        throw cli_usage_error("--timeout: seconds above 0, at most 86400, expected: " + cli_printable(text));
    // The cast cuts off the fraction, so half a millisecond is added to round: 0.0016 seconds
    // gives 1.6 + 0.5 = 2.1, which is 2 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

vx::FileAction parse_action(const std::string& text) {
    static const std::map<std::string, vx::FileAction> actions = {
        {"cure", vx::FILE_ACTION_CURE},     {"quarantine", vx::FILE_ACTION_QUARANTINE},
        {"delete", vx::FILE_ACTION_DELETE}, {"report", vx::FILE_ACTION_REPORT},
        {"ignore", vx::FILE_ACTION_IGNORE},
    };
    const auto it = actions.find(text);
    if (it == actions.end())
        throw cli_usage_error("--action: unknown action " + cli_printable(text) +
                              " (cure, quarantine, delete, report, ignore)");
    return it->second;
}

// "[CLASS=]ACTION" onto `set`; without a class, every class.
void apply_action(tw::ActionSet& set, const std::string& text) {
    // Split at the first '=': "adware=delete" is the class adware and the action delete. The
    // action is parsed before the class is looked up, so when both are wrong the message names the
    // action.
    const auto eq = text.find('=');
    const vx::FileAction action = parse_action(eq == std::string::npos ? text : text.substr(eq + 1));
    const std::string cls = eq == std::string::npos ? "" : text.substr(0, eq);
    using setter_t = void (tw::ActionSet::*)(vx::FileAction);
    // One table serves both the lookup by name and the loop over every class, so a class left out
    // here is also missed by an ACTION without a class.
    static const std::map<std::string, setter_t> classes = {
        {"known_virus", &tw::ActionSet::set_on_known_virus}, {"incurable", &tw::ActionSet::set_on_incurable},
        {"suspicious", &tw::ActionSet::set_on_suspicious},   {"adware", &tw::ActionSet::set_on_adware},
        {"dialers", &tw::ActionSet::set_on_dialers},         {"jokes", &tw::ActionSet::set_on_jokes},
        {"riskware", &tw::ActionSet::set_on_riskware},       {"hacktools", &tw::ActionSet::set_on_hacktools},
    };
    if (cls.empty()) {
        for (const auto& [name, setter] : classes) (set.*setter)(action);
        return;
    }
    const auto it = classes.find(cls);
    if (it == classes.end())
        throw cli_usage_error("--action: unknown threat class " + cli_printable(cls) +
                              " (known_virus, incurable, suspicious, adware, dialers, jokes, riskware, hacktools)");
    (set.*(it->second))(action);
}

vx::ThreatOp parse_op(const std::string& text) {
    static const std::map<std::string, vx::ThreatOp> ops = {
        {"cure", vx::THREAT_OP_CURE},
        {"quarantine", vx::THREAT_OP_QUARANTINE},
        {"delete", vx::THREAT_OP_DELETE},
        {"ignore", vx::THREAT_OP_IGNORE},
    };
    const auto it = ops.find(text);
    if (it == ops.end())
        throw cli_usage_error("threat op: unknown operation " + cli_printable(text) +
                              " (cure, quarantine, delete, ignore)");
    return it->second;
}

void expect_count(const std::vector<std::string>& words, std::size_t count, const std::string& usage) {
    if (words.size() != count) throw cli_usage_error("usage: tw-cli " + usage);
}

}  // namespace

// env_socket may be null, and counts only when --socket is absent or empty. Help returns at once
// and so needs neither a command nor a socket, but the arguments before it have been checked
// already: "--timeout x -h" still fails.
cli_options_t cli_parse_args(const std::vector<std::string>& args, const char* env_socket) {
    cli_options_t options;
    std::vector<std::string> words;
    std::vector<std::string> actions;
    bool flow_options = false;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are words, not options, and after "--" so is everything
        // else, which lets a path begin with a dash.
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            options.command = cli_command_t::help;
            return options;
        }
        if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // Only the first '=' parts name from value, so "--action=adware=delete" keeps
        // "adware=delete" as its value. Short options are not split.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Tested before the list of known options, so that both "--token X" and "--token=X" get
        // this explanation. The message does not repeat the value.
        if (name == "--token")
            throw cli_usage_error("--token is not accepted: every user can read a command line; give the token in "
                                  "the environment (TW_TOKEN) or in a file only you can read (--token-file PATH)");
        if (!takes_value(name)) throw cli_usage_error("unknown option " + cli_printable(name));
        if (!value) {
            if (i + 1 >= args.size()) throw cli_usage_error(name + ": a value is expected");
            // The next argument is taken whatever it looks like: "--to -v" restores to a file
            // named -v. Advancing i keeps it from being read again as an option or a word.
            value = args[++i];
        }
        if (name == "--socket") {
            options.socket = *value;
        } else if (name == "--timeout") {
            options.timeout = parse_timeout(*value);
        } else if (name == "--token-file") {
            if (value->empty()) throw cli_usage_error("--token-file: a path is expected");
            options.token_file = *value;
        } else if (name == "--to") {
            options.restore_to = cli_absolute_path(*value);
        } else {
            // Only --action is left here. A name added to `valued` needs its own branch above, or
            // its value would be taken for an action. The text is kept unparsed because the
            // command may not have been seen yet.
            actions.push_back(*value);
            flow_options = true;
        }
    }
    if (options.socket.empty() && env_socket) options.socket = env_socket;

    if (words.empty()) throw cli_usage_error("a command is expected");
    const std::string command = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (command == "scan" || command == "proxy") {
        if (rest.empty()) throw cli_usage_error("usage: tw-cli " + command + " PATH...");
        options.command = command == "scan" ? cli_command_t::scan : cli_command_t::proxy;
        for (const auto& p : rest) options.paths.push_back(cli_absolute_path(p));
    } else if (command == "flow") {
        expect_count(rest, 0, "flow [--action [CLASS=]ACTION]... < PATHS");
        options.command = cli_command_t::flow;
        // Applied in the order given, so a general action belongs before its exceptions: "report"
        // and then "adware=delete" sets every class and then adware alone, while the reverse order
        // ends with report for all.
        for (const auto& a : actions) apply_action(options.actions, a);
    } else if (command == "threats") {
        expect_count(rest, 1, "threats list|subscribe");
        if (rest[0] == "list")
            options.command = cli_command_t::threats_list;
        else if (rest[0] == "subscribe")
            options.command = cli_command_t::threats_subscribe;
        else
            throw cli_usage_error("usage: tw-cli threats list|subscribe");
    } else if (command == "threat") {
        if (rest.size() != 3 || rest[0] != "op")
            throw cli_usage_error("usage: tw-cli threat op ID cure|quarantine|delete|ignore");
        options.command = cli_command_t::threat_op;
        options.threat_id = parse_number(rest[1], "threat op: ID");
        options.op = parse_op(rest[2]);
    } else if (command == "quarantine") {
        if (rest.size() == 1 && rest[0] == "list") {
            options.command = cli_command_t::quarantine_list;
        } else if (rest.size() == 2 && rest[0] == "restore") {
            options.command = cli_command_t::quarantine_restore;
            options.uuid = rest[1];
            // The word is kept as the uuid in either case, and file_id is set as well when it is
            // all digits: "42" gives uuid "42" and file_id 42. The digit test keeps signs and
            // blanks from parse_number, which can still refuse a number too large.
            const bool digits = !rest[1].empty() && rest[1].find_first_not_of("0123456789") == std::string::npos;
            if (digits) options.file_id = parse_number(rest[1], "quarantine restore: ID");
        } else {
            throw cli_usage_error("usage: tw-cli quarantine list | quarantine restore UUID|ID [--to PATH]");
        }
    } else if (command == "help") {
        options.command = cli_command_t::help;
        return options;
    } else {
        throw cli_usage_error("unknown command " + cli_printable(command));
    }
    // Checked once the command is known. With another command the action's text is never parsed,
    // so even a misspelt one gets this message.
    if (flow_options && options.command != cli_command_t::flow)
        throw cli_usage_error("--action belongs to the flow command");
    if (options.restore_to && options.command != cli_command_t::quarantine_restore)
        throw cli_usage_error("--to belongs to quarantine restore");
    // Last, so a mistake in the command itself is reported before a missing socket.
    if (options.socket.empty()) throw cli_usage_error("no socket: give --socket PATH or set TW_SOCKET");
    return options;
}

// Works on the text alone after joining: "../a/./b" in /home/u becomes /home/a/b, with no symbolic
// link followed and no need for the file to exist. A path that begins with '/' comes back
// unchanged, its ".." parts included.
std::string cli_absolute_path(const std::string& path) {
    if (path.empty()) throw cli_usage_error("an empty path");
    if (path[0] == '/') return path;
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (ec) throw cli_usage_error("a relative path without a current directory: " + cli_printable(path));
    return (here / path).lexically_normal().string();
}

// A token file takes the place of the environment's token: if it can't be used this throws and
// does not fall back to env_token. With neither given, options.token stays as it was.
void cli_take_token(cli_options_t& options, const char* env_token) {
    if (!options.token_file) {
        if (env_token) options.token = env_token;
        return;
    }
    const std::string& path = *options.token_file;
    const std::string what = "--token-file " + cli_printable(path) + ": ";
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular
    // file could refuse it. O_NOCTTY keeps a terminal named here from becoming the controlling
    // one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw cli_usage_error(what + std::strerror(errno));
    // Closes the descriptor on each of the throws below as well as at the normal end.
    struct closer_t {
        int fd;
        ~closer_t() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type and mode checked belong to the
    // very file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) throw cli_usage_error(what + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw cli_usage_error(what + "not a regular file");
    // Any right of group or others is refused, not just reading: 0640 leaves 040 and fails, while
    // 0600 and 0400 leave 0 and pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw cli_usage_error(what + "group or others may use it (mode " + mode +
                              "); a token file must be readable by its owner alone (chmod 600)");
    }
    // A token and its line end, and one byte more to tell a longer file.
    constexpr std::size_t enough = tw_client_token_size + 3;
    std::string content;
    char buffer[4096];
    // A read may return less than asked, hence the loop. A longer file stops at the token size + 3
    // bytes; cli_token_of takes off two at most, leaving at least size + 1, so a cut-off token is
    // refused as too large and never used.
    while (content.size() < enough) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, enough - content.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cli_usage_error(what + std::strerror(errno));
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    options.token = cli_token_of(std::move(content), what);
}

// Takes off one line end, "\n" or "\r\n", and the order matters: the '\r' is last only once the
// '\n' is gone. "abc\r\n" gives "abc", but "abc\n\n" keeps one '\n'. The size is checked
// afterwards, so a token of the full size may still have its line end. `what` begins the error
// messages, which leave the content out.
std::string cli_token_of(std::string content, const std::string& what) {
    if (!content.empty() && content.back() == '\n') content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
    if (content.empty()) throw cli_usage_error(what + "empty");
    if (content.size() > tw_client_token_size) throw cli_usage_error(what + "too large for a token");
    return content;
}

// Written by hand, so a command or option changed in cli_parse_args has to be changed here too.
const char* cli_usage_text() {
    return "usage: tw-cli [--socket PATH] [--timeout SECONDS] [--token-file PATH] [-v] COMMAND\n"
           "commands:\n"
           "  scan PATH...                 scan files and trees; threats are stored and listed\n"
           "  proxy PATH...                ask the verdict of each file\n"
           "  flow [--action [CLASS=]ACTION]...\n"
           "                               paths from standard input, one per line: allow or deny\n"
           "  threats list                 the stored threats\n"
           "  threats subscribe            the stored threats, then each change as it comes\n"
           "  threat op ID cure|quarantine|delete|ignore\n"
           "  quarantine list              the quarantined files\n"
           "  quarantine restore UUID|ID [--to PATH]\n"
           "                               puts a quarantined file back; a UUID that names files of\n"
           "                               several quarantine directories needs the file id instead\n"
           "the socket: --socket PATH, else TW_SOCKET\n"
           "a token (for scan, threat op, quarantine restore): --token-file PATH, a file only you can\n"
           "  read (chmod 600), else TW_TOKEN; never on the command line, which every user can read\n"
           "exit status: 0 done, 1 threat found, 2 usage, 3 error answer, 4 no daemon,\n"
           "             5 some objects not checked, 130 interrupted\n";
}
