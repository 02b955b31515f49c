// A stand-in for hubd, the supervisor that starts the daemon and talks to it
// over one inherited stream socket.
//
// It makes a connected socket pair, starts the daemon binary with
// VORLO_MONITOR naming the daemon's end, and then speaks the hubd side of the
// link with the project's own message classes, one serialized message per
// frame (cf/ipc_frame.h). Every read has a timeout, so a test never hangs on
// a daemon that went quiet.
//
// The daemon's standard output and error go to files in the stand-in's own
// temporary directory (or stay on the terminal for the demo runner); the same
// directory holds the run and variable-data directories of the configuration
// that `default_config` builds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hubd_tarnwick_ipc.pb.h"
#include "tests/support/frames.h"

namespace tw_test {

// How a daemon process ended.
struct exit_status_t {
    bool exited = false;  // true: ended through exit; `code` is the exit status
    int code = -1;        // exit status, or the terminating signal when !exited
};

class stand_in_hubd_t {
public:
    struct options_t {
        // The daemon binary.
        std::string daemon_path;
        // Arguments after the program name (the daemon takes none when run by hubd).
        std::vector<std::string> args;
        // "NAME=value" entries added to the daemon's environment.
        std::vector<std::string> env;
        // When set, VORLO_MONITOR gets this text instead of the descriptor number.
        std::optional<std::string> monitor_override;
        // True: the daemon's output goes to files (stdout_text / stderr_text).
        // False: it inherits this process's standard output and error.
        bool capture_output = true;
        // Where the temporary tree goes; "" = $TMPDIR or /tmp.
        std::string temp_base;
        // True: the daemon runs in a process group of its own, so a Ctrl-C on
        // the terminal reaches only the stand-in, which then stops it cleanly.
        bool own_process_group = false;
    };

    // How `answer` meets the daemon's requests for its peers' sockets and its
    // token checks. An empty path is answered with EC_NOT_INSTALLED; a token
    // is accepted with the passport given for it (tests/support/passports.h)
    // and refused with EC_PERMISSION_DENIED when it has none.
    struct answers_t {
        std::string se_path;
        std::string nimbusd_path;
        std::map<std::string, vx::TokenPassport> tokens;
    };

    explicit stand_in_hubd_t(options_t options);
    // Kills a daemon still running (SIGKILL), reaps it and removes the tree.
    ~stand_in_hubd_t();
    stand_in_hubd_t(const stand_in_hubd_t&) = delete;
    stand_in_hubd_t& operator=(const stand_in_hubd_t&) = delete;

    // Makes the socket pair and starts the daemon; returns once the daemon's
    // program runs (its exec is done). Throws std::runtime_error, also when
    // the exec fails.
    void start();

    pid_t pid() const { return pid_; }
    // The temporary tree and the directories the default configuration names.
    const std::string& dir() const { return dir_; }
    std::string run_dir() const { return dir_ + "/run"; }
    std::string var_dir() const { return dir_ + "/var"; }
    // The socket directory the daemon makes under the run directory.
    std::string socket_dir() const { return run_dir() + "/.vorlo.tarnwick"; }

    // ---- Reading ----

    // The next message from the daemon. nullopt when nothing complete arrived
    // within the timeout or the daemon closed its end (see `peer_closed`).
    // A frame that does not parse throws std::runtime_error.
    std::optional<vx::Tarnwick2HubdMessage> read(std::chrono::milliseconds timeout);
    // The next message with `tag`; every other message read meanwhile is kept
    // in `seen()` (statistics arrive all the time). nullopt on timeout or close.
    std::optional<vx::Tarnwick2HubdMessage> wait_for(vx::Tarnwick2HubdMessage::MessageTag tag,
                                                     std::chrono::milliseconds timeout);
    // Every message read so far, in arrival order (those `wait_for` returned too).
    const std::vector<vx::Tarnwick2HubdMessage>& seen() const { return seen_; }
    // Receive times of `seen()`, same order.
    const std::vector<std::chrono::steady_clock::time_point>& seen_at() const { return seen_at_; }
    // True once the daemon's end of the link is closed (end of file).
    bool peer_closed() const { return reader_.closed(); }

    // ---- Writing ----

    // Answers `message` when it asks for the engine's or nimbusd's socket or
    // checks a token; false (nothing sent) for any other message.
    bool answer(const vx::Tarnwick2HubdMessage& message, const answers_t& answers);
    // Sends one message as a frame. Throws std::runtime_error when the write fails.
    void send(const vx::Hubd2TarnwickMessage& message);
    // Writes bytes as they are (no framing).
    void send_raw(const std::string& bytes);
    // Writes a frame one byte at a time, pausing `pause` between bytes.
    void send_in_pieces(const vx::Hubd2TarnwickMessage& message, std::chrono::milliseconds pause);
    // The frame of a message: length prefix and serialized bytes.
    static std::string frame(const vx::Hubd2TarnwickMessage& message);

    // A configuration that logs at Debug to standard error and names run and
    // var directories inside the stand-in's tree (both created).
    vx::TarnwickConfig default_config() const;
    // GET_CONFIG_RESPONSE with `config` and `revision`.
    static vx::Hubd2TarnwickMessage config_response(const vx::TarnwickConfig& config, std::uint32_t revision);
    void send_config(const vx::TarnwickConfig& config, std::uint32_t revision);
    // CREATE_SOCKET_REQUEST for `uid`; CREATE_VMON_SOCKET_REQUEST.
    void send_create_socket(std::uint32_t uid);
    void send_create_vmon_socket();
    // APPINFO_NOTIFICATION with one scan-engine entry carrying `fingerprint`.
    void send_engine_fingerprint(const std::string& fingerprint);

    // Closes hubd's end of the link.
    void close_link();

    // ---- The process ----

    // Sends a signal to the daemon.
    void signal(int sig);
    // Waits for the daemon to end; nullopt when it still runs after the timeout.
    std::optional<exit_status_t> wait_exit(std::chrono::milliseconds timeout);
    // True while the daemon has not ended (reaps it when it has).
    bool running();
    // Number of threads of the running daemon (from /proc); -1 when unknown.
    int thread_count() const;
    // Number of descriptors the running daemon has open (from /proc); -1 when unknown.
    int fd_count() const;

    // The daemon's captured output so far ("" when not captured).
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    options_t options_;
    std::string dir_;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::optional<exit_status_t> exit_;
    frame_reader_t reader_;
    std::vector<vx::Tarnwick2HubdMessage> seen_;
    std::vector<std::chrono::steady_clock::time_point> seen_at_;
};

// The text of a tag for messages and test output ("GET_CONFIG_REQUEST").
std::string tag_name(const vx::Tarnwick2HubdMessage& message);

}  // namespace tw_test
