/*
 * Runs the real daemon as a child process and plays hubd at the other end of its link, a Unix
 * stream socket whose descriptor number the child learns from its environment. start() must come
 * before messages can pass: it forks, execs and keeps hubd's end in fd_, which the reader and the
 * send functions share. Outgoing messages are framed by frame() and written by send_raw();
 * incoming ones go through read(), which records each with its arrival time, and a test can hand
 * them to answer() for the usual replies. The exit status is collected once and kept in exit_,
 * which signalling, waiting and the destructor consult before touching the pid.
 */
#include "tests/support/stand_in_hubd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cf/ipc_frame.h"
#include "se_appinfo.pb.h"

extern char** environ;

namespace tw_test {

namespace {

// Reads errno, so a caller must get here with the failed call's value still in place.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Writes all of `data`, waiting while the socket is full.
void write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            // A send may take part of the data, so the loop advances by what was accepted.
            // MSG_NOSIGNAL turns a daemon that has gone away into an EPIPE exception here instead
            // of a SIGPIPE that would end the test process.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            fail("stand-in hubd: send");
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// protobuf gives an empty name for a number the enum lacks; the number itself is then printed, so
// an unexpected tag still shows in a failure message.
std::string tag_name(const vx::Tarnwick2HubdMessage& message) {
    const std::string& name = vx::Tarnwick2HubdMessage::MessageTag_Name(message.tag());
    return name.empty() ? std::to_string(message.tag()) : name;
}

stand_in_hubd_t::stand_in_hubd_t(options_t options) : options_(std::move(options)) {
    // The base directory is the option if set, else a non-empty TMPDIR, else /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string root = !options_.temp_base.empty() ? options_.temp_base
                       : (base && *base)           ? std::string(base)
                                                   : std::string("/tmp");
    std::string tmpl = root + "/tw-hubd-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after the call.
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directories(run_dir());
    std::filesystem::create_directories(var_dir());
}

stand_in_hubd_t::~stand_in_hubd_t() {
    // Once exit_ is set the child has been reaped and its pid may belong to another process, so it
    // must not be killed.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    }
    if (fd_ >= 0) ::close(fd_);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void stand_in_hubd_t::start() {
    // pid_ is not cleared when the daemon exits, so one object starts one daemon; a restart needs
    // a new object.
    if (pid_ > 0) throw std::logic_error("stand-in hubd: daemon already started");
    int sv[2];
    // Both ends are close-on-exec, so other programs the test process runs don't inherit them and
    // keep the link open. The child lifts the flag from its own end alone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    fd_ = sv[0];
    reader_.reset(fd_);
    const int child_fd = sv[1];

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed (the test process may have threads).
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        // A value inherited from the test's own environment would name a descriptor of some other
        // link. 14 is the length of the name with its equals sign.
        if (std::strncmp(*e, "VORLO_MONITOR=", 14) == 0) continue;
        env_strings.emplace_back(*e);
    }
    for (const auto& e : options_.env) env_strings.push_back(e);
    // fork keeps descriptor numbers, so the parent's number is right in the child too: a child_fd
    // of 9 gives VORLO_MONITOR=9. The override lets a test pass another value.
    env_strings.push_back("VORLO_MONITOR=" +
                          (options_.monitor_override ? *options_.monitor_override : std::to_string(child_fd)));
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must not grow or change from here until exec;
    // the same holds for args and argv below.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = options_.daemon_path;
    std::vector<std::string> args = options_.args;
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_fd = -1, err_fd = -1;
    if (options_.capture_output) {
        out_fd = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        err_fd = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0 || err_fd < 0) fail("open output files");
    }

    // Closed by a successful exec; carries the errno of a failed one.
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail("pipe2");

    const bool own_group = options_.own_process_group;
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        if (out_fd >= 0) {
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
        }
        // The daemon's end of the link survives exec; hubd's end does not.
        ::fcntl(child_fd, F_SETFD, 0);
        // The signal mask and ignored signals survive exec, so without this reset the daemon would
        // start with whatever the test's thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (own_group) ::setpgid(0, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        // Saved at once, before write can change errno.
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(exec_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    // Set before the exec result is known, so that the destructor also reaps a child whose exec
    // failed.
    pid_ = pid;
    ::close(child_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    ::close(exec_pipe[1]);
    // The parent's copy of the write end must be closed by now, or the read below would not see
    // end of file after a successful exec. No bytes means exec worked; otherwise the bytes are the
    // child's errno.
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
    ::close(exec_pipe[0]);
    if (n > 0) {
        // Put back into errno because fail() takes its text from there.
        errno = exec_error;
        fail("stand-in hubd: exec " + path);
    }
}

std::optional<vx::Tarnwick2HubdMessage> stand_in_hubd_t::read(std::chrono::milliseconds timeout) {
    auto body = reader_.read(std::chrono::steady_clock::now() + timeout);
    if (!body) return std::nullopt;
    vx::Tarnwick2HubdMessage message;
    if (!message.ParseFromArray(body->data(), static_cast<int>(body->size())))
        throw std::runtime_error("stand-in hubd: a frame from the daemon does not parse (" +
                                 std::to_string(body->size()) + " bytes)");
    // seen_ and seen_at_ grow together, so an index means the same message in both. A frame that
    // does not parse throws before it is recorded.
    seen_.push_back(message);
    seen_at_.push_back(std::chrono::steady_clock::now());
    return message;
}

std::optional<vx::Tarnwick2HubdMessage> stand_in_hubd_t::wait_for(vx::Tarnwick2HubdMessage::MessageTag tag,
                                                                  std::chrono::milliseconds timeout) {
    // One deadline covers all the reads: with 1000 ms given and another message arriving after 300
    // ms, the next read gets about 700 ms. Messages with other tags are passed over but stay in
    // seen_; those read before the call are not searched.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so a timeout of 0 returns without reading,
        // even if a message is waiting.
        if (left.count() <= 0) return std::nullopt;
        auto message = read(left);
        if (!message) return std::nullopt;
        if (message->tag() == tag) return message;
    }
}

std::string stand_in_hubd_t::frame(const vx::Hubd2TarnwickMessage& message) {
    const std::string body = message.SerializeAsString();
    // The header is given the length of the body alone, without its own bytes.
    const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
}

void stand_in_hubd_t::send(const vx::Hubd2TarnwickMessage& message) { send_raw(frame(message)); }

// Sends bytes as they are, with no framing added, so a test can also send a partial or malformed
// frame.
void stand_in_hubd_t::send_raw(const std::string& bytes) {
    if (fd_ < 0) throw std::logic_error("stand-in hubd: link closed");
    write_all(fd_, bytes.data(), bytes.size());
}

void stand_in_hubd_t::send_in_pieces(const vx::Hubd2TarnwickMessage& message, std::chrono::milliseconds pause) {
    const std::string bytes = frame(message);
    // Splits the header as well as the body. The pause follows each byte, the last included, so
    // 100 bytes at 5 ms take at least half a second.
    for (char c : bytes) {
        send_raw(std::string(1, c));
        std::this_thread::sleep_for(pause);
    }
}

vx::TarnwickConfig stand_in_hubd_t::default_config() const {
    vx::TarnwickConfig config;
    config.set_log_level(vx::LOG_LEVEL_DEBUG);
    // Logging to stderr puts the daemon's log where stderr_text() finds it when output is
    // captured.
    config.mutable_actual_log()->set_type(vx::Log::STDERR);
    config.set_run_dir(run_dir());
    config.set_var_lib_dir(var_dir());
    config.set_max_cache_size(1 << 20);
    return config;
}

vx::Hubd2TarnwickMessage stand_in_hubd_t::config_response(const vx::TarnwickConfig& config,
                                                          std::uint32_t revision) {
    vx::Hubd2TarnwickMessage message;
    message.set_tag(vx::Hubd2TarnwickMessage::GET_CONFIG_RESPONSE);
    message.set_config_revision(revision);
    *message.mutable_config() = config;
    return message;
}

void stand_in_hubd_t::send_config(const vx::TarnwickConfig& config, std::uint32_t revision) {
    send(config_response(config, revision));
}

void stand_in_hubd_t::send_create_socket(std::uint32_t uid) {
    vx::Hubd2TarnwickMessage message;
    message.set_tag(vx::Hubd2TarnwickMessage::CREATE_SOCKET_REQUEST);
    message.set_uid(uid);
    send(message);
}

void stand_in_hubd_t::send_create_vmon_socket() {
    vx::Hubd2TarnwickMessage message;
    message.set_tag(vx::Hubd2TarnwickMessage::CREATE_VMON_SOCKET_REQUEST);
    send(message);
}

void stand_in_hubd_t::send_engine_fingerprint(const std::string& fingerprint) {
    vx::Hubd2TarnwickMessage message;
    message.set_tag(vx::Hubd2TarnwickMessage::APPINFO_NOTIFICATION);
    vx::AppInfo* info = message.add_appinfo();
    info->set_app(vx::APP_ENGINE_DAEMON);
    info->set_pid(1);
    // The fingerprint travels in an extension of AppInfo, declared in se_appinfo.pb.h. The pid is
    // fixed at 1, whatever engine is running.
    info->MutableExtension(vx::se_info)->set_core_fingerprint(fingerprint);
    send(message);
}

void stand_in_hubd_t::close_link() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The number may be reused by the next descriptor opened, so the reader must drop it too. From
    // here on sending throws, and a second close_link() does nothing harmful.
    reader_.forget_fd();
}

void stand_in_hubd_t::signal(int sig) {
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<exit_status_t> stand_in_hubd_t::wait_exit(std::chrono::milliseconds timeout) {
    // waitpid can report a child's end once, so the first result is kept and handed to later
    // callers.
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exit_status_t s;
            s.exited = WIFEXITED(st);
            // code means two things: a daemon that returns 3 gives exited true and 3, one ended by
            // SIGKILL gives exited false and 9.
            s.code = s.exited ? WEXITSTATUS(st) : WTERMSIG(st);
            exit_ = s;
            return exit_;
        }
        if (r < 0 && errno != EINTR) fail("waitpid");
        // Checked after waitpid, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Asking may reap the child; the status is kept, and wait_exit() still returns it afterwards.
bool stand_in_hubd_t::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

namespace {

// Number of entries of a directory under /proc of `pid`; -1 when unknown.
int proc_entries(pid_t pid, const char* what) {
    if (pid <= 0) return -1;
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    // An error ends the loop as the end of the directory does, so ec tells a full count from a
    // process that vanished midway.
    return ec ? -1 : n;
}

}  // namespace

int stand_in_hubd_t::thread_count() const { return proc_entries(pid_, "task"); }

int stand_in_hubd_t::fd_count() const { return proc_entries(pid_, "fd"); }

std::string stand_in_hubd_t::stdout_text() const {
    // Reads the file as it stands, so while the daemon runs this is its output so far.
    return options_.capture_output ? slurp(dir_ + "/stdout") : std::string();
}

std::string stand_in_hubd_t::stderr_text() const {
    return options_.capture_output ? slurp(dir_ + "/stderr") : std::string();
}

bool stand_in_hubd_t::answer(const vx::Tarnwick2HubdMessage& message, const answers_t& answers) {
    vx::Hubd2TarnwickMessage reply;
    const auto path = [&](vx::Hubd2TarnwickMessage::MessageTag tag, const std::string& socket_path) {
        reply.set_tag(tag);
        // An empty path in the answers stands for a service that is not installed and goes out as
        // an error.
        if (socket_path.empty())
            reply.mutable_error()->set_code(vx::EC_NOT_INSTALLED);
        else
            reply.set_socket_path(socket_path);
    };
    switch (message.tag()) {
    case vx::Tarnwick2HubdMessage::GET_SE_REQUEST:
        path(vx::Hubd2TarnwickMessage::GET_SE_RESPONSE, answers.se_path);
        break;
    case vx::Tarnwick2HubdMessage::GET_NIMBUSD_REQUEST:
        path(vx::Hubd2TarnwickMessage::GET_NIMBUSD_RESPONSE, answers.nimbusd_path);
        break;
    case vx::Tarnwick2HubdMessage::CHECK_TOKEN_REQUEST:
        reply.set_tag(vx::Hubd2TarnwickMessage::CHECK_TOKEN_RESPONSE);
        // The token is echoed whether it is accepted or refused, so the reply shows which request
        // it belongs to.
        reply.set_token(message.token());
        if (const auto found = answers.tokens.find(message.token()); found != answers.tokens.end()) {
            *reply.mutable_token_passport() = found->second;
        } else {
            reply.mutable_error()->set_code(vx::EC_PERMISSION_DENIED);
        }
        break;
    default:
        // Nothing is sent for other tags; false leaves the message to the caller.
        return false;
    }
    send(reply);
    return true;
}

}  // namespace tw_test
