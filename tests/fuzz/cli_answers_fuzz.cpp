// What tw-cli reads from the daemon: an arbitrary byte stream, in arbitrary
// chunks through a real socket pair, cut by the client-side frame reader and
// checked against a plain reference decoder (exactly the frames the stream
// holds, in order; a failure exactly at a length out of bounds). Every frame
// is then parsed as the daemon's message and, when it parses, written out the
// way tw-cli writes scan information, verdicts and errors; the same bytes
// also go through the readings of stored reports and quarantine entries. The
// whole stream is also read as the content of a token file: a token, without
// its line end and within the daemon's bound, or a usage error.
//
// Input: one byte that sets the chunk sizes, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cf/ipc_frame.h"
#include "cf/ipc_frame_reader.h"
#include "core/client_limits.h"
#include "quarantine.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/tw_cli/cli_args.h"
#include "tools/tw_cli/cli_output.h"

namespace {

// Writes a message as tw-cli would; the lines themselves are not checked,
// only that building them is sound.
std::size_t write_out(const tw::ServerMessage& m) {
    std::size_t n = 0;
    for (const tw::ScanInfo& info : m.info()) {
        for (const tw::ScanInfoReport& r : info.report()) {
            cli_verdict_of(r.scanreport());
            n += cli_report_line(r.scanreport(), r.has_threat_id() ? std::optional(r.threat_id()) : std::nullopt)
                     .size();
        }
        if (info.has_progress()) n += cli_progress_line(info.progress()).size();
        if (info.has_result()) n += cli_summary_line({}, info.result().final_status()).size();
    }
    if (m.has_scan_report()) n += cli_report_line(m.scan_report()).size();
    if (m.has_error()) n += cli_error_line("fuzz", m.error()).size();
    n += cli_printable(m.dbpath()).size() + cli_printable(m.path()).size();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return -1;
    const unsigned chunk_seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const tw_fuzz::reference_frames_t expected = tw_fuzz::reference_frames(stream, cf_ipc_max_message_size);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    cf_ipc_frame_reader_t reader(fds[0]);
    std::vector<std::string> frames;
    bool bad_length = false;
    const auto drain = [&] {
        try {
            while (auto body = reader.read(std::chrono::steady_clock::now())) frames.push_back(std::move(*body));
        } catch (const std::runtime_error&) {
            bad_length = true;
        }
    };
    tw_fuzz::write_in_chunks(fds[1], stream, chunk_seed, [&] {
        drain();
        return !bad_length;
    });
    ::close(fds[1]);
    drain();
    ::close(fds[0]);

    if (bad_length != expected.bad_length) std::abort();
    if (frames != expected.frames) std::abort();
    if (!bad_length && !reader.closed()) std::abort();

    for (const std::string& frame : frames) {
        tw::ServerMessage message;
        if (message.ParseFromString(frame)) write_out(message);
        vx::ScanReport report;
        if (report.ParsePartialFromString(frame)) cli_report_line(report);
        vx::QEntry entry;
        if (entry.ParseFromString(frame)) cli_report_line(entry.report());
    }

    try {
        const std::string token = cli_token_of(stream, "fuzz: ");
        if (token.empty() || token.size() > tw_client_token_size) std::abort();
        if (stream.compare(0, token.size(), token) != 0 || stream.size() > token.size() + 2) std::abort();
    } catch (const cli_error_t& e) {
        if (e.status() != cli_usage) std::abort();
    }
    return 0;
}
