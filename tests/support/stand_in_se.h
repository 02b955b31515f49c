// The stand-in scan engine: listens on a local stream socket and answers the
// daemon's scan-engine requests the way the engine does, from the messages
// alone, so that connectors and their owners run against a real socket.
//
// Each request is answered on a timer after it came (the global delay, or
// the delay of the first glob that matches its path), so several are in
// flight at once. The path given is opened as given (a link there is
// followed); globs and the request log use the name it resolves to; while one waits, a SCAN_FILE_INFO note goes out every
// `info_interval_ms` of the request (none when 0). A file that holds the test
// signature is infected (SE_KNOWN_VIRUS, "Test.Standin"), and with `cure` on
// is rewritten without the signature through the path given and answered
// `cured`; a missing file
// gives SE_FILE_NOT_FOUND, an unreadable one SE_NO_ACCESS; a path that
// matches a rule is answered with the rule's report template instead, and in
// zero-cost mode every file is clean without being read. Every report
// carries `object`, `size`, the request's `heuristic_analysis` and
// `scan_timeout_ms`, and the current core fingerprint. A boot request is
// answered with `boot` set, and SE_FILE_NOT_BLOCK_DEVICE for a path that is
// no block device.
//
// Directives (stand_in_se_script.h) change all this mid-run; those that act
// on a connection act on the one accepted last, so a test can fail one
// connector and watch an older one go on. When `json_log` is set, every
// request is written there as one JSON line. The counters keep the most
// requests outstanding at once, overall, per connection and per owner of the
// file the path named when it came (the daemon's charge for root's work on a
// user's file goes to that user), and how often a request came for a file
// (device, inode) that another connection was still waiting on.
//
// The engine runs its own I/O context on its own thread, started by `start`
// and joined by `stop` or the destructor; every public operation may be
// called from any other thread. The request log and counters sit behind
// their own mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "se_client_ipc.pb.h"
#include "tests/support/stand_in_se_script.h"
#include "tests/support/stand_in_server.h"

namespace tw_test {

// The content that makes a file infected for the stand-in, put together at
// run time so that no file of the repository holds it.
std::string stand_in_se_signature();

class stand_in_se_t {
public:
    struct options_t {
        std::string socket_path;
        std::uint32_t reply_delay_ms = 50;
        std::string core_fingerprint = "standin-fingerprint";
        // Directives applied before the first connection (rules, delays, ...).
        std::string script;
        // Where each request goes as one JSON line; not owned, may be null.
        std::FILE* json_log = nullptr;
        // Where cleaned copies of cured files go (the daemon's staging
        // directory); empty: beside the path given.
        std::string staging_dir{};
    };

    enum class command_t {
        close_now,        // close the connection
        bad_frame,        // a frame that does not parse
        no_report,        // SCAN_FILE_RESULT without scan_report, for `serial`
        unknown_serial,   // a clean SCAN_FILE_RESULT for `serial`
        notices,          // INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE
    };

    struct counters_t {
        std::size_t most_outstanding = 0;
        // By connection number (1 for the first accepted).
        std::map<std::size_t, std::size_t> most_outstanding_by_connection;
        // By the uid owning the file named (requests for no file not counted).
        std::map<std::uint32_t, std::size_t> most_outstanding_by_owner;
        // Requests that came for a file another connection was waiting on.
        std::size_t same_file_across_connections = 0;
        // Requests waiting now before their path is opened (hold-open), and
        // those opened and scanned whose answers wait (open-held).
        std::size_t waiting_to_open = 0;
        std::size_t answers_waiting = 0;
    };

    // Throws std::runtime_error when the script does not parse.
    explicit stand_in_se_t(options_t options);
    ~stand_in_se_t();
    stand_in_se_t(const stand_in_se_t&) = delete;
    stand_in_se_t& operator=(const stand_in_se_t&) = delete;

    // Binds the socket (replacing a stale file) and starts the thread.
    // Throws boost::system::system_error when the socket cannot be bound.
    void start();
    // Closes every connection and joins the thread; the socket file is removed.
    void stop();

    void command(command_t command, std::uint32_t serial = 0);
    // Applies one directive; `counters` writes them to the JSON log.
    void apply(const stand_in_se_directive_t& directive);
    // Applies every directive of `script`; throws as parse_stand_in_se_script.
    void control(const std::string& script);

    // Every request received so far, in arrival order.
    std::vector<se::ClientMessage> requests() const;
    // The names their paths resolved to when they came, in the same order
    // (a descriptor path's target: the file's own name).
    std::vector<std::string> requested_names() const;
    // Connections accepted so far.
    std::size_t connections() const;
    counters_t counters() const;
    // The counters as one JSON line.
    std::string counters_json() const;

    class connection_t;

private:
    struct pending_t;

    // On the engine's thread.
    std::shared_ptr<stand_in_link_t> make_connection(std::shared_ptr<cf_local_socket_t> socket);
    void apply_here(const stand_in_se_directive_t& directive);
    void receive(const std::shared_ptr<connection_t>& connection, const se::ClientMessage& request);
    void note_later(const std::shared_ptr<pending_t>& pending);
    void reply(const std::shared_ptr<pending_t>& pending);
    se::ServerMessage answer_to(const std::shared_ptr<pending_t>& pending);
    void count_waiting();
    void finish(const std::shared_ptr<pending_t>& pending);
    void forget_connection(connection_t& connection);

    options_t options_;
    stand_in_server_t server_;

    // The engine's thread only, once started.
    struct state_t;
    std::unique_ptr<state_t> state_;

    mutable std::mutex mutex_;  // guards the three below
    std::vector<se::ClientMessage> requests_;
    std::vector<std::string> names_;
    std::size_t numbered_ = 0;  // connections made so far
    counters_t counters_;
};

}  // namespace tw_test
