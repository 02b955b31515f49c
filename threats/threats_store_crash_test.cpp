// The threats database file survives a kill -9 of the process writing it: a
// child runs the real store on a real file, storing continuously, and reports
// each store once its answer has arrived; the parent kills it at a random
// moment and checks the file. The loop is short by default and prints its
// seed; TW_THREATS_CRASH_ROUNDS lengthens it, TW_THREATS_CRASH_SEED replays one.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "threats/threats_store.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;

unsigned long env_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// Store number k of the child, by k % 4, and the history rows it writes (all
// with moment k): a new threat (detection and ignore: 2), an appended delete
// that neutralizes it (1), a marker for the neutralized threat (1), a new
// threat with its detection only (1).
constexpr int rows_of_kind[4] = {2, 1, 1, 1};

std::shared_ptr<tw_threat_t> store_number(long k) {
    const long base = k - k % 4;
    vx::ScanReport report;
    report.set_object("/crash/" + std::to_string(k % 4 == 3 ? k : base));
    report.add_packer(std::string(200, 'p'));  // a report of a few hundred bytes
    auto threat = std::make_shared<tw_threat_t>(0, k, tw_file_key_t(1ULL << 40, static_cast<std::uint64_t>(k % 4 == 3 ? k : base)), report);
    const auto add = [&](cf_event_t code) -> tw_threat_t::event_t& {
        tw_threat_t::event_t& event = threat->add_event(code);
        event.moment = k;
        return event;
    };
    switch (k % 4) {
    case 0:
        add(cf_event_detection);
        add(cf_event_ignore);
        break;
    case 1:
        add(cf_event_delete).neutralized = true;
        break;
    case 2:
        add(cf_event_quarantine).error.set_code(vx::EC_NO_SUCH_ENTRY);
        break;
    default:
        add(cf_event_detection);
        break;
    }
    return threat;
}

class null_delegate_t : public tw_threats_store_t::delegate_t {
public:
    void on_database_error(const boost::system::error_code&) override { std::_Exit(3); }
};

// The child: stores without end, keeping up to 64 in flight, and writes
// "k history_id" to `out` after each answer without error.
[[noreturn]] void store_forever(const std::string& file, int out) {
    boost::asio::io_context io;
    null_delegate_t delegate;
    tw_threats_store_t store(io, delegate);
    long next = 0;
    std::function<void()> issue = [&] {
        const long k = next++;
        store.async_store(0, store_number(k), [&, k](const boost::system::error_code& e, long id, std::uint64_t) {
            if (e) std::_Exit(4);
            const std::string line = std::to_string(k) + " " + std::to_string(id) + "\n";
            (void)!write(out, line.data(), line.size());
            issue();
        });
    };
    boost::asio::post(io, [&] {
        store.use_database(std::make_shared<tw_threats_data_base_sqlite_t>(file, wal, normal, false));
        for (int i = 0; i < 64; ++i) issue();
    });
    io.run();
    std::_Exit(5);
}

std::string read_all(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ThreatsStoreCrash, AFileKilledWhileStoringKeepsEveryAnsweredStoreWhole) {
    const unsigned long seed = env_number("TW_THREATS_CRASH_SEED", std::random_device{}());
    const unsigned long rounds = env_number("TW_THREATS_CRASH_ROUNDS", 3);
    std::cout << "crash loop seed: " << seed << " (TW_THREATS_CRASH_SEED=" << seed << " replays it), rounds: " << rounds
              << std::endl;
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    for (unsigned long round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tw_test::temp_dir_t tmp;
        const std::string file = tmp / "vorlo.threats.db";
        // The file is made before the child starts so a kill never meets its creation.
        { tw_threats_data_base_sqlite_t made(file, wal, normal, false); }
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(out[0]);
            store_forever(file, out[1]);
        }
        close(out[1]);
        // Wait for the first answer, then let it run a random while.
        char first = 0;
        ASSERT_EQ(read(out[0], &first, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
        std::istringstream answers(first + read_all(out[0]));
        close(out[0]);
        std::map<long, long> answered;
        long k = 0, id = 0;
        while (answers >> k >> id) answered[k] = id;
        ASSERT_FALSE(answered.empty());

        {
            tw_test::sqlite_file_t raw(file);
            EXPECT_EQ(raw.scalar("PRAGMA integrity_check;"), "ok");
            EXPECT_EQ(raw.rows("PRAGMA foreign_key_check;").size(), 0u);
            EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM threat t WHERE NOT EXISTS (SELECT 1 FROM session s WHERE "
                                 "s.threat_id=t.threat_id) OR NOT EXISTS (SELECT 1 FROM history h WHERE "
                                 "h.threat_id=t.threat_id AND h.event=1);"),
                      "0");
            EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history h WHERE NOT EXISTS (SELECT 1 FROM threat t WHERE "
                                 "t.threat_id=h.threat_id);"),
                      "0");
            // Each store is all or nothing: its rows all carry its number as moment.
            for (int kind = 0; kind < 4; ++kind) {
                EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM (SELECT moment FROM history WHERE moment % 4 = " +
                                     std::to_string(kind) + " GROUP BY moment HAVING COUNT(*) <> " +
                                     std::to_string(rows_of_kind[kind]) + ");"),
                          "0")
                    << "kind " << kind;
            }
            for (const auto& [number, history_id] : answered) {
                ASSERT_EQ(raw.scalar("SELECT moment FROM history WHERE history_id=" + std::to_string(history_id) +
                                     ";"),
                          std::to_string(number))
                    << "answered store " << number << " is missing";
            }
        }
        // The same file opens again; no numbered successor is needed.
        EXPECT_NO_THROW(tw_threats_data_base_sqlite_t(file, wal, normal, false));
    }
}

// A kill while the open purges neutralized threats leaves the file as it was
// before the purge or as it is after it.
TEST(ThreatsStoreCrash, AKillDuringThePurgeLeavesTheFileBeforeOrAfterIt) {
    const unsigned long seed = env_number("TW_THREATS_CRASH_SEED", std::random_device{}());
    const unsigned long rounds = env_number("TW_THREATS_CRASH_ROUNDS", 3);
    std::cout << "purge kill seed: " << seed << " (TW_THREATS_CRASH_SEED=" << seed << " replays it)" << std::endl;
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    tw_test::temp_dir_t tmp;
    const std::string model = tmp / "model.db";
    constexpr int threats = 4000;
    {
        tw_threats_data_base_sqlite_t made(model, wal, normal, false);
        made.begin();
        for (int i = 0; i < threats; ++i) {
            auto threat = store_number(i * 4);
            if (i % 2) threat->add_event(cf_event_delete).neutralized = true;
            made.store(threat);
        }
        made.commit();
    }
    const auto started = std::chrono::steady_clock::now();
    {
        const std::string copy = tmp / "timing.db";
        std::filesystem::copy_file(model, copy);
        tw_threats_data_base_sqlite_t timing(copy, wal, normal, false);
    }
    const auto open_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    for (unsigned long round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = tmp / ("round" + std::to_string(round) + ".db");
        std::filesystem::copy_file(model, file);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tw_threats_data_base_sqlite_t opened(file, wal, normal, false);
            pause();
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(open_ms) + 20)(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        tw_test::sqlite_file_t raw(file);
        EXPECT_EQ(raw.scalar("PRAGMA integrity_check;"), "ok");
        const std::string left = raw.scalar("SELECT COUNT(*) FROM threat;");
        EXPECT_TRUE(left == std::to_string(threats) || left == std::to_string(threats / 2)) << left;
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history h WHERE NOT EXISTS (SELECT 1 FROM threat t WHERE "
                             "t.threat_id=h.threat_id);"),
                  "0");
    }
}

}  // namespace
