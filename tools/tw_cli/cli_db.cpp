/*
 * Runs the SQL behind the threat and quarantine commands and turns stored event numbers and times
 * into text. The four reading functions all go through each_row, which opens the file, prepares
 * and binds the statement, hands over row after row and turns exceptions into cli_error_t. Their
 * callbacks fetch columns by position, so a change to a SELECT list must be matched in the indexes
 * below it. Results are collected in the callers' own vectors or optionals, and nothing is kept
 * between calls.
 */
#include "tools/tw_cli/cli_db.h"

#include <sqlite3.h>

#include <ctime>
#include <functional>

#include "core/sqlite.h"
#include "quarantine.pb.h"
#include "scan_report.pb.h"
#include "tools/tw_cli/cli_output.h"

namespace {

// A reader that is never stuck behind the daemon's writer for long: WAL
// readers rarely wait at all, and then only for a checkpoint.
constexpr int busy_timeout_ms = 5000;

// SQLite gives a null pointer for NULL and for an empty blob, so both become "". The bytes are
// copied because the pointer holds only until the statement steps again or ends. The blob is asked
// for before its size, so that the size is that of the value in the form just fetched.
std::string bytes_at(const tw_sqlite_statement_t& s, int column) {
    const void* data = sqlite3_column_blob(s.handle(), column);
    const int size = sqlite3_column_bytes(s.handle(), column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

// SQL NULL reads as 0, which is what a threat without history gets for its last event and last
// history id.
std::int64_t int64_at(const tw_sqlite_statement_t& s, int column) {
    return sqlite3_column_int64(s.handle(), column);
}

std::string first_virus_name(const vx::ScanReport& report) {
    const vx::Virus* virus = cli_first_virus(report);
    return virus ? virus->name() : std::string();
}

// Opens `db_path` read-only, prepares `sql`, binds with `bind` and hands each
// row to `row`.
void each_row(const std::string& db_path, const std::string& sql,
              const std::function<void(tw_sqlite_statement_t&)>& bind,
              const std::function<void(const tw_sqlite_statement_t&)>& row) {
    // Opening has its own try block so that its failure carries EC_DB_OPEN_ERROR, while a failure
    // to prepare, bind or step carries EC_DB_COMMON_ERROR.
    tw_sqlite_connection_t connection;
    try {
        connection.open_read_only(db_path);
    } catch (const std::exception& e) {
        throw cli_error_t(cli_daemon_error, cli_error_line("open " + cli_printable(db_path), vx::EC_DB_OPEN_ERROR,
                                                           e.what()));
    }
    // Set before the statement is prepared, because preparing reads the schema and can already
    // meet a lock.
    sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
    try {
        tw_sqlite_statement_t statement(connection.handle(), sql);
        // `bind` may be empty, as for the quarantine listing, and calling an empty std::function
        // would throw. In the loop after it, step() gives false while there is a row to take and
        // true at the end.
        if (bind) bind(statement);
        while (!statement.step()) row(statement);
    } catch (const std::exception& e) {
        throw cli_error_t(cli_daemon_error, cli_error_line("read " + cli_printable(db_path), vx::EC_DB_COMMON_ERROR,
                                                           e.what()));
    }
}

}  // namespace

// The name comes from the oldest history row with event 1, the last event from the row with the
// highest id, and `neutralized` is set if at least one row has it. With rows 4 (event 1) and 9
// (event 3), the report is that of row 4, last_event is 3 and last_history_id is 9. A threat
// without history is still listed.
std::vector<cli_threat_row_t> cli_read_threats(const std::string& db_path, std::optional<std::int64_t> threat_id) {
    std::string sql =
        "SELECT t.threat_id, t.path, "
        "(SELECT h.scanreport FROM history h WHERE h.threat_id=t.threat_id AND h.event=1 "
        "ORDER BY h.history_id ASC LIMIT 1), "
        "(SELECT h.event FROM history h WHERE h.threat_id=t.threat_id ORDER BY h.history_id DESC LIMIT 1), "
        "(SELECT MAX(h.history_id) FROM history h WHERE h.threat_id=t.threat_id), "
        "EXISTS (SELECT 1 FROM history h WHERE h.threat_id=t.threat_id AND h.neutralized=1) "
        "FROM threat t";
    sql += threat_id ? " WHERE t.threat_id=? ORDER BY t.threat_id;" : " ORDER BY t.threat_id;";
    std::vector<cli_threat_row_t> rows;
    each_row(
        db_path, sql,
        [&](tw_sqlite_statement_t& s) {
            // The statement has a placeholder only when an id was given; binding index 1 without
            // one would be a range error.
            if (threat_id) s.bind_int64(1, *threat_id);
        },
        [&](const tw_sqlite_statement_t& s) {
            cli_threat_row_t row;
            row.threat_id = int64_at(s, 0);
            row.path = bytes_at(s, 1);
            vx::ScanReport report;
            // The detection's report is stored as it came, complete or not.
            if (report.ParsePartialFromString(bytes_at(s, 2))) row.threat_name = first_virus_name(report);
            row.last_event = int64_at(s, 3);
            row.last_history_id = int64_at(s, 4);
            row.neutralized = int64_at(s, 5) != 0;
            rows.push_back(std::move(row));
        });
    return rows;
}

std::optional<std::int64_t> cli_threat_of_history(const std::string& db_path, std::int64_t history_id) {
    std::optional<std::int64_t> found;
    each_row(
        db_path, "SELECT threat_id FROM history WHERE history_id=?;",
        [&](tw_sqlite_statement_t& s) { s.bind_int64(1, history_id); },
        [&](const tw_sqlite_statement_t& s) { found = int64_at(s, 0); });
    return found;
}

std::vector<cli_quarantine_row_t> cli_read_quarantine(const std::string& db_path) {
    std::vector<cli_quarantine_row_t> rows;
    each_row(db_path, "SELECT file_id, uuid, original_path, entry FROM file ORDER BY file_id;", {},
             [&](const tw_sqlite_statement_t& s) {
                 cli_quarantine_row_t row;
                 row.file_id = int64_at(s, 0);
                 row.uuid = bytes_at(s, 1);
                 row.original_path = bytes_at(s, 2);
                 // Declared afresh for each row, so nothing carries over from the row before.
                 // Unlike the threat reports, an entry must parse completely, or the row is listed
                 // with an empty name and time 0.
                 vx::QEntry entry;
                 if (entry.ParseFromString(bytes_at(s, 3))) {
                     row.threat_name = first_virus_name(entry.report());
                     row.creation_time = entry.creation_time();
                 }
                 rows.push_back(std::move(row));
             });
    return rows;
}

// The LEFT JOIN keeps a file whose quarantine row is missing; its directory is then "". The UUID
// is bound as a blob because SQLite never finds a blob equal to a text value, so the kind of bind
// must match how the column is stored.
std::vector<cli_quarantine_candidate_t> cli_quarantine_candidates(const std::string& db_path,
                                                                  const std::string& uuid) {
    std::vector<cli_quarantine_candidate_t> found;
    each_row(
        db_path,
        "SELECT f.file_id, q.path FROM file f LEFT JOIN quarantine q ON f.quarantine_id=q.quarantine_id "
        "WHERE f.uuid=? ORDER BY f.file_id;",
        [&](tw_sqlite_statement_t& s) { s.bind_blob(1, uuid); },
        [&](const tw_sqlite_statement_t& s) { found.push_back({int64_at(s, 0), bytes_at(s, 1)}); });
    return found;
}

// The null at index 0 lets the event number serve as the index: 1 gives "Detection", 6 "Already
// neutralized". Numbers outside 1 to 6 come back as digits, so 0 gives "0".
std::string cli_event_name(std::int64_t event) {
    static const char* const names[] = {nullptr, "Detection", "Cure", "Quarantine", "Delete", "Ignore",
                                        "Already neutralized"};
    if (event >= 1 && event <= 6) return names[event];
    return std::to_string(event);
}

std::string cli_time_text(std::uint64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fails when the year does not fit its int field; the bare number is shown then. A
    // four-digit year makes 23 characters, and even a ten-digit one makes 29, so the buffer holds
    // the text with its end.
    if (!::gmtime_r(&t, &tm)) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}
