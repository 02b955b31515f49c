// tw-cli's reading of the daemon's databases: the threats database and the
// quarantine index, at the path the daemon names in THREATS_SUBSCRIBED and
// QUARANTINE_SUBSCRIBED. Each read opens the file read-only (SQLite's
// read-only mode and query_only, so tw-cli can never change it, while the
// daemon goes on writing it), reads, and closes it again.
//
// Rows come from the file as it is: a stored report or entry that does not
// parse leaves its fields empty rather than failing the listing. A file that
// cannot be opened or read throws cli_error_t with status 3 and
// EC_DB_OPEN_ERROR / EC_DB_COMMON_ERROR. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One row of `threats list`.
struct cli_threat_row_t {
    std::int64_t threat_id = 0;
    std::string path;
    std::string threat_name;  // of the detection's report; "" when none is stored
    std::int64_t last_event = 0;
    std::int64_t last_history_id = 0;
    bool neutralized = false;
};

// One row of `quarantine list`.
struct cli_quarantine_row_t {
    std::int64_t file_id = 0;
    std::string uuid;
    std::string original_path;
    std::string threat_name;
    std::uint64_t creation_time = 0;  // seconds since the epoch; 0 when the entry does not parse
};

// Every stored threat, by id; with `threat_id`, that one only.
std::vector<cli_threat_row_t> cli_read_threats(const std::string& db_path,
                                               std::optional<std::int64_t> threat_id = std::nullopt);
// The threat that history entry `history_id` belongs to; none when the
// entry is not in the file.
std::optional<std::int64_t> cli_threat_of_history(const std::string& db_path, std::int64_t history_id);

// Every quarantined file, by file id.
std::vector<cli_quarantine_row_t> cli_read_quarantine(const std::string& db_path);
// A quarantined file an entry's UUID names: its file id and the quarantine
// directory it was indexed from.
struct cli_quarantine_candidate_t {
    std::int64_t file_id = 0;
    std::string directory;
};
// Every quarantined file with `uuid`, by file id: one UUID may stand in several
// quarantine directories (a user can copy any record into a directory of its
// own), and each is another entry.
std::vector<cli_quarantine_candidate_t> cli_quarantine_candidates(const std::string& db_path, const std::string& uuid);

// "Detection", "Cure", ... for a history event number; the number otherwise.
std::string cli_event_name(std::int64_t event);
// "2026-12-12 22:30:15 UTC" for seconds since the epoch.
std::string cli_time_text(std::uint64_t seconds);
