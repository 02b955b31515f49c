// What the daemon does for a user, the kernel decides with that user's own
// credentials. The real daemon process under the stand-in hubd and the
// stand-in scan engine serves a user U: a child forked at uid 4242, primary
// group 4242, with the supplementary group 4343 set before it connects, so
// that the daemon can learn that group from the socket alone (no group
// database names it). For each object and each request
// (tests/support/rights_objects.h: ownership classes, ACLs, a sticky
// directory, protective flags and a read-only mount, against listings,
// verdicts, scans, threat operations and restores) the child first makes the
// call of its own that decides the request, on a copy of the object built
// the same way, then asks the daemon on its own socket. The daemon must
// answer as the kernel answered: serve where the call succeeded, refuse
// where it failed (with the access error, or what the request gives for a
// refusal) and then change nothing on disk. No answer is written down by
// hand where the kernel can be asked. The table is answered in two tests:
// apart are the threat operations whose right only the write or the removal
// itself proves (a file closed to its owner by the owner class, another's
// name in a sticky directory, a protective flag).
//
// A threat operation acts on a threat of U's own scan where U can read the
// file, else on the one root's scan stored. Root's restore of U's entry acts
// with the rights the account database gives the entry's owner: its call is
// made with those. The read-only mount is made in the test's own mount
// namespace, which the daemon shares.
//
// Beside the table: a file below U's 0711 home is scanned for U; after U's
// requests an engine without CAP_SYS_PTRACE still opens the daemon's
// descriptors (the daemon stays dumpable); a group U holds only by its login
// counts as it counts for U's shell.
//
// Needs root; the table also needs the private /tmp in a mount namespace of
// its own that tw-hermetic gives every test program ctest runs.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/credentials.h"
#include "tests/support/acl.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hubd_serving.h"
#include "tests/support/rights_objects.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace tw_test::rights;
using In = tw::ServerMessage;
using tw_test::ask;
using tw_test::client_peer_t;
using tw_test::code_of;
using tw_test::make_dir;
using tw_test::make_file;
using tw_test::request;
using tw_test::scan_and_hear;
using tw_test::with_path;
using print_t = std::function<void(const std::string&)>;

// One object built for one request: `at` for the daemon, `copy` for the
// kernel's answer to U's own call.
struct row_t {
    object_t object;
    request_t request;
    std::string label;
    std::string at, copy;
    // Root's stored threat of the file; U's quarantine entry for a restore.
    std::int64_t roots_threat = 0, entry = 0;
    std::map<std::string, tw_test::inode_state_t> before;
};

// The line of a row: "<label>: kernel <errno name>[, daemon <answer>]".
std::string row_line(const row_t& row, int kernel) { return row.label + ": kernel " + errno_name(kernel); }
struct heard_row_t {
    std::string kernel, daemon;
};
std::map<std::string, heard_row_t> heard_rows(const std::string& out) {
    std::map<std::string, heard_row_t> heard;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.rfind(": kernel ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + std::strlen(": kernel "));
        heard_row_t& row = heard[line.substr(0, at)];
        const auto comma = rest.find(", daemon ");
        row.kernel = rest.substr(0, comma);
        if (comma != std::string::npos) row.daemon = rest.substr(comma + std::strlen(", daemon "));
    }
    return heard;
}

// Scan information of threats alone: a report is a threat found.
tw::ClientMessage hear_threats() {
    tw::ClientMessage m = request(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    m.mutable_info_options()->set_report_threats(true);
    return m;
}

// Whether the capability `cap` is in the effective set of process `pid`.
bool has_capability(pid_t pid, int cap) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
    return true;
}

// Empty when /tmp is the private tmpfs of a mount namespace of this test
// program's own (tw-hermetic's), where the test may mount; else why not.
std::string private_tmp_unavailable() {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const auto dash = line.find(" - ");
        if (point == "/tmp" && dash != std::string::npos && line.compare(dash, 21, " - tmpfs tw-hermetic ") == 0)
            return "";
    }
    return "the read-only mount is made in the private /tmp of a mount namespace of the test's own: run the "
           "program through tw-hermetic, as ctest does";
}

// U's session in the child: its proxy and flow open, hearing the threats of
// its scans; answers each row's request as the daemon answered it.
class users_session_t {
public:
    explicit users_session_t(client_peer_t& peer) : peer_(peer) {
        peer_.send(hear_threats());
        if (!tw_test::open_proxy_and_flow(peer_)) std::_Exit(3);
    }

    // `readable`: whether U could open the file itself.
    std::string answer(const row_t& row, bool readable) {
        switch (row.request) {
            case request_t::list:
                return code(ask(peer_, with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++serial_, place_of(row.at)),
                                In::LIST_DIR_RESPONSE));
            case request_t::proxy: return proxy(file_of(row.at));
            case request_t::flow: return flow(file_of(row.at));
            case request_t::scan: return reported(place_of(row.at), false, {file_of(row.at)});
            case request_t::scan_following_links:
                return reported(links_of(row.at), true, {linked_file_of(row.at), file_of(row.at)});
            case request_t::restore:
                return code(ask(peer_, tw_test::quarantine_op(++serial_, vx::QENTRY_ACTION_RESTORE, row.entry, "",
                                                             restored_of(row.at)),
                                In::QUARANTINE_OP_RESPONSE));
            case request_t::roots_restore: return "not U's";
            default: break;
        }
        std::int64_t threat = row.roots_threat;
        if (readable) {
            const auto heard = scan_and_hear(peer_, ++serial_, place_of(row.at), false);
            const auto found = heard.reports.find(file_of(row.at));
            if (found == heard.reports.end() || found->second == 0) return "missed by U's own scan";
            threat = found->second;
        }
        return code(ask(peer_, tw_test::threat_op(++serial_, threat, *threat_op_of(row.request)),
                        In::THREATS_OP_RESPONSE));
    }

    // A proxy's verdict on `path`: "infected", the engine's error, or the code.
    std::string proxy(const std::string& path) {
        const auto answer =
            ask(peer_, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, ++serial_, path), In::PROXY_SCAN_RESPONSE);
        if (code_of(answer) != 0) return code(answer);
        if (answer->scan_report().virus_size() > 0) return "infected";
        return "not infected, engine error " + std::to_string(answer->scan_report().error());
    }

private:
    static std::string code(const std::optional<In>& answer) { return std::to_string(code_of(answer)); }

    std::string flow(const std::string& path) {
        const std::uint32_t ask_id = ++serial_;
        tw::ClientMessage data = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
        tw::FlowPath* submitted = data.add_flow_path();
        submitted->set_path(path);
        submitted->set_ask_id(ask_id);
        peer_.send(data);
        for (int waits = 0; waits < 20; ++waits) {
            const auto answer = peer_.wait_for(In::FLOW_ANSWER, 1s);
            if (!answer) continue;
            for (const std::uint32_t id : answer->allow())
                if (id == ask_id) return "allow";
            for (const std::uint32_t id : answer->deny())
                if (id == ask_id) return "deny";
        }
        return "no answer";
    }

    std::string reported(const std::string& path, bool follow, const std::set<std::string>& names) {
        const auto heard = scan_and_hear(peer_, ++serial_, path, follow);
        if (heard.start != 0) return "start " + std::to_string(heard.start);
        for (const auto& [object, id] : heard.reports) {
            if (names.count(object)) return "reported";
        }
        return "not reported";
    }

    client_peer_t& peer_;
    std::uint32_t serial_ = 1000;
};

class DaemonRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of three owners, and a client that drops to 4242";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        ASSERT_NO_FATAL_FAILURE(start_engine());
        daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, user);
        ASSERT_TRUE(daemon.hubd);
        ASSERT_FALSE(daemon.root_socket.empty() || daemon.user_socket.empty());
        serving.emplace(*daemon.hubd, answers);
        serving->start();
        root.emplace(client_peer_t::connect(daemon.root_socket));
        root->send(hear_threats());
    }
    void TearDown() override {
        serving.reset();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            EXPECT_EQ(::umount2(it->c_str(), MNT_DETACH), 0) << *it;
        }
        tw_test::clear_protective_attrs(base.path());
        if (daemon.hubd && daemon.hubd->running()) {
            tw_test::expect_clean_stderr(*daemon.hubd);
            daemon.hubd->signal(SIGTERM);
            tw_test::expect_exit(*daemon.hubd, 107);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
        }
    }

    // Whether the engine keeps CAP_SYS_PTRACE, as the daemon asks of it: an
    // engine without it opens the daemon's descriptors (/proc/<pid>/fd/N)
    // only while the daemon is dumpable, which a thread's switch to a user
    // clears until it switches back, so a walk switching beside the engine's
    // open would fail it now and then.
    virtual bool engine_may_trace() const { return true; }

    // The engine; without CAP_SYS_PTRACE where the test asks, gone from this
    // program's bounding set and so from every program it starts, the daemon
    // too. (An engine lacking a capability the daemon holds could open none
    // of its descriptors at all.)
    void start_engine() {
        if (!engine_may_trace()) {
            ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0), 0) << std::strerror(errno);
        }
        engine_pid = tw_test::start_program(TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0"},
                                            base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }))
            << tw_test::read_file(base / "se.out");
    }

    // Runs `body` in a child at U's uid with U's groups, on a connection of
    // its own to U's socket.
    tw_test::child_result_t as_user(const std::function<void(client_peer_t&, const print_t&)>& body,
                                    std::vector<gid_t> groups = {login_group}) {
        return tw_test::run_in_child_as(
            user, user_gid, groups,
            [&] {
                client_peer_t peer = client_peer_t::connect(daemon.user_socket);
                body(peer, tw_test::print_line);
                // Exit handlers may wait for locks other threads held at the fork.
                std::_Exit(0);
            },
            240000);
    }

    // Root's scan of `dir` holding every row's object, and a stored threat
    // of each file a threat operation asks for: U asks for it by id where
    // it cannot read the file itself.
    void store_roots_threats(std::vector<row_t>& rows, const std::string& dir) {
        const auto subscribed = ask(*root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED);
        ASSERT_TRUE(subscribed && subscribed->has_dbpath());
        tw_test::sqlite_file_t threats(subscribed->dbpath());
        const auto heard = scan_and_hear(*root, ++serial, dir, false);
        for (row_t& row : rows) {
            if (!threat_op_of(row.request)) continue;
            const auto found = heard.reports.find(file_of(row.at));
            ASSERT_TRUE(found != heard.reports.end() && found->second != 0) << row.label << ": not found by root";
            tw::ClientMessage sync = request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial);
            sync.set_threat_id(found->second);
            sync.set_origin(vx::APP_LINUX_KORVID);
            sync.set_pid(1);
            const auto synced = ask(*root, sync, In::THREAT_SYNC_RESPONSE);
            ASSERT_TRUE(synced && synced->has_history_id()) << row.label;
            const std::string id = threats.scalar("SELECT threat_id FROM history WHERE history_id = " +
                                                  std::to_string(synced->history_id()));
            ASSERT_FALSE(id.empty()) << row.label;
            row.roots_threat = std::stoll(id);
        }
    }

    // A quarantine entry of U's for each restore: a file of U's in `dir`,
    // quarantined on U's socket.
    void make_users_entries(std::vector<row_t>& rows, const std::string& dir) {
        const auto subscribed =
            ask(*root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
        ASSERT_TRUE(subscribed && subscribed->has_dbpath());
        index.emplace(subscribed->dbpath());
        ASSERT_NO_FATAL_FAILURE(make_dir(dir, user, 0700));
        std::map<const row_t*, std::string> files;
        for (const row_t& row : rows) {
            if (row.request != request_t::restore && row.request != request_t::roots_restore) continue;
            files[&row] = dir + "/infected" + std::to_string(files.size());
            ASSERT_NO_FATAL_FAILURE(make_file(files[&row], user, 0644, infected()));
        }
        // Root's process on U's socket acts as U.
        client_peer_t on_users_socket = client_peer_t::connect(daemon.user_socket);
        on_users_socket.send(hear_threats());
        const auto heard = scan_and_hear(on_users_socket, ++serial, dir, false);
        for (row_t& row : rows) {
            if (!files.count(&row)) continue;
            const std::string& file = files[&row];
            const auto found = heard.reports.find(file);
            ASSERT_TRUE(found != heard.reports.end() && found->second != 0) << file;
            const auto quarantined = ask(on_users_socket,
                                         tw_test::threat_op(++serial, found->second, vx::THREAT_OP_QUARANTINE),
                                         In::THREATS_OP_RESPONSE);
            ASSERT_EQ(code_of(quarantined), 0) << file;
            std::string id;
            ASSERT_TRUE(tw_test::eventually([&] {
                id = index->scalar("SELECT file_id FROM file WHERE original_path = CAST('" + file + "' AS BLOB)");
                return !id.empty();
            })) << file << " is not in the quarantine index";
            row.entry = std::stoll(id);
        }
    }

    // The rows of the table `chosen` picks: for each, U's own call on the
    // copy, then the daemon's answer on the object, which must agree with it
    // and, for a refusal, leave the object as it was.
    void answer_table(const std::function<bool(object_t, request_t)>& chosen) {
        if (const std::string why = tw_test::rights_unavailable(base.path()); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = private_tmp_unavailable(); !why.empty()) GTEST_SKIP() << why;
        const std::string rows_dir = base / "rows", copies = base / "copies", sources = base / "sources";
        for (const auto& dir : {rows_dir, copies, sources}) ASSERT_NO_FATAL_FAILURE(make_dir(dir, 0, 0755));
        std::vector<row_t> rows;
        for (const auto& [object, object_name] : objects) {
            for (const auto& [request, request_name] : requests) {
                if (!chosen(object, request)) continue;
                const std::string n = std::to_string(rows.size());
                row_t row;
                row.object = object;
                row.request = request;
                row.label = object_name + " | " + request_name;
                row.at = rows_dir + "/" + n;
                row.copy = copies + "/" + n;
                ASSERT_NO_FATAL_FAILURE(build_object(object, row.at, sources + "/" + n, mounts));
                ASSERT_NO_FATAL_FAILURE(build_object(object, row.copy, sources + "/" + n + ".copy", mounts));
                rows.push_back(std::move(row));
            }
        }
        ASSERT_NO_FATAL_FAILURE(store_roots_threats(rows, rows_dir));
        ASSERT_NO_FATAL_FAILURE(make_users_entries(rows, base / "entries"));
        for (row_t& row : rows) row.before = tw_test::tree_states(row.at);

        const tw_test::child_result_t users = as_user([&](client_peer_t& peer, const print_t& print) {
            users_session_t session(peer);
            for (const row_t& row : rows) {
                if (row.request == request_t::roots_restore) continue;
                const bool readable = opened(file_of(row.copy), O_RDONLY) == 0;
                const int kernel = users_own_call(row.request, row.copy);
                print(row_line(row, kernel) + ", daemon " + session.answer(row, readable));
            }
        });
        ASSERT_TRUE(users.exited && users.status == 0) << users.out << users.err;
        std::map<std::string, heard_row_t> heard = heard_rows(users.out);

        // Root's restore acts with the rights the account database gives the
        // entry's owner: its own call is made with them.
        const tw_credentials_t owner = tw_look_up_credentials(user);
        const tw_test::child_result_t owners = tw_test::run_in_child_as(
            owner.uid, owner.gid, std::vector<gid_t>(owner.groups.begin(), owner.groups.end()), [&] {
                for (const row_t& row : rows)
                    if (row.request == request_t::roots_restore)
                        tw_test::print_line(row_line(row, users_own_call(row.request, row.copy)));
                std::_Exit(0);
            });
        ASSERT_TRUE(owners.exited && owners.status == 0) << owners.out << owners.err;
        for (const auto& [label, owners_row] : heard_rows(owners.out)) heard[label].kernel = owners_row.kernel;
        for (const row_t& row : rows) {
            if (row.request != request_t::roots_restore) continue;
            heard[row.label].daemon = std::to_string(
                code_of(ask(*root, tw_test::quarantine_op(++serial, vx::QENTRY_ACTION_RESTORE, row.entry, "",
                                                          restored_of(row.at)),
                            In::QUARANTINE_OP_RESPONSE)));
        }

        for (const row_t& row : rows) {
            SCOPED_TRACE(row.label);
            const auto found = heard.find(row.label);
            if (found == heard.end() || found->second.daemon.empty()) {
                ADD_FAILURE() << "no answer; the child printed:\n" << users.out << users.err;
                continue;
            }
            const auto& [kernel, daemon_answer] = found->second;
            const std::set<std::string> expected = answers_for(row.request, kernel);
            std::string expected_text;
            for (const auto& e : expected) expected_text += (expected_text.empty() ? "" : " or ") + e;
            const bool as_expected = expected.count(daemon_answer) > 0;
            EXPECT_TRUE(as_expected) << "the kernel answered U's own call " << kernel << "; the daemon answered "
                                     << daemon_answer << ", not " << expected_text;
            if (kernel != "OK") {
                EXPECT_EQ(tw_test::tree_states(row.at), row.before) << "a refused request changed the object";
                if (row.entry != 0) {
                    const std::string kept = "SELECT COUNT(*) FROM file WHERE file_id = " + std::to_string(row.entry);
                    EXPECT_EQ(index->scalar(kept), "1") << "a refused restore lost the entry";
                }
                continue;
            }
            if (!as_expected) continue;
            // What a request that was served did.
            switch (row.request) {
                case request_t::cure:
                case request_t::cure_or_quarantine:
                case request_t::cure_or_delete: EXPECT_EQ(tw_test::read_file(file_of(row.at)), cured); break;
                case request_t::quarantine:
                case request_t::delete_file: EXPECT_FALSE(std::filesystem::exists(file_of(row.at))); break;
                case request_t::restore:
                case request_t::roots_restore: EXPECT_TRUE(std::filesystem::exists(restored_of(row.at))); break;
                default: break;
            }
        }
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    pid_t engine_pid = -1;
    const tw_test::stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    tw_test::two_user_daemon_t daemon;
    std::optional<tw_test::hubd_serving_t> serving;
    std::optional<client_peer_t> root;
    // The quarantine index, once make_users_entries has run.
    std::optional<tw_test::sqlite_file_t> index;
    std::uint32_t serial = 10;
    std::vector<std::string> mounts;
};

TEST_F(DaemonRights, EveryRequestOfTheUserIsAnsweredAsTheKernelAnsweredTheUsersOwnCall) {
    answer_table([](object_t object, request_t request) { return !proved_only_by_the_act(object, request); });
}

// The rights that only the write or the removal itself proves, made as the
// user: the owner class closed to the owner, another's name in a sticky
// directory, a protective flag on the file or its directory.
TEST_F(DaemonRights, AThreatOperationWhoseWriteOrRemovalTheReadRightDoesNotDecideIsAnsweredAsTheKernelAnswered) {
    answer_table(proved_only_by_the_act);
}

// The walk to a file passes a directory the user may only search: root's
// 0711 directory above the user's 0711 home.
TEST_F(DaemonRights, AFileBelowTheUsersSearchOnlyHomeIsScannedForTheUser) {
    const std::string homes = base / "home", home = homes + "/u", work = home + "/work";
    ASSERT_NO_FATAL_FAILURE(make_dir(homes, 0, 0711));
    ASSERT_NO_FATAL_FAILURE(make_dir(home, user, 0711));
    ASSERT_NO_FATAL_FAILURE(make_dir(work, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(work + "/infected", user, 0600, infected()));
    const auto child = as_user([&](client_peer_t& peer, const print_t& print) {
        peer.send(hear_threats());
        print("listing of root's search-only directory: " +
              std::to_string(code_of(ask(peer, with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, homes),
                                         In::LIST_DIR_RESPONSE))));
        const bool reported = scan_and_hear(peer, 2, work, false).reports.count(work + "/infected") > 0;
        print(std::string("scan below the home: ") + (reported ? "reported" : "NOT REPORTED"));
    });
    tw_test::expect_child_printed(child,
                                  {"listing of root's search-only directory: 24", "scan below the home: reported"});
}

// Every switch of a thread to a user's credentials clears the process's
// dumpable flag; the daemon sets it back, or the engine, which holds no
// more capabilities than the daemon and not CAP_SYS_PTRACE, could no longer
// open /proc/<daemon>/fd/N: the user's own proxy and scan, and root's scan
// after them, would come back with the engine's access error.
class DaemonRightsBesideAnEngineThatCannotTrace : public DaemonRights {
protected:
    bool engine_may_trace() const override { return false; }
};

TEST_F(DaemonRightsBesideAnEngineThatCannotTrace, AfterTheUsersRequestsTheEngineStillOpensTheHeldFile) {
    ASSERT_FALSE(has_capability(engine_pid, CAP_SYS_PTRACE));
    ASSERT_FALSE(has_capability(daemon.hubd->pid(), CAP_SYS_PTRACE));
    const std::string dir = base / "user", file = dir + "/infected";
    ASSERT_NO_FATAL_FAILURE(make_dir(dir, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(file, user, 0600, infected()));
    const auto child = as_user([&](client_peer_t& peer, const print_t& print) {
        users_session_t session(peer);
        const auto listed = ask(peer, with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, dir), In::LIST_DIR_RESPONSE);
        print("listing: " + std::to_string(code_of(listed)));
        print("proxy: " + session.proxy(file));
        const bool reported = scan_and_hear(peer, 2, dir, false).reports.count(file) > 0;
        print(std::string("scan: ") + (reported ? "reported" : "NOT REPORTED"));
    });
    tw_test::expect_child_printed(child, {"listing: 0", "proxy: infected", "scan: reported"});
    EXPECT_EQ(scan_and_hear(*root, ++serial, dir, false).reports.count(file), 1u) << "root's scan after U's requests";
}

// A group the user holds only by its login, which no group database names,
// counts as it does for the user's shell: the daemon reads it from the
// socket. Its class grants the user one file and refuses it another that
// the others' class would grant.
TEST_F(DaemonRights, AUserInAGroupOnlyByItsLoginIsServedAsItsShellIs) {
    constexpr gid_t only_by_login = 4444;
    const std::string dir = base / "shared", granted = dir + "/infected_granted", refused = dir + "/infected_refused";
    ASSERT_NO_FATAL_FAILURE(make_dir(dir, 0, 0755));
    ASSERT_NO_FATAL_FAILURE(make_file(granted, 0, 0640, infected()));
    ASSERT_NO_FATAL_FAILURE(make_file(refused, 0, 0604, infected()));
    for (const auto& file : {granted, refused}) ASSERT_EQ(::chown(file.c_str(), 0, only_by_login), 0);
    const auto child = as_user(
        [&](client_peer_t& peer, const print_t& print) {
            users_session_t session(peer);
            for (const auto& file : {granted, refused})
                print(file.substr(dir.size() + 1) + ": own read " + errno_name(opened(file, O_RDONLY)) + ", proxy " +
                      session.proxy(file));
        },
        {only_by_login});
    tw_test::expect_child_printed(
        child, {"infected_granted: own read OK, proxy infected", "infected_refused: own read EACCES, proxy 24"});
}

}  // namespace
