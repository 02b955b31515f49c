// The hubd link against a stand-in hubd on the other end of a real socket
// pair; the inventory's I/O context runs in the test. Failures that end the
// process run in a child that handles the loop's exceptions as main does.
#include "core/hubd_tie.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/app.h"
#include "cf/log.h"
#include "cf/log_sinks.h"
#include "core/inventory.h"
#include "gridd_appinfo.pb.h"
#include "se_appinfo.pb.h"
#include "tests/support/frames.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using boost::system::error_code;
using in_t = vx::Hubd2TarnwickMessage;
using out_t = vx::Tarnwick2HubdMessage;

using tw_test::frame;
using tw_test::frame_header;

// Serialized without the initialization check, so tests can send messages
// that lack required fields.
std::string frame(const in_t& m) { return frame(m.SerializePartialAsString()); }

// Sets the tag and nothing else, so a bare `tagged(...)` is itself a message with its other fields
// absent. The failure cases send it like that, for example a CREATE_SOCKET_REQUEST without uid.
in_t tagged(in_t::MessageTag tag) {
    in_t m;
    m.set_tag(tag);
    return m;
}

// A complete configuration that the link accepts. The failure tests start from it and clear or
// replace a single part, so that the refusal can come from nothing else.
in_t config_response(std::uint32_t revision, const std::string& log_path) {
    in_t m = tagged(in_t::GET_CONFIG_RESPONSE);
    // Setting the field marks it present even for revision 0, which a message without the field
    // does not do.
    m.set_config_revision(revision);
    vx::TarnwickConfig* c = m.mutable_config();
    c->set_log_level(vx::LOG_LEVEL_DEBUG);
    c->mutable_actual_log()->set_type(vx::Log::FILE);
    c->mutable_actual_log()->set_path(log_path);
    c->set_use_cloud(true);
    // Any existing directory: the socket maker here is a stand-in, and no
    // database is opened.
    c->set_run_dir("/");
    c->set_var_lib_dir("/");
    return m;
}

in_t socket_order(unsigned uid) {
    in_t m = tagged(in_t::CREATE_SOCKET_REQUEST);
    m.set_uid(uid);
    return m;
}

// A null `path` and a zero `error` leave their fields absent, so the four combinations give path
// only, error only, both, or neither. A gridd answer also needs its channel, which the caller adds
// afterwards.
in_t path_answer(in_t::MessageTag tag, const char* path, int error) {
    in_t m = tagged(tag);
    if (path) m.set_socket_path(path);
    if (error) {
        m.mutable_error()->set_code(static_cast<vx::ErrorCode>(error));
        m.mutable_error()->set_what("refused");
    }
    return m;
}

// Where the fingerprint goes depends on `app`: for APP_GRIDD it sits in the engine part nested in
// gridd's extension, for any other value directly in the engine's extension. A null `fingerprint`
// still creates the extension but leaves the field unset, which differs from "", where the field
// is present and empty.
vx::AppInfo engine_info(vx::Application app, const char* fingerprint) {
    vx::AppInfo info;
    info.set_app(app);
    info.set_pid(42);
    vx::SEAppInfo* se = app == vx::APP_GRIDD
                            ? info.MutableExtension(vx::gridd_info)->mutable_se_adaptor_info()
                            : info.MutableExtension(vx::se_info);
    if (fingerprint) se->set_core_fingerprint(fingerprint);
    return info;
}

// Every whole frame waiting on `fd`, parsed.
std::vector<out_t> read_frames(int fd) {
    const std::string bytes = tw_test::read_waiting(fd);
    std::vector<out_t> out;
    std::size_t at = 0;
    // `at` advances only past frames found to be whole, so it never exceeds the size and the
    // unsigned subtraction cannot wrap.
    while (bytes.size() - at >= cf_ipc_header_size) {
        const std::uint32_t length = cf_ipc_decode_header(bytes.data() + at);
        // A payload that has not fully arrived ends the loop with `at` still on its header. A
        // header announcing 10 bytes followed by 3 stops here, and the check after the loop then
        // reports the partial frame.
        if (bytes.size() - at - cf_ipc_header_size < length) break;
        out_t m;
        // Parsing also fails when a required field is missing, so each message the daemon sends is
        // checked for completeness here too.
        EXPECT_TRUE(m.ParseFromArray(bytes.data() + at + cf_ipc_header_size, static_cast<int>(length)));
        out.push_back(m);
        at += cf_ipc_header_size + length;
    }
    // Leftover bytes fail the test, but the whole frames before them are still returned for the
    // caller's own checks.
    EXPECT_EQ(at, bytes.size()) << "a partial frame";
    return out;
}

// Stands in for the socket server: records the orders and answers with a path,
// or throws for the uid (or vmon) it is told to refuse.
class test_sockets_t : public tw_socket_maker_t {
public:
    // Orders in the sequence they arrived, a uid as decimal text or "vmon". An order is recorded
    // before it is refused, so refused ones appear as well.
    std::vector<std::string> calls;
    // Compared with the uid of each order. The tests use nonzero uids, so the initial 0 refuses
    // none of them.
    unsigned refuse_uid = 0;
    bool refuse_vmon = false;

    std::string create_client_socket(unsigned int uid) override {
        calls.push_back(std::to_string(uid));
        // This exception carries a system error code, while the vmon refusal is a plain
        // runtime_error without one. The two make the link choose different codes for its answer:
        // EC_PERMISSION_DENIED for EACCES, EC_UNEXPECTED_ERROR where no code is available.
        if (uid == refuse_uid)
            throw boost::filesystem::filesystem_error(
                "bind", "/run/.vorlo.tarnwick/" + std::to_string(uid),
                error_code(EACCES, boost::system::system_category()));
        return "/run/.vorlo.tarnwick/" + std::to_string(uid);
    }
    std::string create_vmon_socket() override {
        calls.push_back("vmon");
        if (refuse_vmon) throw std::runtime_error("no room for vmon");
        return "/run/.vorlo.tarnwick/vmon";
    }
};

// The daemon's side (inventory and link) and hubd's end of the pair.
class hubd_tie_test : public ::testing::Test {
protected:
    // Prepares the socket pair and the inventory but no link. A test calls `start` itself, and
    // until then the fixture owns `daemon_fd_`.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        daemon_fd_ = fds[0];
        peer_ = fds[1];
        inventory_ = std::make_unique<tw_inventory_t>(tw_inventory_t::core_only);
    }

    // The order matters. Closing the socket cancels the pending read and write, `settle` lets
    // their handlers run and release the link, and only then are the link and the inventory it
    // refers to dropped. Without a link, nobody else owns `daemon_fd_`, so it is closed directly;
    // with one, a second close here could hit a descriptor reused elsewhere.
    void TearDown() override {
        if (tie_) {
            tie_->socket()->close();
            settle();
            tie_.reset();
        } else if (daemon_fd_ >= 0) {
            ::close(daemon_fd_);
        }
        inventory_.reset();
        if (peer_ >= 0) ::close(peer_);
    }

    // From here the link owns `daemon_fd_`. It reads nothing until the loop runs, so a test must
    // settle before it expects any effect.
    void start() { tie_ = tw_hubd_tie_t::create(*inventory_, daemon_fd_, sockets_); }

    void settle() { tw_test::settle(inventory_->io_context()); }

    // Runs `fn` inside the loop, where the link's operations are called.
    template <class Fn>
    auto in_loop(Fn fn) {
        // Hands back what `fn` returns, so a test can also read the link's state from inside the
        // loop, as with `configured()`.
        return tw_test::in_loop(inventory_->io_context(), std::move(fn));
    }

    // The whole text must go out in one write, which holds for the small messages used here. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    void hubd_sends(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer_, bytes.data(), bytes.size()))
            << std::strerror(errno);
    }
    void hubd_sends(const in_t& m) { hubd_sends(frame(m)); }

    // Every message the daemon sent since the last call.
    std::vector<out_t> hubd_receives() {
        // The loop has to run first: it handles what hubd sent and writes the daemon's answers,
        // which are then waiting on `peer_`. Reading consumes them, so the next call starts
        // afresh.
        settle();
        return read_frames(peer_);
    }

    // Plain ints let a test compare a whole exchange, in order, with one list of tag enumerators.
    static std::vector<int> tags(const std::vector<out_t>& messages) {
        std::vector<int> t;
        for (const auto& m : messages) t.push_back(m.tag());
        return t;
    }

    // Configures the daemon (log at Debug into the test's own file).
    void configure(std::uint32_t revision = 1) {
        // Also takes the acknowledgement off the socket, so that a later `hubd_receives` shows
        // only what follows the configuration.
        hubd_sends(config_response(revision, log_path()));
        const auto got = hubd_receives();
        ASSERT_EQ(1u, got.size());
        ASSERT_EQ(out_t::MY_INFO_NOTIFICATION, got[0].tag());
    }

    std::string log_path() const { return dir_ / "tarnwick.log"; }

    // Members are destroyed in reverse order, so the directory holding the log outlives the link
    // and the inventory. `sockets_` likewise stands before `tie_`, because the socket maker must
    // outlive the link.
    tw_test::temp_dir_t dir_;
    test_sockets_t sockets_;
    std::unique_ptr<tw_inventory_t> inventory_;
    std::shared_ptr<tw_hubd_tie_t> tie_;
    // -1 marks an end that was not opened, which `TearDown` then leaves alone.
    int daemon_fd_ = -1;
    int peer_ = -1;
};

// Follows the exchange from the order to the acknowledgement, and shows that the daemon may send
// its order and statistics before it has a configuration.
TEST_F(hubd_tie_test, configuration_is_ordered_applied_and_acknowledged) {
    start();
    int changes = 0;
    inventory_->config_signal.connect([&](const tw_config_t& c) {
        ++changes;
        EXPECT_TRUE(c.use_cloud());
    });
    in_loop([&] { tie_->order_config(); });
    vx::TarnwickAppStat stat;
    stat.mutable_clients()->set_base(3);
    stat.mutable_clients()->set_in(0);
    stat.mutable_clients()->set_out(0);
    in_loop([&] { tie_->send_stat(stat); });  // statistics flow before any configuration
    auto got = hubd_receives();
    ASSERT_EQ((std::vector<int>{out_t::GET_CONFIG_REQUEST, out_t::MY_STAT_NOTIFICATION}), tags(got));
    EXPECT_EQ(3u, got[1].stat().clients().base());

    // Revision 0 after 7 checks two things: a lower revision is still applied, and the
    // acknowledgement carries the field even when its value is zero, where a test for a nonzero
    // value would drop it.
    for (std::uint32_t revision : {7u, 0u}) {
        hubd_sends(config_response(revision, log_path()));
        got = hubd_receives();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(out_t::MY_INFO_NOTIFICATION, got[0].tag());
        ASSERT_TRUE(got[0].has_config_revision());
        EXPECT_EQ(revision, got[0].config_revision());
        EXPECT_TRUE(got[0].has_info());
        EXPECT_FALSE(got[0].has_app());
    }
    // One signal per configuration, although the two differ in nothing but their revision: an
    // equal configuration is announced again.
    EXPECT_EQ(2, changes);
    EXPECT_TRUE(in_loop([&] { return tie_->configured(); }));
    EXPECT_TRUE(inventory_->config().use_cloud());
}

// Until a configuration has been applied, socket orders are held back: neither the socket maker is
// called nor hubd answered. The first configuration then releases them.
TEST_F(hubd_tie_test, socket_orders_wait_for_the_first_configuration_and_keep_their_order) {
    start();
    hubd_sends(socket_order(1001));
    hubd_sends(tagged(in_t::CREATE_VMON_SOCKET_REQUEST));
    hubd_sends(socket_order(1002));
    EXPECT_TRUE(hubd_receives().empty());
    EXPECT_TRUE(sockets_.calls.empty());

    hubd_sends(config_response(5, log_path()));
    const auto got = hubd_receives();
    // The acknowledgement goes out before the answers to the held orders, and those keep the order
    // in which hubd sent them, client and vmon orders mixed.
    ASSERT_EQ((std::vector<int>{out_t::MY_INFO_NOTIFICATION, out_t::CREATE_SOCKET_RESPONSE,
                                out_t::CREATE_VMON_SOCKET_RESPONSE, out_t::CREATE_SOCKET_RESPONSE}),
              tags(got));
    EXPECT_EQ((std::vector<std::string>{"1001", "vmon", "1002"}), sockets_.calls);
    EXPECT_EQ(1001u, got[1].uid());
    EXPECT_EQ("/run/.vorlo.tarnwick/1001", got[1].client_socket());
    // A vmon order names no user, so its answer has no uid. Its path comes in the same
    // `client_socket` field as for a client.
    EXPECT_FALSE(got[2].has_uid());
    EXPECT_EQ("/run/.vorlo.tarnwick/vmon", got[2].client_socket());
    EXPECT_EQ(1002u, got[3].uid());
    for (const auto& m : got) EXPECT_FALSE(m.has_error());

    // Later orders are carried out at once; a later configuration replays nothing.
    hubd_sends(socket_order(1003));
    hubd_sends(config_response(6, log_path()));
    EXPECT_EQ((std::vector<int>{out_t::CREATE_SOCKET_RESPONSE, out_t::MY_INFO_NOTIFICATION}),
              tags(hubd_receives()));
    // Three held orders plus uid 1003. Had revision 6 replayed the held ones, there would be more
    // than 4 calls.
    EXPECT_EQ(4u, sockets_.calls.size());
}

// A refused socket is a matter for the answer and the log, not a failure of the link: hubd gets
// the code and the text, and the link carries on.
TEST_F(hubd_tie_test, socket_that_cannot_be_created_is_answered_with_the_error) {
    struct case_t {
        const char* name;
        in_t order;
        int code;
        const char* what;
    };
    const case_t cases[] = {
        {"client socket", socket_order(666), vx::EC_PERMISSION_DENIED, "bind"},
        {"vmon socket", tagged(in_t::CREATE_VMON_SOCKET_REQUEST), vx::EC_UNEXPECTED_ERROR,
         "no room for vmon"},
    };
    start();
    // Needed first, since orders are held until a configuration arrives; it also directs the log
    // to the file that is read below.
    configure();
    sockets_.refuse_uid = 666;
    sockets_.refuse_vmon = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hubd_sends(c.order);
        const auto got = hubd_receives();
        ASSERT_EQ(1u, got.size());
        // The uid is echoed only if the order had one. For vmon both sides lack it, and comparing
        // the values then compares the same default.
        EXPECT_EQ(c.order.has_uid(), got[0].has_uid());
        EXPECT_EQ(c.order.uid(), got[0].uid());
        EXPECT_FALSE(got[0].has_client_socket());
        ASSERT_TRUE(got[0].has_error());
        EXPECT_EQ(c.code, got[0].error().code());
        EXPECT_NE(std::string::npos, got[0].error().what().find(c.what)) << got[0].error().what();
        const std::string log = tw_test::read_file(log_path());
        // The text sent to hubd is the very text logged after "Warning: ", so the two can be
        // matched up.
        EXPECT_NE(std::string::npos, log.find("Warning: " + got[0].error().what())) << log;
    }
    const std::string log = tw_test::read_file(log_path());
    std::size_t lines = 0;
    // Continuing from `at + 1` steps past the match just counted. Two refusals must give two
    // lines, so the vmon refusal is logged with the words "client socket" too.
    for (std::size_t at = log.find("Warning: Cannot create client socket"); at != std::string::npos;
         at = log.find("Warning: Cannot create client socket", at + 1))
        ++lines;
    EXPECT_EQ(2u, lines) << log;
    // The link stays up.
    hubd_sends(socket_order(1001));
    const auto got = hubd_receives();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/run/.vorlo.tarnwick/1001", got[0].client_socket());
}

// One request per kind while waiters are queued; one answer serves them all,
// in order, including a waiter queued by one of the callbacks.
TEST_F(hubd_tie_test, path_waiters_share_one_request_and_one_answer) {
    struct kind_t {
        const char* name;
        // Wraps the getter, so that the same sequence of steps runs for the engine and for
        // nimbusd, whose waiters follow the same rules.
        std::function<void(tw_hubd_tie_t&, tw_hubd_tie_t::path_callback_t)> ask;
        int request;
        in_t::MessageTag answer;
    };
    const kind_t kinds[] = {
        {"engine", [](tw_hubd_tie_t& t, auto cb) { t.get_se(std::move(cb)); }, out_t::GET_SE_REQUEST,
         in_t::GET_SE_RESPONSE},
        {"nimbusd", [](tw_hubd_tie_t& t, auto cb) { t.get_nimbusd(std::move(cb)); },
         out_t::GET_NIMBUSD_REQUEST, in_t::GET_NIMBUSD_RESPONSE},
    };
    start();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> calls;
        // Records a call as number, error code and path: waiter 2 served without error gives
        // "2:0:/run/peer.sock". The number is captured by value, as it is gone once this returns.
        auto waiter = [&](int n) {
            return [&, n](const error_code& ec, const std::string& path) {
                calls.push_back(std::to_string(n) + ":" + std::to_string(ec.value()) + ":" + path);
            };
        };
        in_loop([&] {
            k.ask(*tie_, waiter(1));
            k.ask(*tie_, waiter(2));
            k.ask(*tie_, [&](const error_code& ec, const std::string& path) {
                waiter(3)(ec, path);
                k.ask(*tie_, waiter(4));  // the last waiter asks again from inside the answer
            });
        });
        // Three waiters were queued in one turn, yet a single request goes out: the first finds no
        // waiter queued, the other two do.
        EXPECT_EQ(std::vector<int>{k.request}, tags(hubd_receives()));

        hubd_sends(path_answer(k.answer, "/run/peer.sock", 0));
        EXPECT_TRUE(hubd_receives().empty()) << "no new request for the waiter queued meanwhile";
        EXPECT_EQ((std::vector<std::string>{"1:0:/run/peer.sock", "2:0:/run/peer.sock",
                                            "3:0:/run/peer.sock", "4:0:/run/peer.sock"}),
                  calls);

        // Served waiters are gone: the next one asks again, and a stray answer
        // reaches no one.
        hubd_sends(path_answer(k.answer, "/stray", 0));
        settle();
        // The stray answer found no waiter and is not kept either: waiter 5 below sends a request
        // of its own and receives "/second", not "/stray".
        EXPECT_EQ(4u, calls.size());
        in_loop([&] { k.ask(*tie_, waiter(5)); });
        EXPECT_EQ(std::vector<int>{k.request}, tags(hubd_receives()));
        hubd_sends(path_answer(k.answer, "/second", 0));
        settle();
        EXPECT_EQ("5:0:/second", calls.back());
    }
}

// Runs each answer through the three kinds of path request, as gridd's waiters are held apart from
// the other two but must treat error and path alike.
TEST_F(hubd_tie_test, error_in_a_path_answer_wins_over_the_path) {
    struct case_t {
        const char* name;
        const char* path;
        int error;
        int expected_code;
        const char* expected_path;
    };
    const case_t cases[] = {
        {"path only", "/run/se.sock", 0, 0, "/run/se.sock"},
        {"error only", nullptr, vx::EC_NO_SUCH_ENTRY, vx::EC_NO_SUCH_ENTRY, ""},
        {"error and path", "/run/se.sock", vx::EC_LINK_DISCONNECTED, vx::EC_LINK_DISCONNECTED, ""},
    };
    start();
    for (const auto& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
            // Starting values that no case expects, so a callback that was given nothing useful
            // cannot pass unnoticed.
            error_code got_ec = vx::EC_UNEXPECTED_ERROR;
            std::string got_path = "untouched";
            int calls = 0;
            auto cb = [&](const error_code& ec, const std::string& path) {
                ++calls;
                got_ec = ec;
                got_path = path;
            };
            in_t answer;
            if (kind == 0) {
                in_loop([&] { tie_->get_se(cb); });
                answer = path_answer(in_t::GET_SE_RESPONSE, c.path, c.error);
            } else if (kind == 1) {
                in_loop([&] { tie_->get_nimbusd(cb); });
                answer = path_answer(in_t::GET_NIMBUSD_RESPONSE, c.path, c.error);
            } else {
                in_loop([&] { tie_->get_gridd(vx::CHANNEL_FILE, cb); });
                answer = path_answer(in_t::GET_GRIDD_RESPONSE, c.path, c.error);
                // Without the channel the answer would be refused as a protocol violation before
                // reaching the waiter.
                answer.set_gridd_channel(vx::CHANNEL_FILE);
            }
            // Lets the request go out and takes it off the socket; its content is checked in other
            // tests.
            hubd_receives();
            hubd_sends(answer);
            settle();
            ASSERT_EQ(1, calls);
            EXPECT_EQ(c.expected_code, got_ec.value());
            if (c.expected_code != 0) {
                // Numbers from different categories may coincide, so the category is compared as
                // well: callers must be able to match the error against vx codes.
                EXPECT_EQ(&vx::cf_proto_error_category(), &got_ec.category());
            }
            // In the case with both error and path, the waiter gets an empty path although hubd
            // sent "/run/se.sock".
            EXPECT_EQ(c.expected_path, got_path);
        }
    }
}

// Differs from the engine and nimbusd: a waiter queued from inside a callback, for the channel
// being answered, is not served by that answer but causes a new request.
TEST_F(hubd_tie_test, gridd_waiters_are_served_per_channel) {
    start();
    std::vector<std::string> calls;
    auto waiter = [&](const char* name) {
        return [&, name](const error_code&, const std::string& path) {
            calls.push_back(std::string(name) + ":" + path);
        };
    };
    in_loop([&] {
        tie_->get_gridd(vx::CHANNEL_FILE, waiter("file1"));
        tie_->get_gridd(vx::CHANNEL_AUTH, waiter("auth"));
        tie_->get_gridd(vx::CHANNEL_FILE, [&](const error_code& ec, const std::string& path) {
            waiter("file2")(ec, path);
            // Asked again for the same channel: a new request, not served now.
            tie_->get_gridd(vx::CHANNEL_FILE, waiter("file3"));
        });
    });
    auto got = hubd_receives();
    // Three waiters but two channels, hence two requests: "file2" shares the one sent for "file1".
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(out_t::GET_GRIDD_REQUEST, got[0].tag());
    EXPECT_EQ(vx::CHANNEL_FILE, got[0].gridd_channel());
    EXPECT_EQ(vx::CHANNEL_AUTH, got[1].gridd_channel());

    auto answer = [](vx::GridChannel channel, const char* path) {
        in_t m = path_answer(in_t::GET_GRIDD_RESPONSE, path, 0);
        m.set_gridd_channel(channel);
        return m;
    };
    // No one waits for this channel. The answer is dropped without ending the link, and the
    // waiters of other channels stay queued.
    hubd_sends(answer(vx::CHANNEL_UPDATE, "/nobody"));
    hubd_sends(answer(vx::CHANNEL_FILE, "/file"));
    got = hubd_receives();
    EXPECT_EQ((std::vector<std::string>{"file1:/file", "file2:/file"}), calls);
    // This request belongs to "file3", asked while "/file" was being handed out. It is absent from
    // the calls above and gets "/file-again" later.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(vx::CHANNEL_FILE, got[0].gridd_channel());

    hubd_sends(answer(vx::CHANNEL_AUTH, "/auth"));
    hubd_sends(answer(vx::CHANNEL_FILE, "/file-again"));
    settle();
    EXPECT_EQ((std::vector<std::string>{"file1:/file", "file2:/file", "auth:/auth",
                                        "file3:/file-again"}),
              calls);
}

// Waiters are grouped by the exact bytes of the token, and an answer finds them through the token
// it repeats, not through the order of requests.
TEST_F(hubd_tie_test, token_checks_are_shared_per_token) {
    start();
    std::vector<std::string> calls;
    auto waiter = [&](const char* name) {
        return [&, name](const tw_token_answer_t& answer) {
            // A waiter sees either a passport, written as "name:app/pid/user", or none with the
            // refusal code, written as "name:none code".
            calls.push_back(std::string(name) + ":" +
                            (answer.passport ? std::to_string(answer.passport->app()) + "/" +
                                                   std::to_string(answer.passport->pid()) + "/" +
                                                   answer.passport->user()
                                             : "none " + std::to_string(answer.refusal.value())));
        };
    };
    // The explicit length keeps the NUL byte inside the token. Taken as a C string it would end
    // after "t", and the comparison below would fail.
    const std::string binary_token("t\0ken", 5);
    in_loop([&] {
        tie_->check_token(binary_token, waiter("a1"));
        tie_->check_token("other", waiter("b"));
        tie_->check_token(binary_token, waiter("a2"));
        tie_->check_token("both", waiter("c"));
    });
    auto got = hubd_receives();
    // Four checks for three different tokens: "a2" joins the request that "a1" caused.
    ASSERT_EQ(3u, got.size());
    for (const auto& m : got) EXPECT_EQ(out_t::CHECK_TOKEN_REQUEST, m.tag());
    EXPECT_EQ(binary_token, got[0].token());
    EXPECT_EQ("other", got[1].token());
    EXPECT_EQ("both", got[2].token());

    auto answer = [](const std::string& token, bool passport, bool error) {
        in_t m = tagged(in_t::CHECK_TOKEN_RESPONSE);
        m.set_token(token);
        if (passport) {
            m.mutable_token_passport()->set_app(vx::APP_LINUX_UI);
            m.mutable_token_passport()->set_pid(77);
            m.mutable_token_passport()->set_user("holder");
        }
        if (error) m.mutable_error()->set_code(vx::EC_PERMISSION_DENIED);
        return m;
    };
    // An answer for a token nobody asked about is ignored, even with a valid passport.
    hubd_sends(answer("unknown", true, false));
    hubd_sends(answer(binary_token, true, false));
    hubd_sends(answer("other", false, true));
    hubd_sends(answer("both", true, true));
    settle();
    // The whole passport reaches every waiter; an error decides over a passport.
    const std::string passport = std::to_string(vx::APP_LINUX_UI) + "/77/holder";
    const std::string refused = "none " + std::to_string(vx::EC_PERMISSION_DENIED);
    // "a1" and "a2" are served by one answer, in the order they asked. "c" shows only the refusal,
    // although its answer held a full passport too.
    EXPECT_EQ((std::vector<std::string>{"a1:" + passport, "a2:" + passport, "b:" + refused, "c:" + refused}),
              calls);
    EXPECT_TRUE(hubd_receives().empty());
}

// The inventory keeps the last fingerprint; what the link hears is compared with it, and repeated
// values raise no signal.
TEST_F(hubd_tie_test, core_fingerprint_signal_fires_only_on_a_change) {
    start();
    std::vector<std::string> seen;
    inventory_->fingerprint_signal.connect([&](const std::string& fp) { seen.push_back(fp); });
    // Puts the entries into a single notification, so their order in the list can be tested; the
    // copy carries the extensions along.
    auto notify = [&](std::initializer_list<vx::AppInfo> entries) {
        in_t m = tagged(in_t::APPINFO_NOTIFICATION);
        for (const auto& e : entries) *m.add_appinfo() = e;
        hubd_sends(m);
        settle();
    };
    notify({engine_info(vx::APP_ENGINE_DAEMON, "")});  // equal to the initial empty value
    EXPECT_TRUE(seen.empty());
    notify({engine_info(vx::APP_ENGINE_DAEMON, "A")});
    notify({engine_info(vx::APP_ENGINE_DAEMON, "A")});
    EXPECT_EQ(std::vector<std::string>{"A"}, seen);

    vx::AppInfo plain;  // the engine without its extension
    plain.set_app(vx::APP_ENGINE_DAEMON);
    plain.set_pid(1);
    vx::AppInfo gridd_without_engine;
    gridd_without_engine.set_app(vx::APP_GRIDD);
    gridd_without_engine.set_pid(2);
    gridd_without_engine.MutableExtension(vx::gridd_info);
    // Four entries that must change nothing: the engine without its extension, gridd without the
    // nested engine part, the engine's extension without a fingerprint, and a fingerprint under an
    // application that is neither. A missing fingerprint thus does not reset the stored "A".
    notify({plain, gridd_without_engine, engine_info(vx::APP_ENGINE_DAEMON, nullptr),
            engine_info(vx::APP_NIMBUSD, "other app")});
    EXPECT_EQ(std::vector<std::string>{"A"}, seen);

    // Entries apply in list order; the last one wins.
    notify({engine_info(vx::APP_GRIDD, "B"), engine_info(vx::APP_ENGINE_DAEMON, "C")});
    // The signal fires for each change within one notification, so the intermediate "B" is seen
    // before "C".
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), seen);
    EXPECT_EQ("C", inventory_->core_fingerprint());
    EXPECT_TRUE(hubd_receives().empty()) << "notifications are not answered";
}

// The daemon's own close of the link is not a link failure: the read and the
// write it cancels end quietly, without a "Monitor:" line and without
// throwing out of the loop.
TEST(hubd_tie_close, closing_the_link_while_a_read_or_a_write_waits_ends_it_quietly) {
    struct case_t {
        const char* name;
        int stats;  // statistics sent before the close, more than the socket takes
    };
    const case_t cases[] = {{"while a read waits", 0}, {"while a write waits", 20000}};
    vx::TarnwickAppStat stat;
    stat.mutable_clients()->set_base(3);
    stat.mutable_clients()->set_in(1);
    stat.mutable_clients()->set_out(2);
    // Built only to measure one statistics message, so that the bytes of all the queued ones can
    // be worked out below.
    out_t frame_of_stat;
    frame_of_stat.set_tag(out_t::MY_STAT_NOTIFICATION);
    *frame_of_stat.mutable_stat() = stat;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::scoped_capture_log_t log;
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        const int small = 4096;
        // A small send buffer on the daemon's side fills up soon, as nothing reads the other end,
        // and so leaves a write pending. It must be set before the link starts writing.
        ASSERT_EQ(0, ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
        tw_inventory_t inventory(tw_inventory_t::core_only);
        boost::asio::io_context& io = inventory.io_context();
        test_sockets_t sockets;
        std::shared_ptr<tw_hubd_tie_t> tie = tw_hubd_tie_t::create(inventory, fds[0], sockets);
        tw_test::in_loop(io, [&] {
            for (int i = 0; i < c.stats; ++i) tie->send_stat(stat);
        });
        tw_test::settle(io);
        if (c.stats > 0) {
            // Counts what has reached hubd's end. Fewer bytes than 20000 whole frames means that
            // part of the statistics is still held by the link, so the close really does interrupt
            // a write.
            int waiting = 0;
            ASSERT_EQ(0, ::ioctl(fds[1], FIONREAD, &waiting));
            ASSERT_LT(static_cast<std::size_t>(waiting),
                      c.stats * (cf_ipc_header_size + frame_of_stat.ByteSizeLong()))
                << "the write should still be waiting";
        }

        // Closing cancels the pending operations, but their handlers run in the `settle` that
        // follows. If a handler took the cancellation for a link failure, the exception would come
        // out there.
        tw_test::in_loop(io, [&] { tie->socket()->close(); });
        EXPECT_NO_THROW(tw_test::settle(io));
        EXPECT_TRUE(log->lines_starting("Error: Monitor: ").empty()) << log->lines_starting("Error: ")[0];
        // A pending operation keeps the link alive through a shared pointer. A count of 1 shows
        // that the handlers have finished and released theirs, leaving this test's own.
        EXPECT_EQ(1, tie.use_count()) << "a cancelled operation still holds the link";
        ::close(fds[1]);
    }
}

// Every failure on the link ends the process with status 1 after an Error
// line "Monitor: <reason>"; a configuration whose log cannot be set up ends it
// with 102 and is neither a link failure nor acknowledged.
TEST(hubd_tie_failures, each_failure_ends_the_process_with_its_status) {
    // The missing field lies inside the nested passport and is required by the message definition,
    // so parsing already refuses the frame. The reason is therefore the general format error,
    // without the message's name.
    auto info_with_bad_passport = [] {
        in_t m = tagged(in_t::CHECK_TOKEN_RESPONSE);
        m.set_token("t");
        m.mutable_token_passport()->set_app(vx::APP_HUBD);  // pid missing
        return frame(m);
    };
    auto gridd = [](bool channel, const char* path) {
        in_t m = path_answer(in_t::GET_GRIDD_RESPONSE, path, 0);
        if (channel) m.set_gridd_channel(vx::CHANNEL_FILE);
        return frame(m);
    };
    auto token = [](bool has_token, bool passport) {
        in_t m = tagged(in_t::CHECK_TOKEN_RESPONSE);
        if (has_token) m.set_token("t");
        if (passport) {
            m.mutable_token_passport()->set_app(vx::APP_HUBD);
            m.mutable_token_passport()->set_pid(1);
        }
        return frame(m);
    };
    in_t no_revision = config_response(1, "/dev/null");
    no_revision.clear_config_revision();
    in_t no_config = config_response(1, "/dev/null");
    no_config.clear_config();
    // Has content but no tag, so it tests the missing tag and not an empty message.
    in_t untagged;
    untagged.set_uid(5);
    tw_test::temp_dir_t dir;
    const std::string missing_log = dir / "missing/tarnwick.log";
    in_t nul_run_dir = config_response(3, "");
    // Logging to stderr needs no file, so setting up the log succeeds and the unusable directory
    // is what ends the process.
    nul_run_dir.mutable_config()->mutable_actual_log()->set_type(vx::Log::STDERR);
    // Six bytes: a slash, a NUL and "junk". Cut off at the NUL this would read as "/", an existing
    // directory, so the case fails unless the whole string is examined.
    nul_run_dir.mutable_config()->set_run_dir(std::string("/\0junk", 6));

    struct case_t {
        const char* name;
        std::string bytes;  // what hubd sends
        bool close;         // hubd then closes its end
        // Runs inside the loop before the outcome is awaited; an empty function means the case
        // needs no preparation.
        std::function<void(tw_hubd_tie_t&)> setup;
        int status;
        std::string text;
    };
    // The reason tells how far a message got. Bad lengths and unparsable bytes are refused before
    // dispatch and give a general text; a missing field found at dispatch puts the message's name
    // in front; an exception from a waiter gives its own text.
    const case_t cases[] = {
        {"hubd closes", "", true, {}, 1, "Error: Monitor: Link disconnected"},
        {"hubd closes mid-frame", frame_header(10) + "abc", true, {}, 1,
         "Error: Monitor: Link disconnected"},
        {"zero-length frame", frame_header(0), false, {}, 1, "Error: Monitor: Invalid IPC message size"},
        {"oversize length", frame_header(0x4000001), false, {}, 1,
         "Error: Monitor: Invalid IPC message size"},
        {"garbage", frame("\xff\xff\xff\xff"), false, {}, 1,
         "Error: Monitor: Invalid IPC message format"},
        {"no tag", frame(untagged), false, {}, 1, "Error: Monitor: Invalid IPC message format"},
        {"unknown tag", frame(std::string("\x08\x09", 2)), false, {}, 1,
         "Error: Monitor: Invalid IPC message format"},
        {"passport without pid", info_with_bad_passport(), false, {}, 1,
         "Error: Monitor: Invalid IPC message format"},
        {"configuration without revision", frame(no_revision), false, {}, 1,
         "Error: Monitor: GET_CONFIG_RESPONSE: Invalid argument"},
        {"configuration without config", frame(no_config), false, {}, 1,
         "Error: Monitor: GET_CONFIG_RESPONSE: Invalid argument"},
        {"socket order without uid", frame(tagged(in_t::CREATE_SOCKET_REQUEST)), false, {}, 1,
         "Error: Monitor: CREATE_SOCKET_REQUEST: Invalid argument"},
        {"engine answer without path or error", frame(tagged(in_t::GET_SE_RESPONSE)), false, {}, 1,
         "Error: Monitor: GET_SE_RESPONSE: Invalid argument"},
        {"nimbusd answer without path or error", frame(tagged(in_t::GET_NIMBUSD_RESPONSE)), false,
         {}, 1, "Error: Monitor: GET_NIMBUSD_RESPONSE: Invalid argument"},
        {"gridd answer without channel", gridd(false, "/g"), false, {}, 1,
         "Error: Monitor: GET_GRIDD_RESPONSE: Protocol violation"},
        {"gridd answer without path or error", gridd(true, nullptr), false, {}, 1,
         "Error: Monitor: GET_GRIDD_RESPONSE: Protocol violation"},
        {"token answer without token", token(false, true), false, {}, 1,
         "Error: Monitor: CHECK_TOKEN_RESPONSE: Protocol violation"},
        {"token answer without passport or error", token(true, false), false, {}, 1,
         "Error: Monitor: CHECK_TOKEN_RESPONSE: Protocol violation"},
        {"a waiter that throws", frame(path_answer(in_t::GET_SE_RESPONSE, "/se", 0)), false,
         [](tw_hubd_tie_t& t) {
             // The waiter must be queued for the answer to reach it; its exception passes through
             // the handler and ends the link like any other failure.
             t.get_se([](const error_code&, const std::string&) {
                 throw std::runtime_error("waiter broke");
             });
         },
         1, "Error: Monitor: waiter broke"},
        {"log file in a missing directory", frame(config_response(3, missing_log)), false, {}, 102,
         "Error: Cannot create log"},
        {"run_dir with a NUL byte", frame(nul_run_dir), false, {}, 102, "Error: Bad run_dir: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // Written before the child exists. The bytes wait in the socket, even past the close
        // below, so the child reads them first and sees the end of the stream after them.
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), ::write(fds[1], c.bytes.data(), c.bytes.size()));
        if (c.close) {
            ::close(fds[1]);
            fds[1] = -1;
        }
        const auto r = tw_test::run_in_child([&] {
            // The child inherited a copy of hubd's end. The parent still holds its own, so in the
            // cases without a close the link sees no disconnection and fails on the bytes alone.
            if (fds[1] >= 0) ::close(fds[1]);
            cf_log_install(cf_make_console_log());
            cf_log_level.store(CF_DEBUG);
            tw_inventory_t inventory(tw_inventory_t::core_only);
            test_sockets_t sockets;
            {
                // The inner block drops the local pointer before the loop runs, so from then on
                // the link lives only through its own pending operations and the posted setup.
                auto tie = tw_hubd_tie_t::create(inventory, fds[0], sockets);
                if (c.setup) boost::asio::post(inventory.io_context(), [&c, tie] { c.setup(*tie); });
            }
            try {
                inventory.io_context().run();
            } catch (vx::ErrorCode code) {
                // The code that leaves the loop selects the exit status: 1 for a link failure, 102
                // for a refused configuration.
                cf_exit(code);
            }
            // Reached if the loop ends without an exception. No case expects status 0, so a
            // failure that goes unnoticed fails the test.
            cf_exit(0);
        });
        ::close(fds[0]);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.text)) << r.err;
        // A refused configuration is not a fault of the link, so the log must not blame it with a
        // "Monitor: " line.
        if (c.status != 1) {
            EXPECT_EQ(std::string::npos, r.err.find("Monitor: ")) << r.err;
        }
        EXPECT_NE(std::string::npos, r.err.find("Exit with status " + std::to_string(c.status)))
            << r.err;
        // Where hubd closed its end there is nothing left to read from.
        if (fds[1] >= 0) {
            // Whatever the daemon sent before it ended: never an acknowledgement.
            for (const auto& m : read_frames(fds[1]))
                EXPECT_NE(out_t::MY_INFO_NOTIFICATION, m.tag());
            ::close(fds[1]);
        }
    }
}

}  // namespace
