// The quarantine service. It owns the quarantine thread, the one worker on
// which the quarantine cache and index are used; every client request about
// the quarantine, every new entry and every settings change becomes a job
// there, and its answer returns to the I/O thread, which sends it through the
// connections (quarantine/quarantine_connection.h). The blocking goes one way
// only: the quarantine thread waits for the I/O thread (the index, discovery
// handlers, vmon's sync and forwarding), the I/O thread only queues. Tokens
// come checked: a request carries the principal its session made of them.
// At start-up the thread waits until the index is open; jobs queue behind
// that wait. A database error drops the index (subscribers are alarmed
// with EC_DATA_CORRUPTED) and it is requested anew; the new one takes over
// every quarantine directory the failed one knew. A stored entry that does
// not parse fails only the request that read it (EC_DATA_CORRUPTED).
//
// I/O thread only (asserted in sanitizer builds). Connections hold shared
// references to the service, so it outlives this object while they exist;
// after shutdown nothing more is sent to any peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/file_key.h"
#include "file.pb.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_connection.h"
#include "quarantine/quarantine_data_base.h"


class tw_quarantine_engine_t {
public:
    using path_t = boost::filesystem::path;
    using paths_t = std::vector<path_t>;
    using strings_t = std::vector<std::string>;

    // The file-system side of every request: quarantine directories on disk.
    // Quarantine thread only, one request at a time.
    class quarantine_t {
    public:
        using path_t = tw_quarantine_engine_t::path_t;
        using paths_t = tw_quarantine_engine_t::paths_t;
        using strings_t = tw_quarantine_engine_t::strings_t;

        virtual ~quarantine_t();
        // As the cache's delegate_t (quarantine_cache.h) has them: make a
        // directory current by its recorded identity, by its identity now, or
        // as discovery's candidate of an asker; whether a record may go.
        virtual vx::FileStat select_qdir(const path_t& path) = 0;
        virtual vx::FileStat adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) = 0;
        virtual vx::FileStat find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical) = 0;
        virtual bool forgettable(const path_t& path) = 0;
        // Whether `entry` is the principal `uid`'s by the rule of
        // entry_authority.h (tw_entry_is_principals: root's always; else its
        // directory's owner, or the uid a record of root's own kind names),
        // its directory being the one recorded at `dir` and held by that
        // identity (it becomes current); false when the directory cannot be
        // held so.
        virtual bool entry_is_principals(const path_t& dir, const vx::QEntry& entry, std::uint32_t uid) = 0;
        // The others below act on the current directory.
        virtual std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) = 0;
        virtual void home_quarantines(paths_t& list) = 0;
        virtual void volume_quarantines(paths_t& list) = 0;
        virtual strings_t list_uuids() = 0;
        virtual bool is_vmon_quarantine() = 0;
        // Applies `action` (delete, restore, cure) as `uid`; `entry` becomes
        // the updated entry. True while the entry's info file still exists.
        virtual bool op_request(vx::QEntry& entry, vx::QEntryAction action, const std::string& restore_path,
                                std::uint32_t uid) = 0;
    };

    // What the service needs from the rest of the daemon; every call and
    // callback on the I/O thread.
    class delegate_t {
    public:
        using strings_t = tw_quarantine_engine_t::strings_t;
        using entry_added_t = std::function<void(const std::shared_ptr<vx::QEntry>&)>;
        using database_callback_t = std::function<void(const std::string& path,
                                                       const std::shared_ptr<tw_quarantine_data_base_t>& database)>;
        using discovery_callback_t = std::function<void(const strings_t& paths)>;

        virtual ~delegate_t();
        // Releases everything the delegate holds; nothing is called on it afterwards.
        virtual void shutdown() = 0;
        // The file-system side; `entry_added` runs for every newly
        // quarantined entry while it lives.
        virtual std::unique_ptr<quarantine_t> create_quarantine(entry_added_t entry_added) = 0;
        // Opens the quarantine index and calls back once with its file path
        // and the open database (it keeps trying until the index opens).
        virtual void async_get_database(database_callback_t callback) = 0;
        // Calls back once with the paths that client discovery handlers add.
        virtual void async_handle_discovery(const strings_t& paths, const strings_t& candidates,
                                            discovery_callback_t callback) = 0;
        // Runs `callback` after each configuration has been applied.
        virtual boost::signals2::connection subscribe_to_settings(std::function<void()> callback) = 0;
    };

    // Builds the service and starts its quarantine thread.
    tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate);
    ~tw_quarantine_engine_t();
    tw_quarantine_engine_t(const tw_quarantine_engine_t&) = delete;
    tw_quarantine_engine_t& operator=(const tw_quarantine_engine_t&) = delete;

    // Answers vmon's pending work with ECANCELED, stops the quarantine thread
    // (jobs still waiting are dropped unanswered), then shuts the delegate down.
    void shutdown();

    // A client session's face to the quarantine; answers go to `delegate`.
    std::unique_ptr<tw_quarantine_connection_t> create_connection(
        const std::shared_ptr<tw_quarantine_connection_t::delegate_t>& delegate);
    // The vmon link's face; replaces (and cancels the work of) an older one.
    std::unique_ptr<tw_quarantine_connection_vmon_t> create_vmon_connection(
        const std::shared_ptr<tw_quarantine_connection_vmon_t::delegate_t>& delegate);

    // The path of the open quarantine index; "" while none is open.
    const std::string& database_path() const;

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};
