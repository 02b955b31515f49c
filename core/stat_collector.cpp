/*
 * Gathers counts per (origin, pid) and for client connections, and turns them into one message
 * each second. The add functions and the two signal slots only change counters; on_timer() copies
 * those into the message, hands it to the send function, clears them and arms the next wait. Each
 * wait is armed by the one before it, so an error thrown from on_timer() also ends the reporting.
 * A period without scans still sends the client counts.
 */
#include "core/stat_collector.h"

#include <chrono>
#include <vector>

#include "cf/exception.h"
#include "core/report_errors.h"
#include "core/count_signals.h"

tw_stat_collector_t::tw_stat_collector_t(boost::asio::io_context& io_context, send_fn_t send)
    : send_(std::move(send)), timer_(io_context) {
    client_count_connection_ = tw_client_count_signal.connect([this](int delta) { count_clients(delta); });
    vmon_count_connection_ = tw_vmon_count_signal.connect([this](int delta) { count_clients(delta); });
    start_timer();
}

tw_stat_collector_t::~tw_stat_collector_t() {
    client_count_connection_.disconnect();
    vmon_count_connection_.disconnect();
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

// A pair seen for the first time gets an entry of zeros. A pid above 2147483647 is kept as a
// negative key, 4294967295 as -1, and on_timer() casts it back unchanged.
tw_stat_collector_t::scan_counters& tw_stat_collector_t::entry(vx::Application origin, std::uint32_t pid) {
    return counters_[key_t(static_cast<std::int32_t>(origin), static_cast<std::int32_t>(pid))];
}

void tw_stat_collector_t::add_report(vx::Application origin, std::uint32_t pid, const vx::ScanReport& report) {
    scan_counters& c = entry(origin, pid);
    ++c.scanned_files;
    if (report.has_size()) c.scanned_bytes += report.size();

    // An explicit stack walks the tree, so deeply nested reports don't deepen the call stack.
    // Children are pushed last to first and so visited in their own order.
    std::vector<const vx::ScanReport*> stack{&report};
    while (!stack.empty()) {
        const vx::ScanReport* node = stack.back();
        stack.pop_back();
        for (const auto& virus : node->virus()) ++c.viruses[virus.type()];
        for (int i = node->item_size(); i-- > 0;) stack.push_back(&node->item(i));
    }

    // A limit is looked for only when there is no other error, so a file with both adds one to one
    // code.
    auto error = tw_report_first_error(report);
    if (!error) error = tw_report_first_limit(report);
    if (error) ++c.errors[*error];
}

void tw_stat_collector_t::add_cache_hit(vx::Application origin, std::uint32_t pid, const vx::ScanReport&) {
    ++entry(origin, pid).cache_hit_files;
}

void tw_stat_collector_t::add_neutralized(vx::Application origin, std::uint32_t pid, std::uint32_t kind) {
    scan_counters& c = entry(origin, pid);
    switch (kind) {
    case 2: ++c.cured; break;
    case 3: ++c.quarantined; break;
    case 4: ++c.deleted; break;
    default: break;
    }
}

// A delta of -3 adds 3 to clients_out_; openings and closings are kept apart and never netted
// here.
void tw_stat_collector_t::count_clients(int delta) {
    if (delta >= 1)
        clients_in_ += static_cast<std::uint32_t>(delta);
    else  // 0 changes nothing; computed unsigned so that INT_MIN cannot overflow
        clients_out_ += 0u - static_cast<std::uint32_t>(delta);
}

void tw_stat_collector_t::start_timer() {
    using clock = boost::asio::steady_timer::clock_type;
    const auto now = clock::now();
    const auto second = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1));
    // The comparison subtracts from the maximum because adding a second to a time near it would
    // overflow.
    const auto expiry = now > clock::time_point::max() - second ? clock::time_point::max() : now + second;
    timer_.expires_at(expiry);
    timer_.async_wait(liveness_.guard([this](const boost::system::error_code& error) { on_timer(error); }));
}

void tw_stat_collector_t::on_timer(const boost::system::error_code& error) {
    if (error) cf_throw(error, "Stat timer");

    vx::TarnwickAppStat stat;
    for (const auto& [key, c] : counters_) {
        vx::TarnwickScanStat* scan = stat.add_scan();
        scan->set_origin(static_cast<vx::Application>(key.first));
        scan->set_pid(static_cast<std::uint32_t>(key.second));
        scan->set_scanned_files(c.scanned_files);
        scan->set_scanned_bytes(c.scanned_bytes);
        scan->set_cache_hit_files(c.cache_hit_files);
        scan->set_cured(c.cured);
        scan->set_quarantined(c.quarantined);
        scan->set_deleted(c.deleted);
        for (const auto& [code, count] : c.errors) {
            vx::TarnwickScanError* e = scan->add_error();
            e->set_code(static_cast<vx::ScanError>(code));
            e->set_count(count);
        }
        for (const auto& [type, count] : c.viruses) {
            vx::TarnwickVirus* v = scan->add_virus();
            v->set_type(static_cast<vx::VirusType>(type));
            v->set_count(count);
        }
    }
    vx::TarnwickClientStat* clients = stat.mutable_clients();
    clients->set_base(clients_base_);
    clients->set_in(clients_in_);
    clients->set_out(clients_out_);

    // Done after the message took the old base: with base 5, in 3 and out 1, the report carries
    // those three numbers and the next period starts from 7.
    clients_base_ = clients_base_ + clients_in_ - clients_out_;
    clients_in_ = 0;
    clients_out_ = 0;

    if (send_) send_(stat);
    // Entries are dropped, not zeroed, so a pair without activity is absent from the next report.
    counters_.clear();
    start_timer();
}
