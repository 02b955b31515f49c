#include "session/server.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/platform.h"
#include "core/principal.h"
#include "quarantine/quarantine_engine.h"
#include "session/client_tie.h"
#include "session/internal/client_turns.h"
#include "session/vmon_tie.h"
#include "threats/threats_engine.h"

namespace fs = boost::filesystem;

namespace {

constexpr int listen_backlog = 128;
// The pause before a failed accept is tried again.
constexpr std::chrono::milliseconds accept_retry_delay{100};

bool out_of_descriptors(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

tw_server_t::tw_server_t(const tw_session_services_t& services)
    : tw_server_t(services, tw_default_client_limits(tw_descriptor_limit())) {}

tw_server_t::tw_server_t(const tw_session_services_t& services, const tw_client_limits_t& limits)
    : services_(services),
      ledger_(std::make_shared<tw_client_ledger_t>(services.runtime.io_context(), limits)),
      turns_(std::make_shared<tw_client_turns_t>(services.runtime.io_context())),
      shutdown_(services.runtime.shutdown_signal.connect([this] { close_sessions(); })) {
    CF_LOG(CF_DEBUG, "Server: client limits: " << tw_client_limits_text(limits));
    // The users' copies are rebuilt behind a user's lock at that user's cost.
    const tw_uid_budgets_t rebuilds = tw_client_uid_budgets(ledger_, tw_client_resource_t::copy_rebuilds);
    if (services.threats_engine) services.threats_engine->charge_copy_rebuilds_to(rebuilds);
    if (services.quarantine_engine) services.quarantine_engine->charge_copy_rebuilds_to(rebuilds);
    fill_reserve();
}

void tw_server_t::fill_reserve() {
    while (reserve_.size() < descriptor_reserve) {
        tw_fd_t fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        reserve_.push_back(std::move(fd));
    }
}

bool tw_server_t::draw_reserve() {
    if (reserve_.empty()) return false;
    reserve_.pop_back();
    return true;
}

void tw_server_t::admit_client(unsigned int uid, const tw_peer_credentials_t& peer,
                               const std::shared_ptr<cf_local_socket_t>& socket) {
    auto account = std::make_unique<tw_client_account_t>(ledger_, static_cast<uid_t>(uid));
    if (!account->try_add(tw_client_resource_t::sessions) || !account->try_add(tw_client_resource_t::descriptors) ||
        !account->try_add(tw_client_resource_t::socket_buffers, tw_socket_send_buffer(socket->native_handle()))) {
        // The connection goes at once: its descriptor is what the bound keeps.
        boost::system::error_code ignored;
        socket->close(ignored);
        if (refusal_logged_.insert(uid).second) {
            const tw_client_limits_t& limits = ledger_->limits();
            const std::uint64_t bound = limits.uid_bound(tw_client_resource_t::sessions);
            if (bound != 0 && ledger_->used(uid, tw_client_resource_t::sessions) >= bound)
                CF_LOG_USER(CF_WARNING, uid, "Server: uid " << uid << " has " << bound << " sessions, more are refused");
            else if (account->own(tw_client_resource_t::descriptors) != 0)
                CF_LOG_USER(CF_WARNING, uid, "Server: the memory of uid " << uid
                                                                         << " has no room for another session's socket "
                                                                            "buffer, more are refused");
            else if (account->own(tw_client_resource_t::sessions) != 0)
                CF_LOG_USER(CF_WARNING, uid, "Server: descriptors held for sessions are at their bound, uid " << uid
                                                                                                     << " is refused more");
            else
                CF_LOG_USER(CF_WARNING, uid, "Server: non-root sessions are at their bound of " << limits.non_root_sessions
                                                                                        << ", uid " << uid
                                                                                        << " is refused more");
        }
        return;
    }
    refusal_logged_.erase(uid);
    std::erase_if(sessions_, [](const auto& session) { return session.expired(); });
    sessions_.push_back(
        tw_client_tie_t::create(services_, uid, peer, socket, std::move(account), turns_->turn_of(uid)));
}

tw_server_t::~tw_server_t() {
    close_acceptors();
    try {
        if (dir_) dir_->remove_own();
    } catch (const std::exception& e) {
        CF_LOG(CF_DEBUG, "Server: on destruction: " << cf_exception_text(e));
    } catch (...) {
        CF_LOG(CF_DEBUG, "Server: on destruction: unexpected exception");
    }
}

void tw_server_t::close_acceptors() {
    for (auto& [path, acceptor] : acceptors_) {
        if (!acceptor) continue;
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
}

void tw_server_t::drop_dir() {
    if (!dir_) return;
    try {
        dir_->remove_own();
    } catch (const std::exception&) {
        // What cannot be removed stays; the new directory does not depend on it.
    }
    dir_.reset();
}

std::string tw_server_t::create_client_socket(unsigned int uid) {
    return create_socket(
               std::to_string(uid), static_cast<uid_t>(uid),
               [this, uid](const std::shared_ptr<cf_local_socket_t>& socket) {
                   // The socket's mode keeps others out; this makes it checked, not assumed.
                   const tw_peer_credentials_t peer = tw_peer_credentials(socket->native_handle());
                   if (!tw_principal_t::may_connect(uid, peer)) {
                       CF_LOG_USER(CF_ERROR, peer.uid, "Server: the socket of uid " << uid << " refused a client of uid " << peer.uid
                                                                     << ", pid " << peer.pid);
                       boost::system::error_code ignored;
                       socket->close(ignored);
                       return;
                   }
                   admit_client(uid, peer, socket);
               },
               uid == 0, uid != 0)
        .string();
}

std::vector<std::shared_ptr<tw_client_tie_t>> tw_server_t::live_sessions() const {
    std::vector<std::shared_ptr<tw_client_tie_t>> live;
    for (const auto& weak : sessions_)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    return live;
}

void tw_server_t::close_sessions() {
    // Nothing is accepted from here on: a connection whose accept is still
    // queued would otherwise become a session or a link after these were
    // closed, and outlive the loop that must close it.
    close_acceptors();
    const std::vector<std::shared_ptr<tw_client_tie_t>> live = live_sessions();
    sessions_.clear();
    std::vector<std::shared_ptr<tw_vmon_tie_t>> links;
    for (const auto& weak : vmon_ties_)
        if (auto link = weak.lock()) links.push_back(std::move(link));
    vmon_ties_.clear();
    if (live.empty() && links.empty()) return;
    auto close_all = [&live, &links] {
        for (const auto& session : live) session->close();
        for (const auto& link : links) link->close();
    };
    boost::asio::io_context& io = services_.runtime.io_context();
    if (io.get_executor().running_in_this_thread()) {
        close_all();
        return;
    }
    // The notice comes once the loop has ended: the sessions are closed from
    // inside it, where their operations belong, after what was ready.
    bool done = false;
    boost::asio::post(io, [&] {
        close_all();
        done = true;
    });
    io.restart();
    while (!done) {
        // What runs first may fail (a link that ends the process, say): the
        // notice comes from a destructor, so the failure is only logged.
        try {
            if (io.run_one() == 0) break;
        } catch (const std::exception& e) {
            CF_LOG(CF_DEBUG, "Server: at shutdown: " << cf_exception_text(e));
        } catch (...) {
            CF_LOG(CF_DEBUG, "Server: at shutdown: unexpected exception");
        }
    }
}

std::string tw_server_t::create_vmon_socket() {
    return create_socket(
               "vmon", ::getuid(),
               [this](const std::shared_ptr<cf_local_socket_t>& socket) {
                   std::erase_if(vmon_ties_, [](const auto& link) { return link.expired(); });
                   vmon_ties_.push_back(tw_vmon_tie_t::create(services_.runtime, services_.threats_engine,
                                                              services_.quarantine_engine, socket));
               },
               true)
        .string();
}

fs::path tw_server_t::socket_path(const std::string& name) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const fs::path dir = tw_socket_dir_path(services_.runtime.config());
    if (dir != socket_dir_) {
        // Acceptors made in the previous directory stay open in the map.
        drop_dir();
        socket_dir_ = dir;
    }
    // Removed by hand, replaced, or no longer reached through its path: the
    // directory is taken afresh under the same rules.
    if (dir_ && !dir_->reached_by_path()) drop_dir();
    if (dir_)
        dir_->keep_mode();
    else
        dir_ = std::make_unique<tw_socket_dir_t>(dir);
    return dir / name;
}

fs::path tw_server_t::create_socket(const std::string& name, uid_t owner, factory_t factory, bool reserved,
                                     bool paced) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const fs::path path = socket_path(name);
    tw_socket_dir_t& dir = *dir_;

    auto found = acceptors_.find(path);
    if (found != acceptors_.end()) {
        if (found->second) {
            if (dir.has(name)) return path;  // the socket goes on serving
            boost::system::error_code ec;
            found->second->close(ec);
            if (ec) cf_throw(ec, "close");
        }
        acceptors_.erase(found);
    }

    auto acceptor = std::make_shared<acceptor_t>(services_.runtime.io_context());
    acceptors_[path] = acceptor;

    // A socket that failed half-way is not left behind: a later order for the
    // same name would otherwise find its bound file and answer with the path
    // of a socket that does not listen.
    bool done = false;
    struct cleanup_t {
        tw_server_t& server;
        tw_socket_dir_t& dir;
        const std::string& name;
        const fs::path& path;
        const std::shared_ptr<acceptor_t>& acceptor;
        const bool& done;
        ~cleanup_t() {
            if (done) return;
            boost::system::error_code ignored;
            acceptor->close(ignored);
            dir.remove_socket(name, ignored);
            auto it = server.acceptors_.find(path);
            if (it != server.acceptors_.end() && it->second == acceptor) server.acceptors_.erase(it);
        }
    } cleanup{*this, dir, name, path, acceptor, done};

    boost::system::error_code ec;
    acceptor->open(boost::asio::local::stream_protocol(), ec);
    // hubd's order is carried out even when the process has no descriptor left.
    if (out_of_descriptors(ec) && draw_reserve()) {
        ec.clear();
        acceptor->open(boost::asio::local::stream_protocol(), ec);
    }
    if (!ec) ec = tw_socket_no_sigpipe(acceptor->native_handle());
    if (ec) cf_throw(ec, "open");

    const std::string& text = path.native();
    if (text.size() > tw_local_socket_path_max)
        cf_throw_errno(ENAMETOOLONG, "endpoint");
    const boost::asio::local::stream_protocol::endpoint endpoint(text);
    dir.clear_name(name);
    // By path (see session/internal/socket_dir.h): socket_path has just checked that
    // the path leads to the held directory, and adopt_socket checks that the
    // socket appeared there. The file has the umask's mode until it is sealed,
    // which lets no one in: a socket that does not listen refuses every
    // connection.
    acceptor->bind(endpoint, ec);
    if (ec) throw fs::filesystem_error("bind", path, ec);
    dir.adopt_socket(name);
    dir.seal_socket(name, owner);
    acceptor->listen(listen_backlog, ec);
    if (ec) cf_throw(ec, "listen");

    if (factory) start_accept(acceptor, std::move(factory), reserved, paced);
    done = true;

    CF_LOG(CF_DEBUG, "Server: socket " << path << " created");
    return path;
}

void tw_server_t::start_accept(const std::shared_ptr<acceptor_t>& acceptor, factory_t factory, bool reserved,
                               bool paced) {
    boost::system::error_code ec;
    const auto endpoint = acceptor->local_endpoint(ec);
    if (ec) cf_throw(ec, "local_endpoint");
    // The server closes every acceptor at its end, and a completion on a
    // closed acceptor does nothing: the server is called only while it exists.
    auto state = std::make_shared<accept_state_t>(accept_state_t{acceptor,
                                                                 std::move(factory),
                                                                 nullptr,
                                                                 endpoint.path(),
                                                                 boost::asio::steady_timer(acceptor->get_executor()),
                                                                 {},
                                                                 reserved,
                                                                 [this] { return draw_reserve(); },
                                                                 [this] { fill_reserve(); },
                                                                 std::nullopt});
    const tw_client_limits_t& limits = ledger_->limits();
    if (paced && limits.accept_burst != 0 && limits.accepts_per_second != 0) {
        const auto burst = static_cast<double>(limits.accept_burst);
        state->pace = tw_accept_pace_t{burst, static_cast<double>(limits.accepts_per_second), burst,
                                       std::chrono::steady_clock::now()};
    }
    accept_next(state);
}

std::chrono::steady_clock::duration tw_accept_pace_t::take(std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - at).count();
    at = now;
    tokens = std::min(burst, tokens + rate * std::max(0.0, elapsed)) - 1;
    if (tokens >= 1) return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>((1 - tokens) / rate));
}

void tw_server_t::accept_next(const std::shared_ptr<accept_state_t>& state) {
    // After a failed accept the socket, still unopened and nobody else's,
    // takes the next connection.
    if (!state->socket) state->socket = std::make_shared<cf_local_socket_t>(state->acceptor->get_executor());
    state->acceptor->async_accept(*state->socket,
                                  [state](const boost::system::error_code& error) { on_accept(state, error); });
}

void tw_server_t::accept_later(const std::shared_ptr<accept_state_t>& state,
                               std::chrono::steady_clock::duration wait) {
    state->retry.expires_after(wait);
    state->retry.async_wait([state](const boost::system::error_code& waited) {
        if (waited == boost::asio::error::operation_aborted || !state->acceptor->is_open()) return;
        accept_next(state);
    });
}

void tw_server_t::on_accept(const std::shared_ptr<accept_state_t>& state, const boost::system::error_code& error) {
    // Closed: by the server's end, or for a socket made afresh at the path.
    if (error == boost::asio::error::operation_aborted || !state->acceptor->is_open()) return;
    if (error) {
        // Out of descriptors, the pending connection stays readable: trying
        // again at once would spin, and logging each try would flood the log.
        if (error != state->reported) {
            CF_LOG(CF_ERROR, "Server " << state->path << ": " << error.message());
            state->reported = error;
        }
        // Root's connection takes a descriptor of the reserve and is served now.
        if (state->reserved && out_of_descriptors(error) && state->draw_reserve()) {
            accept_next(state);
            return;
        }
        accept_later(state, accept_retry_delay);
        return;
    }
    state->reported.clear();
    state->refill();
    const std::shared_ptr<cf_local_socket_t> accepted = std::move(state->socket);
    try {
        state->factory(accepted);
    } catch (const std::exception& e) {
        CF_LOG(CF_ERROR, "Server " << state->path << ": " << cf_exception_text(e));
    }
    if (state->pace) {
        const auto wait = state->pace->take(std::chrono::steady_clock::now());
        if (wait > std::chrono::steady_clock::duration::zero()) {
            // The user's next connections wait in its own listen queue.
            accept_later(state, wait);
            return;
        }
    }
    accept_next(state);
}
