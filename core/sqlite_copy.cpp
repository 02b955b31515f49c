#include "core/sqlite_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/sqlite.h"
#include "core/turn_worker.h"

namespace {

using clock_t_ = std::chrono::steady_clock;

// Tickets of every copy: a sync serves each one asked before it began, so a
// ticket asked of a copy since replaced is served by its successor's first
// sync (that copy's database, and its rows, are gone).
std::atomic<std::uint64_t> tickets_asked{0};

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
    throw tw_db_error_t(what + " '" + name + "': " + std::strerror(error));
}

// The uid of the process holding a lock on the file at `fd` that keeps a
// writer out; none when there is none or it cannot be told.
std::optional<uid_t> lock_holder_uid(int fd) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(query.l_pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// Makes a kept statement ready for its next run, however its step ended.
struct reset_guard_t {
    sqlite3_stmt* stmt;
    ~reset_guard_t() { sqlite3_reset(stmt); }
};

// Rolls back an open transaction of `db` on the way out of a failed sync.
struct rollback_guard_t {
    sqlite3* db;
    ~rollback_guard_t() {
        if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
};

}  // namespace

std::chrono::milliseconds tw_sqlite_copy_rebuild_interval(clock_t_::duration last) {
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(last * tw_sqlite_copy_rebuild_factor);
    return std::max(tw_sqlite_copy_rebuild_floor, scaled);
}

boost::filesystem::path tw_sqlite_copy_path(const boost::filesystem::path& database) {
    std::string name = database.string();
    const std::string tail = ".db";
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        name.resize(name.size() - tail.size());
    return boost::filesystem::path(name + ".view.db");
}

void tw_sqlite_copy_charge_rebuild(const std::string& prefix, const tw_sqlite_copy_rebuild_t& rebuild,
                                   tw_sqlite_copy_charges_t& charges) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rebuild.took).count();
    // The line is the holder's, in its share of the log.
    CF_LOG_USER(CF_WARNING, rebuild.holder.value_or(0),
                prefix << "The users' copy was rebuilt behind a lock held by "
                       << (rebuild.holder ? "uid " + std::to_string(*rebuild.holder)
                                          : std::string("an unknown process (the users' common share)"))
                       << ": " << ms << " ms, " << rebuild.bytes << " bytes");
    if (!rebuild.holder || *rebuild.holder == 0 || !charges.budgets_ || rebuild.bytes == 0) return;
    const auto [it, fresh] = charges.held_.try_emplace(*rebuild.holder);
    if (fresh) it->second.charge_to(charges.budgets_(*rebuild.holder));
    it->second.hold(it->second.bytes() + rebuild.bytes);
}

void tw_sqlite_copy_charges_t::give_back(const tw_sqlite_copy_rebuild_t& rebuild) {
    if (!rebuild.holder) return;
    const auto it = held_.find(*rebuild.holder);
    if (it == held_.end()) return;
    tw_level_charge_t& level = it->second;
    level.hold(level.bytes() - std::min(level.bytes(), rebuild.bytes));
    // The holder's budget goes with its last charge.
    if (level.bytes() == 0) held_.erase(it);
}

void tw_sqlite_copy_charges_t::clear(bool in_loop) {
    if (!in_loop)
        for (auto& [uid, level] : held_) level.let_go();
    held_.clear();
}

class tw_sqlite_copy_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    impl_t(boost::asio::io_context& io, const boost::filesystem::path& database, plan_t plan, synced_t on_synced,
           tw_uid_budgets_t budgets)
        : io_(io),
          database_(database.string()),
          copy_(tw_sqlite_copy_path(database)),
          path_(copy_.string()),
          plan_(std::move(plan)),
          on_synced_(std::move(on_synced)),
          charges_(std::move(budgets)),
          worker_(io, tw_turn_worker_t::idle_t::end_thread) {}

    void start() {
        CF_ASSERT_IO_THREAD(io_);
        ask();
    }

    const std::string& path() const { return path_; }

    std::uint64_t ask() {
        CF_ASSERT_IO_THREAD(io_);
        const std::uint64_t ticket = ++tickets_asked;
        if (!stopped_ && !queued_.exchange(true)) submit([this] { sync_job(); });
        return ticket;
    }

    void want(bool wanted) {
        CF_ASSERT_IO_THREAD(io_);
        wanted_.store(wanted);
    }

    // On the I/O thread, or while the loop does not run (the sessions'
    // server is made beside the engines): nothing else touches the charges.
    void charge_rebuilds_to(tw_uid_budgets_t budgets) { charges_.charge_to(std::move(budgets)); }

    // ---- the writer's thread ----

    std::uint64_t writer_ask() const { return wanted_.load() ? ++tickets_asked : 0; }

    void writer_serve(source_t* source) {
        {
            // The worker's sync waits for a user's lock with the copy in
            // hand: the writer then leaves the ticket to it.
            const std::unique_lock lock(mutex_, std::try_to_lock);
            if (lock && !closed_ && attached_) {
                const std::uint64_t ticket = tickets_asked.load();
                const bool appends = source && !plan_.appends.empty();
                if (appends ? append_without_wait(*source) : sync_without_wait()) return post_synced(ticket);
            }
        }
        boost::asio::post(io_, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (self && !self->stopped_) self->ask();
        });
    }

    std::uint64_t synced() const {
        CF_ASSERT_IO_THREAD(io_);
        return synced_;
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        wanted_.store(false);
        worker_.stop();
        // The worker has ended; a writer in the middle of a sync finishes it.
        const std::lock_guard lock(mutex_);
        closed_ = true;
        for (superseded_t& old : superseded_) truncate(old);
        superseded_.clear();
        sync_statements_.clear();
        close_direct();
        connection_.close();
        // The owner stops the copy in the loop, or from its destructor once
        // the loop has stopped, where the budgets' accounts may not be asked.
        charges_.clear(io_.get_executor().running_in_this_thread());
    }

private:
    struct superseded_t {
        tw_fd_t fd;
        clock_t_::time_point due;
        // The forced rebuild that superseded it, charged to its holder
        // until the copy is emptied.
        std::optional<tw_sqlite_copy_rebuild_t> forced;
    };

    // I/O thread: a job for the worker. Its outcome comes back by its own
    // post, so it has nothing for the worker to hand back.
    void submit(std::function<void()> work) { worker_.submit(0, std::move(work), [] {}); }

    // ---- worker ----

    void sync_job() {
        queued_.store(false);
        std::uint64_t ticket = 0;
        {
            const std::lock_guard lock(mutex_);
            ticket = tickets_asked.load();
            try {
                tidy();
                if (!connection_.handle()) {
                    open();
                    rebuild(false);
                } else {
                    sync_or_rebuild();
                }
            } catch (const std::exception& e) {
                CF_LOG(CF_ERROR, plan_.prefix << "The users' copy is not in step: " << cf_exception_text(e));
                try_rebuild();
            }
        }
        // Told once the copy is let go: the writer of the commit that
        // follows finds it free.
        post_synced(ticket);
    }

    // Tickets up to `ticket` are served: told on the I/O thread.
    void post_synced(std::uint64_t ticket) {
        boost::asio::post(io_, [weak = weak_from_this(), ticket] {
            const auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->synced_ = std::max(self->synced_, ticket);
            if (self->on_synced_) self->on_synced_();
        });
    }

    void open() {
        connection_.open(database_);
        connection_.set_busy_handler(tw_sqlite_copy_wait);
    }

    // One sync that meets a lock gives up at once (no busy handler, so no
    // wait and no line): false.
    bool sync_without_wait() {
        sqlite3_busy_handler(connection_.handle(), nullptr, nullptr);
        const bool done = sync_once(false);
        connection_.set_busy_handler(tw_sqlite_copy_wait);
        return done;
    }

    // Brings the copy up to the database: a few quick tries (a reader's
    // lock goes within them); under a user's lock, tries again until a
    // rebuild is due, and rebuilds.
    void sync_or_rebuild() {
        for (int i = 0; i < tw_sqlite_copy_quick_tries && !sync_statements_.empty(); ++i) {
            if (i > 0) boost::this_thread::sleep_for(boost::chrono::milliseconds(tw_sqlite_copy_quick_gap.count()));
            if (sync_without_wait()) return;
        }
        for (;;) {
            try {
                sync_once();
                return;
            } catch (const tw_db_busy_error_t&) {
                // The copy's lock: another try, or the rebuild once it is due.
            }
            if (clock_t_::now() >= next_rebuild_) return rebuild(true);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_rebuild_ - clock_t_::now());
            boost::this_thread::sleep_for(boost::chrono::milliseconds(std::min(left, tw_sqlite_copy_wait).count()));
        }
    }

    // BEGIN, the plan's statements and COMMIT, prepared at the first sync
    // of an attached copy and kept until it is detached: a sync runs on
    // every notification a user waits for. With `may_wait`, a lock is waited
    // for (the connection's busy handler) and a failure thrown; without, the
    // sync is given up at the first result that is not a success (a lock, or
    // a failure the worker's sync then meets and reports): false.
    bool sync_once(bool may_wait = true) {
        // A copy left detached by a failed rebuild is rebuilt, never reported in step.
        if (!attached_) throw tw_db_error_t("The users' copy is not attached");
        if (sync_statements_.empty()) {
            // Prepared by the worker's first sync, which may wait.
            if (!may_wait) return false;
            std::vector<tw_sqlite_statement_t> statements;
            statements.emplace_back(connection_.handle(), "BEGIN;");
            for (const std::string& sql : plan_.sync) statements.emplace_back(connection_.handle(), sql);
            statements.emplace_back(connection_.handle(), "COMMIT;");
            sync_statements_ = std::move(statements);
        }
        rollback_guard_t guard{connection_.handle()};
        for (tw_sqlite_statement_t& statement : sync_statements_) {
            const reset_guard_t reset{statement.handle()};
            if (may_wait)
                statement.step();
            else if (sqlite3_step(statement.handle()) != SQLITE_DONE)
                return false;
        }
        return true;
    }

    // The writer's sync of a plan of appends: in one transaction of the
    // copy's own connection, each table's rows above the copy's newest key,
    // read in one read transaction of `source`. Gives up (false) at the
    // first step that does not succeed at once, as sync_without_wait; what
    // fails for good is then the worker's to meet and report.
    bool append_without_wait(source_t& source) {
        if (source.rows_.size() != plan_.appends.size()) return false;
        try {
            if (!direct_.handle()) open_direct(source);
        } catch (const std::exception&) {
            close_direct();
            return false;
        }
        const auto done = [](tw_sqlite_statement_t& statement) {
            const reset_guard_t reset{statement.handle()};
            return sqlite3_step(statement.handle()) == SQLITE_DONE;
        };
        rollback_guard_t copy_guard{direct_.handle()};
        if (!done(direct_statements_->begin)) return false;
        // The source's read transaction ends however the sync does.
        struct read_end_t {
            source_t& source;
            ~read_end_t() {
                if (sqlite3_get_autocommit(source.db_)) return;
                const reset_guard_t reset{source.begin_end_[1].handle()};
                sqlite3_step(source.begin_end_[1].handle());
            }
        } read_end{source};
        if (!done(source.begin_end_[0])) return false;
        for (std::size_t i = 0; i < plan_.appends.size(); ++i) {
            sqlite3_stmt* const newest = direct_statements_->tables[i].newest.handle();
            sqlite3_stmt* const insert = direct_statements_->tables[i].insert.handle();
            sqlite3_stmt* const rows = source.rows_[i].handle();
            std::int64_t key = 0;
            {
                const reset_guard_t reset{newest};
                if (sqlite3_step(newest) != SQLITE_ROW) return false;
                key = sqlite3_column_int64(newest, 0);
            }
            const reset_guard_t reset_rows{rows};
            if (sqlite3_bind_int64(rows, 1, key) != SQLITE_OK) return false;
            const int columns = sqlite3_column_count(rows);
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
                const reset_guard_t reset_insert{insert};
                for (int c = 0; c < columns; ++c)
                    if (sqlite3_bind_value(insert, c + 1, sqlite3_column_value(rows, c)) != SQLITE_OK) return false;
                if (sqlite3_step(insert) != SQLITE_DONE) return false;
            }
            if (rc != SQLITE_DONE) return false;
        }
        return done(direct_statements_->commit);
    }

    // The copy's connection of its own, with its statements.
    void open_direct(const source_t& source) {
        direct_.open(path_);
        sqlite3* db = direct_.handle();
        // As the worker's attached copy: a journal in memory and no sync
        // (a copy a crash cut short is rebuilt at the next start).
        sqlite_run_once(db, "PRAGMA journal_mode=MEMORY;");
        sqlite_run_once(db, "PRAGMA synchronous=OFF;");
        direct_statements_t statements{{db, "BEGIN EXCLUSIVE;"}, {db, "COMMIT;"}, {}};
        for (std::size_t i = 0; i < plan_.appends.size(); ++i) {
            const append_t& append = plan_.appends[i];
            std::string values;
            for (int c = 0; c < sqlite3_column_count(source.rows_[i].handle()); ++c) values += c ? ",?" : "?";
            statements.tables.push_back(
                {{db, "SELECT IFNULL(MAX(" + append.key + "), 0) FROM main." + append.table + ";"},
                 {db, "INSERT INTO main." + append.table + " VALUES (" + values + ");"}});
        }
        direct_statements_ = std::move(statements);
    }

    // Statements first: a connection closes once they are finalized.
    void close_direct() noexcept {
        direct_statements_.reset();
        direct_.close();
    }

    void try_rebuild() {
        try {
            if (!connection_.handle()) open();
            rebuild(false);
        } catch (const std::exception& e) {
            CF_LOG(CF_ERROR, plan_.prefix << "The users' copy cannot be rebuilt: " << cf_exception_text(e));
        }
    }

    // The copy made whole again from the database, under its name.
    void rebuild(bool forced) {
        const auto start = clock_t_::now();
        const boost::filesystem::path parent = copy_.has_parent_path() ? copy_.parent_path() : ".";
        const tw_fd_t dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!dir) fail("Cannot open the database's directory", parent.string(), errno);
        const std::string name = copy_.filename().string();
        const std::string fresh = name + ".new";
        // A fresh file of the daemon's own: a name left by a run cut short goes first.
        if (::unlinkat(dir.get(), fresh.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot remove", fresh, errno);
        // Private until the tables kept from users are out of it.
        const tw_fd_t fresh_fd(
            ::openat(dir.get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fresh_fd || ::fchmod(fresh_fd.get(), 0600) != 0) fail("Cannot create the users' copy", fresh, errno);
        try {
            tw_sqlite_statement_t vacuum(connection_.handle(), "VACUUM main INTO ?;");
            vacuum.bind_text(1, (parent / fresh).string());
            vacuum.step();
            drop_private_tables((parent / fresh).string());
            if (::fchmod(fresh_fd.get(), 0644) != 0) fail("Cannot open the users' copy to users", fresh, errno);
        } catch (...) {
            ::unlinkat(dir.get(), fresh.c_str(), 0);
            throw;
        }
        // Whose lock forced it, asked while the old copy is still the one at the name.
        tw_fd_t old(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (old && (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode))) old.reset();
        const std::optional<uid_t> holder = forced && old ? lock_holder_uid(old.get()) : std::nullopt;
        detach();
        if (::renameat(dir.get(), fresh.c_str(), dir.get(), name.c_str()) != 0) {
            const int error = errno;
            ::unlinkat(dir.get(), fresh.c_str(), 0);
            attach();
            fail("Cannot put the users' copy in place", name, error);
        }
        attach();
        const auto took = clock_t_::now() - start;
        next_rebuild_ = clock_t_::now() + tw_sqlite_copy_rebuild_interval(took);
        std::optional<tw_sqlite_copy_rebuild_t> cost;
        if (forced) {
            struct stat made {};
            cost = tw_sqlite_copy_rebuild_t{holder, took, 0};
            if (::fstat(fresh_fd.get(), &made) == 0) cost->bytes = static_cast<std::uint64_t>(made.st_size);
            // Charged before its give-back can be posted: the superseded
            // copy's tidy comes later on this worker.
            boost::asio::post(io_, [weak = weak_from_this(), cost = *cost] {
                const auto self = weak.lock();
                if (self && !self->stopped_) tw_sqlite_copy_charge_rebuild(self->plan_.prefix, cost, self->charges_);
            });
        }
        if (old) {
            superseded_.push_back({std::move(old), clock_t_::now() + tw_sqlite_copy_grace, cost});
            plan_tidy();
        }
    }

    // The plan's private tables dropped from the fresh copy at `fresh`, the
    // pages they held zeroed: a reader finds neither them nor their bytes.
    void drop_private_tables(const std::string& fresh) {
        if (plan_.private_tables.empty()) return;
        sqlite3* db = connection_.handle();
        {
            tw_sqlite_statement_t attach(db, "ATTACH DATABASE ? AS fresh;");
            attach.bind_text(1, fresh);
            attach.step();
        }
        try {
            sqlite_run_once(db, "PRAGMA fresh.journal_mode=MEMORY;");
            sqlite_run_once(db, "PRAGMA fresh.secure_delete=ON;");
            for (const std::string& table : plan_.private_tables)
                sqlite_run_once(db, "DROP TABLE IF EXISTS fresh." + table + ";");
        } catch (...) {
            sqlite_run_once(db, "DETACH DATABASE fresh;");
            throw;
        }
        sqlite_run_once(db, "DETACH DATABASE fresh;");
    }

    void attach() {
        tw_sqlite_statement_t attach(connection_.handle(), "ATTACH DATABASE ? AS copy;");
        attach.bind_text(1, path_);
        attach.step();
        attached_ = true;
        // The journal in memory: a sync that fails is rolled back all the
        // same, and one cut short by the daemon's end is of no matter (the
        // copy is rebuilt at the next start), so a journal file created and
        // removed at each sync would be pure cost. Readers still find a
        // rollback-journal database.
        sqlite_run_once(connection_.handle(), "PRAGMA copy.journal_mode=MEMORY;");
        // A copy lost in a crash is rebuilt at the next start.
        sqlite_run_once(connection_.handle(), "PRAGMA copy.synchronous=OFF;");
    }

    void detach() {
        sync_statements_.clear();
        // Its file is the copy being replaced.
        close_direct();
        if (!attached_) return;
        sqlite_run_once(connection_.handle(), "DETACH DATABASE copy;");
        attached_ = false;
    }

    // Truncates the superseded copies whose grace has passed.
    void tidy_job() {
        const std::lock_guard lock(mutex_);
        tidy();
    }
    void tidy() {
        const auto now = clock_t_::now();
        while (!superseded_.empty() && superseded_.front().due <= now) {
            truncate(superseded_.front());
            if (const auto forced = superseded_.front().forced) {
                boost::asio::post(io_, [weak = weak_from_this(), forced = *forced] {
                    const auto self = weak.lock();
                    if (self && !self->stopped_) self->charges_.give_back(forced);
                });
            }
            superseded_.pop_front();
        }
    }

    static void truncate(superseded_t& old) {
        if (::ftruncate(old.fd.get(), 0) != 0)
            CF_LOG(CF_ERROR, "Cannot truncate a superseded users' copy: " << std::strerror(errno));
        old.fd.reset();
    }

    // A tidy once the newest superseded copy's grace has passed.
    void plan_tidy() {
        boost::asio::post(io_, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || self->stopped_) return;
            auto timer = std::make_shared<boost::asio::steady_timer>(self->io_, tw_sqlite_copy_grace);
            timer->async_wait([weak = self->weak_from_this(), timer](const boost::system::error_code& error) {
                const auto me = weak.lock();
                if (error || !me || me->stopped_) return;
                me->submit([raw = me.get()] { raw->tidy_job(); });
            });
        });
    }

    boost::asio::io_context& io_;
    const std::string database_;
    const boost::filesystem::path copy_;
    const std::string path_;
    const plan_t plan_;
    const synced_t on_synced_;
    // A sync job is queued and has not begun (it serves every ticket asked
    // before it begins).
    std::atomic<bool> queued_{false};
    std::atomic<bool> wanted_{false};
    // I/O thread.
    std::uint64_t synced_ = 0;
    bool stopped_ = false;
    tw_sqlite_copy_charges_t charges_;
    // Worker and writer, under the mutex (and the stopping thread once the
    // worker has ended). Closed once stopped: a writer then does nothing.
    std::mutex mutex_;
    bool closed_ = false;
    tw_sqlite_connection_t connection_{plan_.prefix};
    bool attached_ = false;
    std::vector<tw_sqlite_statement_t> sync_statements_;
    // The writer's connection of the copy alone (open_direct), closed with
    // every detach.
    tw_sqlite_connection_t direct_{plan_.prefix};
    struct direct_statements_t {
        // BEGIN EXCLUSIVE: a reader's lock is met before any row is read,
        // not at the commit, which would roll back the rows copied and
        // leave them, and every row after them, to the next commit's try.
        tw_sqlite_statement_t begin;
        tw_sqlite_statement_t commit;
        // Per append, in the plan's order: the copy's newest key, and the
        // insert of one row of the source's columns.
        struct table_t {
            tw_sqlite_statement_t newest;
            tw_sqlite_statement_t insert;
        };
        std::vector<table_t> tables;
    };
    std::optional<direct_statements_t> direct_statements_;
    clock_t_::time_point next_rebuild_{};
    std::deque<superseded_t> superseded_;
    // Declared last, so stopped first: its jobs use everything above. Its
    // thread stays for a while after a sync (tw_turn_worker_linger), so the
    // notifications of a busy time do not each wait for a thread to start.
    tw_turn_worker_t worker_;
};

tw_sqlite_copy_t::tw_sqlite_copy_t(boost::asio::io_context& io, const boost::filesystem::path& database, plan_t plan,
                                   synced_t on_synced, tw_uid_budgets_t budgets)
    : impl_(std::make_shared<impl_t>(io, database, std::move(plan), std::move(on_synced), std::move(budgets))) {
    impl_->start();
}

tw_sqlite_copy_t::~tw_sqlite_copy_t() { stop(); }

const std::string& tw_sqlite_copy_t::path() const { return impl_->path(); }

std::uint64_t tw_sqlite_copy_t::ask() { return impl_->ask(); }

std::uint64_t tw_sqlite_copy_t::synced() const { return impl_->synced(); }

void tw_sqlite_copy_t::want(bool wanted) { impl_->want(wanted); }

void tw_sqlite_copy_t::charge_rebuilds_to(tw_uid_budgets_t budgets) { impl_->charge_rebuilds_to(std::move(budgets)); }

tw_sqlite_copy_t::writer_t tw_sqlite_copy_t::writer() const { return writer_t(impl_); }

std::uint64_t tw_sqlite_copy_t::writer_t::ask() const {
    const auto impl = impl_.lock();
    return impl ? impl->writer_ask() : 0;
}

void tw_sqlite_copy_t::writer_t::serve(source_t* source) const {
    if (const auto impl = impl_.lock()) impl->writer_serve(source);
}

tw_sqlite_copy_t::plan_t tw_sqlite_copy_t::plan_t::appending(std::string prefix, std::vector<append_t> appends,
                                                            std::vector<std::string> private_tables) {
    std::vector<std::string> sync;
    for (const append_t& a : appends)
        sync.push_back("INSERT INTO copy." + a.table + " SELECT * FROM main." + a.table + " WHERE " + a.key +
                       " > (SELECT IFNULL(MAX(" + a.key + "), 0) FROM copy." + a.table + ");");
    return {std::move(prefix), std::move(sync), std::move(private_tables), std::move(appends)};
}

tw_sqlite_copy_t::source_t::source_t(sqlite3* db, const std::vector<append_t>& appends) : db_(db) {
    begin_end_.emplace_back(db, "BEGIN;");
    begin_end_.emplace_back(db, "COMMIT;");
    for (const append_t& a : appends)
        rows_.emplace_back(db, "SELECT * FROM main." + a.table + " WHERE " + a.key + " > ?1 ORDER BY " + a.key + ";");
}

tw_sqlite_copy_t::source_t::~source_t() = default;

void tw_sqlite_copy_t::stop() { impl_->stop(); }
