// The two steps every owner of a scan queue (the file scanner, a proxy, a
// flow) takes with the scan engine: sending it the file that was checked,
// and taking its answer. Each owner differs only in what it does around them
// (priority, who is told, whether the owner survived telling), which it
// hands in.
//
// Sending binds the engine's work to the checked file: the file is opened as
// the acting user could reach it, must still be the regular file of the key
// the check saw, and is held open until the answer; the engine is handed a
// path that names that open file (tw_held_file_t, core/held_file.h). Taking
// the answer lets go of the file, puts the client's path back as the report's
// `object`, holds an engine threat while the cloud can still answer (never
// during a back-off), caches what no cloud verdict already given stands over,
// and shares the verdict with the clouds.
//
// I/O thread only (the inventory's context), like the owners.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "core/file.h"
#include "core/inventory.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "scan/se_connector.h"
#include "scan/timed_queue.h"
#include "scan_report.pb.h"
#include "se_client_ipc.pb.h"

class tw_user_access_t;

// What a user may be told about the file at the absolute `path`: its status
// as the user's own lstat would see it. For a user (not null) the path is
// walked by descriptors with the user's search rights on every directory
// crossed (as written and as links resolve), the last element looked at
// below the directory reached; a directory the user may not search, or a
// regular file it may not read, is EC_PERMISSION_DENIED. For root (null) it
// is lstat. Other failures are the system error. The checks that decide
// whether a client hears anything about a file all go through here. With
// `steps`, the elements a user's walk stepped through are added to it.
bool tw_check_file(const std::string& path, const tw_user_access_t* user, struct stat& st,
                   boost::system::error_code& ec,
                   std::size_t* steps = nullptr);

// Opens `file` (its path, checked for `user`: null for root) and sends it to
// `engine` under `serial`, with `priority` when given; the record holds the
// file (`file.held`) until its answer and is stamped with the send time.
// False with `ec` set when nothing could be sent: EC_FILE_WAS_CHANGED when the
// path no longer names the file checked, EC_PERMISSION_DENIED, or the system
// error of the open or of the copy made on a system without descriptor paths.
bool tw_send_to_engine(tw_inventory_t& inventory, tw_se_connector_t& engine, tw_file_t& file, std::uint32_t serial,
                       std::optional<se::Priority> priority, const tw_user_access_t* user,
                       boost::system::error_code& ec);

// The name the engine's progress notes give the object at the engine: the
// path it was handed, which is shown as the client's path.
std::string tw_engine_object_shown(const tw_file_t& file, const std::string& object);

// What became of an engine answer.
enum class tw_engine_outcome_t {
    held,       // a threat waits for the cloud: the owner keeps the file in flight
    delivered,  // done: the owner lets go of the file and goes on
    gone,       // the owner did not survive `deliver`: touch nothing of it
};

// The engine's answer `result` for `file`, whose key the owner has already
// given back:
//  1. a threat found while the cloud question can still be answered calls
//     `hold(deadline)`: outcome held (the answer comes back later);
//  2. otherwise `forget()` takes the file out of the owner's queue, the report
//     gets the client's path as `object`, and is cached unless a cloud verdict
//     already given stands over it (a clean one over a threat, a threat over
//     a clean result); unless a cloud verdict was given already,
//     `deliver(report)` tells the owner's client and returns false when the
//     owner did not survive that (outcome gone);
//  3. the verdict is shared with the clouds for `origin`: delivered.
template <class Hold, class Forget, class Deliver>
tw_engine_outcome_t tw_take_engine_result(tw_inventory_t& inventory, vx::Application origin, tw_file_t& file,
                                          const vx::ScanReport& result, Hold&& hold, Forget&& forget,
                                          Deliver&& deliver) {
    // The engine is done with the file.
    file.held.reset();
    const bool virus = tw_report_has_virus(result);
    if (virus) {
        if (const auto deadline = tw_cloud_hold_deadline(file, inventory.nimbusd().is_available())) {
            hold(*deadline);
            return tw_engine_outcome_t::held;
        }
    }
    forget();
    vx::ScanReport scanned = result;
    scanned.set_object(file.path);
    const std::uint32_t cloud = file.cloud_state;
    const bool cloud_stands = (cloud == tw_cloud_clean && virus) || (cloud == tw_cloud_virus && !virus);
    // The cache keeps no report with a real error (SE_ENGINE_ERROR included).
    if (!cloud_stands) inventory.cache().put_report(file.key(), file.ctime, file.report_time, scanned);
    if (cloud != tw_cloud_clean && !cloud_stands && !deliver(static_cast<const vx::ScanReport&>(scanned)))
        return tw_engine_outcome_t::gone;
    tw_share_engine_verdict(inventory, origin, file, scanned);
    return tw_engine_outcome_t::delivered;
}
