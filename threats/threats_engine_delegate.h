// The daemon's side of the threats service: opens the threats database once a
// configuration names its directory, hashes threats' files on the hash worker,
// hands cures to the healer, quarantines and deletions to the quarantine
// front, process ends to the eliminator, checks a user's right to act on a
// file, and relays configuration changes and neutralization counts. Built by
// the daemon and handed to the threats engine, its sole owner; the services
// it is given must outlive it.
//
// I/O thread only; every callback runs on the I/O thread. `check_access` and
// `get_file_info` report by throwing. `shutdown` drops every waiting hash
// callback unanswered and stops the database opener.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include <boost/signals2/connection.hpp>

#include "cf/liveness.h"
#include "core/file.h"
#include "core/file_key.h"
#include "core/sqlite_opener.h"
#include "threats/threats_engine.h"

class tw_eliminator_t;
class tw_hash_worker_t;
class tw_healer_t;
class tw_quarantine_t;
class tw_runtime_t;
class tw_stat_collector_t;

class tw_threats_engine_delegate_t : public tw_threats_engine_t::delegate_t {
public:
    using threat_ptr = tw_threats_engine_t::threat_ptr;

    // What it hands work to; the runtime gives the loop, the database's place
    // and the configuration's changes.
    struct services_t {
        tw_runtime_t& runtime;
        tw_hash_worker_t& hash_worker;
        tw_healer_t& healer;
        tw_quarantine_t& quarantine;
        tw_eliminator_t& eliminator;
        tw_stat_collector_t& stats;
    };

    explicit tw_threats_engine_delegate_t(const services_t& services);
    ~tw_threats_engine_delegate_t() override;

    void shutdown() override;
    // Logs "async_get_database" at Debug and opens the database with the stem
    // var_lib_dir/vorlo.threats (tw_sqlite_opener_t); the callback, timed by a
    // chronometer of that name, runs on the I/O thread.
    void async_get_database(database_callback_t callback) override;
    // Every request goes to the hash worker with a duplicate of the file's
    // descriptor: the checked file's, else that of the file held here (the
    // threat's path walked as the daemon, its last element never followed,
    // only the regular file of the threat's key opened). The first result for
    // the file (device, inode) answers every request waiting for it. A
    // vanished file (ENOENT) is not logged; other failures log "Cannot
    // compute hash: ".
    void async_compute_hashes(const threat_ptr& threat, const checked_file_t& file, const tw_credentials_ptr& user,
                              std::uint32_t turn_uid, hashes_callback_t callback) override;
    // The quarantine store's and the healer's work is queued in the turn of
    // `turn_uid`, acting with `user`'s credentials.
    void async_delete(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                      std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) override;
    // The healer cures the threat's current path as the threat's file.
    void async_cure(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                    std::uint32_t turn_uid, report_callback_t callback) override;
    void async_cure_boot(const threat_ptr& threat, bool shell_trace, report_callback_t callback) override;
    void async_quarantine(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                          std::uint32_t turn_uid, checked_file_t file, error_callback_t callback) override;
    void async_eliminate(const threat_ptr& threat, error_callback_t callback) override;
    // An operation that touches the file (cure, quarantine, delete and the
    // cure-first ones) first opens the threat's current path as `user` could
    // reach it (the walk made with its credentials: search on every
    // directory above, as written and as links resolve; never following the
    // last element): anything but the regular file of the threat's key is
    // EC_FILE_WAS_CHANGED, for root too. A cure's right is then proved by the
    // user's own open of that file for writing (tw_open_to_cure), which the
    // kernel answers: classes, ACLs, protective flags, read-only mounts.
    // Removing the name (quarantine, delete, and the second step of the
    // cure-first ones) is judged by nothing here: the removal itself, made
    // as the user, proves it. The file opened, with its directory, is
    // returned: the quarantine and the deletion act on it and its digests
    // are taken from it. Ignore and report touch no file: a user may ignore
    // only a threat whose recorded owner (as found) it is, whatever the
    // recorded mode grants and whatever stands at the path now. A boot record
    // needs write on the device for a user, asked of the kernel as the user
    // at the end of a walk made as the user. The desktop interface is denied
    // any of this on a known virus or variant outside archives and mail (root
    // only for ignore). Denials are EC_PERMISSION_DENIED; uid 0 is root, or a
    // token's holder acting as root, and a user without credentials is
    // denied.
    checked_file_t check_access(const threat_ptr& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                                vx::Application origin, vx::ThreatOp op) override;
    void get_file_info(const std::string& path, vx::FileStat& stat, std::string& owner) override;
    boost::signals2::connection subscribe_to_settings(std::function<void()> callback) override;
    void count_neutralization(std::uint32_t origin, std::uint32_t pid, std::uint32_t event_code) override;

private:
    struct waiter_t {
        std::shared_ptr<const tw_file_t> file;
        hashes_callback_t callback;
        // Whose turn the digest takes: its failure is told in that uid's
        // share of the log.
        std::uint32_t turn_uid = 0;
    };

    void on_hashed(const tw_file_key_t& key, const std::exception_ptr& error, const tw_hash_set_t& hashes);

    services_t services_;
    tw_sqlite_opener_t database_opener_;
    std::multimap<tw_file_key_t, waiter_t> hash_waiters_;
    // Connected only while hash waiters exist.
    boost::signals2::scoped_connection hash_subscription_;
    bool stopped_ = false;
    // Answers posted for digests that failed before the worker: dropped with
    // the delegate.
    cf_liveness_t liveness_;
};
