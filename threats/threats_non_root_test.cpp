// A client running as an unprivileged user (65534) asks the threats service
// to act on files over a socket pair: the service decides with the daemon's
// real access check and file lookups, and the actions (cure, quarantine,
// delete) really change the files, so a refusal shows as a file left alone.
// Needs root to own the files and drop the client's identity.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threat_op_driver.h"
#include "tests/support/threats_peers.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// A forked child running as 65534 sends threat operations over a socket pair, while the parent
// serves them with an engine whose loop runs in a second thread. Each file is first stored as a
// threat and then registered on the connection, so requests can name it by either id. The expected
// answer lines are built next to the requests and compared with what the child printed; then the
// files, the delegate's records and the history are checked. The main thread turns the loop itself
// before the second thread starts and again after that thread is joined, not in between.
constexpr std::uint32_t nobody = 65534;
// The standard antivirus test text. The reports are filled in by hand, so here it serves as known
// content that shows whether a file was touched.
const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The scripted delegate with the daemon's own access check and file lookup,
// and actions that change the files: a cure rewrites the file, a quarantine
// moves it away, a delete unlinks it.
class acting_delegate_t : public tw_test::scripted_threats_delegate_t {
public:
    acting_delegate_t(boost::asio::io_context& io, const std::string& dir)
        : scripted_threats_delegate_t(io, dir), quarantine_dir_(dir + "/quarantine") {
        // Missing parents are created too, so the database directory itself exists once the
        // constructor returns.
        std::filesystem::create_directories(quarantine_dir_);
        cure_result = [](const tw_threat_t& threat) {
            tw_test::write_file(threat.current_path(), "cured");
            return successful_cure(threat);
        };
    }
    void check_access(const threat_ptr& threat, std::uint32_t uid, vx::Application origin) override {
        // Recorded before the real check runs, so refused attempts are in the list as well.
        access_checks.push_back(uid);
        real_.check_access(threat, uid, origin);
    }
    void get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) override {
        real_.get_file_info(path, stat, owner);
    }
    void async_quarantine(const threat_ptr& threat, error_callback_t callback) override {
        const std::string path = threat->current_path();
        // The target lies in the same temporary tree, as a rename cannot cross filesystems. It
        // keeps just the file name, so files from different directories need distinct names.
        std::filesystem::rename(path, quarantine_dir_ + "/" + std::filesystem::path(path).filename().string());
        // The base class gets the callback after the move, so whoever hears of success finds the
        // file already gone.
        scripted_threats_delegate_t::async_quarantine(threat, std::move(callback));
    }
    void async_delete(const threat_ptr& threat, std::uint32_t uid, error_callback_t callback) override {
        ::unlink(threat->current_path().c_str());
        scripted_threats_delegate_t::async_delete(threat, uid, std::move(callback));
    }

private:
    std::unique_ptr<tw_inventory_t> inventory_ = tw_test::make_scan_inventory();
    // Built from the inventory, which must therefore be declared before it and outlive it. It
    // serves the access check and the file lookup; the actions stay with the scripted base.
    tw_threats_engine_delegate_t real_{*inventory_};
    std::string quarantine_dir_;
};

struct file_t {
    std::string path;
    struct stat st {};
    vx::ScanReport report;
};

// Makes a file that its owner may write and others may just read. The lstat comes last, so the
// saved state holds the final owner and mode for later comparison, and its device and inode
// identify the file to the engine.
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

// The id may be a stored threat's or a temporary one from the connection; an empty token means
// that none is sent.
struct request_t {
    std::uint32_t serial;
    std::int64_t threat_id;
    vx::ThreatOp op;
    std::string token;
};

// In the child: sends each request and prints "serial error op" per answer.
void client_session(int fd, const std::vector<request_t>& requests) {
    // One request is in flight at a time: the next is sent after the reply has been read, so the
    // printed lines follow the order of the requests.
    for (const request_t& r : requests) {
        tw::ClientMessage message;
        message.set_tag(tw::ClientMessage::THREAT_OP_REQUEST);
        message.set_serial(r.serial);
        message.set_threat_id(r.threat_id);
        message.set_op(r.op);
        message.set_origin(vx::APP_LINUX_KORVID);
        message.set_pid(::getpid());
        if (!r.token.empty()) message.set_token(r.token);
        const std::string body = message.SerializeAsString();
        const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
        cf_write_exact(fd, header.data(), header.size());
        cf_write_exact(fd, body.data(), body.size());

        cf_ipc_header_t answer_header{};
        cf_read_exact(fd, answer_header.data(), answer_header.size());
        // The header gives the body's length, so the read ends exactly at the end of this message.
        std::string answer(cf_ipc_decode_header(answer_header.data()), '\0');
        cf_read_exact(fd, answer.data(), answer.size());
        tw::ServerMessage reply;
        // The parent sees status 3 and fails its check for status 0.
        if (!reply.ParseFromString(answer)) std::_Exit(3);
        std::printf("%u %d %d\n", reply.serial(), static_cast<int>(reply.error().code()),
                    reply.has_op() ? static_cast<int>(reply.op()) : 0);
    }
    // The child leaves through _Exit, which does not flush stdio; without this the printed answers
    // could be lost.
    std::fflush(stdout);
}

std::string read_bytes(const std::string& path) {
    return cf_read_file(path);
}

TEST(ThreatsNonRootClient, ActsOnlyOnFilesTheUserMayWriteUnlessATokenVouches) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test owns files as other users and drops to 65534";
    tw_test::temp_dir_t tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string private_dir = tmp.path() + "/private";
    std::filesystem::create_directories(private_dir);
    const file_t root_file = make_file(tmp.path() + "/root_file", 0);
    // The two foreign files are closed to 65534 in different ways: root_file can be reached but
    // not written, while other_file cannot even be reached once its directory belongs to 1000 with
    // mode 0700.
    const file_t other_file = make_file(private_dir + "/other_file", 1000);
    ASSERT_EQ(::chown(private_dir.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(private_dir.c_str(), 0700), 0);
    const file_t own_quarantined = make_file(tmp.path() + "/own_q", nobody);
    const file_t own_cured = make_file(tmp.path() + "/own_c", nobody);

    boost::asio::io_context io;
    auto delegate = std::make_shared<acting_delegate_t>(io, tmp.path() + "/db");
    std::filesystem::create_directories(tmp.path() + "/db");
    delegate->accepted_tokens = {"good"};
    auto engine = std::make_unique<tw_threats_engine_t>(io, delegate);
    ASSERT_TRUE(run_until(io, [&] { return !engine->database_path().empty(); }));

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto driver = std::make_shared<tw_test::threat_op_driver_t>(io, fds[0], nobody);
    driver->connection = in_loop(io, [&] { return engine->create_connection(driver); });

    // Each file stored as a threat, and found again by the client's scans.
    std::map<std::string, std::int64_t> stored, temporary;
    for (const file_t* f : {&root_file, &other_file, &own_quarantined, &own_cured}) {
        auto threat = std::make_shared<tw_threat_t>(0, 1000, tw_file_key_t(f->st.st_dev, f->st.st_ino), f->report);
        threat->add_event(cf_event_detection);
        std::optional<long> history_id;
        in_loop(io, [&] { engine->store().async_store(threat, [&](const auto&, long h) { history_id = h; }); });
        ASSERT_TRUE(run_until(io, [&] { return history_id.has_value(); }));
        // The store answers with a history row's id, so the threat's id is looked up through a
        // separate connection to the database file.
        stored[f->path] = std::stoll(tw_test::sqlite_file_t(engine->database_path())
                                         .scalar("SELECT threat_id FROM history WHERE history_id = " +
                                                 std::to_string(*history_id)));
        temporary[f->path] = in_loop(io, [&] {
            return driver->connection->register_threat(f->report, f->st.st_dev, f->st.st_ino, std::nullopt);
        });
    }

    // Each pair holds the operation asked for and the one the answer names: a refused combined
    // cure is reported as a plain cure, its first step.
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
            for (const auto& [op, applied] : ops) {
                // The serial is raised here and reused in the expected line below, so the two
                // pushes must keep this order. Request 1 is a cure of root_file by its stored id.
                requests.push_back({++serial, ids.at(f->path), op, ""});
                expected.push_back(std::to_string(serial) + " " + std::to_string(vx::EC_PERMISSION_DENIED) + " " +
                                   std::to_string(applied));
            }
        }
    }
    // Two files, two ids each and six operations make 24 refusals; the three requests after them
    // get serials 25 to 27 and succeed.
    const std::uint32_t refusals = serial;
    requests.push_back({++serial, temporary.at(own_quarantined.path), vx::THREAT_OP_QUARANTINE, ""});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_QUARANTINE));
    requests.push_back({++serial, stored.at(own_cured.path), vx::THREAT_OP_CURE, ""});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_CURE));
    // Sent last, because its cure changes a foreign file that the earlier requests must leave
    // alone.
    requests.push_back({++serial, stored.at(other_file.path), vx::THREAT_OP_CURE, "good"});
    expected.push_back(std::to_string(serial) + " 0 " + std::to_string(vx::THREAT_OP_CURE));

    // Keeps run() from returning whenever the loop has nothing to do.
    auto guard = boost::asio::make_work_guard(io);
    // Earlier turns of the loop may have left the context stopped, and run() would then return at
    // once.
    io.restart();
    // The main thread is busy waiting for the child, so another thread has to answer the requests.
    std::thread loop([&] { io.run(); });
    driver->start();
    const tw_test::child_result_t child = tw_test::run_in_child_as(nobody, nobody, [&] {
        for (const file_t* f : {&root_file, &other_file}) {
            // Asks the kernel itself, as 65534, whether the file can be written, which proves the
            // setup before the service's answers are judged.
            const int fd = ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC);
            std::printf("%s %s\n", f->path.c_str(), fd < 0 && errno == EACCES ? "unwritable" : "WRITABLE");
            if (fd >= 0) ::close(fd);
        }
        client_session(fds[1], requests);
        // Exit handlers may wait for locks that other threads of the parent held at the fork.
        std::_Exit(0);
    });
    ::shutdown(fds[1], SHUT_RDWR);
    // The shutdown above comes first, since it ends the stream on the driver's socket.
    driver->join();
    guard.reset();
    io.stop();
    loop.join();
    // A stopped context runs nothing until it is restarted, and the checks below turn this loop
    // again.
    io.restart();

    ASSERT_TRUE(child.exited) << child.out << child.err;
    ASSERT_EQ(child.status, 0) << child.err;
    std::istringstream out(child.out);
    std::string line;
    // The child's first two lines are its write probes, in this same order; the remaining lines
    // are the answers.
    for (const file_t* f : {&root_file, &other_file}) {
        std::getline(out, line);
        EXPECT_EQ(line, f->path + " unwritable");
    }
    std::vector<std::string> answers;
    while (std::getline(out, line)) answers.push_back(line);
    EXPECT_EQ(answers, expected);

    // The foreign files are as they were until the token's cure.
    struct stat now {};
    ASSERT_EQ(::lstat(root_file.path.c_str(), &now), 0);
    EXPECT_EQ(read_bytes(root_file.path), eicar);
    EXPECT_EQ(now.st_ino, root_file.st.st_ino);
    EXPECT_EQ(now.st_mode, root_file.st.st_mode);
    EXPECT_EQ(read_bytes(other_file.path), "cured") << "the token's holder acts as root";
    // The order counts: request 26 cures the user's own file and request 27, with the token, the
    // foreign one.
    EXPECT_EQ(delegate->cured, (std::vector<std::string>{own_cured.path, other_file.path}));
    EXPECT_EQ(delegate->quarantined, std::vector<std::string>{own_quarantined.path});
    EXPECT_TRUE(delegate->deleted.empty());
    EXPECT_FALSE(std::filesystem::exists(own_quarantined.path));
    EXPECT_EQ(read_bytes(own_cured.path), "cured");

    // A flow's neutralization as 65534 on a foreign file: refused and recorded.
    in_loop(io, [&] {
        // This path gives the test no answer to read, so the refusal is looked for in the history
        // table.
        driver->connection->neutralize(vx::THREAT_OP_DELETE, root_file.report, root_file.st.st_dev,
                                       root_file.st.st_ino, vx::APP_LINUX_KORVID, 1, nobody, tw_hash_set_t{});
    });
    tw_test::sqlite_file_t db(engine->database_path());
    const std::string refusal_rows =
        "SELECT COUNT(*) FROM history WHERE error_code = " + std::to_string(vx::EC_PERMISSION_DENIED) + ";";
    // The 24 refused requests and this one make 25 rows. The loop keeps turning between queries,
    // so the last row has time to be written.
    ASSERT_TRUE(run_until(io, [&] { return db.scalar(refusal_rows) == std::to_string(refusals + 1); }))
        << db.scalar(refusal_rows);
    EXPECT_EQ(read_bytes(root_file.path), eicar);
    EXPECT_TRUE(delegate->deleted.empty());

    in_loop(io, [&] {
        driver->connection.reset();
        engine->shutdown();
    });
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
