// tw-standin-vmon: the stand-in vmon as a program, for running the daemon by
// hand or from scripts against something that plays vmon.
//
// It connects to the daemon's vmon socket at --socket (trying again for up to
// --wait-ms while nothing listens there yet) and serves the link until
// SIGTERM or SIGINT. Every message received is one JSON line on standard
// output; so is the outcome of each command. Standard input takes one command
// per line:
//
//   threat PATH [NAME]          write a threat of vmon's and announce it
//   quarantine-notify ID...     MY_QUARANTINE_NOTIFICATION with these ids, each one
//                               FILE_ID:ENTRY_ID:CHUNK_ID
//   threat-answer WORD          default answer to THREAT_OP_REQUEST
//   quarantine-answer WORD      default answer to QUARANTINE_OP_REQUEST
//   answer SERIAL WORD          the answer to the request with SERIAL
//   syncs on|off                answer SYNC_QUARANTINE_DB or stay silent
//   threat-response SERIAL      THREATS_OP_RESPONSE to SERIAL, asked or not
//   quarantine-response SERIAL  QUARANTINE_OP_RESPONSE to SERIAL, asked or not
//   sync                        QUARANTINE_DB_SYNCED, asked or not
//   garbage                     a frame that is no message
//   close                       close the link
//
// WORD: applied | error:CODE | silent, the first two with an optional
// ":DELAY_MS" (tests/support/stand_in_vmon.h).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stand_in_server.h"
#include "tests/support/stand_in_vmon.h"

namespace {

using tw_test::stand_in_vmon_t;
using in_t = tw::VMON2TarnwickMessage;

void usage(const char* self) {
    std::cerr << "usage: " << self
              << " --socket PATH [--wait-ms N] [--threat-answer WORD] [--quarantine-answer WORD] [--no-syncs]\n"
              << "  --socket PATH             the daemon's vmon socket\n"
              << "  --wait-ms N               keep trying to connect for N ms (default: one try)\n"
              << "  --threat-answer WORD      answer to THREAT_OP_REQUEST (default applied)\n"
              << "  --quarantine-answer WORD  answer to QUARANTINE_OP_REQUEST (default applied)\n"
              << "  --no-syncs                leave SYNC_QUARANTINE_DB unanswered\n"
              << "WORD: applied | error:CODE | silent, with an optional :DELAY_MS after the first two\n"
              << "commands on standard input, one per line: threat PATH [NAME] |\n"
              << "  quarantine-notify FILE_ID:ENTRY_ID:CHUNK_ID... |\n"
              << "  threat-answer WORD | quarantine-answer WORD | answer SERIAL WORD | syncs on|off |\n"
              << "  threat-response SERIAL | quarantine-response SERIAL | sync | garbage | close\n";
}

std::uint32_t serial_of(std::istream& in) {
    std::uint32_t serial = 0;
    if (!(in >> serial)) throw std::invalid_argument("a serial is missing");
    return serial;
}

std::string word_of(std::istream& in) {
    std::string word;
    if (!(in >> word)) throw std::invalid_argument("an answer word is missing");
    return word;
}

// Runs one command line; its outcome goes to standard output as JSON.
void run(stand_in_vmon_t& vmon, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    if (!(in >> command)) return;
    if (command == "threat") {
        std::string path, name = "Vmon.Standin";
        if (!(in >> path)) throw std::invalid_argument("threat: a path is missing");
        in >> name;
        const auto threat = vmon.add_threat(path, name);
        std::printf("{\"event\":\"threat\",\"threat_id\":%lld,\"history_id\":%lld}\n",
                    static_cast<long long>(threat.threat_id), static_cast<long long>(threat.history_id));
    } else if (command == "quarantine-notify") {
        std::vector<tw::QEntryId> ids;
        for (std::string word; in >> word;) {
            std::istringstream parts(word);
            std::string file_id, entry_id, chunk_id;
            std::getline(parts, file_id, ':');
            std::getline(parts, entry_id, ':');
            std::getline(parts, chunk_id);
            char* end = nullptr;
            const long long number = std::strtoll(file_id.c_str(), &end, 10);
            if (file_id.empty() || *end != '\0' || entry_id.empty())
                throw std::invalid_argument("quarantine-notify: FILE_ID:ENTRY_ID:CHUNK_ID, not \"" + word + "\"");
            tw::QEntryId& id = ids.emplace_back();
            id.set_file_id(number);
            id.set_entry_id(entry_id);
            id.set_chunk_id(chunk_id);
        }
        vmon.notify_quarantine(ids);
    } else if (command == "threat-answer") {
        vmon.set_threat_answer(tw_test::parse_vmon_answer(word_of(in)));
    } else if (command == "quarantine-answer") {
        vmon.set_quarantine_answer(tw_test::parse_vmon_answer(word_of(in)));
    } else if (command == "answer") {
        const std::uint32_t serial = serial_of(in);
        vmon.answer_serial(serial, tw_test::parse_vmon_answer(word_of(in)));
    } else if (command == "syncs") {
        const std::string on = word_of(in);
        if (on != "on" && on != "off") throw std::invalid_argument("syncs: on or off");
        vmon.set_answer_syncs(on == "on");
    } else if (command == "threat-response") {
        vmon.send_answer(in_t::THREATS_OP_RESPONSE, serial_of(in));
    } else if (command == "quarantine-response") {
        vmon.send_answer(in_t::QUARANTINE_OP_RESPONSE, serial_of(in));
    } else if (command == "sync") {
        vmon.send_sync();
    } else if (command == "garbage") {
        vmon.send_garbage();
    } else if (command == "close") {
        vmon.close();
    } else {
        throw std::invalid_argument("unknown command \"" + command + "\"");
    }
    std::printf("{\"event\":\"done\",\"command\":\"%s\"}\n", command.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    stand_in_vmon_t::options_t options;
    options.log_path = "-";
    long wait_ms = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--no-syncs") {
                options.answer_syncs = false;
                continue;
            }
            if (i + 1 >= argc) {
                usage(argv[0]);
                return 2;
            }
            if (arg == "--socket")
                options.socket_path = argv[++i];
            else if (arg == "--wait-ms")
                wait_ms = std::strtol(argv[++i], nullptr, 10);
            else if (arg == "--threat-answer")
                options.threat_answer = tw_test::parse_vmon_answer(argv[++i]);
            else if (arg == "--quarantine-answer")
                options.quarantine_answer = tw_test::parse_vmon_answer(argv[++i]);
            else {
                usage(argv[0]);
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tw-standin-vmon: " << e.what() << "\n";
        return 2;
    }
    if (options.socket_path.empty()) {
        usage(argv[0]);
        return 2;
    }

    stand_in_vmon_t vmon(options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    const auto connect = [&] {
        for (;;) {
            try {
                vmon.start();
                return;
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() >= deadline || tw_test::stand_in_stop_requested()) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    };
    if (!tw_test::stand_in_program_start("tw-standin-vmon", options.socket_path, connect, "connected to")) return 1;

    bool reported_closed = false;
    tw_test::stand_in_program_serve(
        "tw-standin-vmon", [&](const std::string& line) { run(vmon, line); },
        [&] {
            if (reported_closed || vmon.connected()) return;
            std::printf("{\"event\":\"closed\"}\n");
            std::fflush(stdout);
            reported_closed = true;
        });
    vmon.stop();
    return 0;
}
