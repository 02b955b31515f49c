// Cures files and boot records: serves cure requests one at a time, in arrival
// order whatever their kind, offering a file cure first to a client registered
// as cure handler for its path and otherwise asking the scan-engine daemon to
// scan the object with curing on, over a connection of its own that is opened
// on demand (engine path from hubd) and closed when the queue empties. Only
// the front request is ever at the engine: its result carries no checked
// serial.
//
// Every request gets exactly one report: the engine's or the handler's, or on
// failure one with `object` = the path, `error` = the failure as a scan error
// (SE_UNEXPECTED_ERROR for no engine path or a failed connect) and `boot` for
// a boot cure. A lost engine link sends the front request again on a new
// connection (only a request at the engine, never one at a handler), at most
// three times; then it fails with SE_UNEXPECTED_ERROR so that one file that
// breaks the engine cannot hold every later cure.
//
// A file is cured as the file that was checked: the healer opens it (never
// through a link, by descriptors from "/"), and a threat's file must still be
// the regular file of the threat's key, else nothing is lifted or sent and
// the report says no virus was found (the file changed). The engine is handed
// a path naming the open file (core/held_file.h: the descriptor path, or a
// copy in the staging directory whose cure is carried back into the file).
// The report's `object` is the request's path again before anyone sees it.
// Whatever the engine reports beyond a cure in place the daemon carries out
// itself, through the directory held with the file: cured by deletion removes
// the file's name only while it still holds the file; a cleaned copy (a
// `new_path`, taken only from inside the staging directory) becomes a new file
// beside it, named after the file with what the engine added to its name,
// never replacing anything, with the file's owner and mode; the report then
// names it. What cannot be carried out is reported as SE_WRITE_ERROR and the
// file stays. A file with more than one link is cured in place only: a
// cleaned copy or a cure by deletion of it is refused as SE_NO_ACCESS (a
// Warning names the link count), nothing is created or removed, since the
// other names, which may be anybody's, would keep the infected bytes. A quarantined file comes already held by its caller, named by a
// path nobody can redirect; the engine gets that path, and the caller carries
// out what the report says.
//
// While the engine cures a file, the file and its directory are held open with
// their protective flags lifted through those descriptors; the holders go
// with the request. No time limit: a handler that never answers holds the
// queue until it disconnects.
//
// I/O thread only. Destruction closes the engine connection and drops the
// queued requests without calling their callbacks (restoring their flags).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "cf/liveness.h"
#include "core/attribute_manager.h"
#include "core/file_key.h"
#include "core/held_file.h"
#include "scan/se_connector.h"
#include "scan_report.pb.h"

class tw_op_handler_registry_t;
class tw_op_handler_t;
class tw_peer_paths_t;
class tw_runtime_t;

class tw_healer_t : private boost::noncopyable, public tw_se_connector_t::delegate {
public:
    using callback_t = std::function<void(const vx::ScanReport&)>;

    // Times a request is sent again after the engine link was lost under it.
    static constexpr int max_resends = 3;

    // Opens no connection. The engine's path comes from `peers`; a cure that
    // a client handles goes to that client (`op_handlers`); copies are made in
    // the runtime's staging directory, flags lifted through `attributes`.
    tw_healer_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, tw_attribute_manager_t& attributes,
                tw_op_handler_registry_t& op_handlers);
    ~tw_healer_t() override;

    // Cures the file at `path` that must still be the regular file `key`, for
    // the user `uid`: what the engine reports beyond a cure in place
    // (removing the file, a new file beside it) is carried out only with that
    // user's right to remove and create names in the file's directory (root
    // has it always).
    void cure(const std::string& path, const tw_file_key_t& key, std::uint32_t uid, callback_t callback);
    void cure_boot(const std::string& path, bool shell_trace, callback_t callback);
    // Cures a quarantined file for the user `uid`: `callback` gets exactly
    // one report, on the I/O thread, unless the healer is destroyed first.
    // `path` names a file the caller holds open with its flags lifted (a
    // descriptor path or a staged copy): the engine is handed exactly that
    // name, and nothing is opened on it here.
    void cure_quarantined_file(const boost::filesystem::path& path, std::uint32_t uid, callback_t callback);

    // Requests waiting or in work.
    std::size_t queued() const { return queue_.size(); }

    // tw_se_connector_t::delegate
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override;
    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override;
    void on_connector_error(const boost::system::error_code& error) override;

private:
    enum class kind_t { cure = 0, cure_quarantined = 1, cure_boot = 2 };
    // Where the front request is.
    enum class stage_t { idle, hubd, engine, handler, completing };

    struct request_t {
        std::string path;
        kind_t kind = kind_t::cure;
        callback_t callback;
        bool shell_trace = false;
        // The file a threat's cure must find at `path`, and who asked.
        tw_file_key_t key;
        std::uint32_t uid = 0;
        // The file cured, held with its directory from its opening to the
        // report; the flags of both are lifted meanwhile.
        tw_held_file_t file;
        std::shared_ptr<tw_attribute_manager_t::holder_t> file_holder;
        std::shared_ptr<tw_attribute_manager_t::holder_t> directory_holder;
        int resends = 0;
    };

    void enqueue(request_t request);
    void process();
    void on_engine_path(const boost::system::error_code& error, const std::string& path);
    void cure_file(request_t& request);
    // Opens the front request's file; false with a report posted when it
    // cannot be cured.
    bool hold_file(request_t& request);
    // The engine's report on a file made the request's: the client's path,
    // a cure of a copy carried back, what else it reported carried out.
    vx::ScanReport finish_file_cure(request_t& request, vx::ScanReport report);
    // The cleaned copy `staged_name` in the staging directory becomes a new
    // file beside the cured one; "" when it cannot.
    std::string place_cleaned_copy(request_t& request, const std::string& staged_name);
    void cure_boot_record(request_t& request);
    void handle_cure(tw_op_handler_t& handler, const std::string& path);
    // A report for the front request's failure with `code`.
    vx::ScanReport failure_report(const boost::system::error_code& code) const;
    // Posts the completion of the front request (nothing may move it meanwhile).
    void post_completion(vx::ScanReport report);
    // Calls the front request's callback, drops the request, serves the next.
    void complete_front(const vx::ScanReport& report);
    void close_connection();

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    tw_attribute_manager_t& attributes_;
    tw_op_handler_registry_t& op_handlers_;
    std::shared_ptr<tw_se_connector_t> connector_;
    std::deque<request_t> queue_;
    stage_t stage_ = stage_t::idle;
    // Ends with the healer: posted work and foreign callbacks are guarded by it.
    cf_liveness_t liveness_;
};
