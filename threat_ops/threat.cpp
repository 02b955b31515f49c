/*
 * Builds the in-memory record of a threat and answers questions about its history. The
 * constructors put the detection report and the file status into shared immutable objects, while
 * later happenings are appended as events. The queries walk those events from the newest back and
 * fall back on the detected path or an empty report.
 */
#include "threat_ops/threat.h"

#include <utility>

#include "cf/exception.h"

namespace {

std::shared_ptr<const vx::FileStat> stat_of(const tw_file_key_t& key) {
    auto stat = std::make_shared<vx::FileStat>();
    stat->set_dev(key.dev);
    stat->set_ino(key.ino);
    return stat;
}

}  // namespace

tw_threat_t::event_t::event_t(cf_event_t event_code) : code(event_code), moment(std::time(nullptr)) {}

void tw_threat_t::event_t::set_error(const boost::system::error_code& code) {
    // Cleared on both paths, so no message text of an earlier code is left beside the new one.
    error.Clear();
    if (!code) {
        error.set_code(vx::EC_OK);
        return;
    }
    cf_set_proto_error(error, code);
}

tw_threat_t::tw_threat_t(std::int64_t id, std::time_t when, vx::ScanReport&& report, vx::FileStat&& stat)
    : threat_id(id),
      moment(when),
      report_(std::make_shared<const vx::ScanReport>(std::move(report))),
      stat_(std::make_shared<const vx::FileStat>(std::move(stat))) {}

tw_threat_t::tw_threat_t(std::int64_t id, std::time_t when, const tw_file_key_t& key, const vx::ScanReport& report)
    : threat_id(id), moment(when), report_(std::make_shared<const vx::ScanReport>(report)), stat_(stat_of(key)) {}

tw_threat_t::tw_threat_t(std::int64_t id, std::time_t when, const tw_file_key_t& key, vx::ScanReport&& report)
    : threat_id(id),
      moment(when),
      report_(std::make_shared<const vx::ScanReport>(std::move(report))),
      stat_(stat_of(key)) {}

// Points at a new object and leaves the old one alone, since copies of the record may share it.
void tw_threat_t::set_stat(vx::FileStat stat) { stat_ = std::make_shared<const vx::FileStat>(std::move(stat)); }

tw_threat_t::event_t& tw_threat_t::add_event(cf_event_t code) {
    events.emplace_back(code);
    return events.back();
}

std::string tw_threat_t::current_path() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        // After a cure that gave /b and a later delete without a new path, the result is still /b.
        if (it->report.has_new_path()) return it->report.new_path();
    }
    return report_->object();
}

bool tw_threat_t::path_changed() const { return current_path() != report_->object(); }

vx::ScanReport tw_threat_t::last_scan_report() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->report.IsInitialized()) return it->report;
    }
    return vx::ScanReport();
}
