/*
 * Sets up the process around the daemon's own work and ends it with a meaningful status. The ways
 * out differ in their last step: std::exit runs exit handlers and flushes stdio, while _exit skips
 * both. The paths that report a failure or a status depend on the log's level and sink, which
 * these functions share and may set up themselves. Both handlers are process-wide and act only
 * after their install functions have run. Version comparison rests on the parser at the end and
 * treats its failure as compatible.
 */
#include "cf/app.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include "cf/exception.h"
#include "cf/internal/exe_info.h"
#include "cf/log.h"
#include "cf/log_sinks.h"

namespace po = boost::program_options;

namespace {

// The shell may have to speak before any configuration has chosen a sink.
void log_exit_line(int status) {
    cf_ensure_log_sink(CF_NOTICE);
    CF_LOG(CF_NOTICE, "Exit with status " << status << " (" << cf_error_code_text(status) << ")");
}

}  // namespace

void cf_ensure_log_sink(int level) {
    if (!cf_log_has_sink()) {
        // The level goes in before the sink, because installing the sink replays the early buffer
        // filtered by it: at CF_NOTICE a buffered Info line is dropped and a Warning comes out. An
        // installed sink keeps its own level.
        cf_log_level = level;
        cf_log_install(cf_make_console_log());
    }
}

void cf_install_terminate_handler() {
    std::set_terminate(cf_terminate_handler);
}

void cf_terminate_handler() {
    // The outer try is for memory running out in the handler itself. An exception thrown inside an
    // inner catch clause is not seen by the catch (...) beside it, so a bad_alloc from building or
    // writing the line lands in the outer clause.
    try {
        cf_ensure_log_sink(CF_NOTICE);
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                CF_LOG(CF_ERROR, cf_exception_text(e));
                ::_exit(cf_proto_error_from_exception(e));
            } catch (...) {
                // Not a standard exception (a bare error code, say): below.
            }
        }
        CF_LOG(CF_ERROR, "Unexpected exception");
        ::_exit(vx::EC_UNEXPECTED_ERROR);
    } catch (const std::bad_alloc&) {
        cf_log_out_of_memory();
        ::_exit(vx::EC_NO_MEMORY);
    }
}

void cf_install_protobuf_log_handler() {
    google::protobuf::SetLogHandler(cf_protobuf_log_handler);
}

void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                             const std::string& message) {
    int cf_level = CF_ERROR;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        cf_level = CF_INFO;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        // Frames are bounded by the link itself; the library's note on large
        // messages is noise.
        if (boost::starts_with(message, "Reading dangerously large protocol message."))
            return;
        cf_level = CF_WARNING;
        break;
    default:
        cf_level = CF_ERROR;
        break;
    }
    // The level is tested on each message, so a later change of cf_log_level also applies to the
    // library's messages.
    if (cf_log_enabled(cf_level))
        cf_log_message(cf_level, message);
}

void cf_exit(int status) {
    log_exit_line(status);
    std::exit(status);
}

void cf_exit_now(int status) {
    log_exit_line(status);
    ::_exit(status);
}

void cf_exit_for_current_exception() {
    try {
        // Rethrowing lets the clauses below sort the exception by type. With no exception being
        // handled, this statement would call std::terminate.
        throw;
    } catch (vx::ErrorCode code) {
        cf_exit(code);
    } catch (const std::exception& e) {
        // Without a sink this line waits in the early buffer; cf_exit then installs one, which
        // replays it ahead of the status line.
        CF_LOG(CF_ERROR, cf_exception_text(e));
        cf_exit(cf_proto_error_from_exception(e));
    } catch (...) {
        CF_LOG(CF_ERROR, "Unexpected exception");
        cf_exit(vx::EC_UNEXPECTED_ERROR);
    }
}

void cf_run_standalone(const char* program_name, const char* version, int argc, char** argv) {
    cf_log_level = CF_ERROR;
    cf_log_install(cf_make_console_log());

    bool help = false;
    bool show_version = false;
    bool dump_app_info = false;
    po::options_description visible("Command line options");
    visible.add_options()
        ("help,h", po::bool_switch(&help), "print help message and exit")
        ("version,v", po::bool_switch(&show_version), "print version and exit");
    po::options_description all("Command line options");
    // Only this wider set knows dump-app-info; the help text prints `visible`, so the option works
    // but is not listed.
    all.add(visible).add_options()
        ("dump-app-info", po::bool_switch(&dump_app_info), "dump exe file info");

    // argv[0] is the program; with argc 0 there are no arguments at all.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    po::variables_map vm;
    // No positional arguments are declared: an empty positional description
    // makes any of them a parse error instead of being dropped silently.
    po::store(po::command_line_parser(args)
                  .options(all)
                  .positional(po::positional_options_description())
                  .style(po::command_line_style::unix_style | po::command_line_style::long_case_insensitive)
                  .run(),
              vm);
    // The three flags receive their values here, not in store, so they must not be read earlier.
    // When several are given, help wins over version, and version over the dump.
    po::notify(vm);

    if (help) {
        std::cout << visible << std::endl;
        std::exit(0);
    }
    if (show_version) {
        std::cout << program_name << ' ' << version << std::endl;
        std::exit(0);
    }
    if (dump_app_info) {
        vx::AppExeInfo info;
        try {
            info = app_exe_info_from_args(version, argc, argv);
        } catch (const std::exception&) {
            // Drops whatever was filled in before the failure, so the output is still one valid,
            // empty JSON object and the status stays 0.
            info.Clear();
        }
        print_message_json(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program_name << "(1) for details." << std::endl;
    std::exit(1);
}

std::string cf_default_locale_name() {
    std::string result;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            // Copied into a string before the setenv calls below, which may invalidate the pointer
            // from getenv.
            result = value;
            break;
        }
    }
    if (result.empty()) {
        result = "C";
        CF_LOG(CF_WARNING, "Unable to get default locale: LC_ALL, LC_CTYPE and LANG variables are not set, "
                           "assuming \"C\"");
    }
    // A second call would therefore find "C" in LC_ALL and return that, without a warning.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        ::setenv(name, "C", 1);
    return result;
}

bool cf_check_compatibility(const char* a, const char* b) {
    try {
        // A null joins the parse failures, so the catch below gives both the same answer.
        if (!a || !b)
            throw std::invalid_argument("no version text");
        const auto vb = cf_parse_version(b);
        const auto va = cf_parse_version(a);
        return va == vb;
    } catch (const std::exception& e) {
        CF_LOG(CF_DEBUG, "Cannot check component compatibility: " << e.what());
        return true;
    }
}

std::pair<std::int32_t, std::int32_t> cf_parse_version(const std::string& text) {
    std::vector<std::string> parts;
    // Adjacent dots are not merged: "1..2" gives "1", "" and "2", and the empty second field fails
    // the cast. "1.2." passes, since fields after the second are not looked at.
    boost::split(parts, text, boost::is_any_of("."));
    if (parts.size() < 2)
        throw std::runtime_error("Invalid version format: " + text);
    try {
        return {boost::lexical_cast<std::int32_t>(parts[0]), boost::lexical_cast<std::int32_t>(parts[1])};
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error("Invalid version format: " + text);
    }
}
