// tw-scan-demo: runs real client scan tasks in process against the stand-in
// scan engine (and, with --cloud, the stand-in nimbusd), both started as
// programs from beside this one.
//
// It builds the scanning services with the scripted hubd peer naming the
// stand-ins' sockets, subscribes to scan information as a client would, and
// creates one task over the given paths through the scan registry (again for
// each --repeat, so the later runs show the result cache). Every scan
// information record is printed as one JSON line; threats get the temporary
// ids -1, -2, ...; each task is finished as soon as its finishing record
// came. At the end it prints the stand-in engine's counters and the
// statistics the daemon would send to hubd, each as a JSON line.
//
//   tw-scan-demo [--se-queue-size N] [--interval-ms P] [--delay-ms N] [--repeat N]
//                [--cloud] [--debug] PATH...
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/stat_collector.h"
#include "scan/scan.h"
#include "scan/scan_nexus.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/json_text.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace pb = google::protobuf;

// Goes to standard error, so standard output carries nothing but the result lines. The defaults
// named in the text are written by hand and must be kept equal to the initializers of options_t.
void usage(const char* self) {
    std::cerr << "usage: " << self
              << " [--se-queue-size N] [--interval-ms P] [--delay-ms N] [--repeat N] [--cloud] [--debug] PATH...\n"
                 "  --se-queue-size N  engine requests in flight per task (default 4)\n"
                 "  --interval-ms P    progress records every P ms (default 0: reports only)\n"
                 "  --delay-ms N       the stand-in engine answers after N ms (default 5)\n"
                 "  --repeat N         scan the paths N times, one task after the other (default 1)\n"
                 "  --cloud            ask the stand-in nimbusd too (it answers unknown)\n"
                 "  --debug            the daemon's debug lines of the scan on standard error\n";
}

// Declared ahead because it and json_field call each other: a message's fields may be messages
// themselves.
std::string json_of(const pb::Message& message);

// Gives one value of a field as JSON text, read by reflection so that it works for whatever
// message type is printed. `index` picks the element of a repeated field and is ignored for a
// singular one; the getters of the two kinds are not interchangeable, hence the choice in each
// case.
std::string json_field(const pb::Message& message, const pb::FieldDescriptor* field, int index) {
    const pb::Reflection* r = message.GetReflection();
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        return json_of(repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
    // Covers both string and bytes fields, since protobuf gives the two the same C++ type.
    case pb::FieldDescriptor::CPPTYPE_STRING:
        return tw_test::json_string(repeated ? r->GetRepeatedString(message, field, index)
                                             : r->GetString(message, field));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
        return tw_test::json_string((repeated ? r->GetRepeatedEnum(message, field, index) : r->GetEnum(message, field))
                                        ->name());
    case pb::FieldDescriptor::CPPTYPE_BOOL:
        return (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
    // 64-bit integers are written as bare numbers, not as the quoted strings of protobuf's own
    // JSON mapping.
    case pb::FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
    // std::to_string writes six decimals: 0.5 becomes 0.500000.
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return std::to_string(repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
        return std::to_string(repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
    }
    return "null";
}

// The fields that are set, by name; paths stay readable (bytes as text).
std::string json_of(const pb::Message& message) {
    // ListFields gives the set fields in order of their numbers and leaves out empty repeated
    // ones, so a key missing from the output means an unset or empty field, not an error.
    std::vector<const pb::FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    std::string out = "{";
    for (const pb::FieldDescriptor* field : fields) {
        // `out` starts as the opening brace alone, so a size above 1 means that a field was
        // already written. A name "x" and a repeated field of 1 and 2 come out as
        // {"name":"x","n":[1,2]}.
        if (out.size() > 1) out += ",";
        out += tw_test::json_string(field->name()) + ":";
        if (!field->is_repeated()) {
            out += json_field(message, field, 0);
            continue;
        }
        out += "[";
        const int n = message.GetReflection()->FieldSize(message, field);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + json_field(message, field, i);
        out += "]";
    }
    return out + "}";
}

// The client's side: prints each record, numbers threats, finishes a task
// once its finishing record came.
struct client_t : tw_scan_nexus_t::delegate {
    explicit client_t(tw_inventory_t& inventory) : inventory(inventory) {}
    void scan_info_notification(const tw::ScanInfo& info) override {
        // std::endl flushes each record, so a reader at the end of a pipe sees the progress while
        // the scan still runs.
        std::cout << "{\"scan_info\":" << json_of(info) << "}" << std::endl;
        if (info.state() == tw::SCAN_STATE_FINISHING) inventory.scan().finish_task(info.task_id());
        // run() waits for this id, so the loop over the repeats moves on at the finished record
        // and not at the finishing one.
        if (info.state() == tw::SCAN_STATE_FINISHED) ended = info.task_id();
    }
    std::int64_t register_threat(unsigned int, const vx::ScanReport&, const tw_file_key_t&) override {
        // The old value is returned and then lowered: the first threat gets -1, the next -2. The
        // counter belongs to the client, not to a task, so later repeats go on counting and no
        // temporary id is used twice.
        return next_threat--;
    }
    tw_inventory_t& inventory;
    std::int64_t next_threat = -1;
    // The last finished task's id. It keeps its value into the next repeat, which is why run()
    // compares it with the id just created instead of testing for non-zero.
    unsigned int ended = 0;
};

struct options_t {
    std::uint32_t se_queue_size = 4, interval_ms = 0, delay_ms = 5, repeat = 1;
    bool cloud = false, debug = false;
    std::vector<std::string> paths;
};

// Fills `o` as it goes, so after a false return it may be partly changed and should not be used.
// An argument that starts with a dash and is no known option is refused; a path with such a name
// has to be given as ./-name.
bool parse(int argc, char** argv, options_t& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option as its value. It moves the loop's own `i` forward,
        // so the value is not read again as a path; an option at the very end has no value and
        // fails.
        auto number = [&](std::uint32_t& into) {
            if (i + 1 >= argc) return false;
            into = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            return true;
        };
        if (arg == "--cloud") {
            o.cloud = true;
        } else if (arg == "--debug") {
            o.debug = true;
        } else if (arg == "--se-queue-size") {
            if (!number(o.se_queue_size)) return false;
        } else if (arg == "--interval-ms") {
            if (!number(o.interval_ms)) return false;
        } else if (arg == "--delay-ms") {
            if (!number(o.delay_ms)) return false;
        } else if (arg == "--repeat") {
            if (!number(o.repeat)) return false;
        } else if (!arg.empty() && arg[0] == '-') {
            return false;
        } else {
            // Made absolute against the working directory and tidied as text only: in /home,
            // "a/../b" becomes /home/b. Symbolic links are not resolved.
            o.paths.push_back(std::filesystem::absolute(arg).lexically_normal().string());
        }
    }
    // A repeat count of 0 is refused with the same usage message as a missing path.
    return !o.paths.empty() && o.repeat > 0;
}

// A stand-in program, stopped with SIGTERM when the demo leaves.
struct stand_in_t {
    pid_t pid = 0;
    stand_in_t() = default;
    // Not copyable, as two owners of one pid would both stop it.
    stand_in_t(const stand_in_t&) = delete;
    stand_in_t& operator=(const stand_in_t&) = delete;
    ~stand_in_t() { stop(); }
    void stop() {
        if (pid > 0) tw_test::stop_program(pid);
        // Cleared so that the destructor does not signal the pid again after an explicit stop().
        pid = 0;
    }
};

// Starts a stand-in program from beside this one and waits for its socket.
pid_t start_stand_in(const std::string& name, const std::vector<std::string>& args, const std::string& socket,
                     const std::string& out) {
    // Found through /proc/self/exe, so neither the working directory nor the way the demo was
    // called matters.
    const std::string program = (std::filesystem::canonical("/proc/self/exe").parent_path() / name).string();
    const pid_t pid = tw_test::start_program(program, args, out);
    // The socket's appearance is the sign of readiness. The caller passes a path in a fresh
    // temporary directory, so no socket of an earlier run can end the wait early.
    if (!tw_test::eventually([&] { return std::filesystem::exists(socket); }, 10s))
        throw std::runtime_error(name + " did not listen at " + socket);
    return pid;
}

int run(const options_t& o) {
    // Declared first and so destroyed last: the sockets, the configuration and the engine's output
    // lie in it, and the programs and the inventory use them until they are gone.
    const tw_test::temp_dir_t work{"/tmp"};
    const std::string se_socket = work / "se.sock", nb_socket = work / "nb.sock";
    stand_in_t engine, cloud;
    engine.pid = start_stand_in(
        "tw-standin-se", {"--socket", se_socket, "--delay-ms", std::to_string(o.delay_ms)}, se_socket, work / "se.out");
    if (o.cloud)
        cloud.pid = start_stand_in("tw-standin-nimbusd", {"--socket", nb_socket, "--default", "unknown"}, nb_socket,
                               work / "nb.out");

    // Outside the block below because the inventory's callback writes to it by reference, and
    // because it is printed after the inventory is gone.
    std::vector<vx::TarnwickAppStat> stats;
    {
        tw_test::hubd_inventory_t inventory{
            tw_test::scan_services([&](const vx::TarnwickAppStat& stat) { stats.push_back(stat); })};
        boost::asio::io_context& io = inventory->io_context();
        auto config = tw_test::test_config(work / "cfg", o.debug ? vx::LOG_LEVEL_DEBUG : vx::LOG_LEVEL_WARNING);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_scan(o.debug);
        config->set_use_cloud(o.cloud);
        config->set_se_queue_size(o.se_queue_size);
        config->set_max_cache_size(64u << 20);
        // Must be declared between the inventory and the nexus: it refers to the first, and the
        // second is given its address. Destruction in reverse order keeps both valid.
        client_t client(*inventory);
        tw::ScanInfoOptions subscription;
        subscription.set_progress_interval_ms(o.interval_ms);
        subscription.set_report_clean(true);
        subscription.set_report_errors(true);
        subscription.set_report_threats(true);
        // The configuration and the peer's answers are put in place on the loop, before the nexus
        // is made and any task is created. `config` is moved away here and is empty afterwards.
        const auto nexus = tw_test::in_loop(io, [&] {
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({se_socket});
            if (o.cloud) inventory.peer().set_nimbusd_answer({nb_socket});
            return tw_scan_nexus_t::create(inventory->io_context(), inventory->scan(), &client, subscription,
                                           tw_principal_t(0, {}));
        });
        tw_scan_t& registry = inventory->scan();
        tw::ScanRequest request;
        request.set_origin(vx::APP_OTHER);
        request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        request.set_comment("tw-scan-demo");
        for (const std::string& path : o.paths) request.add_included_path(path);
        // The same request is used for each run, and a run starts only after the wait for the one
        // before it, so the tasks do not overlap.
        for (std::uint32_t run = 0; run < o.repeat; ++run) {
            const unsigned int id =
                tw_test::in_loop(io, [&] { return registry.create_task(request, ::getuid()); });
            tw_test::run_until(
                io, [&] { return client.ended == id; }, std::chrono::hours(24));
        }
        // One more statistics period, so the last counts are in.
        const std::size_t periods = stats.size();
        tw_test::run_until(
            io, [&] { return stats.size() > periods; }, 3s);
        // Stopped on the loop while the client and the inventory still exist; the end of the block
        // then destroys all three.
        tw_test::in_loop(io, [&] { nexus->stop(); });
    }
    cloud.stop();
    // Stopped before its output file is read, since the counters are taken from the last line
    // there.
    engine.stop();
    const std::string out = tw_test::read_file(work / "se.out");
    // Finds the newline before the last line, starting two from the end to pass over the closing
    // one. For "a\nbc\n", 5 characters long, the search starts at 3 and finds 1, so the line
    // starts at 2. With a single line nothing is found and the text is taken from 0.
    const std::size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    std::cout << "{\"engine_counters\":" << out.substr(last == std::string::npos ? 0 : last + 1);
    for (const vx::TarnwickAppStat& stat : stats)
        if (stat.scan_size() > 0) std::cout << "{\"statistics\":" << json_of(stat) << "}" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options_t options;
    if (!parse(argc, argv, options)) {
        usage(argv[0]);
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "tw-scan-demo: " << e.what() << "\n";
        return 1;
    }
}
