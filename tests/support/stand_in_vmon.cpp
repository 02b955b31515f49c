/*
 * Plays the daemon's peer on a local socket: it connects, records and logs what the daemon sends,
 * and answers operation requests as the test has set. One thread runs the I/O context and works
 * the link; calls from the test reach the link as jobs posted there, while settings, records and
 * the database path are shared under a mutex. start() must come before anything is sent. Planting
 * a threat also needs the database path, which a SYNC_THREAT_DB message brings, and commits its
 * rows before telling the daemon.
 */
#include "tests/support/stand_in_vmon.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "action.pb.h"
#include "application.pb.h"
#include "cf/ipc_link.h"
#include "error.pb.h"
#include "scan_report.pb.h"

namespace tw_test {

namespace {

using in_t = tw::VMON2TarnwickMessage;   // what the stand-in sends
using out_t = tw::Tarnwick2VMONMessage;  // what the daemon sends

// A JSON string literal of `text` (bytes above 0x7f pass through).
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the final zero fit in the eight bytes: a line feed, 0x0a, becomes
            // a backslash, u and 000a.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A connection of SQLite to the threats database, closed when it goes.
class threats_db_t {
public:
    explicit threats_db_t(const std::string& path) {
        // Without SQLITE_OPEN_CREATE a missing database is an error and no empty one is made in
        // its place.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
        // Another connection may hold the lock; SQLite then retries for up to ten seconds before
        // it reports the database busy.
        sqlite3_busy_timeout(db_, 10000);
    }
    // When an exception leaves a transaction open, closing the connection rolls it back, so no
    // partial threat stays behind.
    ~threats_db_t() { sqlite3_close(db_); }
    threats_db_t(const threats_db_t&) = delete;
    threats_db_t& operator=(const threats_db_t&) = delete;

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    // Runs `sql` with `bind` filling its parameters; the new row's id.
    std::int64_t insert(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sql);
        bind(statement);
        // A single step completes an INSERT that returns no rows, hence SQLITE_DONE. The statement
        // is finalized before the result is judged, so that a failure does not leak it.
        const int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) fail(sql);
        return sqlite3_last_insert_rowid(db_);
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error("stand-in vmon: threats database: " + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
};

}  // namespace

// Splits the word at its colons: the first part picks the kind, error takes a code next, and
// applied and error may end with a delay in milliseconds. For example, "applied:250" is an applied
// answer sent after 250 ms, and "applied" alone is sent at once.
vmon_answer_t parse_vmon_answer(const std::string& word) {
    std::vector<std::string> parts;
    std::stringstream in(word);
    // An empty word gives no parts at all, which is refused below. A colon at the very end adds no
    // empty part either.
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    const auto number = [&](const std::string& text) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // The check for empty text is needed because strtoul reads it as 0 and stops at the final
        // zero, just as after a good number.
        if (text.empty() || *end != '\0') throw std::invalid_argument("not a number in answer \"" + word + "\"");
        return static_cast<std::uint32_t>(value);
    };
    vmon_answer_t answer;
    if (parts.empty()) throw std::invalid_argument("empty answer");
    // The index where a delay may stand: 1 after applied, 2 after error and its code.
    std::size_t delay_at = 1;
    if (parts[0] == "applied") {
        answer.kind = vmon_answer_t::kind_t::applied;
    } else if (parts[0] == "silent" && parts.size() == 1) {
        answer.kind = vmon_answer_t::kind_t::silent;
    } else if (parts[0] == "error" && parts.size() >= 2) {
        answer.kind = vmon_answer_t::kind_t::error;
        // The code may be given by its name in the enum or by its number; a number is accepted
        // only if the enum has that value.
        if (!vx::ErrorCode_Parse(parts[1], &answer.code)) {
            const int code = static_cast<int>(number(parts[1]));
            if (!vx::ErrorCode_IsValid(code)) throw std::invalid_argument("no such error code in \"" + word + "\"");
            answer.code = static_cast<vx::ErrorCode>(code);
        }
        delay_at = 2;
    } else {
        throw std::invalid_argument("unknown answer \"" + word + "\" (applied, error:CODE or silent)");
    }
    // For "applied:5:6" there are three parts where at most two are allowed. A delay after silent
    // does not get this far, as it is refused above as an unknown answer.
    if (parts.size() > delay_at + 1) throw std::invalid_argument("too many parts in answer \"" + word + "\"");
    if (parts.size() == delay_at + 1) answer.delay_ms = number(parts[delay_at]);
    return answer;
}

class stand_in_vmon_t::link_t : public cf_ipc_link_t, public std::enable_shared_from_this<link_t> {
public:
    explicit link_t(stand_in_vmon_t& owner) : owner_(owner) {}

    void send(const in_t& message) {
        // An answer on a timer may come due after the link has closed; it is dropped here.
        if (!is_open()) return;
        async_send_message(message);
    }
    // The frame as it is, for messages that are not whole.
    void send_bytes(const std::string& body) {
        if (!is_open()) return;
        raw_message_t raw(body);
        async_send_message(raw);
    }
    void close() {
        // Both on_error and a caller may close the link; this check lets only the first close
        // reach the owner.
        if (!is_open()) return;
        boost::system::error_code ignored;
        socket()->close(ignored);
        owner_.on_closed();
    }

private:
    // Bytes that serialize as they are.
    class raw_message_t : public google::protobuf::MessageLite {
    public:
        explicit raw_message_t(std::string bytes) : bytes_(std::move(bytes)) {}
        std::string GetTypeName() const override { return "raw"; }
        MessageLite* New(google::protobuf::Arena*) const override { return nullptr; }
        void Clear() override { bytes_.clear(); }
        // Claims to be complete whatever the bytes are, so that a body without its required
        // fields, or one that is no message at all, passes a check for completeness.
        bool IsInitialized() const override { return true; }
        void CheckTypeAndMergeFrom(const MessageLite&) override {}
        std::size_t ByteSizeLong() const override { return bytes_.size(); }
        int GetCachedSize() const override { return static_cast<int>(bytes_.size()); }
        std::uint8_t* _InternalSerialize(std::uint8_t* target,
                                         google::protobuf::io::EpsCopyOutputStream* stream) const override {
            return stream->WriteRaw(bytes_.data(), static_cast<int>(bytes_.size()), target);
        }

    private:
        std::string bytes_;
    };

    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        out_t message;
        // Parsing also fails when a required field is absent, not only when the bytes are
        // malformed.
        if (!message.ParseFromZeroCopyStream(&frame)) {
            close();  // vmon ends a link that sends what it cannot read
            return;
        }
        owner_.on_received(message);
    }
    void on_error(const boost::system::error_code&) override { close(); }
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

    stand_in_vmon_t& owner_;
};

// The answers are copied out of the options because the setters change them later, under the
// mutex. The log is opened here once: "-" means standard output, an empty path no log, and any
// other path is appended to.
stand_in_vmon_t::stand_in_vmon_t(options_t options)
    : options_(std::move(options)), threat_answer_(options_.threat_answer),
      quarantine_answer_(options_.quarantine_answer), answer_syncs_(options_.answer_syncs) {
    if (options_.log_path == "-")
        log_file_ = stdout;
    else if (!options_.log_path.empty())
        log_file_ = std::fopen(options_.log_path.c_str(), "a");
}

stand_in_vmon_t::~stand_in_vmon_t() {
    // The thread writes to the log, so it must have ended before the file is closed.
    stop();
    if (log_file_ && log_file_ != stdout) std::fclose(log_file_);
}

// Connects in the caller's thread, so a failure is thrown here, before there is any thread to
// stop. Something must already be listening at the path.
void stand_in_vmon_t::start() {
    auto socket = std::make_shared<cf_local_socket_t>(io_);
    socket->connect(boost::asio::local::stream_protocol::endpoint(options_.socket_path));
    link_ = std::make_shared<link_t>(*this);
    link_->set_socket(socket);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
    }
    // Reading begins on the I/O thread, where the other work on the link is done as well.
    boost::asio::post(io_, [link = link_] { link->start_receive(); });
    thread_ = std::thread([this] {
        // Keeps run() from returning when the link closes and no work is left. Jobs posted later
        // by on_link() still run then and can report that the link is closed; without this their
        // callers would wait forever.
        auto work = boost::asio::make_work_guard(io_);
        io_.run();
    });
}

void stand_in_vmon_t::stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
        link_->close();
        io_.stop();  // answers still on their timers are dropped
    });
    thread_.join();
}

// Returns before the link is closed; connected() turns false once the thread has done the work.
// Needs an earlier start(), which creates the link.
void stand_in_vmon_t::close() {
    boost::asio::post(io_, [link = link_] { link->close(); });
}

// Applies to requests received from now on; an answer already waiting on its timer stays as it
// was.
void stand_in_vmon_t::set_threat_answer(const vmon_answer_t& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    threat_answer_ = answer;
}

void stand_in_vmon_t::set_quarantine_answer(const vmon_answer_t& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    quarantine_answer_ = answer;
}

void stand_in_vmon_t::set_answer_syncs(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_syncs_ = answer;
}

// Goes before the general answers for a request of either kind. The entry is not used up, so a
// repeated serial gets the same answer again.
void stand_in_vmon_t::answer_serial(std::uint32_t serial, const vmon_answer_t& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    by_serial_[serial] = answer;
}

// Runs the job on the I/O thread and waits for it, passing on what it throws. The captured
// references stay valid because of that wait. Calling this from the I/O thread itself would block
// for good, since the job could not run.
void stand_in_vmon_t::on_link(std::function<void(link_t&)> job) {
    if (!thread_.joinable()) throw std::runtime_error("stand-in vmon: not started");
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(io_, [this, &job, &done] {
        try {
            if (!link_->is_open()) throw std::runtime_error("stand-in vmon: the link is closed");
            job(*link_);
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

// Writes the rows of a new threat into the daemon's database, then notifies it with the id of the
// history row. The file's size, owner and identity come from stat, and the report names one known
// virus in it.
stand_in_vmon_t::threat_t stand_in_vmon_t::add_threat(const std::string& path, const std::string& virus_name) {
    const std::string db_path = threats_db();
    if (db_path.empty()) throw std::runtime_error("stand-in vmon: no threats database named yet");
    struct stat st {};
    // A path that cannot be examined is still recorded, with size, owner, device, inode and change
    // time all 0.
    if (::stat(path.c_str(), &st) != 0) st = {};
    vx::ScanReport report;
    report.set_object(path);
    report.set_size(static_cast<std::uint64_t>(st.st_size));
    vx::Virus* virus = report.add_virus();
    virus->set_type(vx::SE_KNOWN_VIRUS);
    virus->set_name(virus_name);
    const std::string report_bytes = report.SerializeAsString();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    threat_t threat;
    threats_db_t db(db_path);
    // Takes the write lock at once, so waiting for another writer happens here and not halfway
    // through. The three rows then become visible together.
    db.exec("BEGIN IMMEDIATE;");
    threat.threat_id = db.insert("INSERT INTO threat (path, moment, director, owner_uid) VALUES (?, ?, ?, ?);",
                                 [&](sqlite3_stmt* s) {
                                     sqlite3_bind_blob(s, 1, path.data(), static_cast<int>(path.size()),
                                                       SQLITE_TRANSIENT);
                                     sqlite3_bind_int64(s, 2, now);
                                     sqlite3_bind_int(s, 3, vx::APP_LINUX_VMON);
                                     sqlite3_bind_int64(s, 4, st.st_uid);
                                 });
    db.insert("INSERT INTO session (threat_id, dev, ino, ctime) VALUES (?, ?, ?, ?);", [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, threat.threat_id);
        sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(st.st_dev));
        sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(st.st_ino));
        sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(st.st_ctime));
    });
    // This row carries the serialized report, and its id is what the notification names.
    threat.history_id = db.insert(
        "INSERT INTO history (threat_id, moment, origin, origin_pid, event, scanreport) VALUES (?, ?, ?, ?, 1, ?);",
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, threat.threat_id);
            sqlite3_bind_int64(s, 2, now);
            sqlite3_bind_int(s, 3, vx::APP_LINUX_VMON);
            sqlite3_bind_int(s, 4, static_cast<int>(::getpid()));
            sqlite3_bind_blob(s, 5, report_bytes.data(), static_cast<int>(report_bytes.size()), SQLITE_TRANSIENT);
        });
    // Must come before the message below: on hearing the id, the daemon can look up the row only
    // if it is committed.
    db.exec("COMMIT;");

    in_t message;
    message.set_tag(in_t::MY_THREAT_NOTIFICATION);
    message.set_history_id(threat.history_id);
    send(message);
    return threat;
}

void stand_in_vmon_t::notify_quarantine(const std::vector<tw::QEntryId>& ids) {
    in_t message;
    message.set_tag(in_t::MY_QUARANTINE_NOTIFICATION);
    for (const tw::QEntryId& id : ids) *message.add_qentry_ids() = id;
    send(message);
}

// A bare answer with neither an operation nor an error, for any tag and serial, whether or not the
// daemon has asked.
void stand_in_vmon_t::send_answer(in_t::MessageTag tag, std::uint32_t serial) {
    in_t message;
    message.set_tag(tag);
    message.set_serial(serial);
    send(message);
}

void stand_in_vmon_t::send_sync() {
    in_t message;
    message.set_tag(in_t::QUARANTINE_DB_SYNCED);
    send(message);
}

void stand_in_vmon_t::send_garbage() {
    // The lowest three bits of the first byte make wire type 7, which protobuf does not have, so
    // the body cannot be parsed.
    on_link([](link_t& link) { link.send_bytes("\xff\xff\xff garbage"); });
}

// Serialized as partial and sent as raw bytes, so that a test may send messages without their
// required fields. It returns once the job has run on the link's thread, and throws if the link is
// closed.
void stand_in_vmon_t::send(const in_t& message) {
    const std::string bytes = message.SerializePartialAsString();
    on_link([&bytes](link_t& link) { link.send_bytes(bytes); });
}

std::vector<stand_in_vmon_t::received_t> stand_in_vmon_t::received() const {
    // The caller gets a copy, so it can go through the list while the thread appends to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<out_t> stand_in_vmon_t::received(out_t::MessageTag tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<out_t> found;
    for (const received_t& r : received_)
        if (r.message.tag() == tag) found.push_back(r.message);
    return found;
}

bool stand_in_vmon_t::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string stand_in_vmon_t::threats_db() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threats_db_;
}

void stand_in_vmon_t::on_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
}

// The caller must hold mutex_, which is not recursive and so is not taken here. Tags other than
// THREAT_OP_REQUEST get the quarantine answer, which on_received() leaves unused unless the
// message is an operation request.
vmon_answer_t stand_in_vmon_t::answer_for(const out_t& message) {
    const auto it = by_serial_.find(message.serial());
    if (it != by_serial_.end()) return it->second;
    return message.tag() == out_t::THREAT_OP_REQUEST ? threat_answer_ : quarantine_answer_;
}

void stand_in_vmon_t::on_received(const out_t& message) {
    const std::int64_t t_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    vmon_answer_t answer;
    bool answer_sync = false;
    {
        // Recording, logging and choosing the answer share one lock, so a setter takes effect
        // between messages and not within one. It is released before anything is sent: closing the
        // link leads to on_closed(), which takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({t_ms, message});
        if (message.tag() == out_t::SYNC_THREAT_DB) threats_db_ = message.dbpath();
        answer_sync = answer_syncs_;
        answer = answer_for(message);
        if (log_file_) {
            std::ostringstream line;
            line << "{\"t_ms\":" << t_ms << ",\"event\":\"received\",\"tag\":"
                 << json_text(out_t::MessageTag_Name(message.tag()));
            if (message.has_serial()) line << ",\"serial\":" << message.serial();
            if (message.has_dbpath()) line << ",\"dbpath\":" << json_text(message.dbpath());
            if (message.has_threat_id()) line << ",\"threat_id\":" << message.threat_id();
            if (message.has_file_id()) line << ",\"file_id\":" << message.file_id();
            if (message.has_op()) line << ",\"op\":" << json_text(vx::ThreatOp_Name(message.op()));
            if (message.has_q_op()) line << ",\"q_op\":" << json_text(vx::QEntryAction_Name(message.q_op()));
            if (message.has_restore_path()) line << ",\"restore_path\":" << json_text(message.restore_path());
            // Just the presence of a token is logged, not its value.
            if (message.has_token()) line << ",\"token\":true";
            line << "}\n";
            std::fputs(line.str().c_str(), log_file_);
            // Flushed line by line, so that a reader of the log sees a message without waiting for
            // the file to close.
            std::fflush(log_file_);
        }
    }

    in_t reply;
    switch (message.tag()) {
    case out_t::SYNC_QUARANTINE_DB:
        // A sync is answered at once or not at all; answers set by serial and their delays play no
        // part in it.
        if (!answer_sync) return;
        reply.set_tag(in_t::QUARANTINE_DB_SYNCED);
        link_->send(reply);
        return;
    case out_t::THREAT_OP_REQUEST:
        reply.set_tag(in_t::THREATS_OP_RESPONSE);
        // An applied answer repeats the operation asked for. With an error the field stays unset
        // and the error code goes in its place.
        if (answer.kind == vmon_answer_t::kind_t::applied) reply.set_op(message.op());
        break;
    case out_t::QUARANTINE_OP_REQUEST:
        reply.set_tag(in_t::QUARANTINE_OP_RESPONSE);
        if (answer.kind == vmon_answer_t::kind_t::applied) reply.set_q_op(message.q_op());
        break;
    default:
        return;
    }
    if (answer.kind == vmon_answer_t::kind_t::silent) return;
    reply.set_serial(message.serial());
    if (answer.kind == vmon_answer_t::kind_t::error) reply.mutable_error()->set_code(answer.code);
    // Sent straight away, so it may overtake an answer to an earlier request that is still on its
    // timer.
    if (answer.delay_ms == 0) {
        link_->send(reply);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(answer.delay_ms));
    // The handler holds the timer, which would otherwise be destroyed on return and cancel the
    // wait. It also holds the link, so that the send has something to work on when the delay is
    // over.
    timer->async_wait([timer, link = link_, reply](const boost::system::error_code& error) {
        if (!error) link->send(reply);
    });
}

}  // namespace tw_test
