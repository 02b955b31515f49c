/*
 * Plays a scan engine for tests: it takes se::ClientMessage requests on a local socket and answers
 * with reports taken from scripted rules or from a search for a test signature in the file. Each
 * request becomes a pending_t that stays outstanding until reply() answers it or its connection
 * closes; meanwhile it waits on a timer or in one of the queues that directives fill and release.
 * Directives run in apply_here(), either before the server's thread starts or on it, so state_
 * needs no lock. mutex_ guards the records that callers read from other threads.
 */
#include "tests/support/stand_in_se.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "cf/ipc_link.h"
#include "tests/support/json_text.h"

namespace tw_test {

// Detection and cure both take the string from here, so what is searched for and what is erased
// cannot differ.
std::string stand_in_se_signature() {
    // Two halves: neither source nor fixture holds the whole string.
    const std::string first = "TW-STANDIN-SE-";
    return first + "TEST-SIGNATURE/7c41";
}

namespace {

using kind_t = stand_in_se_directive_t::kind_t;
using file_id_t = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The whole content of `path`, or nothing (errno set) when it cannot be opened.
std::optional<std::string> read_all(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from blocking the server's thread,
    // which would hold up every connection.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read error ends the loop just as the end of the file does, and what was read so far is
        // returned. A directory, for example, opens but cannot be read, and so yields empty
        // content.
        if (n <= 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string without_signature(std::string content) {
    const std::string signature = stand_in_se_signature();
    // Each search starts again from the beginning, because an erase can join two pieces into a new
    // signature. With "AB" as signature, "AABB" becomes "AB" and then the empty string.
    for (std::size_t at; (at = content.find(signature)) != std::string::npos;) content.erase(at, signature.size());
    return content;
}

// Writes `content` to `path` (truncating, never through a link); false on
// failure. A descriptor path the daemon hands on ("/proc/<pid>/fd/<n>") is the
// kernel's name of the file the daemon holds: that one is followed.
bool write_all(const std::string& path, int flags, const std::string& content) {
    const int nofollow = path.rfind("/proc/", 0) == 0 ? 0 : O_NOFOLLOW;
    // The mode matters only when the caller adds O_CREAT. Without that flag a missing file makes
    // the open fail, so a cure in place never creates one.
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | nofollow | flags, 0600);
    bool written = out >= 0;
    for (std::size_t done = 0; written && done < content.size();) {
        // A write may take only part of the data, so the loop goes on from `done`. A result of 0
        // counts as failure, as it would otherwise repeat forever.
        const ssize_t n = ::write(out, content.data() + done, content.size() - done);
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (out >= 0) ::close(out);
    return written;
}

// The report of one file: its size, infected when it holds the signature.
// With `cure`, an infected file is rewritten without the signature and the
// report says `cured`.
void scan_path(const std::string& path, vx::ScanReport& report, bool cure) {
    // A failed open leaves its reason in errno, which is read right below before another call can
    // change it. Reasons other than missing permission are reported as file not found.
    const std::optional<std::string> content = read_all(path);
    if (!content) {
        report.set_error(errno == EACCES || errno == EPERM ? vx::SE_NO_ACCESS : vx::SE_FILE_NOT_FOUND);
        return;
    }
    // The size before any cure: a cured file is reported with its original size, and its virus
    // stays listed beside `cured`.
    report.set_size(content->size());
    if (content->find(stand_in_se_signature()) != std::string::npos) {
        // One entry however often the signature occurs in the file, while the cure removes every
        // occurrence.
        vx::Virus* virus = report.add_virus();
        virus->set_type(vx::SE_KNOWN_VIRUS);
        virus->set_name("Test.Standin");
        if (cure) {
            // Through the path as given, as an engine cures in place.
            if (write_all(path, 0, without_signature(*content))) report.set_cured(true);
            else report.set_error(vx::SE_CAN_NOT_BE_CURED);
        }
    }
}

// The name a link given as the path resolves to (the file's own name for a
// descriptor path); the path itself when it is no link.
std::string resolved_name(const std::string& path) {
    // readlink does not end its result with a null byte, so the string is built from the length. A
    // result that fills the buffer may have been cut off and is treated like a failure. Only one
    // link is followed.
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return path;
    return std::string(target, static_cast<std::size_t>(n));
}

// A cure template's effect: a `new_path` gets a copy of the file without the
// signature ("+SUFFIX": the resolved name's last element + SUFFIX in the
// staging directory, or the given path + SUFFIX without one). Nothing is
// removed: cured by deletion is the daemon's to carry out.
void act_out_cure(const std::string& path, const std::string& name, const std::string& staging_dir,
                  vx::ScanReport& report) {
    // Without a new_path in the template nothing is written. Otherwise the report is updated in
    // place, so the answer names the path really used. A file that cannot be read gives an empty
    // copy.
    if (!report.has_new_path()) return;
    if (report.new_path().compare(0, 1, "+") == 0) {
        const std::string suffix = report.new_path().substr(1);
        // For a name without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole
        // name is the base.
        const std::string base = name.substr(name.rfind('/') + 1);
        // With the name "/srv/a.txt", "+.cured" and the staging directory "/st", the copy is
        // "/st/a.txt.cured". Without a staging directory the suffix goes on the path as given,
        // which for a descriptor path is not the resolved name.
        report.set_new_path(staging_dir.empty() ? path + suffix : staging_dir + "/" + base + suffix);
    }
    if (!write_all(report.new_path(), O_CREAT | O_NOFOLLOW, without_signature(read_all(path).value_or(""))))
        report.set_error(vx::SE_WRITE_ERROR);
}

double seconds_since_epoch(std::chrono::nanoseconds since) { return std::chrono::duration<double>(since).count(); }

// Builds one JSON object without a line end, which the caller adds. `name` is the resolved name
// and is logged under "path". A null `st` means the file could not be examined, and the device and
// inode are then written as null.
std::string request_json(const se::ClientMessage& request, const std::string& name, std::size_t connection,
                         const struct stat* st) {
    std::ostringstream out;
    // Together with std::fixed this gives nine decimals. A double holds today's wall time only to
    // about a quarter of a microsecond, so the last digits of "wall" carry no meaning.
    out.precision(9);
    out << std::fixed << "{\"mono\":"
        << seconds_since_epoch(std::chrono::steady_clock::now().time_since_epoch())
        << ",\"wall\":" << seconds_since_epoch(std::chrono::system_clock::now().time_since_epoch())
        << ",\"connection\":" << connection << ",\"tag\":\"" << se::ClientMessage::ClientMessageTag_Name(request.tag())
        << "\",\"serial\":" << request.serial() << ",\"priority_set\":" << (request.has_priority() ? "true" : "false")
        << ",\"priority\":" << static_cast<int>(request.priority()) << ",\"path\":";
    // The keys are literals from this function and need no escaping; the path is foreign text and
    // goes through json_string. The parameter `name` hides the outer one inside the lambda.
    const auto flag = [&](const char* name, bool value) { out << ",\"" << name << "\":" << (value ? "true" : "false"); };
    const auto number = [&](const char* name, std::uint64_t value) { out << ",\"" << name << "\":" << value; };
    if (request.tag() == se::ClientMessage::SCAN_BOOT_REQUEST) {
        const se::ScanBootRequest& boot = request.scan_boot_request();
        out << json_string(name);
        number("disks", static_cast<std::uint64_t>(boot.disks_size()));
        number("scan_timeout_ms", boot.scan_timeout_ms());
        flag("cure", boot.cure());
        flag("heuristic_analysis", boot.heuristic_analysis());
        flag("shell_trace", boot.shell_trace());
    } else {
        const se::ScanFileRequest& file = request.scan_file_request();
        out << json_string(name);
        number("scan_timeout_ms", file.scan_timeout_ms());
        flag("cure", file.cure());
        flag("heuristic_analysis", file.heuristic_analysis());
        number("packer_max_level", file.packer_max_level());
        number("archive_max_level", file.archive_max_level());
        number("mail_max_level", file.mail_max_level());
        number("container_max_level", file.container_max_level());
        number("max_compression_ratio", file.max_compression_ratio());
        number("max_size_to_extract", file.max_size_to_extract());
        number("info_interval_ms", file.info_interval_ms());
        flag("shell_trace", file.shell_trace());
        flag("list_clean_items", file.list_clean_items());
        flag("report_component_info", file.report_component_info());
        flag("report_fork_pid", file.report_fork_pid());
    }
    if (st) {
        number("dev", static_cast<std::uint64_t>(st->st_dev));
        number("ino", static_cast<std::uint64_t>(st->st_ino));
    } else {
        out << ",\"dev\":null,\"ino\":null";
    }
    out << "}";
    return out.str();
}

// The reference points into the request, so the request must outlive its use. Every tag other than
// SCAN_BOOT_REQUEST is read as a file request.
const std::string& request_path(const se::ClientMessage& request) {
    return request.tag() == se::ClientMessage::SCAN_BOOT_REQUEST ? request.scan_boot_request().path()
                                                                 : request.scan_file_request().path();
}

}  // namespace

// One request waiting for its answer.
struct stand_in_se_t::pending_t {
    // Both timers run on the server's executor, so their handlers are called where the other
    // request handling happens and can use state_ without a lock.
    pending_t(boost::asio::any_io_executor executor, std::shared_ptr<stand_in_se_t::connection_t> from)
        : reply(executor), info(executor), connection(std::move(from)) {}
    // Runs out when the answer is due. It is never started for a request that is stalled or held
    // open.
    boost::asio::steady_timer reply;
    // Runs out when the next SCAN_FILE_INFO is due, and is started again after each one.
    boost::asio::steady_timer info;
    // Shared ownership keeps the connection object valid while requests wait, even after it was
    // closed; send() then drops the message.
    std::shared_ptr<stand_in_se_t::connection_t> connection;
    se::ClientMessage request;
    // The name the path given resolves to.
    std::string name;
    // Empty when the path could not be examined. Such a request never counts as being for the same
    // file as another.
    std::optional<file_id_t> file;
    // The uid owning the file the path named when the request came.
    std::optional<std::uint32_t> owner;
    // Set by finish() and never cleared. A timer handler already queued when its timer is
    // cancelled still runs without an error, and the queues may keep requests of closed
    // connections; this flag stops both from acting.
    bool finished = false;
    // Opened and scanned by open-held; sent by answer-held.
    std::optional<se::ServerMessage> answer;
};

// Used only on the server's thread, or by the constructor before that thread runs. What other
// threads need is copied into the counters.
struct stand_in_se_t::state_t {
    stand_in_se_rules_t rules;
    // Applies to names for which no rule gives a delay of their own.
    std::uint32_t delay_ms = 0;
    std::string fingerprint;
    // When set, file requests without a rule are answered from the file's size alone and the
    // content is not read, so the signature is not found.
    bool zero_cost = false;
    // While set, new requests go to `held` instead of starting their timer. Timers already running
    // are not affected.
    bool stalled = false;
    std::vector<std::shared_ptr<pending_t>> held;  // by `stall`, oldest first
    std::vector<std::shared_ptr<pending_t>> held_open;  // by `hold-open`, oldest first
    std::vector<std::shared_ptr<pending_t>> answers_held;  // by `open-held`
    // Requests received and not yet finished, including those waiting in the queues above. The
    // counters of simultaneous requests are taken from it.
    std::set<std::shared_ptr<pending_t>> outstanding;
};

class stand_in_se_t::connection_t : public stand_in_link_t, public std::enable_shared_from_this<connection_t> {
public:
    connection_t(stand_in_se_t& owner, std::shared_ptr<cf_local_socket_t> socket, std::size_t number)
        : owner_(owner), number_(number) {
        set_socket(std::move(socket));
    }

    std::size_t number() const { return number_; }

    void close() {
        // Closing can start from a bad request, a link error, the request limit or a directive.
        // This check makes repeated calls harmless, so the requests are forgotten once.
        if (!is_open()) return;
        stand_in_link_t::close();
        owner_.forget_connection(*this);
    }

    void send(const se::ServerMessage& message) {
        if (is_open()) async_send_message(message);
    }

    // A frame that is no se::ServerMessage: a client message's tag (1) is no
    // server tag, so the required tag reads as missing.
    void send_bad_frame() {
        se::ClientMessage wrong;
        wrong.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
        if (is_open()) async_send_message(wrong);
    }

    // Counts the requests that arrive after this call; 0 means no limit.
    void close_after(std::uint64_t requests) { close_after_ = requests; }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        se::ClientMessage request;
        if (!request.ParseFromZeroCopyStream(&frame)) {
            std::fprintf(stderr, "stand-in engine: unparsable request\n");
            close();
            return;
        }
        // The request is recorded before the limit is checked. With a limit of 2 the first request
        // lowers it to 1 and the second to 0, and the connection closes. The second request is
        // then in the log and the counters but gets no answer, as its timer cannot run before this
        // function returns.
        owner_.receive(shared_from_this(), request);
        if (close_after_ > 0 && --close_after_ == 0) close();
    }

    // A broken link is treated like a close, so its unanswered requests stop being outstanding.
    void on_error(const boost::system::error_code&) override { close(); }

    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    stand_in_se_t& owner_;
    const std::size_t number_;
    std::uint64_t close_after_ = 0;
};

stand_in_se_t::stand_in_se_t(options_t options)
    : options_(std::move(options)),
      server_(options_.socket_path,
              [this](std::shared_ptr<cf_local_socket_t> socket) { return make_connection(std::move(socket)); }),
      state_(std::make_unique<state_t>()) {
    // The options are applied before the script, so a delay or fingerprint directive in the script
    // overrides them.
    state_->delay_ms = options_.reply_delay_ms;
    state_->fingerprint = options_.core_fingerprint;
    // The thread is not running yet: the directives apply here directly.
    for (const stand_in_se_directive_t& directive : parse_stand_in_se_script(options_.script)) apply_here(directive);
}

// The server's callback and the timer handlers hold `this`, so the server is stopped before any
// member is destroyed.
stand_in_se_t::~stand_in_se_t() { stop(); }

void stand_in_se_t::start() { server_.start(); }

void stand_in_se_t::stop() { server_.stop(); }

std::shared_ptr<stand_in_link_t> stand_in_se_t::make_connection(std::shared_ptr<cf_local_socket_t> socket) {
    std::size_t number;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Connections are numbered from 1 in the order they are accepted. The log and the counters
        // use this number.
        number = ++numbered_;
        // The entry is created at once, so a connection that never sends a request still appears
        // with 0.
        counters_.most_outstanding_by_connection[number] = 0;
    }
    return std::make_shared<connection_t>(*this, std::move(socket), number);
}

// Records the request, updates the counters and then decides how it waits: held open by a rule,
// stalled, or on its timer. No answer is sent from here, so even a delay of 0 lets this function
// return first.
void stand_in_se_t::receive(const std::shared_ptr<connection_t>& connection, const se::ClientMessage& request) {
    auto pending = std::make_shared<pending_t>(server_.io().get_executor(), connection);
    pending->request = request;
    // Resolved on arrival and kept, because a descriptor path may be gone by the time of the
    // answer. Rules are matched against this name, not the path given.
    pending->name = resolved_name(request_path(request));
    struct stat st {};
    // stat follows links, so two paths to the same file give the same device and inode.
    const bool found = ::stat(request_path(request).c_str(), &st) == 0;
    if (found) {
        pending->file = file_id_t(st.st_dev, st.st_ino);
        pending->owner = st.st_uid;
    }
    if (options_.json_log) {
        const std::string line =
            request_json(request, pending->name, connection->number(), found ? &st : nullptr) + "\n";
        std::fputs(line.c_str(), options_.json_log);
        std::fflush(options_.json_log);
    }

    std::size_t same_file = 0, of_connection = 0, of_owner = 0;
    // Runs before the new request is inserted, so it does not count itself. Requests for the same
    // file count only when they come from another connection, whereas the owner is compared across
    // all connections.
    for (const auto& other : state_->outstanding) {
        if (other->connection == connection) ++of_connection;
        else if (pending->file && other->file == pending->file) ++same_file;
        if (pending->owner && other->owner == pending->owner) ++of_owner;
    }
    state_->outstanding.insert(pending);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        names_.push_back(pending->name);
        // The set already holds the new request here, while of_connection and of_owner do not,
        // hence their + 1. With two requests outstanding on a connection, the third finds
        // of_connection at 2 and records 3.
        counters_.most_outstanding = std::max(counters_.most_outstanding, state_->outstanding.size());
        std::size_t& most = counters_.most_outstanding_by_connection[connection->number()];
        most = std::max(most, of_connection + 1);
        if (pending->owner) {
            std::size_t& owners = counters_.most_outstanding_by_owner[*pending->owner];
            owners = std::max(owners, of_owner + 1);
        }
        // Grows by one per arriving request, however many others are on the same file.
        if (same_file > 0) ++counters_.same_file_across_connections;
    }

    // Comes before the checks for holding, so a request that is held open or stalled still sends
    // its progress notes.
    if (request.tag() == se::ClientMessage::SCAN_FILE_REQUEST && request.scan_file_request().info_interval_ms() > 0)
        note_later(pending);
    // Checked before the stall, so `resume` does not release these requests; only `open-held` and
    // then `answer-held` do.
    if (state_->rules.holds_open(pending->name)) {
        state_->held_open.push_back(pending);
        count_waiting();
        return;
    }
    if (state_->stalled) {
        state_->held.push_back(pending);
        return;
    }
    // A delay set for the name wins over the general one.
    const std::uint32_t delay = state_->rules.delay_for(pending->name).value_or(state_->delay_ms);
    pending->reply.expires_after(std::chrono::milliseconds(delay));
    // The handler owns a share of the request and with it of the timer, so both live until it has
    // run. A cancelled timer reports an error and sends nothing.
    pending->reply.async_wait([this, pending](const boost::system::error_code& error) {
        if (!error) reply(pending);
    });
}

void stand_in_se_t::note_later(const std::shared_ptr<pending_t>& pending) {
    pending->info.expires_after(std::chrono::milliseconds(pending->request.scan_file_request().info_interval_ms()));
    pending->info.async_wait([this, pending](const boost::system::error_code& error) {
        // Cancelling covers a timer still running; the flag covers one that ran out just before
        // the request was finished. Either ends the chain, which otherwise starts itself again
        // after each note.
        if (error || pending->finished) return;
        se::ServerMessage note;
        note.set_tag(se::ServerMessage::SCAN_FILE_INFO);
        note.set_serial(pending->request.serial());
        note.mutable_scan_info()->add_object(pending->request.scan_file_request().path());
        pending->connection->send(note);
        note_later(pending);
    });
}

// The one way a request stops being outstanding, whether answered or abandoned. The caller must
// hold its own pointer to the request, since the erase may drop the last other one.
void stand_in_se_t::finish(const std::shared_ptr<pending_t>& pending) {
    pending->finished = true;
    pending->info.cancel();
    pending->reply.cancel();
    state_->outstanding.erase(pending);
}

void stand_in_se_t::forget_connection(connection_t& connection) {
    // Its requests are no longer outstanding: nobody will read their answers.
    for (auto it = state_->outstanding.begin(); it != state_->outstanding.end();) {
        // The pointer is copied and the iterator advanced before finish() erases the element,
        // which would make an iterator to it invalid. The copy also keeps the request alive during
        // the call.
        const auto pending = *it++;
        if (pending->connection.get() == &connection) finish(pending);
    }
}

void stand_in_se_t::reply(const std::shared_ptr<pending_t>& pending) {
    if (pending->finished) return;
    // Finishing first cancels the notes, so none for this serial can follow its answer.
    finish(pending);
    // An answer prepared by `open-held` is sent as it is. Otherwise the file is looked at only
    // now, after the delay, so changes made since the request came are seen.
    pending->connection->send(pending->answer ? *pending->answer : answer_to(pending));
}

// The first case that fits decides the report: a rule for the name, then a boot request, then zero
// cost, then a real scan of the content. The fields after that are filled in for every case.
se::ServerMessage stand_in_se_t::answer_to(const std::shared_ptr<pending_t>& pending) {
    const se::ClientMessage& request = pending->request;
    const std::string& path = request_path(request);
    se::ServerMessage answer;
    answer.set_serial(request.serial());
    vx::ScanReport& report = *answer.mutable_scan_report();
    const bool boot = request.tag() == se::ClientMessage::SCAN_BOOT_REQUEST;
    answer.set_tag(boot ? se::ServerMessage::SCAN_BOOT_RESULT : se::ServerMessage::SCAN_FILE_RESULT);
    struct stat st {};
    // Examined again, as the file may have changed or vanished since the request arrived.
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (const vx::ScanReport* rule = state_->rules.report_for(pending->name)) {
        // Copies the template, so the changes below leave the rule itself as it was for later
        // requests.
        report = *rule;
        if (!report.has_size() && found) report.set_size(static_cast<std::uint64_t>(st.st_size));
        if (!boot && request.scan_file_request().cure()) act_out_cure(path, pending->name, options_.staging_dir, report);
    } else if (boot) {
        // Without a rule a boot request only checks that the path is a block device; no content is
        // read.
        if (!found || !S_ISBLK(st.st_mode)) report.set_error(vx::SE_FILE_NOT_BLOCK_DEVICE);
    } else if (state_->zero_cost) {
        if (found) report.set_size(static_cast<std::uint64_t>(st.st_size));
        else report.set_error(vx::SE_FILE_NOT_FOUND);
    } else {
        scan_path(path, report, request.scan_file_request().cure());
    }
    // The object is the path as given, as an engine reports it.
    if (!report.has_object()) report.set_object(path);
    // Replaces a fingerprint given by a rule's template, so answers made after a fingerprint
    // directive carry the new value.
    report.set_core_fingerprint(state_->fingerprint);
    if (boot) {
        report.set_boot(true);
        report.set_heuristic_analysis(request.scan_boot_request().heuristic_analysis());
        report.set_scan_timeout_ms(request.scan_boot_request().scan_timeout_ms());
    } else {
        // The settings of the request are returned in the report, so a caller can check that they
        // arrived.
        report.set_heuristic_analysis(request.scan_file_request().heuristic_analysis());
        report.set_scan_timeout_ms(request.scan_file_request().scan_timeout_ms());
    }
    return answer;
}

// Called on the server's thread after the queues change, to publish their lengths to other
// threads. Takes mutex_, so the caller must not hold it.
void stand_in_se_t::count_waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    counters_.waiting_to_open = state_->held_open.size();
    counters_.answers_waiting = state_->answers_held.size();
}

void stand_in_se_t::command(command_t command, std::uint32_t serial) {
    stand_in_se_directive_t directive;
    // The directive's number serves as the serial in the messages built by apply_here(); closing
    // ignores it.
    directive.number = serial;
    switch (command) {
    case command_t::close_now: directive.kind = kind_t::close_now; break;
    case command_t::bad_frame: directive.kind = kind_t::bad_frame; break;
    case command_t::no_report: directive.kind = kind_t::no_report; break;
    case command_t::unknown_serial: directive.kind = kind_t::unknown_serial; break;
    case command_t::notices: directive.kind = kind_t::notices; break;
    }
    apply(directive);
}

void stand_in_se_t::apply(const stand_in_se_directive_t& directive) {
    // The directive is captured by copy, so it does not depend on the caller's object when it runs
    // on the other thread.
    server_.on_thread([this, directive] { apply_here(directive); });
}

void stand_in_se_t::control(const std::string& script) {
    // The whole script is parsed before its first directive is applied, so a script that fails to
    // parse changes nothing.
    for (const stand_in_se_directive_t& directive : parse_stand_in_se_script(script)) apply(directive);
}

void stand_in_se_t::apply_here(const stand_in_se_directive_t& directive) {
    switch (directive.kind) {
    case kind_t::rule:
        state_->rules.add(directive);
        return;
    case kind_t::delay:
        // Without a glob the number becomes the general delay; with one it becomes a rule for
        // matching names.
        if (directive.glob.empty()) state_->delay_ms = static_cast<std::uint32_t>(directive.number);
        else state_->rules.add(directive);
        return;
    case kind_t::stall:
        state_->stalled = true;
        return;
    case kind_t::resume: {
        state_->stalled = false;
        const auto held = std::move(state_->held);
        state_->held.clear();
        // Answers go out at once in order of arrival, without the usual delay. reply() skips those
        // whose connection has closed meanwhile.
        for (const auto& pending : held) reply(pending);
        return;
    }
    case kind_t::hold_open:
        state_->rules.add(directive);
        return;
    case kind_t::open_held: {
        const auto held = std::exchange(state_->held_open, {});
        for (const auto& pending : held) {
            // The connection has closed in the meantime, so no answer is prepared.
            if (pending->finished) continue;
            // The file is read, and cured if asked, at this moment. Later changes to it no longer
            // affect the answer, which waits in answers_held.
            pending->answer = answer_to(pending);
            state_->answers_held.push_back(pending);
        }
        count_waiting();
        return;
    }
    case kind_t::answer_held: {
        const auto held = std::exchange(state_->answers_held, {});
        // Published before the answers go out, so a test that has received one no longer finds it
        // counted as waiting.
        count_waiting();
        for (const auto& pending : held) reply(pending);
        return;
    }
    case kind_t::fingerprint:
        // Answers already prepared by `open-held` keep the earlier fingerprint.
        state_->fingerprint = directive.text;
        return;
    case kind_t::zero_cost:
        state_->zero_cost = directive.number != 0;
        return;
    case kind_t::counters:
        // Without a log the directive has no effect; counters() still gives the values.
        if (options_.json_log) {
            std::fputs((counters_json() + "\n").c_str(), options_.json_log);
            std::fflush(options_.json_log);
        }
        return;
    default:
        break;
    }

    // The rest acts on the connection accepted last.
    const auto connection = std::static_pointer_cast<connection_t>(server_.last_accepted());
    // These directives are dropped when there is no connection to act on; they are not kept for
    // the next one.
    if (!connection) return;
    se::ServerMessage message;
    message.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
    message.set_serial(static_cast<std::uint32_t>(directive.number));
    switch (directive.kind) {
    case kind_t::close_now:
        connection->close();
        break;
    case kind_t::close_after:
        // Here the number is a count of requests, not a serial.
        connection->close_after(directive.number);
        break;
    case kind_t::bad_frame:
        connection->send_bad_frame();
        break;
    case kind_t::no_report:
        // The message has the tag of a scan result and a serial but no scan_report.
        connection->send(message);
        break;
    case kind_t::unknown_serial:
        // A complete report whose serial comes from the directive, so it need not belong to any
        // request. No pending request is touched.
        message.mutable_scan_report()->set_object("unknown");
        message.mutable_scan_report()->set_core_fingerprint(state_->fingerprint);
        connection->send(message);
        break;
    case kind_t::notices:
        // Sends two messages that answer no request. The same object is used for both, so they
        // carry the same serial.
        message.set_tag(se::ServerMessage::INFO_NOTIFICATION);
        connection->send(message);
        message.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
        connection->send(message);
        break;
    default:
        break;
    }
}

std::vector<se::ClientMessage> stand_in_se_t::requests() const {
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // arrive.
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::vector<std::string> stand_in_se_t::requested_names() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_;
}

std::size_t stand_in_se_t::connections() const { return server_.connections(); }

stand_in_se_t::counters_t stand_in_se_t::counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_;
}

std::string stand_in_se_t::counters_json() const {
    // Works on a copy, so the lock is not held while the text is built. counters() takes mutex_
    // itself, which must therefore not be held here.
    const counters_t now = counters();
    std::ostringstream out;
    out << "{\"counters\":{\"most_outstanding\":" << now.most_outstanding
        << ",\"most_outstanding_by_connection\":{";
    // Empty before the first entry and a comma afterwards, so an empty map gives {} and two
    // entries give {"1":3,"2":1}.
    const char* comma = "";
    for (const auto& [connection, most] : now.most_outstanding_by_connection) {
        out << comma << '"' << connection << "\":" << most;
        comma = ",";
    }
    out << "},\"most_outstanding_by_owner\":{";
    comma = "";
    for (const auto& [owner, most] : now.most_outstanding_by_owner) {
        out << comma << '"' << owner << "\":" << most;
        comma = ",";
    }
    out << "},\"same_file_across_connections\":" << now.same_file_across_connections
        << ",\"waiting_to_open\":" << now.waiting_to_open << ",\"answers_waiting\":" << now.answers_waiting << "}}";
    return out.str();
}

}  // namespace tw_test
