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
// While the engine cures a file, the file and its directory are held open with
// their protective flags lifted; the holders go with the request. No time
// limit: a handler that never answers holds the queue until it disconnects.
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
#include <boost/thread/future.hpp>

#include "core/attribute_manager.h"
#include "scan/se_connector.h"
#include "scan_report.pb.h"

class tw_inventory_t;
class tw_op_handler_t;

class tw_healer_t : private boost::noncopyable, public tw_se_connector_t::delegate {
public:
    using callback_t = std::function<void(const vx::ScanReport&)>;

    // Times a request is sent again after the engine link was lost under it.
    static constexpr int max_resends = 3;

    // Opens no connection.
    explicit tw_healer_t(tw_inventory_t& inventory);
    ~tw_healer_t() override;

    void cure(const std::string& path, callback_t callback);
    void cure_boot(const std::string& path, bool shell_trace, callback_t callback);
    // Always fulfils the promise with a report (never fails it) unless the
    // healer is destroyed first. `path` names a file the caller holds open
    // with its flags lifted (a descriptor path or a staged copy): the engine
    // is handed exactly that name, and nothing is opened on it here.
    void cure_quarantined_file(const boost::filesystem::path& path,
                               const std::shared_ptr<boost::promise<vx::ScanReport>>& promise);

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
        // The file and its directory, opened with their flags lifted while the
        // engine cures the file.
        std::shared_ptr<tw_attribute_manager_t::holder_t> file_holder;
        std::shared_ptr<tw_attribute_manager_t::holder_t> directory_holder;
        int resends = 0;
    };

    void enqueue(request_t request);
    void process();
    void on_engine_path(const boost::system::error_code& error, const std::string& path);
    void cure_file(request_t& request);
    void cure_boot_record(request_t& request);
    void handle_cure(tw_op_handler_t& handler, const std::string& path);
    // A report for the front request's failure with `code`.
    vx::ScanReport failure_report(const boost::system::error_code& code) const;
    // Posts the completion of the front request (nothing may move it meanwhile).
    void post_completion(vx::ScanReport report);
    // Calls the front request's callback, drops the request, serves the next.
    void complete_front(const vx::ScanReport& report);
    void close_connection();

    tw_inventory_t& inventory_;
    std::shared_ptr<tw_se_connector_t> connector_;
    std::deque<request_t> queue_;
    stage_t stage_ = stage_t::idle;
    // Expires with the healer: posted work and foreign callbacks check it.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
