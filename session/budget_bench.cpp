// tw-budget-bench: what each container a client feeds costs in memory per
// item, against what the session's budget charges for it. Real sessions over
// socket pairs on the scanning and session services, the stand-in engine
// stalled so that the items stay where they are queued; the allocator's
// bytes in use (mallinfo2, every arena) before and after, divided by the
// items, beside the ledger's charge per item. Goal: every charge at least
// what its item costs (charged/measured >= 1), and not far above it.
//
// Usage: tw-budget-bench [items per case, default 1024]
//        tw-budget-bench ITEMS discoveries [WRITINGS]: discoveries alone
#include <malloc.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/client_limits.h"
#include "session/client_tie.h"
#include "tests/support/client_peer.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/quarantine_store.h"
#include "tests/support/session_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using r = tw_client_resource_t;
using In = tw::ServerMessage;

// The process's peak resident size so far, in bytes.
std::uint64_t peak_resident() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

std::uint64_t allocated() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tw-budget-bench: %s\n", what.c_str());
    std::exit(1);
}

tw::ClientMessage message(tw::ClientMessage::ClientMessageTag tag) {
    tw::ClientMessage m;
    m.set_tag(tag);
    return m;
}

class bench_t {
public:
    explicit bench_t(std::size_t items) : items_(items) {
        engine_.start();
        tw_test::in_loop(io(), [&] { inventory_.peer().set_se_answer({engine_path_}); });
        if (!tw_test::run_until(io(), [&] {
                return !inventory_->threats_engine().database_path().empty() &&
                       !inventory_->quarantine_engine().database_path().empty();
            }))
            fail("no databases");
    }
    ~bench_t() {
        tw_test::in_loop(io(), [&] {
            for (const auto& s : sessions_) s->close();
        });
        tw_test::settle(io());
    }

    // Files of `path_size` characters each in a tree of their own, `n` of them.
    std::vector<std::string> files(const std::string& name, std::size_t path_size, std::size_t n,
                                   const std::string& content = "clean") {
        std::string dir = dir_ / name;
        while (dir.size() + 200 < path_size) {
            dir += "/" + std::string(250, 'd');
        }
        std::filesystem::create_directories(dir);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i) {
            std::string path = dir + "/" + std::to_string(i) + "-";
            if (path.size() < path_size) path += std::string(path_size - path.size(), 'f');
            tw_test::write_file(path, content);
            paths.push_back(path);
        }
        return paths;
    }

    // A root session whose account is kept in a ledger of no bounds.
    tw_test::client_peer_t connect() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
        tw_test::in_loop(io(), [&] {
            auto socket = std::make_shared<cf_local_socket_t>(io());
            socket->assign(boost::asio::local::stream_protocol(), fds[0]);
            auto account = std::make_unique<tw_client_account_t>(ledger_, 0);
            account->set(r::sessions, 1);
            sessions_.push_back(tw_client_tie_t::create(tw_test::session_services_of(*inventory_), 0,
                                                        tw_peer_credentials(fds[0]), socket, std::move(account)));
        });
        return tw_test::client_peer_t(tw_fd_t(fds[1]));
    }

    // Sends `requests` from a thread of its own while the loop runs, then
    // runs the loop until `ready` (the items in place) and a while more;
    // what the items cost and what they are charged, per item.
    struct figure_t {
        double measured = 0;
        double charged = 0;
    };
    figure_t measure(tw_test::client_peer_t& client, const std::vector<tw::ClientMessage>& requests, r resource,
                     const std::function<bool()>& ready, std::size_t count) {
        tw_test::settle(io());
        const std::uint64_t before = allocated();
        const std::uint64_t charged_before = ledger_->used(0, resource);
        std::string bytes;
        for (const tw::ClientMessage& m : requests) bytes += tw_test::frame(m.SerializeAsString());
        std::thread sender([&] { client.send_raw(bytes); });
        last_charge_ = charged_before;
        last_change_ = std::chrono::steady_clock::now();
        if (!tw_test::run_until(io(), ready ? ready : [&] { return settled(resource, charged_before); }, 60s))
            fail("the items did not settle");
        sender.join();
        bytes.clear();
        bytes.shrink_to_fit();
        tw_test::run_until(io(), [] { return false; }, 300ms);
        const std::uint64_t after = allocated();
        const std::uint64_t charged = ledger_->used(0, resource) - charged_before;
        return {static_cast<double>(after - before) / count, static_cast<double>(charged) / count};
    }

    void print(const char* what, const figure_t& f) {
        std::printf("%-48s %12.0f %12.0f %8.2f\n", what, f.measured, f.charged,
                    f.measured > 0 ? f.charged / f.measured : 0.0);
        std::fflush(stdout);
    }

    // Pending proxy requests with paths of `path_size`, the engine stalled.
    void proxy_requests(std::size_t path_size) {
        const auto paths = files("proxy-" + std::to_string(path_size), path_size, items_);
        auto client = connect();
        open(client, tw::ClientMessage::OPEN_PROXY, In::PROXY_READY);
        engine_.control("stall");
        std::vector<tw::ClientMessage> requests;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            tw::ClientMessage m = message(tw::ClientMessage::PROXY_SCAN_REQUEST);
            m.set_serial(static_cast<std::uint32_t>(i + 1));
            m.set_path(paths[i]);
            requests.push_back(std::move(m));
        }
        const auto f = measure(client, requests, r::proxy_requests,
                               nullptr, items_);
        print(("pending proxy request, path of " + std::to_string(path_size)).c_str(), f);
        engine_.control("resume");
        close_last(client);
    }

    // Pending flow files with paths of `path_size`, then asks on one of them.
    void flow_files(std::size_t path_size) {
        const auto paths = files("flow-" + std::to_string(path_size), path_size, items_);
        auto client = connect();
        open(client, tw::ClientMessage::OPEN_FLOW, In::FLOW_READY);
        engine_.control("stall");
        std::vector<tw::ClientMessage> requests;
        std::uint32_t ask = 0;
        for (std::size_t i = 0; i < paths.size(); i += 64) {
            tw::ClientMessage m = message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            for (std::size_t j = i; j < std::min(paths.size(), i + 64); ++j) {
                tw::FlowPath* p = m.add_flow_path();
                p->set_path(paths[j]);
                p->set_ask_id(++ask);
            }
            requests.push_back(std::move(m));
        }
        auto f = measure(client, requests, r::flow_files, nullptr,
                         items_);
        print(("pending flow file, path of " + std::to_string(path_size)).c_str(), f);
        if (path_size < 100) {
            // Asks on the first file, many times each.
            const std::size_t asks = 64 * items_;
            requests.clear();
            for (std::size_t i = 0; i < asks; i += 4096) {
                tw::ClientMessage m = message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
                for (std::size_t j = 0; j < 4096; ++j) {
                    tw::FlowPath* p = m.add_flow_path();
                    p->set_path(paths[0]);
                    p->set_ask_id(++ask);
                }
                requests.push_back(std::move(m));
            }
            f = measure(client, requests, r::flow_files, nullptr, asks);
            print("ask on a pending flow file", f);
        }
        engine_.control("resume");
        close_last(client);
    }

    // Temporary threats, from proxy verdicts on infected files (answered
    // from the cache once the first went through the engine).
    void temporary_threats() {
        const auto paths = files("infected", 60, 1, tw_test::stand_in_se_signature());
        auto client = connect();
        open(client, tw::ClientMessage::OPEN_PROXY, In::PROXY_READY);
        tw::ClientMessage first = message(tw::ClientMessage::PROXY_SCAN_REQUEST);
        first.set_serial(1);
        first.set_path(paths[0]);
        client.send(first);
        if (!tw_test::run_until(io(), [&] { return answered(client, In::PROXY_SCAN_RESPONSE) >= 1; }))
            fail("no verdict");
        const std::size_t count = std::min<std::size_t>(items_, tw_temporary_threats_per_client - 1);
        std::vector<tw::ClientMessage> requests(count, first);
        const std::size_t seen = answered(client, In::PROXY_SCAN_RESPONSE);
        const auto f = measure(client, requests, r::temporary_threats,
                               [&] { return answered(client, In::PROXY_SCAN_RESPONSE) >= seen + count; }, count);
        print("temporary threat (report of one virus)", f);
        threats_client_ = sessions_.size() - 1;
        threats_peer_ = std::make_unique<tw_test::client_peer_t>(std::move(client));
    }

    // Cures of the temporary threats above, the engine stalled: they wait
    // in the threats service and the healer's queue.
    void threat_cures() {
        engine_.control("stall");
        std::vector<tw::ClientMessage> requests;
        const std::size_t count = std::min<std::size_t>(items_, tw_temporary_threats_per_client - 1);
        for (std::size_t i = 0; i < count; ++i) {
            tw::ClientMessage m = message(tw::ClientMessage::THREAT_OP_REQUEST);
            m.set_serial(static_cast<std::uint32_t>(i + 1));
            m.set_threat_id(-static_cast<std::int64_t>(i) - 2);
            m.set_op(vx::THREAT_OP_CURE);
            m.set_origin(vx::APP_LINUX_UI);
            m.set_pid(1);
            requests.push_back(std::move(m));
        }
        const std::uint64_t threats_before = ledger_->used(0, r::temporary_threats);
        auto f = measure(*threats_peer_, requests, r::threat_requests,
                         nullptr, count);
        // The threats left the client's list for their operations.
        f.measured += static_cast<double>(threats_before - ledger_->used(0, r::temporary_threats)) / count;
        print("threat cure waiting for the engine", f);
        engine_.control("resume");
    }

    // Quarantine operations waiting for an entry root holds locked, with a
    // restore path of `path_size`.
    void quarantine_ops(std::size_t path_size) {
        auto client = connect();
        tw::ClientMessage lock = message(tw::ClientMessage::QUARANTINE_LOCK_REQUEST);
        lock.set_serial(1);
        lock.set_file_id(4242);
        client.send(lock);
        if (!tw_test::run_until(io(), [&] { return answered(client, In::QUARANTINE_LOCK_RESPONSE) >= 1; }))
            fail("no lock");
        std::vector<tw::ClientMessage> requests;
        for (std::size_t i = 0; i < items_; ++i) {
            tw::ClientMessage m = message(tw::ClientMessage::QUARANTINE_OP_REQUEST);
            m.set_serial(static_cast<std::uint32_t>(i + 2));
            m.set_q_op(vx::QENTRY_ACTION_RESTORE);
            m.set_file_id(lock.file_id());
            m.set_restore_path(std::string(path_size, 'r'));
            requests.push_back(std::move(m));
        }
        const auto f = measure(client, requests, r::quarantine_requests,
                               nullptr, items_);
        print(("quarantine operation, restore path of " + std::to_string(path_size)).c_str(), f);
        close_last(client);
    }

    // Discoveries of `count` paths of `path_size` each (`writings` ways of
    // writing each of count / writings texts: "a//b/", "a/./b", "a/b"...),
    // waiting for their turn behind the first, which waits for a discovery
    // handler that never answers. Besides what each holds and is charged,
    // the growth of the process's peak resident size per discovery, which
    // counts the copies a request makes on its way as well: run this case
    // alone for it to mean anything.
    void discoveries(std::size_t count, std::size_t path_size, std::size_t writings) {
        auto handler = connect();
        const std::size_t handler_session = sessions_.size() - 1;
        tw::ClientMessage registration = message(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
        registration.mutable_handlers()->set_discovery(true);
        registration.add_hpath("/");
        handler.send(registration);
        if (!tw_test::run_until(io(), [&] { return answered(handler, In::REGISTER_HANDLERS_RESPONSE) >= 1; }))
            fail("no handler");
        auto client = connect();
        const std::size_t discoveries = std::max<std::size_t>(items_ / 64, 2);
        const std::string base = dir_ / "nowhere";
        std::vector<tw::ClientMessage> requests;
        for (std::size_t d = 0; d < discoveries; ++d) {
            tw::ClientMessage m = message(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            for (std::size_t i = 0; i < count; ++i) {
                std::string text = base + "/" + std::to_string(d) + "-" + std::to_string(i / writings) + "-";
                text += std::string(path_size > text.size() + 8 ? path_size - text.size() - 8 : 0, 'p');
                const std::size_t way = i % writings;
                if (way == 1) text.insert(base.size(), "/");
                if (way == 2) text.insert(base.size(), "/.");
                if (way >= 3) text += std::string(way - 2, '/');
                m.add_qpath(text);
            }
            requests.push_back(std::move(m));
        }
        const std::uint64_t peak_before = peak_resident();
        const auto f = measure(client, requests, r::quarantine_requests, nullptr, discoveries);
        // Less the frames this bench holds to send them, the same before and after.
        std::uint64_t frames = 0;
        for (const tw::ClientMessage& m : requests) frames += m.ByteSizeLong();
        const double peak = (static_cast<double>(peak_resident() - peak_before) - static_cast<double>(frames)) /
                            static_cast<double>(discoveries);
        print(("discovery of " + std::to_string(count) + " paths of " + std::to_string(path_size) + ", " +
               std::to_string(writings) + " writing(s) each")
                  .c_str(),
              f);
        std::printf("%-48s %12.0f\n", "  peak resident growth per discovery (daemon)", peak);
        close_last(client);
        tw_test::in_loop(io(), [&] { sessions_[handler_session]->close(); });
        handler.close();
        tw_test::settle(io());
    }

    // Scan tasks alive with requests of `paths` included paths of
    // `path_size` (all missing but one file, which the stalled engine
    // keeps), each with `components` names in its path, all but the last
    // shared by every path or (`distinct`) none, and a comment of `comment`
    // bytes.
    void scan_requests(std::size_t paths, std::size_t path_size, std::size_t components, bool distinct,
                       std::size_t comment) {
        const auto kept = files("scan-" + std::to_string(paths) + "-" + std::to_string(components), 60, 1);
        auto client = connect();
        engine_.control("stall");
        const std::size_t scans = 16;
        std::string names;
        for (std::size_t c = 2; c < components; ++c) names += "/m";
        std::vector<tw::ClientMessage> requests;
        for (std::size_t i = 0; i < scans; ++i) {
            tw::ClientMessage m = message(tw::ClientMessage::START_SCAN_REQUEST);
            m.set_serial(static_cast<std::uint32_t>(i + 1));
            tw::ScanRequest& scan = *m.mutable_scan_request();
            scan.set_origin(vx::APP_LINUX_UI);
            scan.set_origin_pid(1);
            if (comment > 0) scan.set_comment(std::string(comment, 'c'));
            scan.add_included_path(kept[0]);
            for (std::size_t p = 0; p < paths; ++p) {
                const std::string id = std::to_string(i) + "-" + std::to_string(p);
                std::string path = distinct ? dir_ / ("missing/" + id + names + "/m-") : dir_ / ("missing" + names + "/" + id + "-");
                if (path.size() < path_size) path += std::string(path_size - path.size(), 'm');
                scan.add_included_path(path);
            }
            requests.push_back(std::move(m));
        }
        const auto f = measure(
            client, requests, r::scan_requests, [&] { return answered(client, In::START_SCAN_RESPONSE) >= scans; },
            scans);
        print(("scan request, " + std::to_string(paths) + " paths of " + std::to_string(path_size) + ", " +
               std::to_string(components) + (distinct ? " names apart" : " names") + ", comment " +
               std::to_string(comment))
                  .c_str(),
              f);
        engine_.control("resume");
        close_last(client);
    }

private:
    boost::asio::io_context& io() { return inventory_->io_context(); }

    void open(tw_test::client_peer_t& client, tw::ClientMessage::ClientMessageTag tag, In::ServerMessageTag ready) {
        tw::ClientMessage m = message(tag);
        m.set_origin(vx::APP_LINUX_UI);
        m.set_pid(1);
        client.send(m);
        if (!tw_test::run_until(io(), [&] { return answered(client, ready) >= 1; })) fail("not opened");
    }
    std::size_t answered(tw_test::client_peer_t& client, In::ServerMessageTag tag) {
        while (client.read(0ms)) {
        }
        std::size_t n = 0;
        for (const auto& m : client.seen()) n += m.tag() == tag ? 1 : 0;
        return n;
    }
    // The charges of `resource` moved from `from` and have not moved for
    // half a second: every request came and stays where it waits.
    bool settled(r resource, std::uint64_t from) {
        const std::uint64_t now = ledger_->used(0, resource);
        if (now != last_charge_) {
            last_charge_ = now;
            last_change_ = std::chrono::steady_clock::now();
            return false;
        }
        return now != from && std::chrono::steady_clock::now() - last_change_ > 500ms;
    }
    void close_last(tw_test::client_peer_t& client) {
        tw_test::in_loop(io(), [&] { sessions_.back()->close(); });
        client.close();
        tw_test::settle(io());
    }

    const std::size_t items_;
    tw_test::temp_dir_t dir_;
    tw_test::temp_dir_t sockets_{"/tmp"};
    const std::string engine_path_ = sockets_ / "se";
    tw_test::fake_flags_t flags_;
    tw_test::hubd_inventory_t inventory_{
        tw_test::session_services(tw_test::test_config(dir_ / "cfg", vx::LOG_LEVEL_ERROR), flags_)};
    tw_test::stand_in_se_t engine_{{engine_path_, 0, "fp", "", nullptr}};
    const std::shared_ptr<tw_client_ledger_t> ledger_ =
        std::make_shared<tw_client_ledger_t>(inventory_->io_context(), tw_client_limits_t{});
    std::vector<std::shared_ptr<tw_client_tie_t>> sessions_;
    std::size_t threats_client_ = 0;
    std::unique_ptr<tw_test::client_peer_t> threats_peer_;
    std::uint64_t last_charge_ = 0;
    std::chrono::steady_clock::time_point last_change_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    bench_t bench(items);
    std::printf("%-48s %12s %12s %8s\n", "item", "measured (B)", "charged (B)", "ratio");
    if (argc > 2 && std::string(argv[2]) == "discoveries") {
        // Alone, so that the peak resident size is theirs.
        bench.discoveries(1024, 3800, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
        return 0;
    }
    bench.proxy_requests(40);
    bench.proxy_requests(3800);
    bench.flow_files(40);
    bench.flow_files(3800);
    bench.temporary_threats();
    bench.threat_cures();
    bench.quarantine_ops(40);
    bench.quarantine_ops(3800);
    bench.scan_requests(1000, 60, 4, false, 1024);
    bench.scan_requests(1000, 4000, 2, false, 0);
    bench.scan_requests(200, 4000, 1000, false, 0);
    bench.scan_requests(200, 4000, 1000, true, 0);
    bench.discoveries(1024, 3800, 1);
    bench.discoveries(1024, 3800, 4);
    return 0;
}
