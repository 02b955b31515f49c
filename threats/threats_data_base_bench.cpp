// Opening the threats database at scale: a file of 100k threats (detection
// rows with a report of a few hundred bytes and a task id; half of them also
// neutralized) is made once; each iteration opens a fresh copy with the
// database class (WAL, NORMAL: integrity and foreign-key checks, the purge of
// 50k threats, the task-id reset) and runs a bare "PRAGMA integrity_check;" on
// another copy. Copying is not timed. The ratio open / bare check is printed;
// the goal is at most 3.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/test_util.h"
#include "threats/threats_data_base.h"

namespace {

// The database class takes both modes as plain numbers in the SQLite layer's own numbering, so
// these must change together with it.
constexpr int wal = 4;
constexpr int normal = 1;
constexpr int threat_count = 100000;

// Prints the failing SQL with the connection's message and aborts, since figures from a half-built
// model would mean nothing.
void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

// The file of `threat_count` threats, in the schema the database class makes.
void make_model(const std::string& file) {
    { tw_threats_data_base_sqlite_t made(file, wal, normal, false); }
    // The scope above has already destroyed the database object, so this plain connection finds
    // the schema in place and the file closed.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // One transaction holds all 350,000 inserts (100,000 threats, 100,000 task ids, 150,000
    // events); otherwise each step would commit by itself.
    exec(db, "BEGIN;");
    sqlite3_stmt* threat = nullptr;
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* history = nullptr;
    // The class's own statement texts are reused, so the bind positions below must follow their
    // parameter order. Slot 1 inserts the threat, 3 its task id, 2 a history event.
    sqlite3_prepare_v2(db, tw_threats_db_slot_sql(1), -1, &threat, nullptr);
    sqlite3_prepare_v2(db, tw_threats_db_slot_sql(3), -1, &session, nullptr);
    sqlite3_prepare_v2(db, tw_threats_db_slot_sql(2), -1, &history, nullptr);
    for (int i = 0; i < threat_count; ++i) {
        vx::ScanReport report;
        report.set_object("/home/user/downloads/file-" + std::to_string(i) + ".bin");
        report.set_size(4096 + i);
        report.add_virus()->set_name("Test.Threat." + std::to_string(i % 97));
        report.mutable_virus(0)->set_type(vx::SE_KNOWN_VIRUS);
        report.set_se_version("1.2.3");
        report.set_core_fingerprint(std::string(180, 'f'));
        const std::string bytes = report.SerializeAsString();
        sqlite3_bind_blob(threat, 1, report.object().data(), static_cast<int>(report.object().size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(threat, 2, 1700000000 + i);
        sqlite3_step(threat);
        sqlite3_reset(threat);
        // Read before the next inserts, which can change the connection's last rowid; both the
        // task id and the events refer to this threat.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(session, 1, id);
        sqlite3_bind_int64(session, 2, 1);
        sqlite3_bind_int64(session, 3, i);
        sqlite3_bind_int64(session, 4, 0);
        sqlite3_step(session);
        sqlite3_reset(session);
        for (int event : {1, 4}) {
            // Odd threats stop after their detection: 6 gets events 1 and 4, 7 only event 1. That
            // leaves 50,000 neutralized threats for the open to purge.
            if (event == 4 && i % 2) break;
            // A reset keeps old bindings. Event 1 fills parameter 7 and event 4 fills 8, so
            // without clearing, a row would carry over the other event's value instead of NULL.
            sqlite3_clear_bindings(history);
            sqlite3_bind_int64(history, 1, id);
            sqlite3_bind_int64(history, 2, 1700000000 + i);
            sqlite3_bind_int64(history, 3, 200);
            sqlite3_bind_int64(history, 4, 100);
            sqlite3_bind_int64(history, 5, 1 + i % 50);
            sqlite3_bind_int64(history, 6, event);
            if (event == 1)
                sqlite3_bind_blob(history, 7, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(history, 8, 1);
            sqlite3_step(history);
            sqlite3_reset(history);
        }
    }
    exec(db, "COMMIT;");
    sqlite3_finalize(threat);
    sqlite3_finalize(session);
    sqlite3_finalize(history);
    // Moves the rows from the WAL into the main file, the only file the benchmark copies. It has
    // to follow the COMMIT, as a checkpoint cannot run inside a write transaction.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library's own time per iteration covers the open and the bare check together; only the
// counters tell them apart.
void BM_OpenAgainstIntegrityCheck(benchmark::State& state) {
    tw_test::temp_dir_t tmp;
    const std::string model = tmp / "model.db";
    make_model(model);
    double open_total = 0;
    double check_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string opened = tmp / "opened.db";
        const std::string checked = tmp / "checked.db";
        for (const std::string& copy : {opened, checked}) {
            // Each iteration needs an unpurged copy, or later opens would have nothing to purge.
            // The side files go too, as a leftover WAL does not belong to the new copy.
            std::filesystem::remove(copy);
            std::filesystem::remove(copy + "-wal");
            std::filesystem::remove(copy + "-shm");
            std::filesystem::copy_file(model, copy);
        }
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        { tw_threats_data_base_sqlite_t db(opened, wal, normal, false); }
        open_total += seconds_since(start);

        start = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_open(checked.c_str(), &db);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &check, nullptr);
        // Stepping is what runs the check; its result rows are read to the end and ignored.
        while (sqlite3_step(check) == SQLITE_ROW) {
        }
        sqlite3_finalize(check);
        sqlite3_close(db);
        // Closing is inside both measured spans, here and through the destructor above.
        check_total += seconds_since(start);
    }
    const double ratio = open_total / check_total;
    // Totals are in seconds: 1.5 s over 3 iterations gives 500 ms.
    state.counters["open_ms"] = open_total * 1000 / static_cast<double>(state.iterations());
    state.counters["check_ms"] = check_total * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    std::printf("open / bare integrity check at %d threats: %.2f (goal <= 3)\n", threat_count, ratio);
}
// The fixed count spares the library's trial runs to find one, each of which would build the model
// again.
BENCHMARK(BM_OpenAgainstIntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace


