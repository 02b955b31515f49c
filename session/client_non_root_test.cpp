// A client session of an unprivileged user (65534) acts on threats over its
// socket: the threats service decides with the daemon's real access check and
// file lookups, and the actions (cure, quarantine, delete) really change the
// files, so a refusal shows as a file left alone. The client learns its
// temporary threat ids as a client does, from the scan information of its
// own scan (of root's scan it hears the course alone), and its flow's
// neutralization carries the session's uid as well, down to the bound on
// what its failures add to a threat's history.
// Needs root to own the files as other users and drop the client's identity.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "cf/fd_io.h"
#include "cf/ipc_frame.h"
#include "cf/scan_error.h"
#include "session/client_tie.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/client_peer.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/passports.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_services.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"
#include "tests/support/threats_peers.h"
#include "tests/support/threats_services.h"
#include "tests/support/worker_gate.h"
#include "core/held_file.h"
#include "core/user_fs.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

constexpr std::uint32_t nobody = 65534;
const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The scripted delegate with the daemon's own access check and file lookup,
// and actions that change the files: a cure rewrites the file; a quarantine
// or a delete removes the checked file's name by the user's own unlink, which
// proves the right to (a refusal is answered EC_PERMISSION_DENIED and
// changes nothing).
class acting_delegate_t : public tw_test::scripted_threats_delegate_t {
public:
    acting_delegate_t(tw_inventory_t& inventory, const std::string& dir)
        : scripted_threats_delegate_t(inventory.io_context(), dir),
          real_(tw_test::threats_services(inventory)),
          io_(inventory.io_context()) {
        cure_result = [](const tw_threat_t& threat) {
            tw_test::write_file(threat.current_path(), "cured");
            return successful_cure(threat);
        };
    }
    checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                vx::Application origin, vx::ThreatOp op) override {
        access_checks.push_back(uid);
        return real_.check_access(threat, uid, user, origin, op);
    }
    void get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) override {
        real_.get_file_info(path, stat, owner);
    }
    void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                          std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) override {
        if (!removed(user, file, callback)) return;
        scripted_threats_delegate_t::async_quarantine(threat, uid, user, turn_uid, std::move(file),
                                                      std::move(callback));
    }
    void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                      std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) override {
        if (!removed(user, file, callback)) return;
        scripted_threats_delegate_t::async_delete(threat, uid, user, turn_uid, std::move(file), std::move(callback));
    }

private:
    // The user's unlink of the checked name; false with the refusal answered.
    bool removed(const tw_credentials_ptr& user, const checked_file_t& file, error_callback_t& callback) {
        const int err = file ? tw_user_unlinkat(user.get(), file->dir(), file->name().c_str(), 0) : ENOENT;
        if (err == 0) return true;
        boost::asio::post(io_, [callback = std::move(callback)] {
            callback(vx::make_error_code(vx::EC_PERMISSION_DENIED));
        });
        return false;
    }

    tw_threats_engine_delegate_t real_;
    boost::asio::io_context& io_;
};

struct file_t {
    std::string path;
    struct stat st {};
    vx::ScanReport report;
};

file_t make_file(const std::string& path, uid_t owner) {
    tw_test::write_file(path, eicar);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    file_t file;
    file.path = path;
    EXPECT_EQ(::lstat(path.c_str(), &file.st), 0);
    file.report.set_object(path);
    vx::Virus* virus = file.report.add_virus();
    virus->set_type(vx::SE_KNOWN_VIRUS);
    virus->set_name("EICAR-Test-File");
    return file;
}

struct request_t {
    std::uint32_t serial;
    std::int64_t threat_id;
    vx::ThreatOp op;
    std::string token;
};

// In the child: sends each request and prints "serial error op" per answer;
// the scan information that still comes meanwhile is passed over.
void client_session(int fd, const std::vector<request_t>& requests) {
    tw_test::client_peer_t peer{tw_fd_t(fd)};
    for (const request_t& r : requests) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::THREAT_OP_REQUEST);
        message.set_serial(r.serial);
        message.set_threat_id(r.threat_id);
        message.set_op(r.op);
        message.set_origin(vx::APP_LINUX_KORVID);
        message.set_pid(::getpid());
        if (!r.token.empty()) message.set_token(r.token);
        peer.send(message);
        const auto reply = peer.wait_for(tw::ServerMessage::THREATS_OP_RESPONSE, std::chrono::seconds(10));
        if (!reply) std::_Exit(3);
        std::printf("%u %d %d\n", reply->serial(), static_cast<int>(reply->error().code()),
                    reply->has_op() ? static_cast<int>(reply->op()) : 0);
        // Each line out at once: a child stopped at its time limit shows how far it came.
        std::fflush(stdout);
    }
}

std::string read_bytes(const std::string& path) {
    return cf_read_file(path);
}

class ThreatsNonRootClient : public ::testing::Test {
protected:
    boost::asio::io_context& io() { return inventory->io_context(); }

    // A session of `uid` on a socket pair, its peer a process of that user
    // (the child that will use it); the client's end is returned.
    int connect(std::uint32_t uid) {
        const tw_peer_credentials_t peer{static_cast<std::int32_t>(::getpid()), uid, uid};
        return tw_test::on_socket_pair(io(), [&](const std::shared_ptr<cf_local_socket_t>& socket) {
                   sessions.push_back(
                       tw_client_tie_t::create(tw_test::session_services_of(*inventory), uid, peer, socket));
               })
            .release();
    }
    // Runs the loop until `client` has a message with `tag`.
    std::optional<tw::ServerMessage> next(tw_test::client_peer_t& client, tw::ServerMessage::ServerMessageTag tag) {
        return tw_test::next_on_loop(io(), [&] { return client.read(std::chrono::milliseconds(0)); }, tag);
    }

    // Opens a flow on `client` whose action on a known virus is `action`.
    void open_flow(tw_test::client_peer_t& client, vx::FileAction action) {
        tw::ClientMessage open;
        open.set_tag(tw::ClientMessage::OPEN_FLOW);
        open.set_origin(vx::APP_LINUX_KORVID);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        client.send(open);
        ASSERT_TRUE(next(client, tw::ServerMessage::FLOW_READY));
        tw::ClientMessage options;
        options.set_tag(tw::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
        options.add_flow_options()->mutable_actions()->set_on_known_virus(action);
        client.send(options);
    }
    static void ask_flow(tw_test::client_peer_t& client, const std::string& path, std::uint32_t ask_id) {
        tw::ClientMessage data;
        data.set_tag(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
        tw::FlowPath* flow_path = data.add_flow_path();
        flow_path->set_path(path);
        flow_path->set_ask_id(ask_id);
        client.send(data);
    }

    tw_test::temp_dir_t tmp;
    tw_test::temp_dir_t sockets{"/tmp"};
    const std::string engine_path = sockets / "se";
    // Files named infected* carry a known virus.
    tw_test::stand_in_se_t engine{
        {engine_path, 0, "fp", "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n", nullptr}};
    std::shared_ptr<acting_delegate_t> delegate;
    // The scanning services and the threats engine with the acting delegate.
    tw_test::hubd_inventory_t inventory{[this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        inv.set_config(tw_test::test_config(tmp / "cfg"));
        tw_test::scan_services()(inv, s);
        tw_test::add_threat_handling(inv, s);
        std::filesystem::create_directories(tmp / "db");
        delegate = std::make_shared<acting_delegate_t>(inv, tmp / "db");
        s.threats_engine = tw_make_service<tw_threats_engine_t>(inv.io_context(), delegate);
    }};
    std::vector<std::shared_ptr<tw_client_tie_t>> sessions;
};

// A user's threat request takes its socket's turn at the threats store: it
// waits behind one of the daemon's own queued stores, not behind all of them.
TEST_F(ThreatsNonRootClient, AUsersThreatRequestTakesItsSocketsTurnAtTheStore) {
    ASSERT_TRUE(run_until(io(), [&] { return !inventory->threats_engine().database_path().empty(); }));
    const std::shared_ptr<tw_test::faulty_threats_db_t> db = delegate->database;
    // The store's worker is held on a request of root's until the user's
    // request is queued behind root's stores.
    tw_test::worker_gate_t gate;
    db->before_max_id = [&gate] { gate.hold(); };
    tw_threats_store_t& store = inventory->threats_engine().store();
    in_loop(io(), [&] { store.async_get_max_history_id(0, [](const boost::system::error_code&, long) {}); });
    ASSERT_TRUE(run_until(io(), [&] { return gate.holding(); }));
    in_loop(io(), [&] {
        for (int i = 1; i <= 3; ++i) {
            store.async_store(0, tw_test::detected("/root" + std::to_string(i), tw_file_key_t(1, i)),
                              [](const boost::system::error_code&, long, std::uint64_t) {});
        }
    });

    tw_test::client_peer_t client{tw_fd_t(connect(1000))};
    const auto request = [&](std::uint32_t serial, vx::ThreatOp op) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::THREAT_OP_REQUEST);
        message.set_serial(serial);
        message.set_threat_id(5);
        message.set_op(op);
        message.set_origin(vx::APP_LINUX_KORVID);
        message.set_pid(::getpid());
        client.send(message);
    };
    request(1, vx::THREAT_OP_IGNORE);
    // Answered at once: once it is, the request before it has been queued.
    request(2, vx::THREAT_OP_REPORT);
    const auto answered = next(client, tw::ServerMessage::THREATS_OP_RESPONSE);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->serial(), 2u);
    gate.open();
    ASSERT_TRUE(run_until(io(), [&] { return db->steps().size() >= 4; }));
    EXPECT_EQ(db->steps(), (std::vector<std::string>{"store /root1", "select 5", "store /root2", "store /root3"}));
    db->before_max_id = nullptr;
}

TEST_F(ThreatsNonRootClient, ActsOnlyOnFilesTheUserMayWriteUnlessATokenVouches) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test owns files as other users and drops to 65534";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string tree = tmp / "tree";
    const std::string private_dir = tree + "/private";
    std::filesystem::create_directories(private_dir);
    const file_t root_file = make_file(tree + "/infected_root", 0);
    const file_t other_file = make_file(private_dir + "/infected_other", 1000);
    ASSERT_EQ(::chown(private_dir.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(private_dir.c_str(), 0700), 0);
    // The user's own files, in a directory of its own: moving a file away is
    // a right of its directory.
    const std::string mine = tree + "/mine";
    std::filesystem::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
    const file_t own_quarantined = make_file(mine + "/infected_own_q", nobody);
    const file_t own_cured = make_file(mine + "/infected_own_c", nobody);
    engine.start();
    in_loop(io(), [&] {
        inventory.peer().set_se_answer({engine_path});
        // One token issued to the user, one to root.
        inventory.peer().set_accepted_tokens({{"good", tw_test::user_passport(tw_test::account_name(nobody))},
                                              {"root's", tw_test::user_passport("root")}});
    });
    tw_threats_engine_t& threats = inventory->threats_engine();
    ASSERT_TRUE(run_until(io(), [&] { return !threats.database_path().empty(); }));

    // Each file stored as a threat.
    std::map<std::string, std::int64_t> stored, temporary;
    for (const file_t* f : {&root_file, &other_file, &own_quarantined, &own_cured}) {
        auto threat = std::make_shared<tw_threat_t>(0, 1000, tw_file_key_t(f->st.st_dev, f->st.st_ino), f->report);
        threat->add_event(cf_event_detection);
        std::optional<long> history_id;
        in_loop(io(), [&] {
            threats.store().async_store(0, threat, [&](const auto&, long h, std::uint64_t) { history_id = h; });
        });
        ASSERT_TRUE(run_until(io(), [&] { return history_id.has_value(); }));
        stored[f->path] = std::stoll(tw_test::sqlite_file_t(threats.database_path())
                                         .scalar("SELECT threat_id FROM history WHERE history_id = " +
                                                 std::to_string(*history_id)));
    }

    // The user's session hears root's scan of the tree as its course alone;
    // its own scan of the tree gives it temporary ids for what it could read.
    const int client_fd = connect(nobody);
    tw_test::client_peer_t root{tw_fd_t(connect(0))};
    {
        tw_test::client_peer_t watcher{tw_fd_t(::dup(client_fd))};
        tw::ClientMessage subscribe;
        subscribe.set_tag(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        subscribe.mutable_info_options()->set_report_threats(true);
        watcher.send(subscribe);
        tw::ClientMessage start;
        start.set_tag(tw::ClientMessage::START_SCAN_REQUEST);
        start.set_serial(1);
        start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        start.mutable_scan_request()->set_origin_pid(1);
        start.mutable_scan_request()->add_included_path(tree);
        root.send(start);
        const auto roots = next(root, tw::ServerMessage::START_SCAN_RESPONSE);
        ASSERT_TRUE(roots && roots->has_task_id());
        std::map<std::uint32_t, int> reports;
        bool roots_finished = false;
        const auto hear = [&] {
            while (auto message = watcher.read(std::chrono::milliseconds(0))) {
                for (const tw::ScanInfo& info : message->info()) {
                    reports[info.task_id()] += info.report_size();
                    if (info.task_id() == roots->task_id() && info.state() == tw::SCAN_STATE_FINISHED)
                        roots_finished = true;
                    for (const tw::ScanInfoReport& report : info.report())
                        if (report.has_threat_id()) temporary[report.scanreport().object()] = report.threat_id();
                }
            }
        };
        ASSERT_TRUE(run_until(io(), [&] {
            hear();
            return roots_finished;
        }));
        EXPECT_EQ(reports[roots->task_id()], 0) << "not one report of root's scan";
        EXPECT_TRUE(temporary.empty()) << "nor a threat of it registered";

        start.set_serial(2);
        watcher.send(start);
        run_until(io(), [&] {
            hear();
            return temporary.size() == 3;
        });
        ASSERT_EQ(temporary.size(), 3u) << "a temporary id for each file the user could read";
        EXPECT_EQ(temporary.count(other_file.path), 0u) << "behind a directory the user cannot search";
        for (const auto& [path, id] : temporary) EXPECT_LT(id, 0) << path;
    }

    const std::vector<std::pair<vx::ThreatOp, vx::ThreatOp>> ops = {
        {vx::THREAT_OP_CURE, vx::THREAT_OP_CURE},
        {vx::THREAT_OP_QUARANTINE, vx::THREAT_OP_QUARANTINE},
        {vx::THREAT_OP_CURE_OR_QUARANTINE, vx::THREAT_OP_CURE},
        {vx::THREAT_OP_CURE_OR_DELETE, vx::THREAT_OP_CURE},
        {vx::THREAT_OP_DELETE, vx::THREAT_OP_DELETE},
        {vx::THREAT_OP_IGNORE, vx::THREAT_OP_IGNORE},
    };
    std::vector<request_t> requests;
    std::vector<std::string> expected;
    std::uint32_t serial = 0;
    for (const file_t* f : {&root_file, &other_file}) {
        for (const auto& ids : {stored, temporary}) {
            if (!ids.count(f->path)) continue;
            for (const auto& [op, applied] : ops) {
                requests.push_back({++serial, ids.at(f->path), op, ""});
                expected.push_back(std::to_string(serial) + " " + std::to_string(vx::EC_PERMISSION_DENIED) + " " +
                                   std::to_string(applied));
            }
        }
    }
    const std::uint32_t refusals = serial;
    requests.push_back({++serial, temporary.at(own_quarantined.path), vx::THREAT_OP_QUARANTINE, ""});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_QUARANTINE));
    requests.push_back({++serial, stored.at(own_cured.path), vx::THREAT_OP_CURE, ""});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_CURE));
    // A token issued to someone else is refused before the threat is touched.
    requests.push_back({++serial, stored.at(other_file.path), vx::THREAT_OP_CURE, "root's"});
    expected.push_back(std::to_string(serial) + " " + std::to_string(vx::EC_PERMISSION_DENIED) + " 0");
    requests.push_back({++serial, stored.at(other_file.path), vx::THREAT_OP_CURE, "good"});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_CURE));

    // The loop runs on this thread while the client, as 65534, asks: no
    // thread of the test's own is busy at the fork, whose locks (the
    // allocator's under a sanitizer) the child would inherit taken.
    {
        io().restart();
        const tw_test::child_result_t child = tw_test::run_in_child_as(
            nobody, nobody,
            [&] {
                for (const file_t* f : {&root_file, &other_file}) {
                    const int fd = ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC);
                    std::printf("%s %s\n", f->path.c_str(), fd < 0 && errno == EACCES ? "unwritable" : "WRITABLE");
                    if (fd >= 0) ::close(fd);
                }
                std::fflush(stdout);
                client_session(client_fd, requests);
                // Exit handlers may wait for locks that other threads of the parent held at the fork.
                std::_Exit(0);
            },
            /*timeout_ms=*/120000, [&] { io().poll(); });

        ASSERT_TRUE(child.exited) << child.out << child.err;
        ASSERT_EQ(child.status, 0) << child.err;
        std::istringstream out(child.out);
        std::string line;
        for (const file_t* f : {&root_file, &other_file}) {
            std::getline(out, line);
            EXPECT_EQ(line, f->path + " unwritable");
        }
        std::vector<std::string> answers;
        while (std::getline(out, line)) answers.push_back(line);
        EXPECT_EQ(answers, expected);
    }

    // The foreign files are as they were until the token's cure.
    struct stat now {};
    ASSERT_EQ(::lstat(root_file.path.c_str(), &now), 0);
    EXPECT_EQ(read_bytes(root_file.path), eicar);
    EXPECT_EQ(now.st_ino, root_file.st.st_ino);
    EXPECT_EQ(now.st_mode, root_file.st.st_mode);
    EXPECT_EQ(read_bytes(other_file.path), "cured") << "the token's holder acts as root";
    EXPECT_EQ(delegate->cured, (std::vector<std::string>{own_cured.path, other_file.path}));
    EXPECT_EQ(delegate->quarantined, std::vector<std::string>{own_quarantined.path});
    EXPECT_TRUE(delegate->deleted.empty());
    EXPECT_FALSE(std::filesystem::exists(own_quarantined.path));
    EXPECT_EQ(read_bytes(own_cured.path), "cured");

    // The user's flow deletes what it finds: on a foreign file the
    // neutralization is refused and recorded, and the file stays.
    tw_test::client_peer_t client{tw_fd_t(client_fd)};
    ASSERT_NO_FATAL_FAILURE(open_flow(client, vx::FILE_ACTION_DELETE));
    ask_flow(client, root_file.path, 1);
    tw_test::sqlite_file_t db(threats.database_path());
    const std::string refusal_rows =
        "SELECT COUNT(*) FROM history WHERE error_code = " + std::to_string(vx::EC_PERMISSION_DENIED) + ";";
    ASSERT_TRUE(run_until(io(), [&] {
        client.read(std::chrono::milliseconds(0));
        return db.scalar(refusal_rows) == std::to_string(refusals + 1);
    })) << db.scalar(refusal_rows);
    EXPECT_EQ(read_bytes(root_file.path), eicar);
    EXPECT_TRUE(delegate->deleted.empty());

    in_loop(io(), [&] {
        for (const auto& session : sessions) session->close();
    });
}

// A flow's action that neutralizes nothing (refused on a file the user may
// not write, or a cure the engine cannot do) is kept in the threat's history
// like an operation's: a user's flow that meets the same file again and
// again adds at most the bound's such events to it, and is answered deny
// every time; root's flow's are all kept.
TEST_F(ThreatsNonRootClient, AUsersFlowFailingOnOneFileAgainAndAgainAddsAtMostTheBoundsEvents) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test owns files as another user";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string mine = tmp / "mine";
    std::filesystem::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
    // Every cure fails: the engine leaves the virus where it was.
    in_loop(io(), [&] { delegate->cure_result = nullptr; });
    engine.start();
    in_loop(io(), [&] { inventory.peer().set_se_answer({engine_path}); });
    tw_threats_engine_t& threats = inventory->threats_engine();
    ASSERT_TRUE(run_until(io(), [&] { return !threats.database_path().empty(); }));
    tw_test::sqlite_file_t db(threats.database_path());
    // Events of the history that neutralized nothing and failed with `error`.
    const auto failures = [&](int error) {
        return std::stoul(db.scalar("SELECT COUNT(*) FROM history WHERE event <> " +
                                    std::to_string(cf_event_detection) +
                                    " AND IFNULL(neutralized, 0) = 0 AND error_code = " + std::to_string(error) + ";"));
    };

    constexpr std::size_t bound = tw_unneutralizing_events_per_threat;
    constexpr std::uint32_t rounds = 3 * bound;
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::string file;
        uid_t owner;
        int error;
        std::size_t kept;
    };
    const int refused = vx::EC_PERMISSION_DENIED;
    const int not_cured = cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED);
    const case_t cases[] = {
        {"a user's cure refused on root's file", nobody, tmp / "infected_root", 0, refused, bound},
        {"a user's cure of its own file that fails", nobody, mine + "/infected_own", nobody, not_cured, bound},
        {"root's cure that fails", 0, tmp / "infected_root_too", 0, not_cured, rounds},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        make_file(c.file, c.owner);
        tw_test::client_peer_t client{tw_fd_t(connect(c.uid))};
        ASSERT_NO_FATAL_FAILURE(open_flow(client, vx::FILE_ACTION_CURE));
        const std::size_t failed_before = failures(c.error);
        const std::size_t checks_before = delegate->access_checks.size();
        std::size_t denied = 0;
        const auto read_answers = [&] {
            while (const auto message = client.read(std::chrono::milliseconds(0)))
                if (message->tag() == tw::ServerMessage::FLOW_ANSWER) denied += message->deny_size();
        };
        // One path at a time: each comes once the one before it reached the
        // threats service, so that none is folded into another's retry.
        for (std::uint32_t ask = 1; ask <= rounds; ++ask) {
            ask_flow(client, c.file, ask);
            ASSERT_TRUE(run_until(io(), [&] {
                read_answers();
                return delegate->access_checks.size() - checks_before == ask;
            })) << ask;
        }
        ASSERT_TRUE(run_until(io(), [&] {
            read_answers();
            return denied == rounds && failures(c.error) - failed_before >= c.kept;
        })) << denied << " denied, " << failures(c.error) - failed_before << " failures kept";
        // Stores still in flight would show now.
        run_until(io(), [] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(failures(c.error) - failed_before, c.kept);
        EXPECT_EQ(std::vector<std::uint32_t>(delegate->access_checks.begin() + checks_before,
                                             delegate->access_checks.end()),
                  std::vector<std::uint32_t>(rounds, c.uid))
            << "each action with the flow's user's rights";
        EXPECT_EQ(read_bytes(c.file), eicar);
    }

    in_loop(io(), [&] {
        for (const auto& session : sessions) session->close();
    });
}

}  // namespace
