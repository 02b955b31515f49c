// threats, threat op and quarantine: the commands about stored threats and
// quarantined files. Listings are read from the databases whose paths the
// daemon gives in its subscription answers.
#include <iostream>
#include <optional>
#include <string>

#include "cf/enum_text.h"
#include "tools/tw_cli/cli_commands.h"
#include "tools/tw_cli/cli_db.h"
#include "tools/tw_cli/cli_link.h"
#include "tools/tw_cli/cli_output.h"

namespace {

using tag_t = tw::ServerMessage;

// An alarm is an error here, unlike in a scan: without the database there is nothing to list.
std::string threats_path(cli_link_t& link) {
    return cli_subscribed_db_path(link, tw::ClientMessage::SUBSCRIBE_TO_THREATS, tag_t::THREATS_SUBSCRIBED,
                                  tag_t::THREATS_ALARM, cli_alarm_t::fails);
}

std::string quarantine_path(cli_link_t& link) {
    return cli_subscribed_db_path(link, tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE, tag_t::QUARANTINE_SUBSCRIBED,
                                  tag_t::QUARANTINE_ALARM, cli_alarm_t::fails);
}

// One row of five tab-separated columns, in the order of threats_header; change both together. An
// empty threat name becomes "-", so no column is blank there. Tabs and newlines in a path or name
// are escaped by cli_printable, so they can't split a row.
void write_threat(std::ostream& out, const cli_threat_row_t& row) {
    out << row.threat_id << '\t' << cli_printable(row.path) << '\t'
        << (row.threat_name.empty() ? "-" : cli_printable(row.threat_name)) << '\t'
        << cli_event_name(row.last_event) << '\t' << (row.neutralized ? "yes" : "no") << '\n';
}

const char* const threats_header = "ID\tPATH\tTHREAT\tLAST EVENT\tNEUTRALIZED\n";

}  // namespace

// Reads all rows before writing the header, so a database that can't be read leaves standard
// output empty.
int cli_threats_list(const cli_options_t& options, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    const std::string db = threats_path(link);
    const auto rows = cli_read_threats(db);
    out << threats_header;
    for (const auto& row : rows) write_threat(out, row);
    out.flush();
    return cli_done;
}

// Writes the present threats, then one row for each change until interrupted. It subscribes before
// reading the table, so a change made in between still brings a notification; its threat may then
// appear twice, which is harmless as each row shows the current state.
int cli_threats_subscribe(const cli_options_t& options, std::ostream& out) {
    cli_watch_sigint();
    cli_link_t link(options.socket, options.timeout);
    const std::string db = threats_path(link);
    // An interrupt during the setup ends the command before the header is written.
    if (cli_sigint_caught()) return cli_interrupted;
    out << threats_header;
    for (const auto& row : cli_read_threats(db)) write_threat(out, row);
    out.flush();
    while (!cli_sigint_caught()) {
        auto m = link.next(cli_link_t::clock_t::now() + std::chrono::hours(1), "SUBSCRIBE_TO_THREATS");
        // Null means no message, for instance after the hour; the loop then tests for an interrupt
        // again.
        if (!m) continue;
        if (m->tag() == tag_t::THREATS_ALARM) cli_check_answer(*m, "SUBSCRIBE_TO_THREATS");
        if (m->tag() != tag_t::THREATS_NOTIFICATION) continue;
        // A changed threat is written again, as it now stands.
        const auto threat_id = cli_threat_of_history(db, m->history_id());
        if (!threat_id) continue;
        for (const auto& row : cli_read_threats(db, *threat_id)) write_threat(out, row);
        // Flushed after each change, so a reader on a pipe sees it at once instead of when the
        // buffer fills.
        out.flush();
    }
    return cli_interrupted;
}

// Applies one operation to one stored threat. It needs no subscription, since the id comes from
// the command line and the database isn't read.
int cli_threat_op(const cli_options_t& options, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::THREAT_OP_REQUEST);
    m.set_serial(link.next_serial());
    m.set_threat_id(options.threat_id);
    m.set_op(options.op);
    if (!options.token.empty()) m.set_token(options.token);
    // Names the operation both in error lines and in the result, for example "threat 42: ...
    // applied".
    const std::string what = "threat " + std::to_string(options.threat_id);
    link.send(m, what);
    const auto answer = link.wait_for(tag_t::THREATS_OP_RESPONSE, m.serial(), what);
    cli_check_answer(*answer, what);
    // The daemon's answer takes precedence over the request; the requested operation is named only
    // when the answer has none.
    const vx::ThreatOp applied = answer->has_op() ? answer->op() : options.op;
    out << what << ": " << cf_enum_text(applied) << " applied" << std::endl;
    return cli_done;
}

// Follows the same pattern as the threat list: rows first, then the header. A missing threat name
// or a creation time of 0 is written as "-", so the latter doesn't show as a date.
int cli_quarantine_list(const cli_options_t& options, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    const std::string db = quarantine_path(link);
    const auto rows = cli_read_quarantine(db);
    out << "UUID\tORIGINAL PATH\tTHREAT\tTIME\n";
    for (const auto& row : rows) {
        out << cli_printable(row.uuid) << '\t' << cli_printable(row.original_path) << '\t'
            << (row.threat_name.empty() ? "-" : cli_printable(row.threat_name)) << '\t'
            << (row.creation_time ? cli_time_text(row.creation_time) : "-") << '\n';
    }
    out.flush();
    return cli_done;
}

// Restores by file id, which is what the request carries; the UUID serves to find that id and to
// name the file in messages. With a file id given, the candidates aren't looked up, but the
// quarantine subscription must still succeed.
int cli_quarantine_restore(const cli_options_t& options, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    const std::string db = quarantine_path(link);
    const std::string what = "quarantine restore " + cli_printable(options.uuid);
    std::optional<std::int64_t> file_id = options.file_id;
    if (!file_id) {
        // No candidate ends with status 3, exactly one is used, and several end with status 2. In
        // the first and last case nothing has been sent to the daemon, so no file is touched.
        const auto candidates = cli_quarantine_candidates(db, options.uuid);
        if (candidates.empty())
            throw cli_error_t(cli_daemon_error,
                              cli_error_line(what, vx::EC_RECORD_NOT_FOUND, "no quarantined file has this UUID"));
        // Each directory's entry is another file: never one picked for the
        // user, who names it by its file id.
        if (candidates.size() > 1) {
            std::string text = "this UUID names " + std::to_string(candidates.size()) +
                               " quarantined files; restore one by its file id:";
            // A space before the first entry and a comma before the others. Two candidates give:
            // `... by its file id: 4 in "/a", 9 in "/b"`.
            const char* separator = " ";
            for (const auto& c : candidates) {
                text += separator + std::to_string(c.file_id) + " in \"" + cli_printable(c.directory) + "\"";
                separator = ", ";
            }
            throw cli_error_t(cli_usage, cli_error_line(what, vx::EC_INVALID_ARGUMENT, text));
        }
        file_id = candidates.front().file_id;
    }
    tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::QUARANTINE_OP_REQUEST);
    m.set_serial(link.next_serial());
    m.set_q_op(vx::QENTRY_ACTION_RESTORE);
    m.set_file_id(*file_id);
    // Left unset without a target, and the result line then names none either.
    if (options.restore_to) m.set_restore_path(*options.restore_to);
    if (!options.token.empty()) m.set_token(options.token);
    link.send(m, what);
    const auto answer = link.wait_for(tag_t::QUARANTINE_OP_RESPONSE, m.serial(), what);
    // Throws on an error answer, so "restored" is written only after the daemon has accepted the
    // operation.
    cli_check_answer(*answer, what);
    out << cli_printable(options.uuid) << ": restored";
    if (options.restore_to) out << " to " << cli_printable(*options.restore_to);
    out << std::endl;
    return cli_done;
}
