// Cures files and boot records: serves cure requests one at a time, offering a
// file cure first to a client registered as cure handler for its path and
// otherwise asking the scan-engine daemon to scan the object with curing on,
// over a connection of its own. The answer is always a scan report.
// I/O thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "core/attribute_manager.h"
#include "scan_report.pb.h"

class tw_inventory_t;
class tw_se_connector_t;

class tw_healer_t : private boost::noncopyable {
public:
    // Opens no connection.
    explicit tw_healer_t(tw_inventory_t& inventory);
    // Releases the requests still queued (their callbacks are not called),
    // which restores the flags lifted for them.
    virtual ~tw_healer_t();

    // Requests waiting or in work.
    std::size_t queued() const { return queue_.size(); }

private:
    enum class kind_t { cure = 0, cure_quarantined = 1, cure_boot = 2 };

    struct request_t {
        std::string path;
        kind_t kind = kind_t::cure;
        std::function<void(const vx::ScanReport&)> callback;
        bool shell_trace = false;
        // The file and its directory, opened with their flags lifted while the
        // engine cures the file.
        std::shared_ptr<tw_attribute_manager_t::holder_t> file_holder;
        std::shared_ptr<tw_attribute_manager_t::holder_t> directory_holder;
    };

    tw_inventory_t& inventory_;
    std::shared_ptr<tw_se_connector_t> connector_;
    std::deque<request_t> queue_;
};
