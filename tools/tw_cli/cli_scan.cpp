// scan, proxy and flow: the commands that ask the daemon about files.
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cf/exception.h"
#include "tools/tw_cli/cli_commands.h"
#include "tools/tw_cli/cli_db.h"
#include "tools/tw_cli/cli_link.h"
#include "tools/tw_cli/cli_output.h"

namespace {

using tag_t = tw::ServerMessage;

// The database path of the threats subscription; "" when the daemon has no
// database to offer (the scan then names no threat ids).
std::string subscribe_to_threats(cli_link_t& link) {
    // Runs before the scan is started. The empty path is a valid result here: handle_synced() then
    // skips its database lookup and writes threat lines without a number.
    return cli_subscribed_db_path(link, tw::ClientMessage::SUBSCRIBE_TO_THREATS, tag_t::THREATS_SUBSCRIBED,
                                  tag_t::THREATS_ALARM, cli_alarm_t::gives_no_path, false);
}

// One scan task followed from START_SCAN_RESPONSE to FINISHED.
class scan_run_t {
public:
    // Keeps references to `options` and `out`, so both must outlive the run; cli_scan holds them
    // for the whole call. Building link_ comes last because it is declared after the members above
    // it.
    scan_run_t(const cli_options_t& options, std::ostream& out, bool terminal)
        : options_(options), out_(out), terminal_(terminal), link_(options.socket, options.timeout) {}

    // The order matters. db_path_ must be known before the first synced threat is looked up, the
    // information subscription goes out before the task exists so that no early record is missed,
    // and follow() needs the task_id_ that start() stores. A failure in any step leaves as an
    // exception, and no summary is then written.
    int run() {
        db_path_ = subscribe_to_threats(link_);
        subscribe();
        start();
        follow();
        return finish();
    }

private:
    void subscribe() {
        tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        tw::ScanInfoOptions* info = m.mutable_info_options();
        info->set_report_threats(true);
        info->set_report_errors(true);
        // Clean files are reported only on request. Without verbose the reports therefore cover
        // just threats and errors, which is why finish() can't count files by reports alone.
        info->set_report_clean(options_.verbose);
        // Without an interval no record carries progress, not even the last
        // one, whose count the summary gives; off a terminal it is not shown.
        info->set_progress_interval_ms(terminal_ ? 250 : 1000);
        link_.send(m, "SUBSCRIBE_TO_SCAN_INFO");
    }

    // Sends the request and waits for the answer with the same serial. Anything else that arrives
    // meanwhile goes to early_ untouched, because handle() compares records with task_id_, which
    // is still 0 here, and would drop those of this task.
    void start() {
        tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::START_SCAN_REQUEST);
        m.set_serial(link_.next_serial());
        tw::ScanRequest* request = m.mutable_scan_request();
        for (const auto& p : options_.paths) request->add_included_path(p);
        request->set_origin(vx::APP_CONSOLE_TOOL);
        request->set_origin_pid(m.pid());
        // The field stays unset without a token, so the daemon can tell "none" from an empty one.
        if (!options_.token.empty()) m.set_token(options_.token);
        link_.send(m, "START_SCAN_REQUEST");
        // Scan information may come first; it is kept for after the answer.
        auto started = link_.wait_for(
            tag_t::START_SCAN_RESPONSE, m.serial(), "START_SCAN_REQUEST",
            [this](const tw::ServerMessage& other) { early_.push_back(other); }, false);
        // Must come before task_id_ is read: an answer with an error throws here and ends the
        // command.
        cli_check_answer(*started, "START_SCAN_REQUEST");
        task_id_ = started->task_id();
    }

    // Replays the early records first, so they are handled in the order they came, then reads
    // until a FINISHED record of this task. A short scan may already be finished in early_, in
    // which case the first loop never reads. Afterwards it collects the outstanding sync answers,
    // so each threat gets its line before the summary.
    void follow() {
        for (const auto& m : early_) handle(m);
        early_.clear();
        while (!finished_) {
            // Sent once only. The loop goes on after it, since the daemon still has to report
            // FINISHED and may deliver further results before that. A null from next() just leads
            // back to this check.
            if (cli_sigint_caught() && !interrupt_sent_) interrupt();
            // No limit while the task runs: a large tree takes its time, and
            // a daemon that goes away ends the session.
            auto m = link_.next(cli_link_t::clock_t::now() + std::chrono::hours(1), "SCAN", !interrupt_sent_);
            if (m) handle(*m);
        }
        // Answers to syncs still under way once the task ended early.
        const auto deadline = cli_link_t::clock_t::now() + link_.timeout();
        // One deadline is shared by all pending answers, so the wait is at most one timeout
        // however many threats are open. Example: with 5 pending and a 10 s timeout, it ends after
        // 10 s, not 50.
        while (!syncing_.empty()) {
            auto m = link_.next(deadline, "THREAT_SYNC_REQUEST", false);
            if (!m) break;
            handle(*m);
        }
        // Threats whose answer didn't come are still shown, with the temporary id from their
        // report instead of the stored number.
        for (const auto& [serial, pending] : syncing_) write(cli_report_line(pending.report, pending.temporary_id));
        syncing_.clear();
    }

    void interrupt() {
        interrupt_sent_ = true;
        tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::INTERRUPT_SCAN_REQUEST);
        m.set_task_id(task_id_);
        link_.send(m, "INTERRUPT_SCAN_REQUEST");
    }

    // Shared by the replay of early_, the main loop and the final wait for syncs. Records of other
    // tasks are skipped by their id, and tags not named here are ignored.
    void handle(const tw::ServerMessage& m) {
        switch (m.tag()) {
        case tag_t::SCAN_INFO_NOTIFICATION:
            for (const tw::ScanInfo& info : m.info())
                if (info.task_id() == task_id_) handle_info(info);
            break;
        case tag_t::THREAT_SYNC_RESPONSE:
            handle_synced(m);
            break;
        default:
            break;
        }
    }

    // Reports are taken before the state, because the FINISHED record may itself carry reports.
    // They are counted, and their syncs started, before finished_ ends the main loop; follow()
    // then waits for those answers.
    void handle_info(const tw::ScanInfo& info) {
        for (const tw::ScanInfoReport& r : info.report()) handle_report(r);
        if (info.has_progress()) {
            // The maximum keeps the count from going back if a record brings a lower number: after
            // 120, a record with 90 leaves 120.
            scanned_ = std::max<std::uint64_t>(scanned_, info.progress().files_scanned());
            if (terminal_ && info.state() != tw::SCAN_STATE_FINISHED) show_progress(cli_progress_line(info.progress()));
        }
        if (info.state() == tw::SCAN_STATE_FINISHED) {
            finished_ = true;
            // Without a result the status stays EC_OK, and the exit status depends on the counts
            // alone.
            if (info.has_result()) final_status_ = info.result().final_status();
        }
    }

    // Counts the report and decides when its line is written: at once for errors, clean files and
    // threats without a usable id, but only after the sync for threats with one. A threat id of 0
    // is treated as no id. The threat is counted here, so a sync that fails later doesn't lower
    // the total.
    void handle_report(const tw::ScanInfoReport& r) {
        ++reported_;
        switch (cli_verdict_of(r.scanreport())) {
        case cli_verdict_t::infected:
            ++counts_.threats;
            if (r.has_threat_id() && r.threat_id() != 0) {
                sync(r);
            } else {
                write(cli_report_line(r.scanreport()));
            }
            break;
        case cli_verdict_t::not_scanned:
            ++counts_.not_scanned;
            write(cli_report_line(r.scanreport()));
            break;
        case cli_verdict_t::clean:
            if (options_.verbose) write(cli_report_line(r.scanreport()));
            break;
        }
    }

    // Stores the threat: THREAT_SYNC_REQUEST now, MY_THREAT_NOTIFICATION once
    // it is stored; the task holds in FINISHING until then.
    void sync(const tw::ScanInfoReport& r) {
        tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::THREAT_SYNC_REQUEST);
        m.set_serial(link_.next_serial());
        m.set_threat_id(r.threat_id());
        link_.send(m, "THREAT_SYNC_REQUEST");
        // Keyed by the serial of the request, which handle_synced() uses to find the report again;
        // the answer itself isn't relied on for the path or name. No message is read between the
        // send and this line, so the answer can't be handled before its entry exists.
        syncing_[m.serial()] = {r.scanreport(), r.threat_id()};
    }

    // Finishes what sync() began. An unknown serial, or a second answer to one already handled,
    // finds no entry and is ignored. Each known one gives exactly one result line: without a
    // number on an error, else with the stored number when it can be found.
    void handle_synced(const tw::ServerMessage& m) {
        const auto it = syncing_.find(m.serial());
        if (it == syncing_.end()) return;
        // A copy, since the erase below destroys the map entry that `it` refers to.
        const pending_t pending = it->second;
        syncing_.erase(it);
        if (m.has_error() && m.error().code() != vx::EC_OK) {
            write(cli_report_line(pending.report));
            // Standard error often shares the terminal, so the progress line must be gone before
            // text is written there.
            clear_progress();
            std::cerr << cli_error_line("THREAT_SYNC_REQUEST", m.error()) << std::endl;
            return;
        }
        // Sent before the database lookup, so that a lookup that fails can't keep the task waiting
        // for it.
        tw::ClientMessage seen = cli_link_t::message(tw::ClientMessage::MY_THREAT_NOTIFICATION);
        seen.set_history_id(m.history_id());
        link_.send(seen, "MY_THREAT_NOTIFICATION");
        // Stays empty when there is no database, when the lookup fails or when it finds nothing;
        // the line then has no "[threat N]" part.
        std::optional<std::int64_t> stored;
        if (!db_path_.empty()) {
            try {
                stored = cli_threat_of_history(db_path_, m.history_id());
            } catch (const cli_error_t& e) {
                // The threat is stored all the same; only its number is unknown here.
                clear_progress();
                std::cerr << e.what() << std::endl;
            }
        }
        write(cli_report_line(pending.report, stored));
    }

    // Writes the summary in every case, then picks the exit status by rank: interrupted, threat
    // found, final error, objects not checked, done. Example: 2 threats and a final error give 1,
    // not 3; the error then shows only in the summary.
    int finish() {
        clear_progress();
        // Takes the larger of the two counts, as either may lag behind. Example: progress 10 with
        // 2 reports gives 10; no progress with 2 reports gives 2.
        counts_.scanned = std::max(scanned_, reported_);
        out_ << cli_summary_line(counts_, final_status_) << std::endl;
        if (interrupt_sent_) return cli_interrupted;
        if (counts_.threats > 0) return cli_threat_found;
        if (final_status_ != vx::EC_OK) {
            vx::Error error;
            error.set_code(final_status_);
            throw cli_daemon_error_of("scan", error);
        }
        return counts_.not_scanned > 0 ? cli_not_checked : cli_done;
    }

    // A result line; on a terminal the progress line is cleared first.
    void write(const std::string& line) {
        clear_progress();
        out_ << line << std::endl;
    }
    void show_progress(const std::string& line) {
        // Carriage return and the erase-to-end-of-line sequence, with no newline at the end, so
        // the next progress line or result takes the same row.
        out_ << "\r\x1b[K" << line << std::flush;
        progress_shown_ = true;
    }
    void clear_progress() {
        // Does nothing when no progress line is up. Off a terminal none is ever shown, so no
        // escape sequences get into redirected output.
        if (!progress_shown_) return;
        out_ << "\r\x1b[K" << std::flush;
        progress_shown_ = false;
    }

    // A threat waiting for its sync answer: the report for its line, and the id it had in the
    // scan, which is used only if no answer comes.
    struct pending_t {
        vx::ScanReport report;
        std::int64_t temporary_id = 0;
    };

    const cli_options_t& options_;
    std::ostream& out_;
    const bool terminal_;
    cli_link_t link_;
    std::string db_path_;
    std::uint32_t task_id_ = 0;
    // Messages that came before the answer to START_SCAN_REQUEST, in order of arrival; emptied at
    // the start of follow().
    std::vector<tw::ServerMessage> early_;
    // Open sync requests by serial; an entry leaves when its answer comes or when follow() gives
    // up waiting.
    std::map<std::uint32_t, pending_t> syncing_;
    bool finished_ = false;
    bool interrupt_sent_ = false;
    bool progress_shown_ = false;
    vx::ErrorCode final_status_ = vx::EC_OK;
    std::uint64_t scanned_ = 0;
    std::uint64_t reported_ = 0;
    cli_scan_counts_t counts_;
};

}  // namespace

int cli_scan(const cli_options_t& options, std::ostream& out, bool terminal) {
    // Comes before the connection is made, so that an interrupt during the setup is still seen by
    // the first check in follow().
    cli_watch_sigint();
    return scan_run_t(options, out, terminal).run();
}

// Sends all requests at once and gathers the answers in whatever order they come, but writes the
// lines in the order of the command line, after the last answer. A timeout or an alarm with an
// error throws before that, so no result lines are written then.
int cli_proxy(const cli_options_t& options, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    link.send(cli_link_t::message(tw::ClientMessage::OPEN_PROXY), "OPEN_PROXY");
    const auto fail_on_alarm = [](const tw::ServerMessage& m) {
        if (m.tag() == tag_t::PROXY_ALARM) cli_check_answer(m, "OPEN_PROXY");
    };
    link.wait_for(tag_t::PROXY_READY, std::nullopt, "OPEN_PROXY", fail_on_alarm, false);

    std::map<std::uint32_t, std::size_t> asked;  // serial -> index of the path
    for (std::size_t i = 0; i < options.paths.size(); ++i) {
        tw::ClientMessage m = cli_link_t::message(tw::ClientMessage::PROXY_SCAN_REQUEST);
        m.set_serial(link.next_serial());
        m.set_path(options.paths[i]);
        link.send(m, "PROXY_SCAN_REQUEST");
        asked[m.serial()] = i;
    }
    // One slot for each path, filled by index. If the answer for the third path comes first, it
    // goes to lines[2]. A slot left empty means clean and not verbose, and is skipped when
    // writing.
    std::vector<std::string> lines(options.paths.size());
    cli_scan_counts_t counts;
    while (!asked.empty()) {
        // Every answer gives the next one the whole timeout again.
        auto m = link.next(cli_link_t::clock_t::now() + link.timeout(), "PROXY_SCAN_REQUEST", false);
        // `m` is used right below, so no_answer() has to leave by throwing.
        if (!m) link.no_answer("PROXY_SCAN_REQUEST");
        if (m->tag() == tag_t::PROXY_ALARM) cli_check_answer(*m, "PROXY");
        // An alarm without an error gets this far and is passed over like any other unrelated
        // message.
        if (m->tag() != tag_t::PROXY_SCAN_RESPONSE) continue;
        const auto it = asked.find(m->serial());
        if (it == asked.end()) continue;
        const std::size_t index = it->second;
        asked.erase(it);
        ++counts.scanned;
        // An answer without a report counts as not scanned too, since there is no verdict to show.
        if ((m->has_error() && m->error().code() != vx::EC_OK) || !m->has_scan_report()) {
            ++counts.not_scanned;
            vx::Error error = m->error();
            // With neither error nor report there is no code to print, so one is set here.
            if (!m->has_error()) error.set_code(vx::EC_PROTOCOL_VIOLATION);
            lines[index] = cli_not_scanned_line(options.paths[index], error.code(), cf_proto_error_text(error));
            continue;
        }
        switch (cli_verdict_of(m->scan_report())) {
        case cli_verdict_t::infected:
            ++counts.threats;
            break;
        case cli_verdict_t::not_scanned:
            ++counts.not_scanned;
            break;
        case cli_verdict_t::clean:
            // Continues the while loop, not the switch, so the line stays empty.
            if (!options.verbose) continue;
            break;
        }
        lines[index] = cli_report_line(m->scan_report());
    }
    for (const auto& line : lines)
        if (!line.empty()) out << line << '\n';
    out.flush();
    link.send(cli_link_t::message(tw::ClientMessage::CLOSE_PROXY_REQUEST), "CLOSE_PROXY_REQUEST");
    link.wait_for(tag_t::CLOSE_PROXY_RESPONSE, std::nullopt, "CLOSE_PROXY_REQUEST", {}, false);
    if (counts.threats > 0) return cli_threat_found;
    return counts.not_scanned > 0 ? cli_not_checked : cli_done;
}

// Asks for a verdict on each non-empty input line and writes the answers as they come, so output
// order may differ from input order. After the end of input it waits until every path is answered,
// then closes the flow.
int cli_flow(const cli_options_t& options, std::istream& in, std::ostream& out) {
    cli_link_t link(options.socket, options.timeout);
    const auto fail_on_alarm = [](const tw::ServerMessage& m) {
        if (m.tag() == tag_t::FLOW_ALARM) cli_check_answer(m, "FLOW");
    };
    link.send(cli_link_t::message(tw::ClientMessage::OPEN_FLOW), "OPEN_FLOW");
    link.wait_for(tag_t::FLOW_READY, std::nullopt, "OPEN_FLOW", fail_on_alarm, false);
    tw::ClientMessage set = cli_link_t::message(tw::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    tw::FlowOptions* flow_options = set.add_flow_options();
    // The same set number goes into every path entry below, which ties the paths to these actions.
    flow_options->set_option_set(0);
    *flow_options->mutable_actions() = options.actions;
    link.send(set, "FLOW_OPTIONS_NOTIFICATION");

    // The ask id is the index into this vector and into `done`, so both must grow together and
    // never shrink. Example: the third path gets id 2, and an answer with 2 in deny() writes
    // paths[2].
    std::vector<std::string> paths;  // by ask id
    std::size_t answered = 0;
    bool denied = false;
    std::vector<bool> done;
    const auto take = [&](const tw::ServerMessage& m) {
        fail_on_alarm(m);
        if (m.tag() != tag_t::FLOW_ANSWER) return;
        const auto write = [&](std::uint32_t ask_id, const char* verdict) {
            // Ignores unknown ids and repeated answers. Counting a repeat would bring `answered`
            // up to paths.size() too soon and end the final wait with a path still open.
            if (ask_id >= paths.size() || done[ask_id]) return;
            done[ask_id] = true;
            ++answered;
            out << cli_printable(paths[ask_id]) << ": " << verdict << '\n';
        };
        for (const std::uint32_t id : m.allow()) write(id, "allow");
        for (const std::uint32_t id : m.deny()) {
            write(id, "deny");
            denied = true;
        }
        out.flush();
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A relative path that cannot be made absolute goes as it is: the
        // flow answers it allow, as every path it cannot check.
        std::string path = line;
        try {
            path = cli_absolute_path(line);
        } catch (const cli_error_t&) {
        }
        tw::ClientMessage data = cli_link_t::message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
        tw::FlowPath* entry = data.add_flow_path();
        entry->set_path(path);
        entry->set_option_set(0);
        // Read before the push_back below, so the size is the index this path is about to get. The
        // push comes before the send and the drain, so the answer finds its entry.
        entry->set_ask_id(static_cast<std::uint32_t>(paths.size()));
        paths.push_back(path);
        done.push_back(false);
        link.send(data, "FLOW_DATA_NOTIFICATION");
        // Answers that came meanwhile, without waiting.
        while (auto m = link.next(cli_link_t::clock_t::now(), "FLOW", false)) take(*m);
    }
    while (answered < paths.size()) {
        // The timeout starts afresh with every message, so many paths may take longer in total as
        // long as messages keep coming.
        auto m = link.next(cli_link_t::clock_t::now() + link.timeout(), "FLOW_DATA_NOTIFICATION", false);
        if (!m) link.no_answer("FLOW_DATA_NOTIFICATION");
        take(*m);
    }
    link.send(cli_link_t::message(tw::ClientMessage::CLOSE_FLOW_REQUEST), "CLOSE_FLOW_REQUEST");
    link.wait_for(tag_t::CLOSE_FLOW_RESPONSE, std::nullopt, "CLOSE_FLOW_REQUEST", fail_on_alarm, false);
    return denied ? cli_threat_found : cli_done;
}
