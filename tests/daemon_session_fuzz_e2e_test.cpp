// Hostile clients against the real daemon process: many fresh connections on
// the root socket send random frames, well-formed messages of every tag
// spoilt on the wire, frames cut short before the connection drops, frames of
// length 0 and over the limit, a large length followed by silence, handler
// answers without a registration, well-formed messages in random order, and
// floods of a flow or a proxy past their bounds (one file asked about past
// its bound, more names of one file than are kept pending).
// Meanwhile a well-behaved client scans a small tree (one file carries the
// test signature) with its threat synced and acknowledged, and asks the
// proxy about every file, round after round. Each ends only its own session:
// the daemon keeps running without an exit line or sanitizer report, every
// round of the well-behaved client is complete, the client count in the
// statistics comes back to the sessions still open, and the daemon's
// descriptors come back to their number before the clients came. Run as
// root, some hostile connections come from an unprivileged user on its own
// socket and try to hold the daemon: listings never read, frames never
// finished, floods of connections, scans and distinct tokens.
//
// TW_FUZZ_SEED replays a run; TW_FUZZ_ITERATIONS sets how many hostile
// connections are made (150 by default, 50 in a sanitizer build, where the
// daemon runs several times slower).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "tests/support/client_messages.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/frames.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using tw::ClientMessage;
using tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::stand_in_hubd_t;

// A hang guard, generous for a sanitizer build on a loaded machine.
constexpr auto prompt = 30s;

// The well-behaved client: subscribes to scan information, then round after
// round scans `tree`, syncs and acknowledges the threat its task reports,
// waits for the task to finish, and asks the proxy about every file. It runs
// on its own thread until `stop` and at least one round; what went wrong is
// kept in `problems`.
class witness_t {
public:
    witness_t(const std::string& socket, std::string tree, std::vector<std::string> files, std::string infected)
        : client_(client_peer_t::connect(socket)), tree_(std::move(tree)), files_(std::move(files)),
          infected_(std::move(infected)) {}

    void start() {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (const std::exception& e) {
                problem(std::string("exception: ") + e.what());
            }
            ended_ = true;
        });
    }
    ~witness_t() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int rounds() const { return rounds_; }
    // The thread has given up (a problem) or stopped.
    bool ended() const { return ended_; }
    const std::vector<std::string>& problems() const { return problems_; }
    client_peer_t& client() { return client_; }

private:
    void problem(const std::string& text) { problems_.push_back("round " + std::to_string(rounds_) + ": " + text); }

    ClientMessage tagged(ClientMessage::ClientMessageTag tag) const {
        ClientMessage m;
        m.set_tag(tag);
        return m;
    }

    void run() {
        ClientMessage subscribe = tagged(ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        subscribe.mutable_info_options()->set_report_clean(true);
        subscribe.mutable_info_options()->set_report_errors(true);
        subscribe.mutable_info_options()->set_report_threats(true);
        client_.send(subscribe);
        while ((!stop_ || rounds_ == 0) && problems_.empty()) {
            if (!scan() || !proxy()) return;
            ++rounds_;
        }
    }

    // The next message of the session; a problem when none comes in time.
    std::optional<ServerMessage> next(std::chrono::steady_clock::time_point deadline, const char* waiting_for) {
        while (std::chrono::steady_clock::now() < deadline && !client_.closed())
            if (auto m = client_.read(20ms)) return m;
        problem(std::string(client_.closed() ? "the session was closed" : "nothing came") + " waiting for " +
                waiting_for);
        return std::nullopt;
    }

    bool scan() {
        const std::uint32_t serial = 1000 + static_cast<std::uint32_t>(rounds_) * 10;
        ClientMessage start = tagged(ClientMessage::START_SCAN_REQUEST);
        start.set_serial(serial);
        start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        start.mutable_scan_request()->set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        start.mutable_scan_request()->add_included_path(tree_);
        client_.send(start);

        std::optional<std::uint32_t> task;
        std::map<std::uint32_t, std::vector<tw::ScanInfo>> infos;  // by task, until mine is known
        std::map<std::string, const vx::ScanReport*> reported;
        std::vector<tw::ScanInfoReport> reports;
        std::set<std::int64_t> asked;
        std::optional<tw::ScanResult> result;
        std::uint32_t sync_serial = serial + 1;
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        while (!result) {
            auto m = next(deadline, "the scan's end");
            if (!m) return false;
            if (m->tag() == ServerMessage::START_SCAN_RESPONSE && m->serial() == serial) {
                if (!m->has_task_id()) {
                    problem("scan refused: " + m->error().ShortDebugString());
                    return false;
                }
                task = m->task_id();
            } else if (m->tag() == ServerMessage::SCAN_INFO_NOTIFICATION) {
                for (const tw::ScanInfo& info : m->info()) infos[info.task_id()].push_back(info);
            } else if (m->tag() == ServerMessage::THREAT_SYNC_RESPONSE) {
                if (m->has_error()) {
                    problem("sync failed: " + m->error().ShortDebugString());
                    return false;
                }
                ClientMessage seen = tagged(ClientMessage::MY_THREAT_NOTIFICATION);
                seen.set_history_id(m->history_id());
                client_.send(seen);
            }
            if (!task) continue;
            for (const tw::ScanInfo& info : infos[*task]) {
                for (const tw::ScanInfoReport& report : info.report()) {
                    reports.push_back(report);
                    if (report.threat_id() == 0 || !asked.insert(report.threat_id()).second) continue;
                    ClientMessage sync = tagged(ClientMessage::THREAT_SYNC_REQUEST);
                    sync.set_serial(sync_serial++);
                    sync.set_threat_id(report.threat_id());
                    sync.set_origin(vx::APP_LINUX_UI);
                    sync.set_pid(static_cast<std::uint32_t>(::getpid()));
                    client_.send(sync);
                }
                if (info.state() != tw::SCAN_STATE_FINISHED) continue;
                if (!info.has_result()) problem("finished without a result");
                result = info.result();
            }
            infos[*task].clear();
        }
        if (result->final_status() != vx::EC_OK) problem("final status " + vx::ErrorCode_Name(result->final_status()));
        std::set<std::string> clean, infected;
        for (const tw::ScanInfoReport& r : reports) {
            const vx::ScanReport& report = r.scanreport();
            if (report.virus_size() > 0) {
                infected.insert(report.object());
                if (r.threat_id() == 0) problem("a threat without its id: " + report.object());
            } else if (!report.has_error()) {
                clean.insert(report.object());
            } else {
                problem("not scanned: " + report.ShortDebugString());
            }
        }
        if (infected != std::set<std::string>{infected_}) problem("threats reported: " + std::to_string(infected.size()));
        for (const std::string& file : files_)
            if (file != infected_ && !clean.count(file)) problem("no clean report for " + file);
        return problems_.empty();
    }

    bool proxy() {
        ClientMessage open = tagged(ClientMessage::OPEN_PROXY);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        client_.send(open);
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        std::map<std::uint32_t, std::string> waiting;
        bool ready = false;
        while (!ready) {
            auto m = next(deadline, "PROXY_READY");
            if (!m) return false;
            if (m->tag() == ServerMessage::PROXY_ALARM) {
                problem("proxy alarm: " + m->error().ShortDebugString());
                return false;
            }
            ready = m->tag() == ServerMessage::PROXY_READY;
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            ClientMessage ask = tagged(ClientMessage::PROXY_SCAN_REQUEST);
            ask.set_serial(static_cast<std::uint32_t>(i + 1));
            ask.set_path(files_[i]);
            waiting[ask.serial()] = files_[i];
            client_.send(ask);
        }
        while (!waiting.empty()) {
            auto m = next(deadline, "the proxy's verdicts");
            if (!m) return false;
            if (m->tag() != ServerMessage::PROXY_SCAN_RESPONSE) continue;
            const auto it = waiting.find(m->serial());
            if (it == waiting.end()) {
                problem("a verdict for serial " + std::to_string(m->serial()));
                continue;
            }
            const bool infected = m->scan_report().virus_size() > 0;
            if (m->has_error() || !m->has_scan_report()) problem("no verdict for " + it->second);
            if (infected != (it->second == infected_)) problem("wrong verdict for " + it->second);
            if (infected && m->threat_id() == 0) problem("a proxy threat without its id");
            waiting.erase(it);
        }
        client_.send(tagged(ClientMessage::CLOSE_PROXY_REQUEST));
        for (;;) {
            auto m = next(deadline, "CLOSE_PROXY_RESPONSE");
            if (!m) return false;
            if (m->tag() == ServerMessage::CLOSE_PROXY_RESPONSE) return true;
        }
    }

    client_peer_t client_;
    const std::string tree_;
    const std::vector<std::string> files_;
    const std::string infected_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> rounds_{0};
    // The witness's thread only until joined.
    std::vector<std::string> problems_;
    std::thread thread_;
};

// The hostile connections, one kind at a time.
class hostile_t {
public:
    // `files`: the hostile tree's files, for the floods; `user_socket`,
    // `user_tree`: the unprivileged user's socket and a tree it owns, "" when
    // the test does not run as root.
    hostile_t(std::string socket, const std::string& tree, std::vector<std::string> files, std::string user_socket,
              std::string user_tree, std::mt19937& random)
        : socket_(std::move(socket)), user_socket_(std::move(user_socket)), user_tree_(std::move(user_tree)),
          rows_(tw_test::served_rows(tree)), files_(std::move(files)), random_(random) {
        for (auto& row : rows_) {
            ClientMessage& m = row.message;
            // Scans of the hostile clients cover their own tree, never the witness's.
            if (m.has_scan_request()) m.mutable_scan_request()->set_included_path(0, tree);
            // Ids far from those the witness's task and threats get.
            if (m.has_task_id()) m.set_task_id(100000 + random_() % 100000);
            if (m.has_threat_id()) m.set_threat_id(100000 + random_() % 100000);
        }
    }

    // One fresh connection doing one kind of harm.
    void once() {
        // Spoilt messages take a larger share, so that every tag gets its turn
        // in a short run. The user's kinds need root to switch users.
        // 0-7: the kinds of `harm`, 8-10: the floods, 11: one more spoilt
        // message, 12-16: the unprivileged user's ways of holding the daemon.
        const unsigned roll = random_() % 17;
        if (roll >= 12 && !user_socket_.empty()) {
            try {
                hold_the_daemon(roll - 12);
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << e.what();
            }
            return;
        }
        const unsigned kind = roll >= 11 ? 1 : roll;
        auto client = std::make_unique<client_peer_t>(client_peer_t::connect(socket_));
        try {
            if (kind >= 8)
                flood(*client, kind - 8);
            else
                harm(*client, kind);
        } catch (const std::runtime_error& e) {
            // A write after the daemon ended the session: what was sent ended
            // it. Anything else (an answer that does not parse) is a fault.
            if (std::string(e.what()).rfind("client peer: send", 0) != 0) ADD_FAILURE() << e.what();
        }
        // Some connections stay open a while, so that sessions overlap.
        if (random_() % 3 == 0) {
            open_.push_back(std::move(client));
            if (open_.size() > 6) open_.pop_front();
        }
    }
    void close_all() {
        open_.clear();
        held_.clear();
    }

private:
    void harm(client_peer_t& client, unsigned kind) {
        switch (kind) {
        case 0: {  // random frames
            for (unsigned n = 1 + random_() % 4; n > 0; --n) {
                std::string noise(random_() % 64, '\0');
                for (char& c : noise) c = static_cast<char>(random_());
                client.send_raw(tw_test::random_frame_of(noise, random_));
            }
            break;
        }
        case 1: {  // a well-formed message spoilt on the wire, the tags in turn
            const auto& row = rows_[spoilt_++ % rows_.size()];
            const std::string body = tw_test::spoilt_body(row.message, row.required, random_);
            client.send_raw(tw_test::frame(body));
            // A nested message cut at a field's end may still be whole.
            ClientMessage parsed;
            bool whole = parsed.ParsePartialFromString(body) && parsed.IsInitialized();
            for (const std::string& name : row.required)
                whole = whole && parsed.GetReflection()->HasField(parsed, parsed.GetDescriptor()->FindFieldByName(name));
            if (!whole) expect_closed(client, "a spoilt " + ClientMessage::ClientMessageTag_Name(row.message.tag()));
            break;
        }
        case 2: {  // a frame cut at a random point, then the connection dropped
            const std::string whole = tw_test::frame(rows_[random_() % rows_.size()].message.SerializeAsString());
            client.send_raw(whole.substr(0, random_() % whole.size()));
            break;
        }
        case 3:  // length 0
            client.send_raw(tw_test::frame_header(0));
            expect_closed(client, "a frame of length 0");
            break;
        case 4:  // one byte over the limit
            client.send_raw(tw_test::frame_header(static_cast<std::uint32_t>(cf_ipc_max_message_size + 1)));
            expect_closed(client, "a length over the limit");
            break;
        case 5:  // a large length, some bytes, silence, then the connection dropped
            client.send_raw(tw_test::frame_header(1u << 20) + std::string(random_() % 4096, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 30));
            break;
        case 6: {  // a handler's answer without a registration
            const auto answers = tw_test::handler_responses(1 + random_() % 100);
            client.send(answers[random_() % answers.size()]);
            expect_closed(client, "a handler's answer without a registration");
            break;
        }
        default: {  // well-formed messages in random order, some answers read
            for (unsigned n = 1 + random_() % 12; n > 0; --n) client.send(rows_[random_() % rows_.size()].message);
            client.read(std::chrono::milliseconds(random_() % 20));
            break;
        }
        }
    }

    // The unprivileged user tries to hold the daemon; one kind per call.
    void hold_the_daemon(unsigned kind) {
        switch (kind) {
        case 0: flood_listings_unread(); break;
        case 1: hold_unfinished_frame(); break;
        case 2: flood_connections(); break;
        case 3: flood_scans(); break;
        default: flood_tokens(); break;
        }
    }

    tw_fd_t user_connection() {
        tw_fd_t fd = tw_test::connect_as(tw_test::hostile_uid, tw_test::hostile_uid, user_socket_);
        if (!fd) throw std::runtime_error("the user cannot reach its own socket");
        return fd;
    }
    // Keeps `fd` open a while, so that held sessions overlap.
    void keep(tw_fd_t fd) {
        held_.push_back(std::move(fd));
        if (held_.size() > 4) held_.pop_front();
    }

    // Listings of the user's tree, none of their answers read.
    void flood_listings_unread() {
        tw_fd_t fd = user_connection();
        const std::size_t n = 1 + random_() % 400;
        tw_test::write_all(fd.get(), tw_test::frames_of(
                                         tw_test::with_path(ClientMessage::LIST_DIR_REQUEST, 1, user_tree_), n));
        keep(std::move(fd));
    }

    // The header of a large frame and part of its body, nothing more.
    void hold_unfinished_frame() {
        tw_fd_t fd = user_connection();
        const std::uint32_t length = 1 + random_() % static_cast<std::uint32_t>(cf_ipc_max_message_size);
        const std::size_t sent = std::min<std::size_t>(length - 1, random_() % (4u << 20));
        tw_test::write_all(fd.get(), tw_test::frame_header(length) + std::string(sent, 'u'));
        keep(std::move(fd));
    }

    // Connections held together, up to beyond the user's bound.
    void flood_connections() {
        std::vector<tw_fd_t> fds;
        for (std::size_t n = 1 + random_() % 300; n > 0; --n) fds.push_back(user_connection());
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 200));
    }

    // Scans of the user's tree, up to beyond the user's bound of live tasks.
    void flood_scans() {
        client_peer_t client{user_connection()};
        for (std::uint32_t n = 1 + random_() % 40; n > 0; --n)
            client.send(tw_test::start_scan(n, user_tree_));
        client.read(std::chrono::milliseconds(random_() % 50));
    }

    // Requests carrying distinct tokens, some far larger than a token is.
    void flood_tokens() {
        client_peer_t client{user_connection()};
        std::string flood;
        for (std::uint32_t n = 1 + random_() % 200; n > 0; --n) {
            ClientMessage m = tw_test::with_path(ClientMessage::LIST_DIR_REQUEST, n, user_tree_);
            m.set_token(random_() % 8 == 0 ? std::string(8192, 't') : "token-" + std::to_string(random_()));
            flood += tw_test::frame(m.SerializeAsString());
        }
        tw_test::write_all(client.fd(), flood);
        client.read(std::chrono::milliseconds(random_() % 50));
    }

    // Floods of a flow or a proxy: each reaches one of their bounds in one
    // go. The daemon holds the flow's client back or refuses the proxy's
    // excess at once; either way that client alone is slowed.
    void flood(client_peer_t& client, unsigned kind) {
        const std::string& file = files_[random_() % files_.size()];
        const std::string dir = file.substr(0, file.rfind('/'));
        const std::string name = file.substr(file.rfind('/'));
        // A name of the file with `n` extra slashes: a path of its own.
        const auto alias = [&](std::uint32_t n) { return dir + std::string(n, '/') + name; };
        ClientMessage open;
        open.set_tag(kind == 2 ? ClientMessage::OPEN_PROXY : ClientMessage::OPEN_FLOW);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        client.send(open);
        switch (kind) {
        case 0: {  // one pending file asked about past its bound, in one frame
            ClientMessage m;
            m.set_tag(ClientMessage::FLOW_DATA_NOTIFICATION);
            const auto n = static_cast<std::uint32_t>(tw_flow_asks_per_file + 1 + random_() % 4096);
            for (std::uint32_t id = 0; id < n; ++id) {
                tw::FlowPath* p = m.add_flow_path();
                p->set_path(file);
                p->set_ask_id(static_cast<std::uint32_t>(random_()));
            }
            client.send(m);
            break;
        }
        case 1: {  // more names of one file than a flow keeps pending
            ClientMessage m;
            m.set_tag(ClientMessage::FLOW_DATA_NOTIFICATION);
            for (std::uint32_t n = 0; n < tw_flow_pending_files + 76; ++n) {
                tw::FlowPath* p = m.add_flow_path();
                p->set_path(alias(n));
                if (random_() % 2) p->set_ask_id(n);
            }
            client.send(m);
            break;
        }
        default: {  // more proxy requests than a proxy keeps pending
            for (std::uint32_t n = 0; n < tw_proxy_pending_files + 76; ++n) {
                ClientMessage m;
                m.set_tag(ClientMessage::PROXY_SCAN_REQUEST);
                m.set_serial(n);
                m.set_path(alias(n));
                client.send(m);
            }
            break;
        }
        }
        // Some read what comes for a while, some go at once.
        if (random_() % 2) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(random_() % 200);
            while (std::chrono::steady_clock::now() < until && client.read(std::chrono::milliseconds(10))) {
            }
        }
    }

    // The daemon ends the session and answers nothing.
    void expect_closed(client_peer_t& client, const std::string& what) {
        EXPECT_TRUE(client.wait_closed(prompt)) << what << " leaves the session open";
        EXPECT_TRUE(client.seen().empty()) << what << " is answered with "
                                           << client.seen().front().ShortDebugString();
    }

    const std::string socket_;
    const std::string user_socket_;
    const std::string user_tree_;
    std::vector<tw_test::served_row_t> rows_;
    // The hostile tree's files, for the floods.
    const std::vector<std::string> files_;
    std::mt19937& random_;
    std::size_t spoilt_ = 0;
    std::deque<std::unique_ptr<client_peer_t>> open_;
    std::deque<tw_fd_t> held_;
};

TEST(DaemonSessionFuzz, HostileClientsEndOnlyTheirOwnSessionsAndTheDaemonGetsBackEverythingTheyHeld) {
    const unsigned long seed = tw_test::env_number("TW_FUZZ_SEED", std::random_device{}());
    const unsigned long iterations = tw_test::env_number("TW_FUZZ_ITERATIONS", tw_test::sanitized_build ? 50 : 150);
    std::cout << "session fuzz: TW_FUZZ_SEED=" << seed << ", " << iterations << " connections (TW_FUZZ_ITERATIONS)"
              << std::endl;
    SCOPED_TRACE("TW_FUZZ_SEED=" + std::to_string(seed));
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::temp_dir_t trees;
    const std::string witness_tree = trees / "witness";
    const std::string hostile_tree = trees / "hostile";
    std::vector<std::string> witness_files, hostile_files;
    for (const std::string& tree : {witness_tree, hostile_tree}) {
        std::filesystem::create_directories(tree);
        for (int i = 0; i < 4; ++i) {
            const std::string file = tree + "/file" + std::to_string(i);
            tw_test::write_file(file, "plain file " + std::to_string(i));
            (tree == witness_tree ? witness_files : hostile_files).push_back(file);
        }
        tw_test::write_file(tree + "/signed", "x" + tw_test::stand_in_se_signature() + "x");
    }
    witness_files.push_back(witness_tree + "/signed");
    const std::string engine_path = sockets / "se";
    // The witness's files take a while, so that its rounds overlap the hostile ones.
    tw_test::stand_in_se_t engine{{engine_path, 5, "fp", "delay " + witness_tree + "/* 40\n", nullptr}};
    engine.start();

    stand_in_hubd_t::options_t options;
    options.daemon_path = TW_DAEMON_PATH;
    options.temp_base = "/tmp";  // reachable by the unprivileged user
    std::optional<vx::Tarnwick2HubdMessage> first;
    auto hubd = tw_test::start_daemon(std::move(options), first);
    ASSERT_TRUE(first);
    tw_test::configure(*hubd, 1);
    const pid_t pid = hubd->pid();
    const std::string socket = tw_test::create_client_socket(*hubd, 0);
    ASSERT_FALSE(socket.empty());
    // The unprivileged user's socket and a tree of its own, reachable through
    // directories it may search.
    std::string user_socket, user_tree;
    if (::geteuid() == 0) {
        for (const std::string& dir : {sockets.path(), hubd->dir(), hubd->run_dir()})
            ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
        user_socket = tw_test::create_client_socket(*hubd, tw_test::hostile_uid);
        ASSERT_FALSE(user_socket.empty());
        user_tree = sockets / "user";
        std::filesystem::create_directories(user_tree);
        tw_test::fill_dir(user_tree, 2000, 100);
        ASSERT_EQ(::chown(user_tree.c_str(), tw_test::hostile_uid, tw_test::hostile_uid), 0);
    } else {
        std::cout << "session fuzz: not root, so no hostile user of its own socket" << std::endl;
    }

    // Engine paths are answered, every token refused, the client counts of
    // the statistics kept.
    stand_in_hubd_t::answers_t answers;
    answers.se_path = engine_path;
    tw_test::hubd_desk_t server(*hubd, answers);
    // Whatever the services open once for good (databases, their
    // directories) is opened before the count is taken.
    {
        client_peer_t warm = client_peer_t::connect(socket);
        for (auto tag : {ClientMessage::SUBSCRIBE_TO_THREATS, ClientMessage::SUBSCRIBE_TO_QUARANTINE}) {
            ClientMessage m;
            m.set_tag(tag);
            warm.send(m);
        }
        // The two answers come in either order.
        std::set<int> answered;
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        while (answered.size() < 2 && std::chrono::steady_clock::now() < deadline && !warm.closed())
            if (auto m = warm.read(20ms)) answered.insert(m->tag());
        EXPECT_EQ(answered, (std::set<int>{ServerMessage::THREATS_SUBSCRIBED, ServerMessage::QUARANTINE_SUBSCRIBED}))
            << hubd->stderr_text();
    }
    ASSERT_TRUE(tw_test::eventually([&] { return server.clients() == 0; }, prompt)) << hubd->stderr_text();
    int descriptors = -1;
    // Settled: the same count twice in a row, a statistics period apart.
    ASSERT_TRUE(tw_test::eventually(
        [&] {
            const int before = hubd->fd_count();
            std::this_thread::sleep_for(1100ms);
            descriptors = hubd->fd_count();
            return before == descriptors && descriptors > 0;
        },
        prompt));

    witness_t witness(socket, witness_tree, witness_files, witness_tree + "/signed");
    witness.start();
    hostile_t hostile(socket, hostile_tree, hostile_files, user_socket, user_tree, random);
    // Hostile all through at least one round of the witness.
    for (unsigned long i = 0;
         (i < iterations || (witness.rounds() == 0 && !witness.ended())) && !::testing::Test::HasFailure(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        hostile.once();
        ASSERT_TRUE(hubd->fd_count() > 0) << "the daemon is gone; stderr:\n" << hubd->stderr_text();
    }
    hostile.close_all();
    witness.stop();
    std::cout << "the well-behaved client ran " << witness.rounds() << " rounds meanwhile; the daemon had "
              << descriptors << " descriptors open before the clients came" << std::endl;
    EXPECT_GE(witness.rounds(), 1);
    for (const std::string& p : witness.problems()) ADD_FAILURE() << "the well-behaved client: " << p;

    EXPECT_TRUE(tw_test::eventually([&] { return server.clients() == 1; }, prompt))
        << "clients in the statistics: " << server.clients().value_or(-1) << ", the witness's session only";
    witness.client().close();
    EXPECT_TRUE(tw_test::eventually([&] { return server.clients() == 0; }, prompt))
        << "clients in the statistics: " << server.clients().value_or(-1);
    EXPECT_TRUE(tw_test::eventually([&] { return hubd->fd_count() == descriptors; }, prompt))
        << "descriptors: " << hubd->fd_count() << ", " << descriptors << " before the clients came";
    server.stop();
    EXPECT_EQ(server.failure(), "");

    EXPECT_EQ(hubd->pid(), pid);
    EXPECT_TRUE(hubd->running()) << "the daemon ended; stderr:\n" << hubd->stderr_text();
    const std::string err = hubd->stderr_text();
    EXPECT_EQ(err.find("Exit with status"), std::string::npos) << err;
    tw_test::expect_clean_stderr(*hubd);

    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
}

}  // namespace
