// The quarantine cache keeps the quarantine index in step with the quarantine
// directories on disk. The paths of every quarantine directory seen are kept
// at all times; the directory and entry rows only while at least one client is
// subscribed (the first subscriber re-reads every known directory).
//
// The cache never touches the disk: what it needs of the file system and what
// it reports go through the delegate passed to each operation (one per
// request). Quarantine thread only, one job at a time; no lock of its own.
//
// Failures are thrown: boost::system::system_error with a vx::ErrorCode or a
// code of the "tw" category for the cache's own refusals, whatever the
// delegate throws, and tw_db_error_t from the index. Each operation's index
// work is one transaction level (nested in the caller's step), rolled back
// when an exception leaves it, so a failed operation leaves the index as it
// was. Entries from the disk or a client handler are checked before they are
// written (an entry id that is a UUID text, an absolute report object, a stat
// with dev and ino, a complete record); a bad one is refused as
// EC_DATA_CORRUPTED and never reaches the index's constraints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/file_key.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "quarantine/qdir_look.h"
#include "quarantine/quarantine_data_base.h"
#include "tarnwick_client_ipc.pb.h"

// Persistent records of directories one user owns, at most: a user names
// directories of its own in discovery requests, and every subscription walks
// every record.
inline constexpr std::size_t tw_quarantine_dirs_per_user = 64;

// Bytes of records the directories of one owner other than root may put into
// the index, summed over all of them (tw_quarantine_row_bytes): every record
// is read from files that owner writes and copied into root's index, and with
// tw_quarantine_dirs_per_user directories of tw_quarantine_user_dir_names
// names at tw_user_info_file_max_size each a user could otherwise make it
// hundreds of gigabytes out of sparse files. 64 MiB is some 16,000 records of
// a few kilobytes, or 64 of the largest. Records past it stay on disk,
// unindexed; root's directories are not counted.
inline constexpr std::uint64_t tw_quarantine_index_bytes_per_user = 64ULL * 1024 * 1024;

// Paths one discovery request of a user may name: each is walked on the one
// quarantine thread, and a request of the largest frame named about a
// million.
inline constexpr std::size_t tw_quarantine_discovery_paths = 1024;

// Path elements one discovery request of a user may have walked in all, its
// paths' own and those their links add (core/path_walk.h counts them): each
// costs the quarantine thread a few system calls, and 1,024 paths of 512
// elements would otherwise cost it seconds per request. Real requests name a
// handful of paths of tens of elements. Past it the request is refused
// (EC_LIMIT_REACHED) before anything of it is recorded.
inline constexpr std::size_t tw_quarantine_discovery_elements = 16384;

// Path elements a discovery walks in one step before it hands the thread to
// the next user, a walk stopped between two elements going on in the user's
// next turn. Root's quarantine subscription with its discovery takes some
// three steps of this thread and a third of a millisecond alone, and waits
// behind one step of each user with work at each of them: 16 elements cost
// about 0.1 ms (an element is an open, a look and a close), where steps of 64
// left root's trip about three times as long beside a user's deep discoveries.
// A path of the deepest a user may walk (tw_walk_max_elements) takes 32
// such steps.
inline constexpr std::size_t tw_quarantine_discovery_step_elements = 16;

// Records a sync reads in one step before it hands the thread to the next
// user, the sync going on in that user's next turn from the directory it
// holds: a record (its info file opened, parsed and checked, its data file
// looked at, its row compared) costs about what four path elements cost a
// walk, so a step of 16 costs about what four of a walk's steps of
// tw_quarantine_discovery_step_elements do, where a user's directory of
// 8,192 records read in one go held everyone for a good part of a second
// (quarantine_index_bench measures both; its longest step, in a directory's
// first sync, is as long with 4 records a step as with 16). A row a sync
// removes at its end counts as a record.
inline constexpr std::size_t tw_quarantine_sync_step_records = 16;

// Names of the directory a sync lists in place of one record: a name read
// costs about a sixteenth of what a record does, so a step lists 256 of
// them and the 8,192 names of a user's directory, listed in one go in some
// 7 ms, take 32 steps.
inline constexpr std::size_t tw_quarantine_sync_names_per_record = 16;

class tw_quarantine_cache_t {
public:
    using path_t = boost::filesystem::path;
    using paths_t = std::vector<path_t>;

    // What one request lends the cache: the file-system side and the
    // collection of what changed.
    class delegate_t {
    public:
        virtual ~delegate_t();

        // Makes the directory recorded at `path` the current one, held by the
        // identity the daemon recorded for it (held_qdir.h), and returns its
        // stat (dev, ino, ctime; uid: its owner), or an empty record when it is
        // not that directory any more or was never recorded.
        virtual vx::FileStat select_qdir(const path_t& path) = 0;
        // Takes the identity of the directory at the canonical `path` as it is
        // now, through the checks of held_qdir.h, records it and makes it
        // current; `expected`, when given, must be that identity. An empty
        // record when nothing usable stands there.
        virtual vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) = 0;
        // Discovery's check of `written`, named by `asker` (0: root): the
        // stat of what the asker may use there, with `canonical` set to its
        // canonical path (also when a root asker's candidate is missing), and
        // the path elements the asker's walk stepped through (its links'
        // included) added to `elements`. Nothing is recorded or made current:
        // adopt_qdir does that.
        virtual vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical,
                                       std::size_t& elements) = 0;
        // find_qdir and adopt_qdir in steps (qdir_look.h), for a discovery
        // that shares the thread out: unless overridden, each is decided at
        // once by the call above.
        virtual std::unique_ptr<tw_qdir_look_t> find_qdir_in_steps(const path_t& written, std::uint32_t asker);
        virtual std::unique_ptr<tw_qdir_look_t> adopt_qdir_in_steps(const path_t& path,
                                                                    const std::optional<tw_file_key_t>& expected);
        // Whether the persistent record of a directory found unusable may go
        // (tw_quarantine_dir_forgettable); false unless overridden.
        virtual bool forgettable(const path_t& path);
        // Applies the requester's operation to the entry in the current
        // directory (may rewrite it); true when the entry still exists.
        virtual bool apply_op(vx::QEntry& entry);
        // Reads an entry of the current directory; throws
        // boost::system::system_error when it cannot.
        virtual std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) = 0;
        // The entry ids of the current directory, sorted in byte order.
        virtual std::vector<std::string> list_uuids() = 0;
        // The current directory's entries, held for a sync that reads them
        // over several steps while other directories become current: unless
        // overridden, read through the two calls above.
        virtual std::unique_ptr<tw_qdir_entries_t> hold_entries();
        // Append the quarantine directories of home directories / volume roots.
        virtual void home_quarantines(paths_t& list) = 0;
        virtual void volume_quarantines(paths_t& list) = 0;
        // True when the current directory belongs to vmon.
        virtual bool is_vmon_quarantine() = 0;
        // May append further candidate directories.
        virtual void candidate_quarantines(paths_t& list);
        // vmon must bring its own entries into the index before the answer.
        virtual void scan_complete();
        // `entry`, indexed from the directory at `dir`, belongs to vmon: the
        // operation goes there. Throws when the requester may not act on it.
        virtual void forward_to_vmon(const vx::QEntry& entry, const path_t& dir);
        virtual void add_changed_id(const tw::QEntryId& id) = 0;
        virtual void quarantine_found(const path_t& path);
        virtual void quarantine_removed(const path_t& path);
        // Whether the entry `uuid` of the directory `dir` (its dev and ino)
        // is held by an operation in flight: a sync then leaves its files and
        // its row as they are. False unless overridden.
        virtual bool held(const vx::FileStat& dir, const std::string& uuid);
        // A directory's sync begun in an index since switched met it: the
        // new index is left as it was for it, and its owner brings it in
        // step later by resync(path, identity). The identity it was taken
        // by. Nothing unless overridden.
        virtual void resync_later(const path_t& path, const std::optional<tw_file_key_t>& identity);
    };

    // What a directory's sync needs between its steps. The syncs in
    // progress of one owner's directories share one ledger: how much the
    // records of that owner the index holds changed through them since the
    // ledger began (tw_quarantine_row_bytes: a row written adds its record's
    // cost, a row rewritten replaces its old record's cost with its new
    // one's, a row removed gives its record's cost back), in all and by
    // directory, so that syncs of one owner's directories that overlap in
    // time never admit more together than the owner's bound.
    struct owner_ledger_t {
        std::int64_t total = 0;
        std::map<tw_file_key_t, std::int64_t> by_dir;
    };
    struct sync_t {
        // The cache it began in (an index switch makes another).
        std::uint64_t cache = 0;
        std::string path;
        vx::FileStat stat;
        std::int64_t quarantine_id = 0;
        std::unique_ptr<tw_qdir_entries_t> entries;
        // Whether the listing is whole and what follows from it was set.
        bool listed = false;
        // The entries to read, those indexed when it began first (with their
        // row), then the new ones (row 0), each group in entry id order; how
        // many were taken.
        std::vector<std::pair<std::string, std::int64_t>> to_read;
        std::size_t read = 0;
        // The rows to remove once every entry was read: those whose entry
        // was not listed, then those read and left out; how many were taken.
        std::vector<std::pair<std::string, std::int64_t>> to_remove;
        std::size_t removed = 0;
        // The owner's share (index_allowance) when it began, what this sync
        // admitted of it, the owner's ledger and its totals then; the
        // records left out.
        std::uint64_t allowance = 0;
        std::uint64_t admitted = 0;
        std::shared_ptr<owner_ledger_t> ledger;
        std::int64_t ledger_others = 0;
        std::size_t left_out = 0;
    };
    // A directory's sync that a pass is to run, not begun yet: it waits for
    // its user's turn to hold a sync in progress (see may_sync below), and
    // is begun from the directory recorded at its path, still of the same
    // identity, in the cache it was found in.
    struct sync_wanted_t {
        std::uint64_t cache = 0;
        std::string path;
        vx::FileStat stat;
        std::int64_t quarantine_id = 0;
    };

    // A discovery between its steps: what the steps share. Made by
    // discovery_begin, kept by the caller.
    struct discovery_t {
        // Whose rights judge the candidates (0: root), and who is told.
        std::uint32_t asker = 0;
        std::uint32_t requester = 0;
        // The candidates as written (the paths named, the quarantine
        // directory's name still to append when `named`); how many were
        // taken, the plain texts of those walked, and the path elements the
        // asker's walks stepped through so far.
        paths_t written;
        bool named = false;
        std::size_t walked = 0;
        std::unordered_set<std::string> seen;
        // The look at the candidate being walked, or recorded, across steps.
        std::unique_ptr<tw_qdir_look_t> looking;
        std::size_t elements = 0;
        // What the walks found (canonical), then with the handlers' additions:
        // the directories to record; how many were.
        paths_t list;
        std::map<path_t, vx::FileStat> found;
        std::size_t recorded = 0;
        // The directories synced, each once whatever path reached it; the
        // sync in progress.
        std::set<tw_file_key_t> synced;
        std::optional<sync_t> syncing;
        bool vmon_seen = false;
    };

    explicit tw_quarantine_cache_t(std::shared_ptr<tw_quarantine_data_base_t> database);

    // From now on every operation asserts that it runs on the worker of
    // `worker` (a task queue; sanitizer builds). Unbound: no check.
    void bind_worker(const void* worker) { worker_ = worker; }

    // The caller's transaction of one step.
    void begin();
    void commit();
    void rollback();
    void set_trace(bool on);

    // One more subscriber, after the index is brought up to date. The count is
    // one per subscribed client: its owner calls subscribe on a client's
    // first subscription and unsubscribe when that client leaves, nothing
    // in between (see subscribers()). Failed, it counts nothing.
    void subscribe(delegate_t& delegate);
    // The same in steps, each of a bounded cost, for the thread that shares
    // its time out in turns: subscribe_begin counts the subscriber at once,
    // so that whatever the index writes from then on is indexed, and lists
    // the directories the index knows; subscribe_step takes them in turn, a
    // share of path elements per call (tw_quarantine_discovery_step_elements),
    // each call one transaction level, and is true once every one was
    // (scan_complete told then). A directory is synced when its identity is
    // new, or in every pass that began with no subscriber or while such a
    // pass ran (the index may lack what was stored meanwhile). A
    // subscription that fails part-way is uncounted by unsubscribe.
    //
    // A sync in progress holds its directory and up to its names' worth of
    // entry ids between steps. A caller that bounds how many of them one
    // user holds clears `may_sync` while the pass may not hold one: a step
    // that comes to a directory to sync then sets `wanted` and ends there,
    // and once the caller sets `may_sync` again the next step begins that
    // sync and goes on. The caller gives its permission back once the step
    // ends with neither a sync wanted nor one in progress.
    struct subscription_t {
        std::vector<std::string> paths;
        std::size_t next = 0;
        std::set<tw_file_key_t> done;
        // Held by a pass that syncs every directory, for as long as it runs.
        std::shared_ptr<const int> full;
        std::unique_ptr<tw_qdir_look_t> looking;
        bool may_sync = true;
        std::optional<sync_wanted_t> wanted;
        std::optional<sync_t> syncing;
    };
    subscription_t subscribe_begin();
    bool subscribe_step(subscription_t& subscription, delegate_t& delegate);
    // One subscriber fewer; at 0, EC_PROTOCOL_VIOLATION "unsubscribe".
    void unsubscribe();
    // The subscribed clients as counted here.
    int subscribers() const { return subscribers_; }

    // Records an entry the quarantine store has just created.
    void quarantine(const vx::QEntry& entry, delegate_t& delegate);
    // A quarantine directory was reported gone.
    void remove(const path_t& path, delegate_t& delegate);
    // The work a sync handed to resync_later after an index switch: the
    // directory at `path`, when it still is the one of `identity` (taken
    // afresh without one), gets its persistent record and, while there are
    // subscribers, its row and its entries' rows in step with the disk;
    // otherwise the path's rows are forgotten. May run again from its start.
    //
    // In steps, each one transaction level: resync_begin only notes what to
    // do; the first resync_step takes the directory and writes its records,
    // and each step then runs a share of its sync as a subscription's pass
    // does (tw_quarantine_discovery_step_elements path elements' worth,
    // `may_sync` and `wanted` alike); true once it ended.
    // `resync` runs them all.
    struct resync_t {
        path_t path;
        std::optional<tw_file_key_t> identity;
        bool begun = false;
        bool may_sync = true;
        std::optional<sync_wanted_t> wanted;
        std::optional<sync_t> syncing;
    };
    void resync(const path_t& path, const std::optional<tw_file_key_t>& identity, delegate_t& delegate);
    resync_t resync_begin(const path_t& path, const std::optional<tw_file_key_t>& identity);
    bool resync_step(resync_t& run, delegate_t& delegate);
    // A client's operation on the entry with row id `file_id`, in two parts
    // around the work on its files, which may take several steps. op_begin
    // reads the row (EC_RECORD_NOT_FOUND without one) and makes the
    // directory it names current, only while that is still the directory the
    // daemon recorded there (else EC_FILE_WAS_CHANGED, the rows unchanged);
    // an entry of vmon's is handed to the delegate's forward_to_vmon instead
    // (the target says so). op_end writes the outcome: the row updated with
    // `entry` while it `exists` (checked first), else deleted, and the change
    // reported. It finds the row again by the directory's row (still of the
    // same identity) and the entry id, so the index may have been rebuilt
    // meanwhile; a row that is missing then is made anew while there are
    // subscribers. op_request does both around the delegate's apply_op.
    struct op_target_t {
        std::int64_t file_id = 0;
        // The directory's path and stat as selected, and the entry as its
        // row holds it.
        std::string path;
        vx::FileStat dir;
        vx::QEntry entry;
        bool vmon = false;
    };
    op_target_t op_begin(std::int64_t file_id, delegate_t& delegate);
    void op_end(const op_target_t& target, const vx::QEntry& entry, bool exists, delegate_t& delegate);
    void op_request(std::int64_t file_id, delegate_t& delegate);
    // Looks for quarantine directories at the given absolute paths, or
    // everywhere when the list is empty, for `asker` (0: root). A non-root
    // asker's candidates count only when the asker may use them (held_qdir.h:
    // tw_find_quarantine_dir); the others are passed over without a trace, and
    // nothing of them is recorded or forgotten. A discovery everywhere looks
    // as root, but a non-root asker is told only of its own directories and
    // root's. The persistent records a user adds are bounded per directory
    // owner by tw_quarantine_dirs_per_user. A non-root asker naming more than
    // tw_quarantine_discovery_paths paths, or whose walks step through more
    // than tw_quarantine_discovery_elements elements, is refused
    // (EC_LIMIT_REACHED) with nothing recorded. Paths with the same plain
    // text (tw_plain_text) are walked once, and a directory reached by
    // several paths is synced once.
    //
    // In steps, each of a bounded cost: discovery_begin checks the request
    // and lists the candidates; discovery_walk looks at them, a share per
    // call (true once every one was), recording nothing; the caller then may
    // add candidates of its own (discovery_add: client handlers' answers);
    // discovery_record records and syncs one candidate per call (true once
    // every one was; the last tells scan_complete when vmon's directory was
    // met). `discovery` runs them all, its delegate's candidate_quarantines
    // adding candidates. Each step's index work is one transaction level.
    void discovery(const paths_t& paths, std::uint32_t asker, delegate_t& delegate);
    discovery_t discovery_begin(paths_t paths, std::uint32_t asker, delegate_t& delegate);
    bool discovery_walk(discovery_t& discovery, delegate_t& delegate);
    void discovery_add(discovery_t& discovery, const paths_t& candidates);
    bool discovery_record(discovery_t& discovery, delegate_t& delegate);
    // Whether this index was made by the run that opened it: its owner then
    // fills it by a discovery everywhere.
    bool created() const;
    // Brings every persistent record of the index, and the paths `carried`
    // over from an index that failed, under the daemon's identities: each
    // directory is taken afresh (adopt_qdir) and recorded; those found
    // unusable and forgettable lose their record, and a directory owner's
    // records beyond the bound go, the least recently seen first.
    void take_over(const std::vector<std::string>& carried, delegate_t& delegate);
    // The paths of every directory this index knows: its persistent records,
    // or, when they cannot be read, those recorded in this object's life.
    std::vector<std::string> known_paths();
    // The data file of an entry; EC_RECORD_NOT_FOUND when the row is unknown.
    std::string quarantine_file_path(std::int64_t file_id);

    // Reconciles the delegate's current directory (`stat`, at `path`, row
    // `quarantine_id`) with the index; reports every entry of it. Of a
    // directory not owned by root, records are indexed only while its
    // owner's records stay within tw_quarantine_index_bytes_per_user, those
    // already indexed first, each group in entry id order; once one does not
    // fit, the rest are left out unread (removed from the index if they were
    // in it) with one Warning. Rows that hold what was read already are not
    // rewritten; entries an operation holds (delegate_t::held) keep their
    // files and rows as they are.
    //
    // In steps: sync_begin holds the directory's entries (hold_entries);
    // sync_step lists them (tw_quarantine_sync_names_per_record names for a
    // record), takes the directory's rows once the listing is whole, reads
    // at most `budget` records (taken from it), writes what they change, and
    // is true once the sync ended: every entry read, then the rows of
    // entries not listed, or read and left out, removed. It ends early with nothing more written
    // when the index was switched since (the directory then goes to
    // resync_later), when there are no subscribers any more, or when the
    // path's row is no longer the one it began with (the directory was
    // forgotten or another one replaced it there). A row made meanwhile for
    // a new entry is taken, not doubled. `sync` runs them all.
    void sync(const std::string& path, const vx::FileStat& stat, std::int64_t quarantine_id, delegate_t& delegate);
    sync_t sync_begin(const std::string& path, const vx::FileStat& stat, std::int64_t quarantine_id,
                      delegate_t& delegate);
    bool sync_step(sync_t& run, delegate_t& delegate, std::size_t& budget);

private:
    // Whether `path`, a directory owned by `owner`, may be recorded: false,
    // with a Warning, when the record is new, `bounded` (a user asked) and
    // the owner's bound is reached.
    bool may_record(const std::string& path, std::uint32_t owner, bool bounded);
    // Records (or touches) the persistent record of `path`, owned by `owner`.
    void record_seen(const std::string& path, std::uint32_t owner);
    // Notes that the directory with the persistent record `path` was seen now.
    void touch_seen(const std::string& path);
    // Forgets the persistent record of `path`.
    void drop_persistent(const std::string& path);
    // (quarantine id, changed)
    // The row of the directory `stat` at `path`; a row of another identity
    // there is forgotten first. (quarantine id, new row)
    std::pair<std::int64_t, bool> ensure_quarantine(const std::string& path, const vx::FileStat& stat,
                                                    delegate_t& delegate);
    void forget(const std::string& path, delegate_t& delegate);
    // forget() inside a pass over many paths (subscribe, discovery): a stored
    // entry that does not parse skips that path with a Warning.
    void forget_in_pass(const std::string& path, delegate_t& delegate);
    // The record bytes the owner of the directory `stat` may still add to the
    // index when that directory's rows are rebuilt: the owner's budget less
    // what the rows of the owner's other directories hold (by the owners
    // last taken); unbounded for root.
    std::uint64_t index_allowance(const vx::FileStat& stat);

    void check_thread() const;

    std::shared_ptr<tw_quarantine_data_base_t> db_;
    // The owner of each directory with a persistent record, as last taken.
    std::map<std::string, std::uint32_t> owners_;
    int subscribers_ = 0;
    // Shared by the passes that sync every directory while they run.
    std::shared_ptr<const int> full_pass_ = std::make_shared<const int>(0);
    // Sets what a sync reads and removes once its listing `on_disk` is whole.
    void sync_listed(sync_t& run, std::vector<std::string> on_disk);
    // One step of discovery_record, inside its transaction level.
    bool record_step(discovery_t& run, delegate_t& delegate);
    // Drives a pass's sync in progress with what is left of the step's
    // `budget` of path elements; true once it ended.
    bool sync_in_pass(std::optional<sync_t>& syncing, delegate_t& delegate, std::size_t& budget);
    // A pass's sync of the directory `stat` at `path` (row `quarantine_id`,
    // current now): begun when the pass `may_sync`, else noted as wanted.
    void sync_or_want(bool may_sync, std::optional<sync_t>& syncing, std::optional<sync_wanted_t>& wanted,
                      const std::string& path, const vx::FileStat& stat, std::int64_t quarantine_id,
                      delegate_t& delegate);
    // Begins the sync a pass wanted, once it may: from the directory
    // recorded at its path while it is still of the same identity in this
    // cache (else nothing, or resync_later after an index switch).
    void begin_wanted(std::optional<sync_t>& syncing, std::optional<sync_wanted_t>& wanted, delegate_t& delegate);
    // Records, per step, the bytes one of an owner's syncs changed in its
    // ledger: `gone` of a record replaced or removed, `come` of one written.
    static void note_in_ledger(sync_t& run, std::uint64_t gone, std::uint64_t come);
    const void* worker_ = nullptr;
    // This cache among those made in the process: a sync begun in another
    // (before an index switch) is not continued here.
    const std::uint64_t serial_;
    // The ledgers of the owners with a sync in progress.
    std::map<std::uint32_t, std::weak_ptr<owner_ledger_t>> ledgers_;
};

// Throws EC_DATA_CORRUPTED unless `entry` may be written to the index: an
// entry id that is a UUID text, an absolute report object, a stat with dev and
// ino, every required field, and with `with_qdir` an absolute quarantine_dir.
void tw_check_quarantine_entry(const vx::QEntry& entry, bool with_qdir);
