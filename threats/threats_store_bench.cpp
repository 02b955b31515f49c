// Storing through the threats store against plain SQLite: 10k new threats go
// through async_store in one burst, timed until the last answer; the same
// rows then go in through plain prepared INSERTs on a connection set up the
// same way (schema with its indexes, WAL, NORMAL, foreign keys), committing
// every B rows, B being the store's mean batch size in that run. The ratio
// raw time / store time is printed; the goal is at least 0.9. A second raw run
// adds what the store's SQL does beyond the INSERTs (a savepoint per threat and
// the lookup of a threat without id by path and file), so that the second
// ratio shows the cost of the store's own machinery alone.
//
// A second benchmark stores threats one at a time into a file of 10,000,
// each after the last one's answer (and with a reader, once the copy holds
// it), with and without a reader of the users' copy waiting (so the store's
// thread keeps the copy in step right after each commit): the time to each
// answer, the database's own work of each (its store and commit), and with
// the copy the time until the copy holds the row (its ticket served).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/sqlite.h"
#include "core/sqlite_copy.h"
#include "tests/support/test_util.h"
#include "threats/threats_store.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;
constexpr int threat_count = 10000;

using clock_t_ = std::chrono::steady_clock;

// Counts the batches (outer transactions) that the store opens, and times
// each batch's own database work, from its begin to its commit.
class counting_db_t : public tw_threats_data_base_t {
public:
    explicit counting_db_t(std::shared_ptr<tw_threats_data_base_t> real) : real_(std::move(real)) {}
    void begin() override {
        if (depth_++ == 0) {
            ++batches;
            began_ = clock_t_::now();
        }
        real_->begin();
    }
    void commit() override {
        real_->commit();
        if (--depth_ == 0) batch_us.push_back(std::chrono::duration<double, std::micro>(clock_t_::now() - began_).count());
    }
    void rollback() override {
        real_->rollback();
        --depth_;
    }
    std::int64_t get_max_history_id() override { return real_->get_max_history_id(); }
    std::shared_ptr<tw_threat_t> select_threat(std::int64_t id) override { return real_->select_threat(id); }
    std::int64_t store(const std::shared_ptr<tw_threat_t>& threat) override { return real_->store(threat); }
    void set_trace(bool on) override { real_->set_trace(on); }
    tw_sqlite_copy_t::source_t* copy_source() override { return real_->copy_source(); }

    // Written on the store's thread, read once it has stopped.
    long batches = 0;
    std::vector<double> batch_us;

private:
    std::shared_ptr<tw_threats_data_base_t> real_;
    int depth_ = 0;
    clock_t_::time_point began_{};
};

class no_delegate_t : public tw_threats_store_t::delegate_t {
public:
    void on_database_error(const boost::system::error_code&) override { std::abort(); }
};

std::vector<std::shared_ptr<tw_threat_t>> make_threats(int count = threat_count) {
    std::vector<std::shared_ptr<tw_threat_t>> threats;
    for (int i = 0; i < count; ++i) {
        vx::ScanReport report;
        report.set_object("/srv/share/incoming/file-" + std::to_string(i) + ".bin");
        report.add_virus()->set_name("Test.Threat");
        report.mutable_virus(0)->set_type(vx::SE_KNOWN_VIRUS);
        auto threat = std::make_shared<tw_threat_t>(0, 1700000000 + i, tw_file_key_t(7, 1000 + i), report);
        threat->task_id = 3;
        threat->add_event(cf_event_detection).origin = 200;
        threats.push_back(threat);
    }
    return threats;
}

void fresh(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    tw_threats_data_base_sqlite_t made(file, wal, normal, false);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_clear_bindings(s);
    sqlite3_reset(s);
}

// The same rows with plain prepared INSERTs, a commit every `batch` rows;
// with `as_store`, each threat also in a savepoint and looked up first.
double raw_inserts(const std::string& file, const std::vector<std::shared_ptr<tw_threat_t>>& threats, long batch,
                   bool as_store) {
    fresh(file);
    tw_sqlite_connection_t connection = sqlite_connection_open(file, wal, normal, false, "");
    sqlite3* db = connection.handle();
    sqlite_run_once(db, "PRAGMA temp_store=MEMORY;");
    tw_sqlite_statement_t savepoint(db, "SAVEPOINT p;");
    tw_sqlite_statement_t release(db, "RELEASE p;");
    tw_sqlite_statement_t lookup(db, tw_threats_db_slot_sql(4));
    tw_sqlite_statement_t threat_insert(db, tw_threats_db_slot_sql(1));
    tw_sqlite_statement_t session_insert(db, tw_threats_db_slot_sql(3));
    tw_sqlite_statement_t history_insert(db, tw_threats_db_slot_sql(2));
    const auto start = std::chrono::steady_clock::now();
    sqlite_run_once(db, "BEGIN IMMEDIATE TRANSACTION;");
    long in_batch = 0;
    for (const auto& threat : threats) {
        if (as_store) {
            step(savepoint.handle());
            lookup.bind_blob(1, threat->report().object())
                .bind_int64(2, static_cast<std::int64_t>(threat->stat().dev()))
                .bind_int64(3, static_cast<std::int64_t>(threat->stat().ino()));
            step(lookup.handle());
        }
        threat_insert.bind_blob(1, threat->report().object()).bind_int64(2, threat->moment);
        step(threat_insert.handle());
        const std::int64_t id = sqlite3_last_insert_rowid(db);
        session_insert.bind_int64(1, id)
            .bind_int64(2, static_cast<std::int64_t>(threat->stat().dev()))
            .bind_int64(3, static_cast<std::int64_t>(threat->stat().ino()))
            .bind_int64(4, 0);
        step(session_insert.handle());
        const tw_threat_t::event_t& event = threat->events.front();
        history_insert.bind_int64(1, id)
            .bind_int64(2, event.moment)
            .bind_int64(3, event.origin)
            .bind_int64(4, event.origin_pid)
            .bind_int64(5, *threat->task_id)
            .bind_int64(6, event.code)
            .bind_blob(7, threat->report().SerializeAsString());
        step(history_insert.handle());
        if (as_store) step(release.handle());
        if (++in_batch == batch) {
            sqlite_run_once(db, "COMMIT;");
            sqlite_run_once(db, "BEGIN IMMEDIATE TRANSACTION;");
            in_batch = 0;
        }
    }
    sqlite_run_once(db, "COMMIT;");
    return seconds_since(start);
}

void BM_StoreBurstAgainstRawInserts(benchmark::State& state) {
    tw_test::temp_dir_t tmp;
    const std::string store_file = tmp / "store.db";
    const std::string raw_file = tmp / "raw.db";
    double store_total = 0;
    double raw_total = 0;
    double as_store_total = 0;
    long batches_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto threats = make_threats();
        fresh(store_file);
        boost::asio::io_context io;
        no_delegate_t delegate;
        tw_threats_store_t store(io, delegate);
        auto db = std::make_shared<counting_db_t>(
            std::make_shared<tw_threats_data_base_sqlite_t>(store_file, wal, normal, false));
        int answered = 0;
        double store_seconds = 0;
        state.ResumeTiming();

        boost::asio::post(io, [&] {
            store.use_database(db);
            const auto start = std::chrono::steady_clock::now();
            for (const auto& threat : threats) {
                store.async_store(0, threat, [&, start](const boost::system::error_code& e, long, std::uint64_t) {
                    if (e) std::abort();
                    if (++answered == threat_count) {
                        store_seconds = seconds_since(start);
                        io.stop();
                    }
                });
            }
        });
        io.run();
        store.stop();
        store_total += store_seconds;
        const long batch = std::max(1L, threat_count / std::max(1L, db->batches));
        batches_total += db->batches;
        raw_total += raw_inserts(raw_file, threats, batch, false);
        as_store_total += raw_inserts(raw_file, threats, batch, true);
    }
    const double ratio = raw_total / store_total;
    state.counters["store_ms"] = store_total * 1000 / static_cast<double>(state.iterations());
    state.counters["raw_ms"] = raw_total * 1000 / static_cast<double>(state.iterations());
    state.counters["mean_batch"] =
        static_cast<double>(threat_count) * static_cast<double>(state.iterations()) / static_cast<double>(batches_total);
    state.counters["ratio"] = ratio;
    state.counters["same_sql_ratio"] = as_store_total / store_total;
    std::printf("raw inserts / store at %d threats: %.2f (goal >= 0.9), mean batch %.0f; raw with the store's "
                "savepoints and lookups / store: %.2f\n",
                threat_count, ratio, state.counters["mean_batch"].value, as_store_total / store_total);
}
BENCHMARK(BM_StoreBurstAgainstRawInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// Arg 0: nobody reads the copy; 1: a reader waits, the store's thread syncs it.
void BM_OneStoreAtATimeBesideTheUsersCopy(benchmark::State& state) {
    const bool read = state.range(0) != 0;
    constexpr int filled = 10000;
    constexpr int stores = 2000;
    const auto threats = make_threats(filled + stores);
    std::vector<double> answer_us, held_us, sql_us;
    for (auto _ : state) {
        state.PauseTiming();
        tw_test::temp_dir_t tmp;
        const std::string file = tmp / "threats.db";
        fresh(file);
        boost::asio::io_context io;
        no_delegate_t delegate;
        tw_threats_store_t store(io, delegate);
        const auto db =
            std::make_shared<counting_db_t>(std::make_shared<tw_threats_data_base_sqlite_t>(file, wal, normal, false));
        std::unique_ptr<tw_sqlite_copy_t> copy;
        std::uint64_t ticket = 0;
        clock_t_::time_point asked{};
        int next = 0;
        state.ResumeTiming();

        std::function<void()> store_next;
        // The copy's sync told: the row is in the copy; the next store goes.
        const auto served = [&] {
            if (ticket == 0 || copy->synced() < ticket) return;
            held_us.push_back(std::chrono::duration<double, std::micro>(clock_t_::now() - asked).count());
            ticket = 0;
            boost::asio::post(io, store_next);
        };
        store_next = [&] {
            if (next == filled + stores) return io.stop();
            const bool timed = next >= filled;
            // The copy is read only while the timed stores go.
            if (next == filled) copy->want(read);
            asked = clock_t_::now();
            store.async_store(0, threats[static_cast<std::size_t>(next++)],
                              [&, timed](const boost::system::error_code& e, long, std::uint64_t copy_ticket) {
                                  if (e) std::abort();
                                  if (timed)
                                      answer_us.push_back(
                                          std::chrono::duration<double, std::micro>(clock_t_::now() - asked).count());
                                  if (timed && copy_ticket != 0) {
                                      ticket = copy_ticket;
                                      return served();
                                  }
                                  boost::asio::post(io, store_next);
                              });
        };
        boost::asio::post(io, [&] {
            copy = std::make_unique<tw_sqlite_copy_t>(io, file, tw_threats_db_copy_plan(), served);
            store.use_database(db, copy->writer());
            store_next();
        });
        // The copy's worker posts from its own thread: the loop waits for it.
        const auto busy = boost::asio::make_work_guard(io);
        io.run();
        state.PauseTiming();
        store.stop();
        copy.reset();
        sql_us.insert(sql_us.end(), db->batch_us.end() - std::min<std::ptrdiff_t>(stores, std::ssize(db->batch_us)),
                      db->batch_us.end());
        state.ResumeTiming();
    }
    state.counters["answer_p50_us"] = percentile(answer_us, 0.5);
    state.counters["answer_p99_us"] = percentile(answer_us, 0.99);
    state.counters["sql_p50_us"] = percentile(sql_us, 0.5);
    if (read) {
        state.counters["in_copy_p50_us"] = percentile(held_us, 0.5);
        state.counters["in_copy_p99_us"] = percentile(held_us, 0.99);
    }
}
BENCHMARK(BM_OneStoreAtATimeBesideTheUsersCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
