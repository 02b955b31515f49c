#include "scan/se_connector.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/frames.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// Writes down what the connector hands its owner, in order.
struct recorder_t : tw_se_connector_t::delegate {
    // The report arrives by reference, so a copy is kept for checks made after the callback has
    // returned.
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override {
        events.push_back("result " + std::to_string(serial));
        reports.push_back(report);
    }
    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override {
        events.push_back("info " + std::to_string(serial));
        infos.push_back(info);
    }
    void on_connector_error(const boost::system::error_code& error) override {
        // The text holds the bare error value without its category; tests that care about the
        // category compare the code kept in `errors`.
        events.push_back("error " + std::to_string(error.value()));
        errors.push_back(error);
    }
    // One text for each call, whichever of the three operations it was. Comparing this whole
    // vector proves the order and also that no further call came, which the typed vectors below
    // cannot show alone.
    std::vector<std::string> events;
    std::vector<vx::ScanReport> reports;
    std::vector<se::ScanFileInfo> infos;
    std::vector<boost::system::error_code> errors;
};

// Members are destroyed in reverse order. `dir` comes before `engine`, whose socket path is built
// from it, and `log` comes first, so that a connector released late, when `io` drops its pending
// handlers, can still write its last line.
class SeConnector : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // directory.
        ASSERT_FALSE(dir.path().empty());
        // The engine must be listening before a test connects, since a connect to a path with no
        // listener throws.
        engine.start();
    }

    // Installs the delegate in the same turn of the loop as the connect. Receiving has already
    // started when `connect` returns, so a return to the loop in between could deliver a message
    // while no delegate is set.
    std::shared_ptr<tw_se_connector_t> connect(recorder_t& owner) {
        return in_loop(io, [&] {
            auto connector = tw_se_connector_t::connect(io, dir / "se");
            connector->set_delegate(&owner);
            return connector;
        });
    }

    // Returns the full path, which tests send to the engine and later compare with the `object` of
    // the report.
    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir / name;
        tw_test::write_file(path, content);
        return path;
    }

    // Requests the engine has seen, once it has seen `count`.
    std::vector<se::ClientMessage> requests_seen(std::size_t count) {
        // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a
        // value. The wait ends at `count` or more, so a test that needs the exact number checks
        // the size itself.
        EXPECT_TRUE(run_until(io, [&] { return engine.requests().size() >= count; }));
        return engine.requests();
    }

    tw_test::scoped_capture_log_t log;
    tw_test::temp_dir_t dir{"/tmp"};
    // The "fp-1" given here comes back as the `core_fingerprint` of a report.
    tw_test::stand_in_se_t engine{{dir / "se", 50, "fp-1", "", nullptr}};
    boost::asio::io_context io;
    recorder_t owner;
};

TEST_F(SeConnector, ProgressNotesComeBeforeTheResultOfTheirSerial) {
    const std::string path = write_file("clean", "nothing here");
    auto connector = connect(owner);
    in_loop(io, [&] {
        // The interval is a field of the reusable file request, so it has to be written before the
        // request is queued.
        connector->set_info_interval_ms(10);
        connector->scan_file_with_priority(7, path, se::MEDIUM);
    });
    ASSERT_TRUE(run_until(io, [&] { return !owner.reports.empty(); }));
    // At least one note and the result. How many notes come depends on timing, so the loop below
    // takes any number: with three events it expects notes at indexes 0 and 1 and leaves index 2
    // for the result.
    ASSERT_GE(owner.events.size(), 2u);
    for (std::size_t i = 0; i + 1 < owner.events.size(); ++i) EXPECT_EQ(owner.events[i], "info 7");
    EXPECT_EQ(owner.events.back(), "result 7");
    EXPECT_EQ(owner.infos.front().object(0), path);
    const vx::ScanReport& report = owner.reports.front();
    EXPECT_EQ(report.object(), path);
    // "nothing here" is 7 + 1 + 4 = 12 bytes.
    EXPECT_EQ(report.size(), 12u);
    EXPECT_EQ(report.core_fingerprint(), "fp-1");
    EXPECT_TRUE(report.has_heuristic_analysis());
    // A file without findings has the error field absent, not set to some neutral value.
    EXPECT_FALSE(report.has_error());
    EXPECT_EQ(report.virus_size(), 0);
}

TEST_F(SeConnector, TheEngineAnswersEachFileByWhatItHolds) {
    const std::string sig = tw_test::stand_in_se_signature();
    // `error` counts only where `has_error` is true; the other rows need some value there, and it
    // is never compared.
    struct case_t {
        const char* name;
        std::string path;
        bool has_error;
        vx::ScanError error;
        int viruses;
    };
    // The third path is named but not written, which is what makes the engine answer
    // SE_FILE_NOT_FOUND.
    const std::vector<case_t> cases = {
        {"clean", write_file("clean", "plain text"), false, vx::SE_UNEXPECTED_ERROR, 0},
        {"infected", write_file("infected", "head " + sig + " tail"), false, vx::SE_UNEXPECTED_ERROR, 1},
        {"missing", dir / "missing", true, vx::SE_FILE_NOT_FOUND, 0},
    };
    auto connector = connect(owner);
    in_loop(io, [&] {
        for (std::size_t i = 0; i < cases.size(); ++i)
            connector->scan_file(static_cast<std::uint32_t>(i + 1), cases[i].path);
    });
    // Waits for as many reports as there are cases, whatever the order in which they arrive.
    ASSERT_TRUE(run_until(io, [&] { return owner.reports.size() == cases.size(); }));
    // Reports are matched to cases by path instead of position, so the test does not depend on the
    // engine answering in the order asked.
    for (const vx::ScanReport& report : owner.reports) {
        const case_t* match = nullptr;
        for (const case_t& c : cases)
            if (c.path == report.object()) match = &c;
        // Fatal, because `match` is dereferenced from here on.
        ASSERT_NE(match, nullptr) << report.object();
        SCOPED_TRACE(match->name);
        EXPECT_EQ(report.has_error(), match->has_error);
        if (match->has_error) {
            EXPECT_EQ(report.error(), match->error);
        }
        ASSERT_EQ(report.virus_size(), match->viruses);
        if (match->viruses) {
            EXPECT_EQ(report.virus(0).type(), vx::SE_KNOWN_VIRUS);
        }
    }
}

TEST_F(SeConnector, OptionsAndCureStayOnLaterRequestsUntilRewritten) {
    const std::string path = write_file("f", "x");
    tw::ScanRequest options;
    options.set_archive_max_level(3);
    options.set_scan_timeout_ms(900);
    auto connector = connect(owner);
    in_loop(io, [&] {
        connector->set_scan_options(options);
        // Written once and carried by requests 1 and 2; the rewrite to false below reaches request
        // 3 alone, as the first two are already queued by then.
        connector->set_cure(true);
        connector->scan_file(1, path);
        connector->scan_file(2, path);
        connector->set_cure(false);
        connector->scan_file(3, path);
    });
    const auto requests = requests_seen(3);
    // `requests_seen` promises at least three; this rules out a fourth.
    ASSERT_EQ(requests.size(), 3u);
    const bool cure[] = {true, true, false};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const se::ScanFileRequest& file = requests[i].scan_file_request();
        // Requests leave on one stream in the order queued, so index 0 holds serial 1, index 1
        // serial 2 and index 2 serial 3.
        EXPECT_EQ(requests[i].serial(), i + 1);
        // Holds for the third request too: a cure flag rewritten to false is still sent, not
        // dropped from the message.
        EXPECT_TRUE(file.has_cure());
        EXPECT_EQ(file.cure(), cure[i]);
        EXPECT_EQ(file.archive_max_level(), 3u);
        EXPECT_EQ(file.scan_timeout_ms(), 900u);
        // Defaults the client left unset are sent all the same.
        EXPECT_TRUE(file.has_max_size_to_extract());
        EXPECT_TRUE(file.has_mail_max_level());
    }
    ASSERT_TRUE(run_until(io, [&] { return owner.reports.size() == 3; }));
    // The engine's report repeats the time-out, which shows that the option was received as a
    // value and took part in the answer.
    EXPECT_EQ(owner.reports[0].scan_timeout_ms(), 900u);
}

TEST_F(SeConnector, ScanFileSendsNoPriorityUntilOneIsWritten) {
    const std::string path = write_file("f", "x");
    auto connector = connect(owner);
    in_loop(io, [&] {
        // Default proxy options still write a time-out into the request, yet they leave the
        // extraction limit absent, unlike the scan options. The checks on the first request below
        // rest on this difference.
        connector->set_proxy_options(tw::ProxyOptions());
        connector->scan_file(1, path);
        connector->scan_file_with_priority(2, path, se::HIGH);
        connector->scan_file(3, path);
    });
    const auto requests = requests_seen(3);
    EXPECT_FALSE(requests[0].has_priority());
    EXPECT_FALSE(requests[0].scan_file_request().has_max_size_to_extract());
    EXPECT_EQ(requests[0].scan_file_request().scan_timeout_ms(), 30000u);
    ASSERT_TRUE(requests[1].has_priority());
    EXPECT_EQ(requests[1].priority(), se::HIGH);
    // The third request was sent by plain `scan_file`, which takes no priority. It still has HIGH
    // because the second request wrote it into the same reusable message.
    EXPECT_EQ(requests[2].priority(), se::HIGH);
}

TEST_F(SeConnector, NextSerialAndBootShareOneCounterAndBootCarriesThePathWithoutDisks) {
    const std::string path = write_file("not-a-device", "x");
    auto connector = connect(owner);
    const auto serials = in_loop(io, [&] {
        connector->set_boot_heuristic_analysis(false);
        // The order of the two calls decides the serials: the counter starts at 1, so the file
        // request takes 1 and the boot request takes 2.
        const std::uint32_t first = connector->scan_file_next_serial(path, se::MEDIUM);
        const std::uint32_t second = connector->scan_boot(path);
        return std::make_pair(first, second);
    });
    EXPECT_EQ(serials.first, 1u);
    EXPECT_EQ(serials.second, 2u);
    const auto requests = requests_seen(2);
    ASSERT_EQ(requests[1].tag(), se::ClientMessage::SCAN_BOOT_REQUEST);
    EXPECT_EQ(requests[1].serial(), 2u);
    EXPECT_EQ(requests[1].scan_boot_request().path(), path);
    EXPECT_EQ(requests[1].scan_boot_request().disks_size(), 0);
    // The boot request is a message of its own, so the MEDIUM written for the file request just
    // before does not travel with it.
    EXPECT_FALSE(requests[1].has_priority());
    ASSERT_TRUE(run_until(io, [&] { return owner.reports.size() == 2; }));
    for (const vx::ScanReport& report : owner.reports) {
        // Both reports may arrive in either order; the one for the file request is skipped, since
        // the checks below concern the boot scan.
        if (!report.boot()) continue;
        EXPECT_EQ(report.object(), path);
        EXPECT_FALSE(report.heuristic_analysis());
        // The path names a regular file, which the engine refuses as a boot source.
        EXPECT_EQ(report.error(), vx::SE_FILE_NOT_BLOCK_DEVICE);
    }
}

TEST_F(SeConnector, AnEngineThatClosesIsReportedOnceAsDisconnected) {
    auto connector = connect(owner);
    // `connect` can return before the engine has accepted the link; the command needs a connection
    // to act on.
    ASSERT_TRUE(run_until(io, [&] { return engine.connections() == 1; }));
    // Drops what was logged while connecting, so the count of warnings below covers the loss of
    // the link alone.
    log->clear();
    engine.command(tw_test::stand_in_se_t::command_t::close_now);
    ASSERT_TRUE(run_until(io, [&] { return !owner.errors.empty(); }));
    // Gives a second report time to appear. Without this the check on `events` would run right
    // after the first error and could miss a repeat.
    tw_test::settle(io);
    // 6 is the value of EC_LINK_DISCONNECTED, as the next check confirms by comparing the whole
    // code.
    EXPECT_EQ(owner.events, std::vector<std::string>{"error 6"});
    EXPECT_EQ(owner.errors[0], vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    EXPECT_FALSE(connector->is_open());
    // The text after 0x varies between connectors, so the line is found by its fixed start and its
    // message is checked separately.
    const auto warnings = log->lines_starting("Warning: ScanEngine 0x");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(": " + owner.errors[0].message()), std::string::npos);
}

TEST_F(SeConnector, TheOwnersCloseIsSilentAndTheConnectorGoesOnceTheReadEnds) {
    auto connector = connect(owner);
    in_loop(io, [&] {
        boost::system::error_code ignored;
        // Closing ends the pending read with an error. That read holds the connector alive, so the
        // object outlives the `reset` below and is destroyed when the read's handler has been
        // released.
        connector->socket()->close(ignored);
        connector.reset();
    });
    // The test for an empty list comes first because `back` on an empty vector is undefined.
    ASSERT_TRUE(run_until(io, [&] { return !log->lines_starting("Debug: ScanEngine 0x").empty() &&
                                              log->lines_starting("Debug: ScanEngine 0x").back().ends_with(
                                                  ": Destroyed"); }));
    // The delegate was still installed at the close, so the silence is the connector's own doing
    // and not the effect of a null delegate.
    EXPECT_TRUE(owner.events.empty());
    EXPECT_TRUE(log->lines_starting("Warning:").empty());
}

TEST_F(SeConnector, AnUnparsableFrameFailsOnlyTheConnectorThatGotIt) {
    const std::string path = write_file("f", "x");
    recorder_t other;
    auto survivor = connect(other);
    // Connected second on purpose: the checks below expect the bad frame on this link and not on
    // the survivor's.
    auto victim = connect(owner);
    ASSERT_TRUE(run_until(io, [&] { return engine.connections() == 2; }));
    engine.command(tw_test::stand_in_se_t::command_t::bad_frame);
    ASSERT_TRUE(run_until(io, [&] { return !owner.errors.empty(); }));
    EXPECT_EQ(owner.errors[0], vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT));
    EXPECT_FALSE(victim->is_open());
    // Exactly one line for two connectors, so the survivor logged no failure of its own.
    EXPECT_EQ(log->lines_starting("Warning: ScanEngine 0x").size(), 1u);

    // A full request and answer after the failure proves that the other link still works in both
    // directions, which `is_open` alone would not.
    in_loop(io, [&] { survivor->scan_file(4, path); });
    ASSERT_TRUE(run_until(io, [&] { return !other.reports.empty(); }));
    // No progress notes are expected here, as this connector was never given an information
    // interval.
    EXPECT_EQ(other.events, std::vector<std::string>{"result 4"});
}

TEST_F(SeConnector, AResultWithoutReportArrivesAsAnEngineError) {
    auto connector = connect(owner);
    ASSERT_TRUE(run_until(io, [&] { return engine.connections() == 1; }));
    // The engine sends a result with serial 5 although no request was made; the serial is passed
    // on as it came.
    engine.command(tw_test::stand_in_se_t::command_t::no_report, 5);
    ASSERT_TRUE(run_until(io, [&] { return !owner.reports.empty(); }));
    EXPECT_EQ(owner.events, std::vector<std::string>{"result 5"});
    ASSERT_TRUE(owner.reports[0].has_error());
    EXPECT_EQ(owner.reports[0].error(), vx::SE_ENGINE_ERROR);
    // A missing report is an error of that one scan, not of the link, so the connector stays
    // usable.
    EXPECT_TRUE(connector->is_open());
}

TEST_F(SeConnector, AResultForASerialNobodyAskedIsHandedOn) {
    auto connector = connect(owner);
    ASSERT_TRUE(run_until(io, [&] { return engine.connections() == 1; }));
    // No request was sent, so 999 matches nothing. The connector keeps no table of serials and
    // cannot reject it; the owner has to cope with a serial it does not know.
    engine.command(tw_test::stand_in_se_t::command_t::unknown_serial, 999);
    ASSERT_TRUE(run_until(io, [&] { return !owner.reports.empty(); }));
    EXPECT_EQ(owner.events, std::vector<std::string>{"result 999"});
    EXPECT_TRUE(connector->is_open());
}

TEST_F(SeConnector, NoticesThatAnswerNoRequestReachNoOwnerOperation) {
    const std::string path = write_file("f", "x");
    auto connector = connect(owner);
    ASSERT_TRUE(run_until(io, [&] { return engine.connections() == 1; }));
    engine.command(tw_test::stand_in_se_t::command_t::notices);
    // The result of a request sent afterwards comes after both notices.
    in_loop(io, [&] { connector->scan_file(2, path); });
    ASSERT_TRUE(run_until(io, [&] { return !owner.reports.empty(); }));
    // Equality with a single event shows that the notices caused no call, neither a result nor an
    // error.
    EXPECT_EQ(owner.events, std::vector<std::string>{"result 2"});
    EXPECT_TRUE(connector->is_open());
}

// The limit is the platforms' 104-byte field with its zero, not Linux's 108.
TEST(SeConnectorPath, A103BytePathConnectsAnd104IsRefusedBeforeAnySocket) {
    tw_test::temp_dir_t dir{"/tmp"};
    ASSERT_FALSE(dir.path().empty());
    boost::asio::io_context io;
    for (const std::size_t length : {std::size_t(103), std::size_t(104)}) {
        SCOPED_TRACE(length);
        // Pads the name to the exact length. With a directory of 15 bytes and a length of 103, the
        // name is 103 - 15 - 1 = 87 bytes, the 1 being the slash.
        const std::string path = dir.path() + "/" + std::string(length - dir.path().size() - 1, 'p');
        ASSERT_EQ(path.size(), length);
        tw_test::stand_in_se_t engine({path, 10, "fp", "", nullptr});
        // The engine is started for the length that fits and merely constructed for the other,
        // where the connector must refuse before it tries to reach anyone.
        if (length == 103) {
            engine.start();
            auto connector = in_loop(io, [&] { return tw_se_connector_t::connect(io, path); });
            EXPECT_TRUE(connector->is_open());
            continue;
        }
        // Counted just before the refused connect, so an equal count afterwards shows that the
        // refusal left no descriptor behind.
        const int fds = tw_test::open_fd_count();
        // boost::filesystem::filesystem_error derives from boost::system::system_error, so its
        // handler has to stand first. In the other order a failed connect would be taken for the
        // length refusal and be noticed only by its code.
        try {
            in_loop(io, [&] { tw_se_connector_t::connect(io, path); });
            ADD_FAILURE() << "connected";
        } catch (const boost::filesystem::filesystem_error&) {
            ADD_FAILURE() << "a connect failure, not the length refusal";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
        }
        EXPECT_EQ(tw_test::open_fd_count(), fds);
    }
}

TEST(SeConnectorPath, NothingListeningIsAConnectFailure) {
    tw_test::temp_dir_t dir{"/tmp"};
    boost::asio::io_context io;
    try {
        // Nothing creates "none", so the system reports ENOENT for the path.
        in_loop(io, [&] { tw_se_connector_t::connect(io, dir / "none"); });
        ADD_FAILURE() << "connected";
    } catch (const boost::filesystem::filesystem_error& e) {
        // The exception names the socket path, which a bare system_error could not do.
        EXPECT_EQ(e.path1().string(), dir / "none");
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
    }
}

// A write to an engine that is gone must fail the link, not raise SIGPIPE:
// the child keeps the default action, so a signal would kill it.
TEST(SeConnectorPipe, AnEngineGoneMidWriteDoesNotKillTheProcess) {
    tw_test::temp_dir_t dir{"/tmp"};
    // Runs in a child because the failure looked for is the death of the process, which would
    // otherwise end the whole test run.
    const auto result = tw_test::run_in_child([&] {
        ::signal(SIGPIPE, SIG_DFL);
        using protocol_t = boost::asio::local::stream_protocol;
        boost::asio::io_context io;
        // Binds and listens at once, so the connect below can complete in the listen queue before
        // `accept` is called, all on one thread.
        protocol_t::acceptor acceptor(io, protocol_t::endpoint(dir / "se"));
        recorder_t owner;
        auto connector = tw_test::in_loop(io, [&] {
            auto c = tw_se_connector_t::connect(io, dir / "se");
            c->set_delegate(&owner);
            return c;
        });
        protocol_t::socket peer(io);
        acceptor.accept(peer);
        // The peer is gone before the first byte is written, so the write meets a closed end.
        peer.close();
        // Large enough that the write cannot finish in the socket buffer.
        const std::string long_path(4 * 1024 * 1024, 'p');
        tw_test::in_loop(io, [&] {
            connector->scan_file(1, long_path);
            connector->scan_file(2, long_path);
        });
        // Status 3 marks a link error that never arrived; it tells that case apart from death by a
        // signal, where the child has not exited at all.
        if (!tw_test::run_until(io, [&] { return !owner.errors.empty(); })) std::exit(3);
    });
    EXPECT_TRUE(result.exited) << "signal " << result.status;
    EXPECT_EQ(result.status, 0) << result.err;
}

// A frame an engine might send, or a broken one: a real answer, cut short,
// with bytes flipped, with a zero or oversized length, or plain noise.
std::string random_frame(std::mt19937& random) {
    se::ServerMessage message;
    const se::ServerMessage::ServerMessageTag tags[] = {se::ServerMessage::SCAN_FILE_RESULT,
                                                        se::ServerMessage::SCAN_FILE_INFO,
                                                        se::ServerMessage::SCAN_BOOT_RESULT,
                                                        se::ServerMessage::INFO_NOTIFICATION};
    // Three of the four tags lead to the delegate; the notification leads to no call.
    message.set_tag(tags[random() % 4]);
    message.set_serial(random() % 10);
    // About half the messages have no report, which for a result must become SE_ENGINE_ERROR. An
    // item and a virus are then drawn separately, so about a quarter of the messages hold a virus.
    if (random() % 2) {
        vx::ScanReport& report = *message.mutable_scan_report();
        report.set_object("/srv/file");
        if (random() % 2) report.add_item()->set_object("/srv/file/inner");
        if (random() % 2) report.add_virus()->set_type(vx::SE_ADWARE);
    }
    // Partial: a virus without its name must reach the connector too.
    return tw_test::random_frame_of(message.SerializePartialAsString(), random);
}

// Random and broken frames, each stream on a connector of its own: each ends
// only its connector, with one on_connector_error and nothing after it, and
// the loop never throws. TW_SE_FRAMES_SEED replays a run, TW_SE_FRAMES_RUNS
// lengthens it.
TEST(SeConnectorFrames, BadFramesEndOnlyTheirConnector) {
    const unsigned long runs = tw_test::env_number("TW_SE_FRAMES_RUNS", 40);
    // One generator feeds all runs in turn, so replaying a late run needs the same seed and the
    // runs before it.
    std::mt19937 random = tw_test::seeded_random("TW_SE_FRAMES_SEED");
    tw_test::temp_dir_t dir{"/tmp"};
    using protocol_t = boost::asio::local::stream_protocol;
    boost::asio::io_context io;
    protocol_t::acceptor acceptor(io, protocol_t::endpoint(dir / "se"));
    for (unsigned long run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // Tests `errors` before recording, so a call of any kind after the first error fails at
        // once, a second error included.
        struct checker_t : recorder_t {
            void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override {
                EXPECT_TRUE(errors.empty());
                // A report reaches the owner either with its required fields present or marked as
                // an engine error, never half filled without a mark.
                EXPECT_TRUE(report.IsInitialized() || report.error() == vx::SE_ENGINE_ERROR);
                recorder_t::on_scan_result(serial, report);
            }
            void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override {
                EXPECT_TRUE(errors.empty());
                recorder_t::on_scan_info(serial, info);
            }
            void on_connector_error(const boost::system::error_code& error) override {
                EXPECT_TRUE(errors.empty());
                recorder_t::on_connector_error(error);
            }
        } owner;
        auto connector = in_loop(io, [&] {
            auto c = tw_se_connector_t::connect(io, dir / "se");
            c->set_delegate(&owner);
            return c;
        });
        protocol_t::socket peer(io);
        acceptor.accept(peer);
        std::string stream;
        // One to four frames; the count is drawn once, when the loop starts.
        for (int i = 1 + random() % 4; i > 0; --i) stream += random_frame(random);
        boost::asio::write(peer, boost::asio::buffer(stream));
        // Ends the stream after the last frame. A run whose frames all happen to be good therefore
        // still finishes with an error, EC_LINK_DISCONNECTED, and the wait below holds for every
        // stream.
        peer.shutdown(protocol_t::socket::shutdown_send);
        ASSERT_TRUE(run_until(io, [&] { return !owner.errors.empty(); }));
        const int code = owner.errors[0].value();
        EXPECT_TRUE(code == vx::EC_LINK_DISCONNECTED || code == vx::EC_BAD_MESSAGE_SIZE ||
                    code == vx::EC_BAD_MESSAGE_FORMAT)
            << owner.errors[0].message();
        EXPECT_FALSE(connector->is_open());
    }
}

}  // namespace
