// The users' copy of one of the daemon's databases. The database itself is
// private (core/sqlite_private.h); sessions of other users than root read a
// copy of it: an SQLite file of the same schema in rollback-journal mode,
// mode 0644, owned by root, next to the database under a fixed name
// (tw_sqlite_copy_path). Whatever a user does to the copy (any lock, held as
// long as it likes) reaches neither the database nor root's requests.
//
// Keeping it in step. A sync brings the copy up to what the database holds:
// on a connection of its own whose main database is the private file and
// which has the copy attached as "copy", the plan's statements run in one
// transaction (reads of the database are reads of committed rows in WAL
// mode and never take its write lock). Every ticket `ask` hands out is
// served by a sync begun after it was asked, so a row committed before the
// ask is in the copy once `synced` reaches the ticket. The first job builds
// the copy whole from the database (what the daemon finds in the file at
// start that an old copy lacks is in it then).
//
// A user's lock on the copy. A sync waits for the lock at most
// tw_sqlite_copy_wait per try; then it tries again until the rebuild
// interval since the last rebuild has passed (tw_sqlite_copy_rebuild_interval,
// from the measured time of the last one), and then rebuilds the copy
// whole: `VACUUM INTO` a fresh file made with O_EXCL in the database's
// directory (root's), renamed over the copy's name. A reader that keeps the
// old copy open keeps its inode: a descriptor of each superseded copy is
// kept and the file truncated after tw_sqlite_copy_grace, so old copies pin
// no disk, and a reader of one gets an error instead of stale rows (and
// finds everything once it opens the name again).
//
// Who pays for a rebuild a lock forced (tw_sqlite_copy_charge_rebuild): the
// uid of the process holding a lock on the copy, as the kernel tells it
// (F_GETLK). That uid's memory budget (tw_uid_budgets_t, handed down from
// the ledger) is charged the bytes of the fresh copy, the disk its lock
// keeps (the superseded copy it pinned stays until the grace ends), from the
// rebuild until the superseded copy is emptied, whatever the budget says:
// the rebuild is done, and the holder's own queued work then finds less
// room. Its Warning goes in its share of the log. Root's lock charges
// nothing (root's lock on the copy is root's own business). A holder the
// kernel does not name (an open file description's lock, a process gone or
// in another pid namespace) is the users' common share: what such locks
// cost is bounded by the rebuild interval (at most a tenth of the copy's
// time), and the Warning says a rebuild happened behind an unknown process.
//
// The writer's side (writer_t). The thread that commits to the database
// may keep the copy in step itself, right after each commit: it asks a
// ticket (before it answers the commit's requests, which carry it on) and
// then serves it, syncing on its own thread when the copy's worker is not
// using the copy and nothing keeps it from writing the copy at once (no
// wait at all: a user's lock on the copy never holds the writer), else
// leaving it to the worker's next sync. So the notifications of a commit
// wait neither for the worker to wake nor for a trip through the loop.
// Only while a reader waits for the database's commits (`want`): a copy no
// client reads costs the writer nothing.
//
// Appended rows. A database whose tables only ever grow by rows under a
// rising key (plan_t::appending) lets its writer hand its own connection
// (source_t): the writer's sync then reads the rows above the copy's newest
// of each table on that connection, whose cache holds the pages it has just
// committed, and inserts them through a connection of the copy alone. The
// copy's own connection reads the database's file again after every commit
// of another connection (WAL mode drops its cache then), which made each
// sync twice the work. The rule of what a sync copies is the same either
// way (the rows above the copy's newest, whoever wrote them), and the
// worker's sync keeps the plan's statements.
//
// Threads: construction, `ask`, `want`, `synced` and the callbacks on the
// I/O thread (asserted), `stop` there too or at teardown once the loop has
// stopped (the services stop from their destructors); a writer_t on any
// thread. The copy's work runs on a worker thread of its own (or the
// writer's, which never waits for the copy), so no wait on the copy holds
// any thread that serves requests. A sync or
// rebuild that fails for another reason is logged at Error and ends its
// tickets all the same: nobody waits on a copy that cannot be written (a
// client's read then fails, and it reopens the file). After `stop` (or
// destruction) no callback runs, superseded copies are truncated and their
// holders' charges given back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "core/client_budget.h"
#include "core/sqlite.h"

// How long a sync waits for a user's lock on the copy before it tries again.
inline constexpr std::chrono::milliseconds tw_sqlite_copy_wait{1000};
// A reader holds the copy's lock for one read: before a sync waits as above
// (from 100 ms on), it tries this many times this far apart without waiting,
// so a read under way costs the notifications behind it about what it lasts.
inline constexpr int tw_sqlite_copy_quick_tries = 10;
inline constexpr std::chrono::milliseconds tw_sqlite_copy_quick_gap{1};
// How long a superseded copy stays readable: a reader in the middle of a
// read finishes it.
inline constexpr std::chrono::milliseconds tw_sqlite_copy_grace{2000};
// A copy is rebuilt at most once per this floor, and per this many times
// the last rebuild took: a user who locks every fresh copy makes the daemon
// spend at most a tenth of its copy's time on rebuilds.
inline constexpr std::chrono::milliseconds tw_sqlite_copy_rebuild_floor{1000};
inline constexpr int tw_sqlite_copy_rebuild_factor = 10;

// The wait between two rebuilds after one that took `last`.
std::chrono::milliseconds tw_sqlite_copy_rebuild_interval(std::chrono::steady_clock::duration last);

// The copy of `database`: its name with ".view" before ".db"
// (vorlo.threats.db: vorlo.threats.view.db; vorlo.threats_2.db:
// vorlo.threats_2.view.db).
boost::filesystem::path tw_sqlite_copy_path(const boost::filesystem::path& database);

// What a rebuild forced by a lock on the copy cost, and whose lock it was.
struct tw_sqlite_copy_rebuild_t {
    // The uid of the process holding a lock on the copy; none when the
    // kernel named none (the users' common share pays).
    std::optional<uid_t> holder;
    std::chrono::steady_clock::duration took{};
    // The size of the fresh copy.
    std::uint64_t bytes = 0;
};

// What the forced rebuilds of one copy hold of their holders' budgets: per
// holder uid, the bytes of the fresh copies its locks forced whose
// superseded copies are not emptied yet. I/O thread, like the copy.
class tw_sqlite_copy_charges_t {
public:
    explicit tw_sqlite_copy_charges_t(tw_uid_budgets_t budgets) : budgets_(std::move(budgets)) {}

    // The budgets the rebuilds from now on are charged to; what is held
    // stays on the budgets that hold it.
    void charge_to(tw_uid_budgets_t budgets) { budgets_ = std::move(budgets); }

    // Gives back what `rebuild` was charged: its superseded copy is emptied.
    void give_back(const tw_sqlite_copy_rebuild_t& rebuild);
    // Gives back everything, through each budget inside the loop; at
    // teardown, once the loop has stopped, by letting the budgets go
    // (tw_level_charge_t::let_go).
    void clear(bool in_loop);

private:
    friend void tw_sqlite_copy_charge_rebuild(const std::string& prefix, const tw_sqlite_copy_rebuild_t& rebuild,
                                              tw_sqlite_copy_charges_t& charges);

    tw_uid_budgets_t budgets_;
    std::map<uid_t, tw_level_charge_t> held_;
};

// The one place a forced rebuild is charged, on the I/O thread. Logs at
// Warning, once per rebuild, whose lock forced it and what it took, the
// line in the holder's share of the log, and charges a holder other than
// root the fresh copy's bytes on `charges`, whatever its budget says.
void tw_sqlite_copy_charge_rebuild(const std::string& prefix, const tw_sqlite_copy_rebuild_t& rebuild,
                                   tw_sqlite_copy_charges_t& charges);

class tw_sqlite_copy_t {
    class impl_t;

public:
    // A table that only ever grows by rows under a key above every key
    // before (an INTEGER PRIMARY KEY AUTOINCREMENT, or a column that follows
    // one).
    struct append_t {
        std::string table;
        std::string key;
    };
    struct plan_t {
        // Put in front of its log lines ("Threats database: ").
        std::string prefix;
        // The sync's statements, run in this order in one transaction.
        std::vector<std::string> sync;
        // Tables of the database that no copy holds (a sync copies only the
        // tables its statements name; a copy built whole drops these).
        std::vector<std::string> private_tables = {};
        // The tables `sync` appends to, in its order, when that is all it
        // does (a writer with a source_t then appends them itself).
        std::vector<append_t> appends = {};

        // The plan of a database whose copied tables only grow: each sync
        // adds, table by table in this order, the rows above the copy's
        // newest key.
        static plan_t appending(std::string prefix, std::vector<append_t> appends,
                                std::vector<std::string> private_tables = {});
    };
    class source_t;
    // I/O thread: a sync ended; `synced()` has grown.
    using synced_t = std::function<void()>;

    // Rebuilds its users' locks force are charged to the holders' budgets
    // from `budgets` (empty: only logged).
    tw_sqlite_copy_t(boost::asio::io_context& io, const boost::filesystem::path& database, plan_t plan,
                     synced_t on_synced, tw_uid_budgets_t budgets = {});
    ~tw_sqlite_copy_t();  // stop()
    tw_sqlite_copy_t(const tw_sqlite_copy_t&) = delete;
    tw_sqlite_copy_t& operator=(const tw_sqlite_copy_t&) = delete;

    // The side of the thread that commits to the database. Any thread; a
    // writer of a stopped or destroyed copy asks nothing and serves nothing.
    class writer_t {
    public:
        // Right after a commit: a ticket that a sync begun after this call
        // serves, handed on with the commit's answers; 0 while no reader
        // waits (`want`).
        std::uint64_t ask() const;
        // Then: syncs here when the copy's worker is not using the copy and
        // the copy can be written without any wait, else leaves the ticket
        // to a sync of the worker. Either way the ticket asked before is
        // served, and `synced` grows on the I/O thread. With the committing
        // connection's `source` (on the thread that uses that connection,
        // outside any transaction of it), a plan of appends reads the rows
        // there.
        void serve(source_t* source = nullptr) const;

    private:
        friend class tw_sqlite_copy_t;
        explicit writer_t(std::weak_ptr<impl_t> impl) : impl_(std::move(impl)) {}
        std::weak_ptr<impl_t> impl_;
    };

    // The budgets the rebuilds its users' locks force from now on are
    // charged to: a copy made before its budgets were known (the database
    // opened before the sessions' ledger was there) is charged all the same.
    // I/O thread, or while the loop does not run.
    void charge_rebuilds_to(tw_uid_budgets_t budgets);
    // The copy's path, as clients are told it.
    const std::string& path() const;
    // A ticket that a sync begun after this call serves; starts one.
    std::uint64_t ask();
    // Whether a reader of the copy waits for the database's commits; the
    // writer keeps the copy in step only while one does (none at first).
    void want(bool wanted);
    // The highest ticket served. Tickets are numbered across every copy, so
    // one asked of a copy since replaced is served by the new copy's first
    // sync.
    std::uint64_t synced() const;
    writer_t writer() const;
    void stop();

private:
    std::shared_ptr<impl_t> impl_;
};

// The committing connection's side of a writer's sync of appended rows:
// its statements that read, in one read transaction, the rows above a key
// of each table the plan appends. Made by the owner of that connection,
// kept no longer than it and used on its thread alone.
class tw_sqlite_copy_t::source_t {
public:
    source_t(sqlite3* db, const std::vector<append_t>& appends);
    ~source_t();
    source_t(const source_t&) = delete;
    source_t& operator=(const source_t&) = delete;

private:
    friend class tw_sqlite_copy_t::impl_t;
    sqlite3* const db_;
    std::vector<tw_sqlite_statement_t> begin_end_;
    // One per append, in the plan's order: the rows above ?1 by key.
    std::vector<tw_sqlite_statement_t> rows_;
};

// What one client is sent that names rows of the database, held until the
// users' copy it reads holds them: in the order they were made, each with
// the copy's ticket it waits for (tw_sqlite_copy_t::ask; 0 waits for
// nothing but what is held before it). I/O thread, like the copy.
class tw_copy_held_t {
public:
    // Runs `send` now when nothing is held and the copy has served
    // `ticket` (`synced`); else holds it behind the others. True when it
    // was held.
    bool send_or_hold(std::uint64_t ticket, std::uint64_t synced, std::function<void()> send) {
        if (held_.empty() && ticket <= synced) {
            send();
            return false;
        }
        held_.emplace_back(ticket, std::move(send));
        return true;
    }
    // Sends, in order, what the copy has served (everything with `all`: the
    // copy is gone). True when nothing is left held.
    bool release(std::uint64_t synced, bool all) {
        while (!held_.empty() && (all || held_.front().first <= synced)) {
            const std::function<void()> send = std::move(held_.front().second);
            held_.pop_front();
            send();
        }
        return held_.empty();
    }
    bool empty() const { return held_.empty(); }
    void clear() { held_.clear(); }

private:
    std::deque<std::pair<std::uint64_t, std::function<void()>>> held_;
};
