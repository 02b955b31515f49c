// One detected threat in memory: who found it, in which file, with which
// report, and the history of what was done to it since.
//
// The threats service makes a record when a scan or a client reports a
// detection, the threats database rebuilds one when a stored threat is asked
// for, and the neutralizer appends events while it acts on the file. Users
// share one record through std::shared_ptr. It has no lock: it changes on the
// I/O thread only, and the threats store's thread works on a copy, which is
// why the parts fixed at construction (detection report and file status) are
// held immutable behind shared pointers and a copy costs little more than the
// event list.
//
// Numbers that other processes may write into the threats database (director,
// origin, event code) are held as plain numbers, so a value outside its
// enumeration survives a round trip and never reaches a protobuf setter.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "core/file_key.h"
#include "error.pb.h"
#include "file.pb.h"
#include "remote_user.pb.h"
#include "scan_report.pb.h"

// What happened to a threat. The database writes cf_event_neutralized_mark in
// the history of a threat that had already been neutralized in the file.
enum cf_event_t : std::uint32_t {
    cf_event_detection = 1,
    cf_event_cure = 2,
    cf_event_quarantine = 3,
    cf_event_delete = 4,
    cf_event_ignore = 5,
    cf_event_neutralized_mark = 6,
};

class tw_threat_t {
public:
    // One history entry.
    struct event_t {
        explicit event_t(cf_event_t event_code);

        // Sets `error` from `code`: its vx::ErrorCode mapping and message text;
        // an empty code gives EC_OK without text.
        void set_error(const boost::system::error_code& code);

        // Row of the history table; 0 until the store has written the event.
        std::int64_t history_id = 0;
        cf_event_t code;
        // The asking component: a vx::Application number.
        std::int32_t origin = vx::APP_OTHER;
        std::int32_t origin_pid = -1;
        std::time_t moment;
        // The cure's report, or one whose `new_path` tells where the file went.
        vx::ScanReport report;
        // Outcome; EC_OK without text for success.
        vx::Error error;
        bool neutralized = false;
    };

    // From stored data: every other field takes its initial value.
    tw_threat_t(std::int64_t threat_id, std::time_t moment, vx::ScanReport&& report, vx::FileStat&& stat);
    // From a detection in the file `key`: the status holds only dev and ino.
    tw_threat_t(std::int64_t threat_id, std::time_t moment, const tw_file_key_t& key, const vx::ScanReport& report);
    tw_threat_t(std::int64_t threat_id, std::time_t moment, const tw_file_key_t& key, vx::ScanReport&& report);

    // Appends an event of `code` with its initial values (now, origin
    // APP_OTHER, pid -1, not neutralized, history id 0) for the caller to fill.
    // The reference holds until the next append.
    event_t& add_event(cf_event_t code);

    // The `new_path` of the newest event whose report has one; else the
    // detected path.
    std::string current_path() const;
    // current_path() differs from the detected path.
    bool path_changed() const;
    // A copy of the newest event report that is initialized; else an empty report.
    vx::ScanReport last_scan_report() const;

    // The detection report (its `object` is the detected path) and the file's
    // status (dev and ino always set), fixed at construction.
    const vx::ScanReport& report() const { return *report_; }
    const vx::FileStat& stat() const { return *stat_; }
    // Replaces the file's status with a fresh look at the file (dev and ino
    // set). Copies of the record taken earlier keep the status they had.
    void set_stat(vx::FileStat stat);

    // Positive: row of the threats database; negative: temporary id of a
    // client's connection; 0: not stored yet.
    std::int64_t threat_id;
    std::time_t moment;
    std::string owner_user;
    // Raw digest bytes; empty when not computed.
    std::string sha1;
    std::string sha256;
    // The component that owns the threat's handling: a vx::Application number
    // (APP_LINUX_VMON: operations go to vmon).
    std::int32_t director = vx::APP_OTHER;
    // The client scan task that found it.
    std::optional<std::uint32_t> task_id;
    vx::RemoteUser remote_user;
    // Oldest first; only appended to.
    std::vector<event_t> events;
    // Whether the database writes a detection still to be written when the
    // threat joins a stored threat not neutralized since (a detection of it
    // again); when false it writes one only where it starts a threat. The
    // threats service clears it for a user past its bound of such detections.
    bool store_repeated_detection = true;
    // The uid whose bound of stored threats a new threat row counts on: the
    // user whose request stored it, or for root's the file's owner; 0 for
    // none (root's own, the daemon's).
    std::uint32_t charged_uid = 0;

private:
    std::shared_ptr<const vx::ScanReport> report_;
    std::shared_ptr<const vx::FileStat> stat_;
};
