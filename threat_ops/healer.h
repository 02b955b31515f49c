// Cures files and boot records for every user at once: a file cure goes to
// a client registered as cure handler for its path, any other cure to the
// scan-engine daemon, which scans the object with curing on over one
// connection of the healer's own, opened on demand (engine path from hubd)
// and closed when nothing is queued or in work. Several requests share that
// connection, each under its own serial; the engine's answers are matched to
// their requests by it.
//
// Users in turn: requests queue by the turn uid of the session that asked
// (the socket's uid, even when a token raised its rights), each uid's oldest
// first. At most `max_in_work` requests are in work (at the engine or at a
// handler) at once, at most one of each uid, and a free place goes to the
// next uid in turn that has none in work; so a user's slow cure delays only
// that user's later cures, and another uid's request waits behind any one
// user's work by at most one request. A uid with `max_queued_per_uid`
// requests queued and in work has its next one refused at once.
//
// Every request gets exactly one report: the engine's or the handler's, or on
// failure one with `object` = the path, `error` = the failure as a scan error
// (SE_UNEXPECTED_ERROR for no engine path, a failed connect, a full queue or
// no answer in time) and `boot` for a boot cure. A lost engine link sends
// every request at the engine again on a new connection (never one at a
// handler), each at most three times; then it fails with SE_UNEXPECTED_ERROR
// so that one file that breaks the engine cannot hold every later cure. The
// daemon keeps its own time limit on every request in work (the scan time-out
// sent to the engine binds only an engine that still answers): past it the
// request fails as after the last resend, its place goes to the next, and an
// answer that comes later is dropped.
//
// A file is cured as the file that was checked, for whom asked: the healer
// reaches it with the asker's credentials (core/path_walk.h: never through a
// link, by descriptors from "/"), and a threat's file must still be the
// regular file of the threat's key, else nothing is lifted or sent and the
// report says no virus was found (the file changed). The engine writes the
// file as root, so a user's right to write it is proved first by the user's
// own open of it for writing (`tw_open_to_cure`): refused (a file the user may
// not write, or one that keeps the immutable or append-only flag), the cure
// fails with SE_NO_ACCESS and nothing is sent. The engine is handed a path
// naming the open file (core/held_file.h: the descriptor path, or a copy in
// the staging directory whose cure is carried back into the file, as the
// asker). The report's `object` is the request's path again before anyone
// sees it. Whatever the engine reports beyond a cure in place the daemon
// carries out itself, through the directory held with the file, each change
// of a name made as the asker, so that the kernel decides: cured by deletion
// removes the file's name (for a user, by the user's own unlink, and only
// when the held file lost that link); a cleaned copy (a `new_path`, taken
// only from inside the staging directory) becomes a new file beside it,
// named after the file with what the engine added to its name, never
// replacing anything, made by the asker in the directory but unnamed until
// it holds exactly the file's owner, group and mode with no ACL inherited
// from the directory (where the file system has no unnamed files, a named one
// is made only for root or the file's owner); the report then names it.
// What cannot be carried out is reported as SE_WRITE_ERROR and the file
// stays. A file with more than one link is cured in place only: a cleaned
// copy or a cure by deletion of it is refused as SE_NO_ACCESS (a Warning
// names the link count), nothing is created or removed, since the other
// names, which may be anybody's, would keep the infected bytes. A quarantined
// file comes already held by its caller, named by a path nobody can redirect;
// the engine gets that path, and the caller carries out what the report says.
//
// No protective flag is lifted for a user (tw_liftable_flags: on Linux none),
// and none across the engine's wait where that can be avoided: root's cure
// of a file that keeps a protective flag hands the engine a staged copy and
// carries the cure back with the file's flags lifted for that write alone; a
// name changed in the directory lifts the directory's flags (and for a
// removal the file's) for root's act alone. Only a flagged file over the
// staging bound (tw_staged_copy_max_size) keeps its flags lifted while the
// engine cures it in place; a request given up at the engine restores them
// at once but keeps the file open until the engine answers it or the
// connection closes: the engine may still open the descriptor path it was
// handed, which must not name another file meanwhile.
//
// I/O thread only. Destruction closes the engine connection and drops the
// queued requests without calling their callbacks (restoring their flags).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "cf/liveness.h"
#include "core/attribute_manager.h"
#include "core/credentials.h"
#include "core/fd.h"
#include "core/file_key.h"
#include "core/held_file.h"
#include "core/turns.h"
#include "scan/se_connector.h"
#include "scan_report.pb.h"

class tw_op_handler_registry_t;
class tw_op_handler_t;
class tw_peer_paths_t;
class tw_runtime_t;

// Opens the file `file` holds for writing (O_WRONLY, never blocking, never
// through a link) by its name in the directory held with it, as `user` (null:
// the daemon): the proof of a cure's right, since the engine then writes the
// file as root. The kernel decides, as for the user's own open: classes,
// ACLs, protective flags (EPERM), read-only mounts (EROFS). A name that holds
// another file by now fails with EC_FILE_WAS_CHANGED. An executable that runs
// (ETXTBSY, which the kernel answers only once the right was granted) is
// proved, with no descriptor: its processes end before the cure.
tw_fd_t tw_open_to_cure(const tw_credentials_t* user, const tw_held_file_t& file, boost::system::error_code& ec);

class tw_healer_t : private boost::noncopyable, public tw_se_connector_t::delegate {
public:
    using callback_t = std::function<void(const vx::ScanReport&)>;

    // Times a request is sent again after the engine link was lost under it.
    static constexpr int max_resends = 3;

    // Requests in work at once. Each holds its file and directory open, and
    // where the system has no descriptor paths (or for root's flagged file) a
    // staged copy of up to tw_staged_copy_max_size: four bound that
    // (4 GiB of staging at most) while four users' cures go on side by side.
    // The engine cures on threads of its own, so more would mostly wait
    // there. With one per uid, a uid waits for a place only while four other
    // uids are in work, and then for one request of theirs.
    static constexpr std::size_t max_in_work = 4;

    // Requests one turn uid may have queued and in work, as many as one
    // proxy's pending requests: a client that cures every threat of a large
    // scan at once stays below it. A queued request holds its path and its
    // callback only (its file is opened when it goes to work), a few KiB, so
    // a uid's queue stays below about 5 MiB. Past it a request gets
    // SE_UNEXPECTED_ERROR at once: no scan error answers "limit reached", so
    // callers answer it as an unexpected error, as for an engine they cannot
    // reach.
    static constexpr std::size_t max_queued_per_uid = 1024;

    // The scan time-out the engine is asked to keep for each cure.
    static constexpr std::chrono::seconds engine_scan_timeout{600};
    // How long the daemon waits for the engine's answer to one request,
    // resends included: the engine's own time-out and half a minute for its
    // answer to come. A stalled engine never answers, and keeps a place and
    // a uid's turn no longer than this.
    static constexpr std::chrono::seconds engine_time_limit = engine_scan_timeout + std::chrono::seconds(30);
    // How long the daemon waits for a client's cure handler, which cures as
    // the engine does, under the same time-out.
    static constexpr std::chrono::seconds handler_time_limit = engine_time_limit;

    struct time_limits_t {
        std::chrono::milliseconds engine = engine_time_limit;
        std::chrono::milliseconds handler = handler_time_limit;
    };

    // Opens no connection. The engine's path comes from `peers`; a cure that
    // a client handles goes to that client (`op_handlers`); copies are made in
    // the runtime's staging directory, flags lifted through `attributes`.
    tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                tw_op_handler_registry_t& op_handlers);
    // The same with other time limits (shorter ones in tests).
    tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                tw_op_handler_registry_t& op_handlers, time_limits_t limits);
    ~tw_healer_t() override;

    // Cures the file at `path` that must still be the regular file `key`, for
    // `user` (null: root's own request), with whose credentials the file is
    // reached, its write proved and what the engine reports beyond a cure in
    // place (removing the file, a new file beside it) carried out. Queued in
    // the turn of `turn_uid`.
    void cure(const std::string& path, const tw_file_key_t& key, tw_credentials_ptr user, std::uint32_t turn_uid,
              callback_t callback);
    // Queued in root's turn: whoever may write a disk's boot record may
    // write the whole disk.
    void cure_boot(const std::string& path, bool shell_trace, callback_t callback);
    // Cures a quarantined file, queued in the turn of `uid`: `callback` gets
    // exactly one report, on the I/O thread, unless the healer is destroyed
    // first. `path` names a file the caller holds open with its flags lifted
    // (a descriptor path or a staged copy): the engine is handed exactly that
    // name, and nothing is opened on it here. `keep_open`, what holds that
    // file open, is kept until the engine answers or its link goes, past the
    // report of a request given up too, so that the name never comes to lead
    // to another file meanwhile.
    void cure_quarantined_file(const boost::filesystem::path& path, std::uint32_t uid, callback_t callback,
                               std::shared_ptr<const void> keep_open = {});

    // Requests waiting or in work.
    std::size_t queued() const { return waiting_.size() + in_work_.size(); }

    // tw_se_connector_t::delegate
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override;
    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override;
    void on_connector_error(const boost::system::error_code& error) override;

private:
    enum class kind_t { cure = 0, cure_quarantined = 1, cure_boot = 2 };
    // Where a request in work is.
    enum class stage_t { hubd, engine, handler, completing };

    struct request_t {
        std::string path;
        kind_t kind = kind_t::cure;
        callback_t callback;
        bool shell_trace = false;
        // The file a threat's cure must find at `path`, who asked (null:
        // root), and in whose turn.
        tw_file_key_t key;
        tw_credentials_ptr user;
        std::uint32_t turn_uid = 0;
        // In work: its number, where it is, its serial at the engine (0
        // before it is sent) and its time limit.
        std::uint64_t id = 0;
        stage_t stage = stage_t::hubd;
        std::uint32_t serial = 0;
        std::unique_ptr<boost::asio::steady_timer> deadline;
        // The file cured, held with its directory from its opening to the
        // report.
        tw_held_file_t file;
        // Root's cure of a flagged file: the copy handed to the engine in
        // its place, the file's flags staying on meanwhile.
        tw_staged_file_t flagged_copy;
        // Root's cure of a flagged file over the staging bound: its flags,
        // lifted while the engine cures it in place.
        std::shared_ptr<tw_attribute_manager_t::holder_t> file_holder;
        // A quarantined file's caller's hold on the file handed on.
        std::shared_ptr<const void> kept_open;
        int resends = 0;
    };
    // What a request given up at the engine leaves open until the engine's
    // answer or the link's loss.
    struct given_up_t {
        tw_held_file_t file;
        tw_staged_file_t flagged_copy;
        std::shared_ptr<const void> kept_open;
    };

    void enqueue(std::uint32_t turn_uid, request_t request);
    // Puts the next requests in turn to work while there is room.
    void pump();
    void start(request_t& request);
    bool has_work_of(std::uint32_t turn_uid) const;
    request_t* in_work(std::uint64_t id);
    // Asks hubd for the engine when a request waits for the connection and
    // nobody asked yet.
    void need_engine();
    void on_engine_path(const boost::system::error_code& error, const std::string& path);
    void send_to_engine(request_t& request);
    void cure_file(request_t& request);
    // Opens the request's file and proves a user's right to write it; false
    // with a report posted when it cannot be cured.
    bool hold_file(request_t& request);
    // The path the engine is handed for the request's file: for root's
    // flagged file a staged copy, else the held file's peer path.
    std::string handed_path(request_t& request, boost::system::error_code& ec);
    // The staged copy the engine was handed, if any.
    static tw_staged_file_t* staged_copy(request_t& request);
    // The engine's report on a file made the request's: the client's path,
    // a cure of a copy carried back, what else it reported carried out.
    vx::ScanReport finish_file_cure(request_t& request, vx::ScanReport report);
    // The cleaned copy `staged_name` in the staging directory becomes a new
    // file beside the cured one; "" when it cannot.
    std::string place_cleaned_copy(request_t& request, const std::string& staged_name);
    // Removes the cured file's name as the asker; `ec` set when it was not
    // removed.
    void remove_cured_file(request_t& request, boost::system::error_code& ec);
    void cure_boot_record(request_t& request);
    void handle_cure(tw_op_handler_t& handler, request_t& request);
    void on_time_limit(std::uint64_t id);
    // The engine's answer to a request given up: dropped with what it made.
    void drop_late_answer(std::uint32_t serial, const vx::ScanReport& report);
    // A report for the request's failure with `code`.
    static vx::ScanReport failure_report(const request_t& request, const boost::system::error_code& code);
    // Posts the completion of the request (nothing may move it meanwhile).
    void post_completion(request_t& request, vx::ScanReport report);
    // Calls the request's callback, drops the request, serves the next.
    void complete(std::uint64_t id, const vx::ScanReport& report);
    void close_connection();

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    tw_attribute_manager_t& attributes_;
    tw_op_handler_registry_t& op_handlers_;
    const time_limits_t limits_;
    std::shared_ptr<tw_se_connector_t> connector_;
    bool asking_hubd_ = false;
    tw_turns_t<request_t> waiting_;
    // By id; ids grow, so the oldest comes first.
    std::map<std::uint64_t, request_t> in_work_;
    std::uint64_t last_id_ = 0;
    // Files of requests given up at the engine, by their serial there.
    std::map<std::uint32_t, given_up_t> given_up_;
    // Uids told that their queue is full, until their next request is taken.
    std::set<std::uint32_t> full_;
    // Ends with the healer: posted work and foreign callbacks are guarded by it.
    cf_liveness_t liveness_;
};
