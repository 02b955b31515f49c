// The engine delegate's own work: access checks and file information on real
// files, digests through the real hash worker, and the chronometer.
#include "threats/threats_engine_delegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_util.h"
#include "threats/chronometer.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

class ThreatsEngineDelegate : public ::testing::Test {
protected:
    std::shared_ptr<tw_threat_t> threat_of(const std::string& path, vx::VirusType type = vx::SE_KNOWN_VIRUS,
                                           bool archive = false) {
        vx::ScanReport report;
        report.set_object(path);
        vx::Virus* virus = report.add_virus();
        virus->set_type(type);
        virus->set_name("T");
        if (archive) report.mutable_archive()->set_type(vx::SE_ARCHIVE);
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return std::make_shared<tw_threat_t>(-1, 1, tw_file_key_t(st.st_dev, st.st_ino), report);
    }
    // 0 when allowed, else the error code thrown.
    int access(const std::shared_ptr<tw_threat_t>& threat, std::uint32_t uid, vx::Application origin) {
        try {
            delegate_.check_access(threat, uid, origin);
            return 0;
        } catch (const boost::system::system_error& e) {
            return e.code().value();
        }
    }

    tw_test::temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_ = tw_test::make_scan_inventory();
    tw_threats_engine_delegate_t delegate_{*inventory_};
};

TEST_F(ThreatsEngineDelegate, AccessFollowsTheUsersWriteRightAndTheDesktopRule) {
    const std::string root_file = tmp_.path() + "/root0644";
    tw_test::write_file(root_file, "x");
    ASSERT_EQ(::chmod(root_file.c_str(), 0644), 0);
    const std::string open_file = tmp_.path() + "/open0666";
    tw_test::write_file(open_file, "x");
    ASSERT_EQ(::chmod(open_file.c_str(), 0666), 0);
    const bool root = ::geteuid() == 0;
    struct case_t {
        const char* name;
        std::shared_ptr<tw_threat_t> threat;
        std::uint32_t uid;
        vx::Application origin;
        int expected;
    };
    const std::vector<case_t> cases = {
        {"vanished file", threat_of(tmp_.path() + "/gone"), 65534, vx::APP_OTHER, 0},
        {"below a file", threat_of(root_file + "/x"), 65534, vx::APP_OTHER, 0},
        {"owner's file", threat_of(root_file), ::geteuid(), vx::APP_OTHER, 0},
        {"another user's 0644 file", threat_of(root_file), 65534, vx::APP_OTHER,
         root ? static_cast<int>(vx::EC_PERMISSION_DENIED) : 0},
        {"writable by all", threat_of(open_file), 65534, vx::APP_OTHER, 0},
        {"desktop on a known virus", threat_of(open_file), 0, vx::APP_LINUX_UI, vx::EC_PERMISSION_DENIED},
        {"desktop on a variant", threat_of(open_file, vx::SE_VIRUS_VARIANT), 0, vx::APP_LINUX_UI,
         vx::EC_PERMISSION_DENIED},
        {"desktop on adware", threat_of(open_file, vx::SE_ADWARE), 0, vx::APP_LINUX_UI, 0},
        {"desktop on a virus in an archive", threat_of(open_file, vx::SE_KNOWN_VIRUS, true), 0, vx::APP_LINUX_UI,
         0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access(c.threat, c.uid, c.origin), c.expected);
    }
}

TEST_F(ThreatsEngineDelegate, FileInfoGivesTheStatusAndOwnerOrThrows) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "x");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    vx::FileStat stat;
    stat.set_size(77);
    std::string owner = "before";
    delegate_.get_file_info(file, stat, owner);
    EXPECT_EQ(stat.dev(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(stat.ino(), static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(stat.uid(), st.st_uid);
    EXPECT_EQ(stat.ctime(), static_cast<std::uint64_t>(st.st_ctim.tv_sec));
    EXPECT_EQ(stat.size(), 77u) << "other fields are left alone";
    if (st.st_uid == 0) {
        EXPECT_EQ(owner, "root");
    }

    try {
        delegate_.get_file_info(tmp_.path() + "/gone", stat, owner);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(cf_error_code_from_exception(e), boost::system::errc::no_such_file_or_directory);
    }
}

TEST_F(ThreatsEngineDelegate, OneHashResultAnswersEveryWaiterOfTheFile) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "abc");
    auto threat = threat_of(file);
    std::vector<std::pair<int, std::size_t>> answers;
    tw_test::scoped_capture_log_t log;
    in_loop(inventory_->io_context(), [&] {
        for (int i = 0; i < 2; ++i) {
            delegate_.async_compute_hashes(threat, [&](const boost::system::error_code& e, const tw_hash_set_t& h) {
                answers.emplace_back(e.value(), h.sha1.size() + h.sha256.size());
            });
        }
    });
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answers.size() == 2; }));
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::size_t>>{{0, 52}, {0, 52}}));

    // A vanished file fails quietly.
    answers.clear();
    auto gone = threat_of(tmp_.path() + "/gone");
    in_loop(inventory_->io_context(), [&] {
        delegate_.async_compute_hashes(gone, [&](const boost::system::error_code& e, const tw_hash_set_t& h) {
            answers.emplace_back(e.value(), h.sha1.size());
        });
    });
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answers.size() == 1; }));
    EXPECT_NE(answers[0].first, 0);
    EXPECT_TRUE(log->lines_starting("Warning: Cannot compute hash: ").empty());
}

TEST_F(ThreatsEngineDelegate, ShutdownDropsHashWaitersUnanswered) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "abc");
    int answers = 0;
    in_loop(inventory_->io_context(), [&] {
        delegate_.async_compute_hashes(threat_of(file), [&](const auto&, const auto&) { ++answers; });
        delegate_.shutdown();
    });
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(answers, 0);
}

TEST(Chronometer, LogsTheWholeMillisecondsSinceItWasMade) {
    tw_test::scoped_capture_log_t log;
    int calls = 0;
    auto timed = make_chronometer([&](int v) { calls += v; }, "job");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timed(2);
    EXPECT_EQ(calls, 2);
    const auto lines = log->lines_starting("Debug: job: elapsed ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(std::stoi(lines[0].substr(std::string("Debug: job: elapsed ").size())), 20);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " mS");
}

}  // namespace
