// A flow: one client streams file paths and gets allow or deny for each, as
// a file monitor needs. Each path is checked (absolute, no "." or ".."
// element, no quarantine data file, a regular file), answered from the result
// cache when it can be, else passed through the flow's own verdict pipeline
// (scan/internal/verdict_pipeline.h: SHA-1 and the cloud question, the file
// locked daemon-wide by its key, a slot of the engine's for its user, the
// scan engine over a connector of the flow's own, at most 32 at once, with
// the priority tw_flow_priority gives its user). Every detected file is
// answered deny and handed on for neutralization with the operation its
// option set's actions choose; the neutralization ends with `retry` for the
// path.
//
// Answers go per ask id: a file carries the ask id of its path and those of
// duplicates (same path, same option set) that came while it was queued; a
// file without ask ids is never answered. Paths that cannot be checked
// (invalid, missing, not regular, refused) are answered allow; so is, for a
// flow of a user other than root, a path the user could not read itself
// (search on every directory above it, read on the file), at once and before
// the cache or a pending look-up is consulted, so neither the answer nor its
// timing tells anything about the file. The engine gets the file that was
// checked, held open until its answer; one the flow can no longer hold as
// checked is answered deny. A file whose hashing fails still goes to the
// engine, without a cloud question, and is answered from the engine's
// report. An engine threat found while the cloud question is open waits for
// the cloud up to two seconds after the question, unless the cloud is in a
// back-off; a clean cloud answer stands over a later engine threat, a cloud
// threat over a later clean engine result.
//
// Bounds: at most tw_flow_pending_files files pending and tw_flow_asks_per_file
// ask ids waiting on one file (core/client_limits.h), and what each file and
// ask costs in memory charged to the budget the flow was made with
// (core/client_budget.h) until the file's answer. A path that would pass
// any of them is held back, unanswered, with every path after it, until room
// opens (the budget, which other sessions of the user share, is tried again
// every tw_flow_budget_retry meanwhile); so are the paths past
// tw_flow_paths_per_turn checked in one turn of
// the loop (a large batch is checked over several turns, other clients
// between). The delegate hears `flow_full(true)` once when holding back
// starts and `flow_full(false)` once when all were taken (or the flow
// stopped), and reads no more from its client meanwhile. A flow is never
// closed or answered early for a bound: a file monitor's flow is fed by every
// user. A detected file handed on for neutralization is charged to the
// budget whatever it holds (the answer is given already) until its `retry`.
//
// Failures: a failed start (no engine path from hubd: 119; any failure to
// connect: 125) and the loss of the engine link stop the flow and go to the
// delegate as `flow_alarm`; there is no reconnection. Once stopped
// nothing is accepted, processed or retried, and the flow holds no file key.
//
// I/O thread only (the inventory's context; asserted). The flow lives in a
// shared_ptr (`create`); posted work, timers and the engine path answer hold
// weak references and do nothing once it is gone or stopped. The delegate is
// not owned and must outlive the flow; it may stop or let go of the flow from
// inside any of its calls. The services and peers it is handed must outlive the flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/client_budget.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/file_key.h"
#include "scan/cache.h"
#include "scan/se_connector.h"
#include "scan/internal/verdict_pipeline.h"
#include "action.pb.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_peer_paths_t;
class tw_runtime_t;

// One path of a flow in the pipeline, always held by shared ownership.
class tw_flow_file_t : public tw_verdict_file_t {
public:
    // Takes the next serial of the process-wide counter (0 first; wraps at 2^32).
    tw_flow_file_t(tw::FlowPath flow_path, const struct stat& st);

    std::uint32_t option_set;
    std::vector<std::uint32_t> ask_ids;
    // What the pending file and its asks hold of the flow's budget.
    tw_budget_charge_t charge;
};

// The engine priority of a flow's requests: HIGH for root's (the file
// monitor's, which every user's opens wait on), a scan's MEDIUM for any other
// user's, so that no user's flow passes root's monitor at the engine.
se::Priority tw_flow_priority(std::uint32_t uid);

// What a pending file at `path` costs in memory, without its asks.
std::uint64_t tw_flow_file_cost(const std::string& path);
// What one more ask id on a pending file costs: an entry of a vector that
// doubles, 10 to 14 bytes measured over 65,536 asks (session/budget_bench.cpp).
inline constexpr std::uint64_t tw_flow_ask_cost = 16;
// What a path handed on for neutralization costs until its retry, with the
// threat the threats service makes of its report.
std::uint64_t tw_flow_neutralization_cost(const vx::ScanReport& report);

class tw_flow_t : public std::enable_shared_from_this<tw_flow_t> {
public:
    using file_ptr = std::shared_ptr<tw_flow_file_t>;

    // Implemented by the client session; called on the I/O thread.
    class delegate_t {
    public:
        // Connected to the scan engine.
        virtual void flow_ready() = 0;
        // The flow failed and stopped.
        virtual void flow_alarm(const boost::system::error_code& error) = 0;
        // A closing flow has finished.
        virtual void close_flow_response() = 0;
        virtual void flow_answer_allow(const std::vector<std::uint32_t>& ask_ids) = 0;
        virtual void flow_answer_deny(const std::vector<std::uint32_t>& ask_ids) = 0;
        // Hands a detected file on; the neutralization ends with `retry(report.object())`.
        virtual void neutralize(vx::Application origin, std::int32_t pid, vx::ThreatOp op,
                                const vx::ScanReport& report, const tw_file_key_t& key, const std::string& sha1,
                                const std::string& sha256) = 0;
        // True: the flow holds paths back at a bound and takes no more for
        // now; false: it takes them again.
        virtual void flow_full(bool full) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Most files at the engine at once (four times as many are hashed at once).
    static constexpr std::uint32_t in_flight_limit = 32;

    // Constructs the flow on `services` and starts it (asks `peers` for the
    // engine's path); its pending files are charged to `budget` (none: not
    // charged). With a `uid` other than root, files are checked and opened
    // with `user`'s credentials (none: tw_bare_credentials).
    static std::shared_ptr<tw_flow_t> create(const tw_verdict_services_t& services, tw_peer_paths_t& peers,
                                             vx::Application origin, std::uint32_t uid, std::int32_t pid,
                                             delegate_t& owner, std::shared_ptr<tw_client_budget_t> budget = nullptr,
                                             tw_credentials_ptr user = nullptr);
    ~tw_flow_t();
    tw_flow_t(const tw_flow_t&) = delete;
    tw_flow_t& operator=(const tw_flow_t&) = delete;

    void set_options(tw::FlowOptions options);
    void add(tw::FlowPath flow_path);
    // No more paths: close_flow_response once the pipeline is empty.
    void close();
    // The client is gone: no answer, timer or file key is left behind.
    void stop();
    // The neutralization of a held path has ended.
    void retry(const std::string& path);
    bool is_open() const;
    // Memory the paths held back take (at a bound, or past a turn's share):
    // what a session that stopped reading holds for its client.
    std::uint64_t waiting_bytes() const noexcept { return waiting_bytes_; }

    // "FlowScan 0x<number>", the start of every log line of the flow.
    const std::string& tag() const { return tag_; }

private:
    tw_flow_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, vx::Application origin,
              std::uint32_t uid, std::int32_t pid, delegate_t& owner, std::shared_ptr<tw_client_budget_t> budget,
              tw_credentials_ptr user);

    void start();
    void on_engine_path(const boost::system::error_code& error, const std::string& path);

    using pipeline_t = tw_verdict_pipeline_t<tw_flow_t, tw_flow_file_t>;
    friend pipeline_t;

    // The pipeline's hooks.
    void note(const tw_verdict_note_t<tw_flow_file_t>& note);
    const tw::FlowOptions& cache_options(const tw_flow_file_t& file) const { return options_for(file.option_set); }
    // Deny and neutralize for a threat, else allow.
    void answer(const file_ptr& file, const vx::ScanReport& report);
    // Deny: nothing was scanned, so nothing is allowed.
    void answer_failed(const file_ptr& file, const boost::system::error_code& error);
    void refused(const file_ptr& file);
    void engine_failed(const boost::system::error_code& error);
    void prepare(const tw_flow_file_t& file, tw_se_connector_t& engine);
    // A file that keeps changing is rescanned at most once per rescan interval.
    bool defer(const file_ptr& file, const tw_cache_t::report_t& cached);
    void before_drain();
    void drained();

    const tw::FlowOptions& options_for(std::uint32_t option_set) const;
    // One path through the checks; false, with nothing done, when the flow
    // is at a bound for it.
    bool take(tw::FlowPath& flow_path);
    // Takes the paths held back while there is room, this turn's share.
    void take_waiting();
    // Logs the bound that holds `flow_path` back (at Warning once per flow);
    // for the budget, tries again after tw_flow_budget_retry.
    void at_bound(const tw::FlowPath& flow_path);
    // Rejected paths: allow for the path's ask id, then the finish check.
    void reject(const tw::FlowPath& flow_path);
    // A missing path that names an unlinked file still open (" (deleted)"
    // at its end) loses that suffix, to be taken again; false for any other.
    bool strip_deleted(tw::FlowPath& flow_path);
    // True when the cache answered for the path.
    bool answer_cached(const tw::FlowPath& flow_path, const struct stat& st);
    void answer(const std::vector<std::uint32_t>& ask_ids, bool deny);
    // Deny and neutralize for a threat in `report`, else allow.
    void answer_report(const std::vector<std::uint32_t>& ask_ids, std::uint32_t option_set,
                       const vx::ScanReport& report, const tw_file_key_t& key, const std::string& sha1,
                       const std::string& sha256);
    void arm_delay_timer();
    void on_delay_timer(const boost::system::error_code& error);
    void neutralize(std::uint32_t option_set, const vx::ScanReport& report, const tw_file_key_t& key,
                    const std::string& sha1, const std::string& sha256);
    void finish_check();
    // Stopped: stops the pipeline (the engine link, every key), cancels the timers.
    void shut_down();
    void print_info();
    bool debug() const;

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    const vx::Application origin_;
    const std::int32_t pid_;
    delegate_t& delegate_;
    const std::string tag_;
    const std::shared_ptr<tw_client_budget_t> budget_;
    // `close` makes the flow closing (no more paths); it stops once closing
    // with nothing left, or at once on a failure or `stop`.
    enum class state_t { open, closing, stopped };
    state_t state_ = state_t::open;
    std::map<std::uint32_t, tw::FlowOptions> option_sets_;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<tw_flow_file_t>> delayed_;
    boost::asio::steady_timer delay_timer_;
    // Runs while paths are held back for the budget.
    boost::asio::steady_timer budget_timer_;
    bool budget_timer_armed_ = false;
    // The last path held back was held for the budget.
    bool at_budget_ = false;
    struct held_t {
        std::uint32_t option_set;
        bool retry;
        tw_budget_charge_t charge;
    };
    std::map<std::string, held_t> held_paths_;
    // Paths held back at a bound, in arrival order: at most what came in
    // the client's frame that met the bound, since the session then reads
    // no more.
    std::deque<tw::FlowPath> waiting_;
    std::uint64_t waiting_bytes_ = 0;
    // Paths checked since the last drain began, against tw_flow_paths_per_turn.
    std::size_t taken_in_turn_ = 0;
    bool full_ = false;
    bool warned_full_ = false;
    boost::signals2::scoped_connection print_info_;
    pipeline_t pipeline_;
};
