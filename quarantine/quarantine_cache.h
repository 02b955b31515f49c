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
// work is one transaction level (nested in the caller's batch), rolled back
// when an exception leaves it, so a failed operation leaves the index as it
// was. Entries from the disk or a client handler are checked before they are
// written (an entry id that is a UUID text, an absolute report object, a stat
// with dev and ino, a complete record); a bad one is refused as
// EC_DATA_CORRUPTED and never reaches the index's constraints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "file.pb.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_data_base.h"
#include "tarnwick_client_ipc.pb.h"

class tw_quarantine_cache_t {
public:
    using path_t = boost::filesystem::path;
    using paths_t = std::vector<path_t>;

    // What one request lends the cache: the file-system side and the
    // collection of what changed.
    class delegate_t {
    public:
        virtual ~delegate_t();

        // Makes the directory at `path` the current one and returns its stat
        // (dev, ino, ctime), or an empty record when no directory stands
        // there. Other lstat failures throw boost::filesystem::filesystem_error.
        virtual vx::FileStat select_qdir(const path_t& path) = 0;
        // Applies the requester's operation to the entry in the current
        // directory (may rewrite it); true when the entry still exists.
        virtual bool apply_op(vx::QEntry& entry);
        // Reads an entry of the current directory; throws
        // boost::system::system_error when it cannot.
        virtual std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) = 0;
        // The entry ids of the current directory, sorted in byte order.
        virtual std::vector<std::string> list_uuids() = 0;
        // Append the quarantine directories of home directories / volume roots.
        virtual void home_quarantines(paths_t& list) = 0;
        virtual void volume_quarantines(paths_t& list) = 0;
        // True when the current directory belongs to vmon.
        virtual bool is_vmon_quarantine() = 0;
        virtual path_t canonical(const path_t& path) = 0;
        // May append further candidate directories.
        virtual void candidate_quarantines(paths_t& list);
        // vmon must bring its own entries into the index before the answer.
        virtual void scan_complete();
        // `entry` belongs to vmon: the operation goes there. Throws when the
        // requester may not act on it.
        virtual void forward_to_vmon(const vx::QEntry& entry);
        virtual void add_changed_id(const tw::QEntryId& id) = 0;
        virtual void quarantine_found(const path_t& path);
        virtual void quarantine_removed(const path_t& path);
    };

    explicit tw_quarantine_cache_t(std::shared_ptr<tw_quarantine_data_base_t> database);

    // From now on every operation asserts that it runs on the worker of
    // `worker` (a task queue; sanitizer builds). Unbound: no check.
    void bind_worker(const void* worker) { worker_ = worker; }

    // The caller's batch transaction.
    void begin();
    void commit();
    void rollback();
    void set_trace(bool on);

    // One more subscriber, after the index is brought up to date. The count is
    // one per subscribed client: its owner calls subscribe on a client's
    // first subscription and unsubscribe when that client leaves, nothing
    // in between (see subscribers()).
    void subscribe(delegate_t& delegate);
    // One subscriber fewer; at 0, EC_PROTOCOL_VIOLATION "unsubscribe".
    void unsubscribe();
    // The subscribed clients as counted here.
    int subscribers() const { return subscribers_; }

    // Records an entry the quarantine store has just created.
    void quarantine(const vx::QEntry& entry, delegate_t& delegate);
    // A quarantine directory was reported gone.
    void remove(const path_t& path, delegate_t& delegate);
    // Applies a client's operation to the entry with row id `file_id`.
    void op_request(std::int64_t file_id, delegate_t& delegate);
    // Looks for quarantine directories at the given absolute paths, or
    // everywhere when the list is empty.
    void discovery(const paths_t& paths, delegate_t& delegate);
    // A discovery everywhere, when this run created the index.
    void initial_discovery(delegate_t& delegate);
    // The data file of an entry; EC_RECORD_NOT_FOUND when the row is unknown.
    std::string quarantine_file_path(std::int64_t file_id);

    // Reconciles the delegate's current directory (`stat`, row `quarantine_id`)
    // with the index; reports every entry of it.
    void sync(const vx::FileStat& stat, std::int64_t quarantine_id, delegate_t& delegate);

private:
    void record_seen(const std::string& path);
    // (quarantine id, changed)
    std::pair<std::int64_t, bool> ensure_quarantine(const std::string& path, const vx::FileStat& stat);
    void forget(const std::string& path, delegate_t& delegate);
    // forget() inside a pass over many paths (subscribe, discovery): a stored
    // entry that does not parse skips that path with a Warning.
    void forget_in_pass(const std::string& path, delegate_t& delegate);

    void check_thread() const;

    std::shared_ptr<tw_quarantine_data_base_t> db_;
    int subscribers_ = 0;
    const void* worker_ = nullptr;
};

// Throws EC_DATA_CORRUPTED unless `entry` may be written to the index: an
// entry id that is a UUID text, an absolute report object, a stat with dev and
// ino, every required field, and with `with_qdir` an absolute quarantine_dir.
void tw_check_quarantine_entry(const vx::QEntry& entry, bool with_qdir);
