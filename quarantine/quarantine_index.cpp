#include "quarantine/internal/quarantine_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/error_category.h"
#include "core/file.h"
#include "core/file_key.h"
#include "core/quarantine_name.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/canonical.h"

namespace {

constexpr const char* quarantine_dir_name = ".vorlo.quarantine";

// The text of a record that is no usable entry.
std::string invalid_entry(const char* fault) { return std::string("Invalid quarantine entry: ") + fault; }

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// A directory stands at the path when its stat carries dev and ino.
bool exists(const vx::FileStat& stat) { return stat.has_dev() && stat.has_ino(); }

// One directory reached through several paths is handled once per pass.
tw_file_key_t directory_key(const vx::FileStat& stat) { return tw_file_key_t(stat.dev(), stat.ino()); }

tw::QEntryId changed_id(std::int64_t file_id, const vx::QEntry& entry) {
    tw::QEntryId id;
    id.set_file_id(file_id);
    id.set_entry_id(entry.entry_id());
    id.set_chunk_id(entry.chunk_id());
    return id;
}

void warn(const std::exception& e) { CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e)); }

// One transaction level for an operation's index work: rolled back when an
// exception leaves the scope (a failing rollback is dropped so that the
// exception that ended the scope is the one that leaves it).
class level_t {
public:
    explicit level_t(tw_quarantine_data_base_t& db) : db_(db) { db_.begin(); }
    ~level_t() {
        if (open_) {
            try {
                db_.rollback();
            } catch (...) {
            }
        }
    }
    level_t(const level_t&) = delete;
    level_t& operator=(const level_t&) = delete;
    void commit() {
        db_.commit();
        open_ = false;
    }

private:
    tw_quarantine_data_base_t& db_;
    bool open_ = true;
};

void sort_unique(tw_quarantine_cache_t::paths_t& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// What makes `entry` no usable record; null when nothing does.
const char* entry_fault(const vx::QEntry& entry, bool with_qdir) {
    if (!tw_is_uuid_text(entry.entry_id())) return "entry id is no UUID text";
    if (!absolute(entry.report().object())) return "original path is not absolute";
    if (!entry.stat().has_dev() || !entry.stat().has_ino()) return "no device and inode";
    if (with_qdir && !absolute(entry.quarantine_dir())) return "quarantine directory is not absolute";
    // A row must read back as a complete entry.
    if (!entry.IsInitialized()) return "incomplete record";
    return nullptr;
}

}  // namespace

void tw_check_quarantine_entry(const vx::QEntry& entry, bool with_qdir) {
    if (const char* fault = entry_fault(entry, with_qdir)) cf_throw(vx::EC_DATA_CORRUPTED, invalid_entry(fault));
}

tw_quarantine_cache_t::delegate_t::~delegate_t() = default;
bool tw_quarantine_cache_t::delegate_t::apply_op(vx::QEntry&) { return false; }
void tw_quarantine_cache_t::delegate_t::candidate_quarantines(paths_t&) {}
void tw_quarantine_cache_t::delegate_t::scan_complete() {}
void tw_quarantine_cache_t::delegate_t::forward_to_vmon(const vx::QEntry&, const path_t&) {}
bool tw_quarantine_cache_t::delegate_t::held(const vx::FileStat&, const std::string&) { return false; }
void tw_quarantine_cache_t::delegate_t::quarantine_found(const path_t&) {}
void tw_quarantine_cache_t::delegate_t::quarantine_removed(const path_t&) {}
bool tw_quarantine_cache_t::delegate_t::forgettable(const path_t&) { return false; }
void tw_quarantine_cache_t::delegate_t::resync_later(const path_t&, const std::optional<tw_file_key_t>&) {}

namespace {

std::uint64_t next_cache_serial() {
    static std::atomic<std::uint64_t> made{0};
    return ++made;
}

// The entries of the delegate's current directory, read through its own
// calls: a delegate that keeps one directory current for the whole sync.
class delegate_entries_t : public tw_qdir_entries_t {
public:
    explicit delegate_entries_t(tw_quarantine_cache_t::delegate_t& delegate) : delegate_(delegate) {}
    bool list(std::size_t&, std::vector<std::string>& ids) override {
        ids = delegate_.list_uuids();
        return true;
    }
    std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) override {
        return delegate_.read_entry(entry_id);
    }

private:
    tw_quarantine_cache_t::delegate_t& delegate_;
};

}  // namespace

std::unique_ptr<tw_qdir_entries_t> tw_quarantine_cache_t::delegate_t::hold_entries() {
    return std::make_unique<delegate_entries_t>(*this);
}

tw_quarantine_cache_t::tw_quarantine_cache_t(std::shared_ptr<tw_quarantine_data_base_t> database)
    : db_(std::move(database)), serial_(next_cache_serial()) {}

void tw_quarantine_cache_t::check_thread() const {
    if (worker_) CF_ASSERT_WORKER_THREAD(worker_);
}

void tw_quarantine_cache_t::begin() {
    check_thread();
    db_->begin();
}
void tw_quarantine_cache_t::commit() {
    check_thread();
    db_->commit();
}
void tw_quarantine_cache_t::rollback() {
    check_thread();
    db_->rollback();
}
void tw_quarantine_cache_t::set_trace(bool on) {
    check_thread();
    db_->set_trace(on);
}

bool tw_quarantine_cache_t::may_record(const std::string& path, std::uint32_t owner, bool bounded) {
    if (!bounded || owner == 0 || db_->persistent_exists(path)) return true;
    if (const auto known = owners_.find(path); known != owners_.end() && known->second == owner) return true;
    const auto mine =
        std::count_if(owners_.begin(), owners_.end(), [owner](const auto& known) { return known.second == owner; });
    if (static_cast<std::size_t>(mine) < tw_quarantine_dirs_per_user) return true;
    CF_LOG(CF_WARNING, "Quarantine: too many quarantine directories of uid " << owner << ", not recorded: "
                                                                             << tw_quoted_path(path));
    return false;
}

void tw_quarantine_cache_t::record_seen(const std::string& path, std::uint32_t owner) {
    if (db_->persistent_exists(path)) {
        owners_[path] = owner;
        touch_seen(path);
        return;
    }
    db_->insert_persistent(path, now());
    owners_[path] = owner;
}

void tw_quarantine_cache_t::touch_seen(const std::string& path) {
    // The order in which a user's records go when its bound is reached.
    db_->touch_persistent(path, now());
}

void tw_quarantine_cache_t::drop_persistent(const std::string& path) {
    db_->delete_persistent(path);
    owners_.erase(path);
}

std::pair<std::int64_t, bool> tw_quarantine_cache_t::ensure_quarantine(const std::string& path,
                                                                       const vx::FileStat& stat,
                                                                       delegate_t& delegate) {
    std::int64_t id = 0;
    vx::FileStat row;
    if (db_->find_quarantine(path, id, row)) {
        if (row.dev() == stat.dev() && row.ino() == stat.ino()) {
            // The same directory, with new times.
            if (row.ctime() != stat.ctime()) db_->update_quarantine(id, stat);
            return {id, false};
        }
        // Another directory now stands at the path: the old one's entries
        // never answer for the new one's; the row is replaced, not shared.
        forget(path, delegate);
    }
    return {db_->insert_quarantine(path, stat), true};
}

void tw_quarantine_cache_t::forget(const std::string& path, delegate_t& delegate) {
    for (const auto& [file_id, entry] : db_->merge_quarantines(path)) delegate.add_changed_id(changed_id(file_id, entry));
}

void tw_quarantine_cache_t::forget_in_pass(const std::string& path, delegate_t& delegate) {
    try {
        forget(path, delegate);
    } catch (const tw_quarantine_record_error_t& e) {
        // Another program's bad row under one vanished path must not fail the
        // pass for every directory; nothing was deleted and its rows stay.
        CF_LOG(CF_WARNING, "Quarantine: " << e.what() << ": " << tw_quoted_path(path));
    }
}

std::uint64_t tw_quarantine_cache_t::index_allowance(const vx::FileStat& stat) {
    const std::uint32_t owner = stat.uid();
    if (owner == 0) return std::numeric_limits<std::uint64_t>::max();
    // The owner's directories only, each read through the index by its
    // row: what the other users' rows hold is never read.
    std::uint64_t used = 0;
    for (const auto& [path, known] : owners_) {
        if (known != owner) continue;
        std::int64_t id = 0;
        vx::FileStat row;
        if (!db_->find_quarantine(path, id, row) || (row.dev() == stat.dev() && row.ino() == stat.ino())) continue;
        used += db_->indexed_bytes_of(id);
    }
    return used < tw_quarantine_index_bytes_per_user ? tw_quarantine_index_bytes_per_user - used : 0;
}

void tw_quarantine_cache_t::sync(const std::string& path, const vx::FileStat& stat, std::int64_t quarantine_id,
                                 delegate_t& delegate) {
    sync_t run = sync_begin(path, stat, quarantine_id, delegate);
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    while (!sync_step(run, delegate, budget)) {
    }
}

tw_quarantine_cache_t::sync_t tw_quarantine_cache_t::sync_begin(const std::string& path, const vx::FileStat& stat,
                                                                std::int64_t quarantine_id, delegate_t& delegate) {
    check_thread();
    sync_t run;
    run.cache = serial_;
    run.path = path;
    run.stat = stat;
    run.quarantine_id = quarantine_id;
    run.entries = delegate.hold_entries();
    return run;
}

void tw_quarantine_cache_t::sync_listed(sync_t& run, std::vector<std::string> on_disk) {
    if (!std::is_sorted(on_disk.begin(), on_disk.end())) std::sort(on_disk.begin(), on_disk.end());
    on_disk.erase(std::unique(on_disk.begin(), on_disk.end()), on_disk.end());
    const tw_quarantine_data_base_t::files_t in_index = db_->find_files_by_volume(run.stat);

    std::vector<std::string> fresh;
    auto disk = on_disk.begin();
    auto index = in_index.begin();
    while (disk != on_disk.end() || index != in_index.end()) {
        if (index == in_index.end() || (disk != on_disk.end() && *disk < index->first)) {
            fresh.push_back(*disk++);
        } else if (disk == on_disk.end() || index->first < *disk) {
            run.to_remove.push_back(*index++);
        } else {
            run.to_read.push_back(*index++);
            ++disk;
        }
    }
    for (std::string& uuid : fresh) run.to_read.emplace_back(std::move(uuid), 0);

    run.allowance = index_allowance(run.stat);
    if (run.stat.uid() != 0) {
        std::erase_if(ledgers_, [](const auto& owner) { return owner.second.expired(); });
        std::weak_ptr<owner_ledger_t>& kept = ledgers_[run.stat.uid()];
        run.ledger = kept.lock();
        if (!run.ledger) kept = run.ledger = std::make_shared<owner_ledger_t>();
        const auto mine = run.ledger->by_dir.find(directory_key(run.stat));
        run.ledger_others = run.ledger->total - (mine != run.ledger->by_dir.end() ? mine->second : 0);
    }
    run.listed = true;
}

bool tw_quarantine_cache_t::sync_step(sync_t& run, delegate_t& delegate, std::size_t& budget) {
    check_thread();
    const tw_file_key_t key = directory_key(run.stat);
    if (run.cache != serial_) {
        // Its rows were of the index it began in: the new one gets the
        // directory from its start.
        delegate.resync_later(run.path, key);
        return true;
    }
    if (subscribers_ <= 0) return true;
    {
        std::int64_t id = 0;
        vx::FileStat row;
        if (!db_->find_quarantine(run.path, id, row) || id != run.quarantine_id || row.dev() != run.stat.dev() ||
            row.ino() != run.stat.ino())
            return true;
    }
    if (!run.listed) {
        // The names first, a share of them per step.
        std::size_t names = budget > std::numeric_limits<std::size_t>::max() / tw_quarantine_sync_names_per_record
                                ? std::numeric_limits<std::size_t>::max()
                                : budget * tw_quarantine_sync_names_per_record;
        std::vector<std::string> on_disk;
        const bool whole = run.entries->list(names, on_disk);
        budget = std::min(budget, names / tw_quarantine_sync_names_per_record);
        if (!whole) return false;
        sync_listed(run, std::move(on_disk));
    }
    // An entry an operation holds is in the middle of it (its data file may
    // be away for a moment, its record about to be rewritten): its files are
    // not read, nor is it taken for a leftover, and its row stays as it is.
    // Asked as each is taken, since an operation may begin between steps.
    const auto is_held = [&](const std::string& uuid) { return delegate.held(run.stat, uuid); };

    // The owner's share of the index: once a record does not fit, it and
    // every later one stay out, so the same records stay in from sync to sync;
    // those after it are not even read, so a full share also ends the work
    // the owner's files put on this thread. What the owner's other syncs
    // wrote since this one began counts as well.
    const auto left = [&]() -> std::uint64_t {
        // What the owner's other directories hold more (or less) since.
        const std::int64_t others =
            run.ledger ? run.ledger->total - run.ledger->by_dir[key] - run.ledger_others : 0;
        const std::uint64_t room = others < 0 ? run.allowance + static_cast<std::uint64_t>(-others) : run.allowance;
        const std::uint64_t taken = run.admitted + (others > 0 ? static_cast<std::uint64_t>(others) : 0);
        return taken < room ? room - taken : 0;
    };
    const auto full = [&] {
        if (run.left_out == 0 && left() != 0) return false;
        ++run.left_out;
        return true;
    };
    const auto admit = [&](const vx::QEntry& entry) {
        const std::uint64_t cost = tw_quarantine_row_bytes(entry);
        if (cost <= left()) {
            run.admitted += cost;
            return true;
        }
        ++run.left_out;
        return false;
    };
    // What the row `row` holds now costs, for the ledger (none kept for
    // root's directories): a stored record that does not parse counts as
    // nothing.
    const auto held_cost = [&](std::int64_t row) -> std::uint64_t {
        if (!run.ledger) return 0;
        vx::QEntry entry;
        std::int64_t ignored_id = 0;
        std::string ignored_path;
        try {
            if (!db_->get_entry(row, entry, ignored_id, ignored_path)) return 0;
        } catch (const tw_quarantine_record_error_t&) {
            return 0;
        }
        return tw_quarantine_row_bytes(entry);
    };
    // An info file anyone can write is read and checked before it reaches the
    // index; one that fails is an unreadable entry.
    const auto read = [&](const std::string& uuid) {
        std::shared_ptr<vx::QEntry> entry = run.entries->read_entry(uuid);
        if (!entry) cf_throw(vx::EC_DATA_CORRUPTED, invalid_entry("nothing read"));
        tw_check_quarantine_entry(*entry, false);
        if (entry->entry_id() != uuid)
            cf_throw(vx::EC_DATA_CORRUPTED, invalid_entry("entry id differs from its file name"));
        return entry;
    };

    while (run.read < run.to_read.size()) {
        if (budget == 0) return false;
        const auto [uuid, indexed] = run.to_read[run.read++];
        if (is_held(uuid)) continue;
        // An entry indexed when the sync began that is not indexed again
        // goes with the rows removed at the end.
        const auto leave_out = [&, uuid = uuid, indexed = indexed] {
            if (indexed != 0) run.to_remove.emplace_back(uuid, indexed);
        };
        if (full()) {
            leave_out();
            continue;
        }
        --budget;
        std::shared_ptr<vx::QEntry> entry;
        try {
            entry = read(uuid);
        } catch (const boost::system::system_error& e) {
            warn(e);
            leave_out();
            continue;
        }
        if (!admit(*entry)) {
            leave_out();
            continue;
        }
        // A new entry's row may have been made since the sync began (the
        // store's own record of it, another pass's sync): it is taken.
        const std::int64_t found = indexed != 0 ? indexed : db_->find_file(run.quarantine_id, uuid);
        std::int64_t row = found;
        if (found == 0) {
            row = db_->insert_file(run.quarantine_id, *entry);
            note_in_ledger(run, 0, tw_quarantine_row_bytes(*entry));
        } else if (!db_->file_matches(found, run.quarantine_id, *entry)) {
            // A row that holds the entry already is left as it is: a sync of
            // a directory that did not change only reads the index.
            const std::uint64_t gone = held_cost(found);
            db_->update_file(found, run.quarantine_id, *entry);
            note_in_ledger(run, gone, tw_quarantine_row_bytes(*entry));
        }
        delegate.add_changed_id(changed_id(row, *entry));
    }
    // Every entry was read: only now are the rows of those not seen, or not
    // indexed again, removed.
    while (run.removed < run.to_remove.size()) {
        if (budget == 0) return false;
        --budget;
        const auto [uuid, row] = run.to_remove[run.removed++];
        if (is_held(uuid)) continue;
        vx::QEntry entry;
        std::int64_t ignored_id = 0;
        std::string ignored_path;
        bool parsed = true;
        try {
            // Removed since, by whoever told of it.
            if (!db_->get_entry(row, entry, ignored_id, ignored_path)) continue;
        } catch (const tw_quarantine_record_error_t& e) {
            // The row goes anyway; a stored entry that another program wrote
            // badly must not keep the directory out of step.
            warn(e);
            entry.set_entry_id(uuid);
            parsed = false;
        }
        db_->delete_file(row);
        note_in_ledger(run, parsed ? tw_quarantine_row_bytes(entry) : 0, 0);
        delegate.add_changed_id(changed_id(row, entry));
    }
    if (run.left_out != 0) {
        CF_LOG(CF_WARNING, "Quarantine: records of uid " << run.stat.uid() << " reached the bound of "
                                                          << tw_quarantine_index_bytes_per_user
                                                          << " bytes in the index, not indexed: " << run.left_out);
    }
    return true;
}

void tw_quarantine_cache_t::note_in_ledger(sync_t& run, std::uint64_t gone, std::uint64_t come) {
    if (!run.ledger) return;
    const std::int64_t change = static_cast<std::int64_t>(come) - static_cast<std::int64_t>(gone);
    run.ledger->total += change;
    run.ledger->by_dir[directory_key(run.stat)] += change;
}

void tw_quarantine_cache_t::sync_or_want(bool may_sync, std::optional<sync_t>& syncing,
                                         std::optional<sync_wanted_t>& wanted, const std::string& path,
                                         const vx::FileStat& stat, std::int64_t quarantine_id, delegate_t& delegate) {
    if (may_sync)
        syncing = sync_begin(path, stat, quarantine_id, delegate);
    else
        wanted = sync_wanted_t{serial_, path, stat, quarantine_id};
}

void tw_quarantine_cache_t::begin_wanted(std::optional<sync_t>& syncing, std::optional<sync_wanted_t>& wanted,
                                         delegate_t& delegate) {
    const sync_wanted_t want = std::move(*wanted);
    wanted.reset();
    if (want.cache != serial_) {
        // Its row was of the index it was found in: the new one gets the
        // directory from its start.
        delegate.resync_later(want.path, directory_key(want.stat));
        return;
    }
    // Other directories were current since: it is taken again, as the
    // daemon recorded it. One that is not that directory any more is left
    // to the next pass.
    const vx::FileStat stat = delegate.select_qdir(want.path);
    if (!exists(stat) || directory_key(stat) != directory_key(want.stat)) return;
    syncing = sync_begin(want.path, stat, want.quarantine_id, delegate);
}

bool tw_quarantine_cache_t::sync_in_pass(std::optional<sync_t>& syncing, delegate_t& delegate,
                                         std::size_t& budget) {
    // A step's budget is tw_quarantine_discovery_step_elements path elements
    // or tw_quarantine_sync_step_records records, whichever it spends: a
    // record takes record_elements of it.
    constexpr std::size_t record_elements = tw_quarantine_discovery_step_elements / tw_quarantine_sync_step_records;
    static_assert(record_elements * tw_quarantine_sync_step_records == tw_quarantine_discovery_step_elements);
    std::size_t records = (budget + record_elements - 1) / record_elements;
    const bool ended = sync_step(*syncing, delegate, records);
    budget = std::min(budget, records * record_elements);
    if (!ended) return false;
    syncing.reset();
    return true;
}

void tw_quarantine_cache_t::subscribe(delegate_t& delegate) {
    subscription_t subscription = subscribe_begin();
    try {
        while (!subscribe_step(subscription, delegate)) {
        }
    } catch (...) {
        --subscribers_;
        throw;
    }
}

tw_quarantine_cache_t::subscription_t tw_quarantine_cache_t::subscribe_begin() {
    check_thread();
    subscription_t subscription;
    subscription.paths = db_->list_persistent();
    if (subscribers_ == 0 || full_pass_.use_count() > 1) subscription.full = full_pass_;
    ++subscribers_;
    return subscription;
}

bool tw_quarantine_cache_t::subscribe_step(subscription_t& subscription, delegate_t& delegate) {
    check_thread();
    level_t level(*db_);
    std::size_t budget = tw_quarantine_discovery_step_elements;
    // A directory's sync goes on first, as a walk stopped mid-path does; one
    // that waited for the pass to be allowed a sync begins now.
    if (subscription.wanted && subscription.may_sync) begin_wanted(subscription.syncing, subscription.wanted, delegate);
    if (subscription.wanted ||
        (subscription.syncing && !sync_in_pass(subscription.syncing, delegate, budget))) {
        level.commit();
        return false;
    }
    while (subscription.next < subscription.paths.size() && budget > 0) {
        const std::string& path = subscription.paths[subscription.next];
        // Identities are taken afresh through the checks: a directory made
        // anew at the path replaces the old one's row.
        if (!subscription.looking) subscription.looking = delegate.adopt_qdir_in_steps(path, std::nullopt);
        if (!subscription.looking->go(budget)) break;
        const vx::FileStat stat = std::exchange(subscription.looking, nullptr)->take();
        ++subscription.next;
        if (!exists(stat)) {
            forget_in_pass(path, delegate);
            if (delegate.forgettable(path)) drop_persistent(path);
            continue;
        }
        owners_[path] = stat.uid();
        touch_seen(path);
        if (delegate.is_vmon_quarantine()) continue;
        const auto [id, changed] = ensure_quarantine(path, stat, delegate);
        if (subscription.done.insert(directory_key(stat)).second && (subscription.full || changed))
            sync_or_want(subscription.may_sync, subscription.syncing, subscription.wanted, path, stat, id, delegate);
        if (subscription.wanted) break;
        if (subscription.syncing && !sync_in_pass(subscription.syncing, delegate, budget)) break;
    }
    level.commit();
    if (subscription.wanted || subscription.syncing || subscription.next < subscription.paths.size()) return false;
    subscription.full.reset();
    delegate.scan_complete();
    return true;
}

void tw_quarantine_cache_t::unsubscribe() {
    check_thread();
    if (subscribers_ <= 0) cf_throw(vx::EC_PROTOCOL_VIOLATION, "unsubscribe");
    --subscribers_;
}

void tw_quarantine_cache_t::discovery(const paths_t& paths, std::uint32_t asker, delegate_t& delegate) {
    discovery_t run = discovery_begin(paths, asker, delegate);
    while (!discovery_walk(run, delegate)) {
    }
    paths_t more;
    delegate.candidate_quarantines(more);
    discovery_add(run, more);
    while (!discovery_record(run, delegate)) {
    }
}

tw_quarantine_cache_t::discovery_t tw_quarantine_cache_t::discovery_begin(paths_t paths, std::uint32_t asker,
                                                                          delegate_t& delegate) {
    check_thread();
    discovery_t run;
    // The answer names only directories the requester may use.
    run.requester = asker;
    run.asker = asker;
    if (asker != 0 && paths.size() > tw_quarantine_discovery_paths) cf_throw(vx::EC_LIMIT_REACHED, "discovery");
    if (paths.empty()) {
        // The system's own places, looked at as root.
        run.asker = 0;
        delegate.volume_quarantines(run.written);
        delegate.home_quarantines(run.written);
        return run;
    }
    for (const path_t& path : paths) {
        if (!path.has_root_directory()) cf_throw(vx::EC_NOT_ABSOLUTE_PATH, "discovery");
    }
    run.written = std::move(paths);
    run.named = true;
    return run;
}

bool tw_quarantine_cache_t::discovery_walk(discovery_t& run, delegate_t& delegate) {
    check_thread();
    // A non-root asker's candidate that the asker may not use leaves no
    // trace: not recorded, not forgotten, not shown to handlers.
    std::size_t budget = tw_quarantine_discovery_step_elements;
    while (run.walked < run.written.size() && budget > 0) {
        if (!run.looking) {
            const path_t& written = run.written[run.walked];
            const path_t candidate = run.named ? written / quarantine_dir_name : written;
            // A path named again, however it is written, is walked once.
            if (!run.seen.insert(tw_plain_text(candidate)).second) {
                ++run.walked;
                --budget;
                continue;
            }
            run.looking = delegate.find_qdir_in_steps(candidate, run.asker);
        }
        if (!run.looking->go(budget)) break;
        const std::unique_ptr<tw_qdir_look_t> look = std::move(run.looking);
        ++run.walked;
        const vx::FileStat stat = look->take();
        run.elements += look->elements;
        if (run.asker != 0 && run.elements > tw_quarantine_discovery_elements) {
            CF_LOG(CF_WARNING, "Quarantine: a discovery of uid " << run.asker << " walked more than "
                                                                 << tw_quarantine_discovery_elements
                                                                 << " path elements, refused");
            cf_throw(vx::EC_LIMIT_REACHED, "discovery");
        }
        if (exists(stat)) run.found.emplace(look->canonical, stat);
        if (exists(stat) || (run.asker == 0 && !look->canonical.empty())) run.list.push_back(look->canonical);
    }
    if (run.walked < run.written.size()) return false;
    // Done with them: a request may have named a megabyte of paths.
    paths_t().swap(run.written);
    std::unordered_set<std::string>().swap(run.seen);
    sort_unique(run.list);
    return true;
}

void tw_quarantine_cache_t::discovery_add(discovery_t& run, const paths_t& candidates) {
    check_thread();
    run.list.insert(run.list.end(), candidates.begin(), candidates.end());
    // Handlers may add anything; only absolute paths can be directories of
    // the index.
    run.list.erase(std::remove_if(run.list.begin(), run.list.end(),
                                  [](const path_t& candidate) {
                                      if (absolute(candidate.string())) return false;
                                      CF_LOG(CF_WARNING,
                                             "Quarantine: relative path dropped " << tw_quoted_path(candidate));
                                      return true;
                                  }),
                   run.list.end());
    sort_unique(run.list);
}

bool tw_quarantine_cache_t::discovery_record(discovery_t& run, delegate_t& delegate) {
    check_thread();
    // The step's index work is one level: a step that fails part-way leaves
    // nothing of it.
    level_t level(*db_);
    const bool done = record_step(run, delegate);
    level.commit();
    return done;
}

bool tw_quarantine_cache_t::record_step(discovery_t& run, delegate_t& delegate) {
    std::size_t budget = tw_quarantine_discovery_step_elements;
    // The sync of the directory recorded last goes on, a share per step.
    const auto sync_on = [&] { return sync_in_pass(run.syncing, delegate, budget); };
    if (run.syncing) {
        if (!sync_on()) return false;
    } else if (run.recorded < run.list.size()) {
        const path_t& candidate = run.list[run.recorded];
        const auto seen = run.found.find(candidate);
        // Found above: recorded within the owner's bound, then taken only
        // with the identity the asker's check saw. Any other (missing above,
        // or added by a handler) is taken as it is now, as root. The walk
        // there goes a share per step.
        if (!run.looking) {
            run.looking = delegate.adopt_qdir_in_steps(
                candidate, seen != run.found.end() ? std::optional(directory_key(seen->second)) : std::nullopt);
        }
        if (!run.looking->go(budget)) return false;
        const std::unique_ptr<tw_qdir_look_t> look = std::move(run.looking);
        ++run.recorded;
        const std::string path = candidate.string();
        vx::FileStat stat;
        std::optional<std::uint32_t> owner;
        bool recorded = true;
        if (seen != run.found.end()) {
            recorded = may_record(path, seen->second.uid(), run.asker != 0);
            if (recorded) {
                owner = seen->second.uid();
                stat = look->take();
            }
        } else {
            stat = look->take();
            if (exists(stat)) owner = stat.uid();
        }
        const bool vmon = exists(stat) && subscribers_ > 0 && delegate.is_vmon_quarantine();
        // Over the owner's bound nothing of it is kept.
        if (recorded) {
            level_t level(*db_);
            if (owner) record_seen(path, *owner);
            if (!exists(stat)) {
                if (subscribers_ > 0) forget_in_pass(path, delegate);
            } else if (subscribers_ > 0 && !vmon) {
                const std::int64_t id = ensure_quarantine(path, stat, delegate).first;
                if (run.synced.insert(directory_key(stat)).second) run.syncing = sync_begin(path, stat, id, delegate);
            }
            level.commit();
        }
        if (recorded && exists(stat)) {
            run.vmon_seen = run.vmon_seen || vmon;
            if (run.requester == 0 || stat.uid() == 0 || stat.uid() == run.requester) delegate.quarantine_found(candidate);
        }
        if (run.syncing && !sync_on()) return false;
    }
    if (run.recorded < run.list.size()) return false;
    if (run.vmon_seen) delegate.scan_complete();
    return true;
}

std::unique_ptr<tw_qdir_look_t> tw_quarantine_cache_t::delegate_t::find_qdir_in_steps(const path_t& written,
                                                                                    std::uint32_t asker) {
    return tw_qdir_find_at_once(written, asker != 0, [this, written, asker](tw_qdir_look_t& look) {
        return find_qdir(written, asker, look.canonical, look.elements);
    });
}

std::unique_ptr<tw_qdir_look_t> tw_quarantine_cache_t::delegate_t::adopt_qdir_in_steps(
    const path_t& path, const std::optional<tw_file_key_t>& expected) {
    return tw_qdir_adopt_at_once(path, [this, path, expected](tw_qdir_look_t&) { return adopt_qdir(path, expected); });
}

bool tw_quarantine_cache_t::created() const { return db_->created(); }

void tw_quarantine_cache_t::take_over(const std::vector<std::string>& carried, delegate_t& delegate) {
    check_thread();
    level_t level(*db_);
    std::vector<std::string> paths = db_->list_persistent();
    for (const std::string& path : carried) {
        if (absolute(path) && !db_->persistent_exists(path)) paths.push_back(path);
    }
    // Newest first, so that a user's bound keeps the records in use.
    std::map<std::uint32_t, std::size_t> per_owner;
    for (const std::string& path : paths) {
        const vx::FileStat stat = delegate.adopt_qdir(path, std::nullopt);
        const bool known = db_->persistent_exists(path);
        if (!exists(stat)) {
            if (known && delegate.forgettable(path)) drop_persistent(path);
            continue;
        }
        const std::uint32_t owner = stat.uid();
        if (owner != 0 && ++per_owner[owner] > tw_quarantine_dirs_per_user) {
            CF_LOG(CF_WARNING, "Quarantine: too many quarantine directories of uid " << owner
                                                                                     << ", record dropped: "
                                                                                     << tw_quoted_path(path));
            if (known) drop_persistent(path);
            continue;
        }
        if (known) {
            owners_[path] = owner;
        } else {
            db_->insert_persistent(path, now());
            owners_[path] = owner;
        }
    }
    level.commit();
}

std::vector<std::string> tw_quarantine_cache_t::known_paths() {
    check_thread();
    try {
        return db_->list_persistent();
    } catch (const tw_db_error_t& e) {
        CF_LOG(CF_WARNING, "Quarantine: " << e.what());
    }
    std::vector<std::string> paths;
    for (const auto& [path, owner] : owners_) paths.push_back(path);
    return paths;
}

void tw_quarantine_cache_t::quarantine(const vx::QEntry& entry, delegate_t& delegate) {
    check_thread();
    tw_check_quarantine_entry(entry, true);
    const std::string path = entry.quarantine_dir();
    // The store held the directory: the identity it names is the one taken.
    const vx::FileStat stat = delegate.adopt_qdir(path, tw_chunk_key(entry.chunk_id()));
    if (!exists(stat)) {
        if (subscribers_ > 0) delegate.quarantine_removed(path);
        cf_throw(vx::EC_NO_SUCH_ENTRY, "quarantine");
    }
    level_t level(*db_);
    // The daemon's own placement is never refused for a bound.
    record_seen(path, stat.uid());
    if (subscribers_ > 0) {
        const std::int64_t id = ensure_quarantine(path, stat, delegate).first;
        std::int64_t row = db_->find_file(id, entry.entry_id());
        if (row != 0)
            db_->update_file(row, id, entry);
        else
            row = db_->insert_file(id, entry);
        delegate.add_changed_id(changed_id(row, entry));
    }
    level.commit();
}

void tw_quarantine_cache_t::resync(const path_t& path, const std::optional<tw_file_key_t>& identity,
                                   delegate_t& delegate) {
    resync_t run = resync_begin(path, identity);
    while (!resync_step(run, delegate)) {
    }
}

tw_quarantine_cache_t::resync_t tw_quarantine_cache_t::resync_begin(const path_t& path,
                                                                    const std::optional<tw_file_key_t>& identity) {
    check_thread();
    resync_t run;
    run.path = path;
    run.identity = identity;
    return run;
}

bool tw_quarantine_cache_t::resync_step(resync_t& run, delegate_t& delegate) {
    check_thread();
    level_t level(*db_);
    if (!run.begun) {
        run.begun = true;
        const std::string text = run.path.string();
        const vx::FileStat stat = delegate.adopt_qdir(run.path, run.identity);
        if (!exists(stat)) {
            forget(text, delegate);
        } else {
            record_seen(text, stat.uid());
            if (subscribers_ > 0 && !delegate.is_vmon_quarantine()) {
                sync_or_want(run.may_sync, run.syncing, run.wanted, text, stat,
                             ensure_quarantine(text, stat, delegate).first, delegate);
            }
        }
    } else if (run.wanted && run.may_sync) {
        begin_wanted(run.syncing, run.wanted, delegate);
    }
    if (run.syncing) {
        // Its sync goes as a pass's does, a share per step.
        std::size_t budget = tw_quarantine_discovery_step_elements;
        sync_in_pass(run.syncing, delegate, budget);
    }
    level.commit();
    return !run.wanted && !run.syncing;
}

void tw_quarantine_cache_t::remove(const path_t& path, delegate_t& delegate) {
    check_thread();
    if (subscribers_ <= 0) return;
    if (exists(delegate.select_qdir(path))) return;
    level_t level(*db_);
    forget(path.string(), delegate);
    level.commit();
}

tw_quarantine_cache_t::op_target_t tw_quarantine_cache_t::op_begin(std::int64_t file_id, delegate_t& delegate) {
    check_thread();
    op_target_t target;
    target.file_id = file_id;
    std::int64_t quarantine_id = 0;
    if (!db_->get_entry(file_id, target.entry, quarantine_id, target.path)) cf_throw(vx::EC_RECORD_NOT_FOUND, "op_request");
    if (db_->is_vmon_file(file_id)) {
        // Read for the requester's right to it; vmon acts on it.
        delegate.forward_to_vmon(target.entry, target.path);
        target.vmon = true;
        return target;
    }
    // The entry is acted on only in the directory it was indexed from, still
    // the one the daemon recorded at its path; anything else fails the
    // request and leaves the row for the next sync to judge.
    vx::FileStat row;
    std::int64_t row_id = 0;
    target.dir = delegate.select_qdir(target.path);
    if (!exists(target.dir) || !db_->find_quarantine(target.path, row_id, row) || row_id != quarantine_id ||
        row.dev() != target.dir.dev() || row.ino() != target.dir.ino()) {
        cf_throw(vx::EC_FILE_WAS_CHANGED, "op_request");
    }
    touch_seen(target.path);
    return target;
}

void tw_quarantine_cache_t::op_end(const op_target_t& target, const vx::QEntry& entry, bool exists,
                                   delegate_t& delegate) {
    check_thread();
    if (exists) tw_check_quarantine_entry(entry, false);
    level_t level(*db_);
    std::int64_t quarantine_id = 0;
    std::int64_t file_id = 0;
    vx::FileStat row;
    if (!db_->find_quarantine(target.path, quarantine_id, row) || row.dev() != target.dir.dev() ||
        row.ino() != target.dir.ino()) {
        quarantine_id = 0;
    } else {
        file_id = db_->find_file(quarantine_id, target.entry.entry_id());
    }
    if (exists) {
        if (file_id != 0) {
            db_->update_file(file_id, quarantine_id, entry);
        } else if (quarantine_id != 0 && subscribers_ > 0) {
            file_id = db_->insert_file(quarantine_id, entry);
        }
    } else if (file_id != 0) {
        db_->delete_file(file_id);
    }
    if (file_id != 0) delegate.add_changed_id(changed_id(file_id, entry));
    level.commit();
}

void tw_quarantine_cache_t::op_request(std::int64_t file_id, delegate_t& delegate) {
    check_thread();
    level_t level(*db_);
    const op_target_t target = op_begin(file_id, delegate);
    if (target.vmon) return;
    vx::QEntry entry = target.entry;
    const bool stays = delegate.apply_op(entry);
    op_end(target, entry, stays, delegate);
    level.commit();
}

std::string tw_quarantine_cache_t::quarantine_file_path(std::int64_t file_id) {
    check_thread();
    std::string path = db_->get_data_path(file_id);
    if (path.empty()) cf_throw(vx::EC_RECORD_NOT_FOUND, "quarantine_file_path");
    return path;
}
