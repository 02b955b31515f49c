#include "scan/scan.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_budget.h"
#include "scan/internal/scan_task.h"

namespace {

// The names of `path` between slashes.
std::uint64_t components(std::string_view path) {
    std::uint64_t n = 0;
    bool in_name = false;
    for (const char c : path) {
        if (c == '/') {
            in_name = false;
        } else if (!in_name) {
            in_name = true;
            ++n;
        }
    }
    return n;
}

// The nodes the walk's tree of included and excluded paths holds: one per
// name, shared by the paths that agree up to it. Counted on the sorted
// texts, each path adding the names after those it shares whole with the
// one before it; the tree normalizes its paths, so it never holds more.
std::uint64_t tree_nodes(const tw::ScanRequest& request) {
    std::vector<std::string_view> sorted(request.included_path().begin(), request.included_path().end());
    sorted.insert(sorted.end(), request.excluded_path().begin(), request.excluded_path().end());
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t nodes = 0;
    std::string_view previous;
    for (const std::string_view path : sorted) {
        const auto differ = std::mismatch(path.begin(), path.end(), previous.begin(), previous.end());
        std::size_t common = static_cast<std::size_t>(differ.first - path.begin());
        const bool whole = common == previous.size() && (common == path.size() || path[common] == '/');
        if (!whole) {
            const std::size_t slash = path.substr(0, common).rfind('/');
            common = slash == std::string_view::npos ? 0 : slash;
        }
        nodes += components(path.substr(common));
        previous = path;
    }
    return nodes;
}

// Three copies of each path (the request held for its token, the task's own,
// the walk's list), each with its string object and its slot in a list.
std::uint64_t copies(const google::protobuf::RepeatedPtrField<std::string>& paths) {
    std::uint64_t cost = 0;
    for (const std::string& path : paths) cost += 3 * (tw_string_allocation(path.size()) + 48);
    return cost;
}

}  // namespace

std::uint64_t tw_scan_request_cost(const tw::ScanRequest& request) {
    // The task, its scan log, its scanners and the walk's threads' own
    // objects; a node of the walk's tree (its map entry, its name, its own
    // map), measured with session/budget_bench.cpp.
    constexpr std::uint64_t task_cost = 2048;
    constexpr std::uint64_t node_cost = 144;
    // Each of the task's two walk threads: its stack as a walk touches it,
    // its thread-local state and the kernel's side of it (some 24 KiB
    // resident measured beside a kernel stack of 16 KiB), rounded up.
    constexpr std::uint64_t thread_cost = 64 << 10;
    return task_cost + 2 * thread_cost + copies(request.included_path()) + copies(request.excluded_path()) +
           copies(request.boot_dev_path()) + node_cost * tree_nodes(request) +
           2 * tw_string_allocation(request.comment().size());
}

tw_scan_t::tw_scan_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers)
    : services_(services), peers_(peers) {}

tw_scan_t::~tw_scan_t() { CF_LOG(CF_DEBUG, "Scan: destroyed"); }

unsigned int tw_scan_t::create_task(const tw::ScanRequest& request, unsigned int uid) {
    return create_task(request, tw_principal_t(uid, {}));
}

unsigned int tw_scan_t::create_task(const tw::ScanRequest& request, const tw_principal_t& starter,
                                    std::shared_ptr<tw_client_budget_t> walk_budget) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const unsigned int id = next_task_id_;
    auto task =
        std::make_shared<tw_scan_task_t>(services_, peers_, *this, id, request, starter, std::move(walk_budget));
    ++next_task_id_;
    tasks_.insert_or_assign(id, entry_t{task, task, starter});
    boost::asio::post(services_.runtime.io_context(), liveness_.guard([this, id] { on_start(id); }));
    return id;
}

void tw_scan_t::on_start(unsigned int id) {
    created_signal(id);
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second.task) return;
    // The task may end inside its start and leave the map.
    const std::shared_ptr<tw_scan_task_t> task = it->second.task;
    task->start();
}

const std::shared_ptr<tw_scan_task_t>& tw_scan_t::find(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second.task)
        cf_throw(vx::EC_RECORD_NOT_FOUND);
    return it->second.task;
}

std::shared_ptr<tw_scan_task_t> tw_scan_t::task(unsigned int id) const { return find(id); }

unsigned int tw_scan_t::task_uid(unsigned int id) const { return find(id)->uid(); }

std::optional<tw_principal_t> tw_scan_t::task_starter(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second.starter;
}

void tw_scan_t::interrupt_task(unsigned int id, vx::ErrorCode code) {
    const std::shared_ptr<tw_scan_task_t> task = find(id);
    task->interrupt(vx::make_error_code(code));
}

void tw_scan_t::finish_task(unsigned int id) {
    const std::shared_ptr<tw_scan_task_t> task = find(id);
    task->finish();
}

void tw_scan_t::on_task_started(unsigned int id) { started_signal(id); }

void tw_scan_t::on_task_finishing(unsigned int id) { finishing_signal(id); }

void tw_scan_t::on_task_removed(unsigned int id) {
    removed_signal(id);
    tasks_.erase(id);
}

void tw_scan_t::on_threat_report(unsigned int id, const vx::ScanReport& report, const tw_file_key_t& key) {
    threat_report_signal(id, report, key);
}

void tw_scan_t::on_clean_report(unsigned int id, const vx::ScanReport& report) { clean_report_signal(id, report); }

void tw_scan_t::on_error_report(unsigned int id, const vx::ScanReport& report) { error_report_signal(id, report); }

std::vector<unsigned int> tw_scan_t::task_ids() const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    std::vector<unsigned int> ids;
    ids.reserve(tasks_.size());
    for (const auto& [id, entry] : tasks_) ids.push_back(id);
    return ids;
}

unsigned int tw_scan_t::next_task_id() const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    return next_task_id_;
}

std::shared_ptr<const tw_scan_task_view_t> tw_scan_t::task_view(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    return it->second.view;
}

void tw_scan_t::register_task(unsigned int id, std::shared_ptr<tw_scan_task_view_t> task,
                              const tw_principal_t& starter) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    tasks_.insert_or_assign(id, entry_t{std::move(task), nullptr, starter});
}

void tw_scan_t::unregister_task(unsigned int id) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    tasks_.erase(id);
}
