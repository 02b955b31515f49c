// The stand-in vmon: connects to the daemon's vmon socket and plays vmon's
// side of the link, written from the vmon messages alone, so that the vmon
// link, the threats and quarantine services behind it and the clients whose
// operations they forward run against a real peer.
//
// It answers SYNC_QUARANTINE_DB with QUARANTINE_DB_SYNCED (unless told not
// to), and THREAT_OP_REQUEST and QUARANTINE_OP_REQUEST by serial with a
// chosen answer: the operation applied (the request's own operation in the
// answer), an error code, either after a delay, or silence. The answer of a
// serial set with `answer_serial` wins over the default of its kind. On
// command it writes a threat of its own (director vmon) into the threats
// database the daemon named in its last SYNC_THREAT_DB and announces it with
// MY_THREAT_NOTIFICATION, and sends MY_QUARANTINE_NOTIFICATION, answers to
// serials never asked, syncs nobody asked for and garbage. Every message
// received is kept with its time (the monotonic clock in milliseconds since
// the stand-in started) and, when `log_path` is set, written there as one
// JSON line.
//
// The stand-in runs its own I/O context on its own thread, started by
// `start` and joined by `stop` or the destructor; every public operation may
// be called from any other thread. What it received and the answers it is to
// give sit behind one mutex. Failures to connect throw
// boost::system::system_error; commands that need something the stand-in
// lacks (a database, an open link) throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "error.pb.h"
#include "tarnwick_vmon_ipc.pb.h"

namespace tw_test {

struct vmon_answer_t {
    enum class kind_t { applied, error, silent };
    kind_t kind = kind_t::applied;
    vx::ErrorCode code = vx::EC_OK;  // kind error
    std::uint32_t delay_ms = 0;
};

// One answer word: "applied", "error:CODE" (a vx::ErrorCode name or number)
// or "silent", the first two with an optional ":DELAY_MS" ("applied:200",
// "error:EC_NOT_AUTHORIZED:50"). Throws std::invalid_argument naming what is
// wrong.
vmon_answer_t parse_vmon_answer(const std::string& word);

class stand_in_vmon_t {
public:
    struct options_t {
        std::string socket_path;
        vmon_answer_t threat_answer;
        vmon_answer_t quarantine_answer;
        bool answer_syncs = true;
        std::string log_path;  // JSON lines appended here too when set ("-": standard output)
    };

    struct received_t {
        std::int64_t t_ms = 0;
        tw::Tarnwick2VMONMessage message;
    };

    // What `add_threat` wrote.
    struct threat_t {
        std::int64_t threat_id = 0;
        std::int64_t history_id = 0;
    };

    explicit stand_in_vmon_t(options_t options);
    ~stand_in_vmon_t();
    stand_in_vmon_t(const stand_in_vmon_t&) = delete;
    stand_in_vmon_t& operator=(const stand_in_vmon_t&) = delete;

    // Connects to the socket and starts the thread.
    void start();
    // Closes the link and joins the thread.
    void stop();
    // Closes the link; the thread goes on (received messages stay readable).
    void close();

    void set_threat_answer(const vmon_answer_t& answer);
    void set_quarantine_answer(const vmon_answer_t& answer);
    void set_answer_syncs(bool answer);
    // The answer to the request with `serial`, whichever its kind.
    void answer_serial(std::uint32_t serial, const vmon_answer_t& answer);

    // Writes a detected threat of `path` directed by vmon, with its detection
    // history entry, into the database of the last SYNC_THREAT_DB, then sends
    // MY_THREAT_NOTIFICATION with the entry's id.
    threat_t add_threat(const std::string& path, const std::string& virus_name = "Vmon.Standin");
    // MY_QUARANTINE_NOTIFICATION with these ids.
    void notify_quarantine(const std::vector<tw::QEntryId>& ids);
    // An answer of the kind's tag (THREATS_OP_RESPONSE or
    // QUARANTINE_OP_RESPONSE) to `serial`, whether or not it was asked.
    void send_answer(tw::VMON2TarnwickMessage::MessageTag tag, std::uint32_t serial);
    // QUARANTINE_DB_SYNCED, whether or not a sync was asked for.
    void send_sync();
    // A frame whose bytes are no message.
    void send_garbage();
    // Any message, framed as it is (required fields may be missing).
    void send(const tw::VMON2TarnwickMessage& message);

    std::vector<received_t> received() const;
    // The received messages with `tag`.
    std::vector<tw::Tarnwick2VMONMessage> received(tw::Tarnwick2VMONMessage::MessageTag tag) const;
    // False once the daemon closed the link or `close` ran.
    bool connected() const;
    // The database of the last SYNC_THREAT_DB; "" before one.
    std::string threats_db() const;

    class link_t;

private:
    // Called by the link on the stand-in's thread.
    void on_received(const tw::Tarnwick2VMONMessage& message);
    void on_closed();
    vmon_answer_t answer_for(const tw::Tarnwick2VMONMessage& message);
    // Runs `job` on the thread with the open link; throws when there is none.
    void on_link(std::function<void(link_t&)> job);

    options_t options_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    boost::asio::io_context io_;
    std::shared_ptr<link_t> link_;  // the stand-in's thread only, after start
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    vmon_answer_t threat_answer_;
    vmon_answer_t quarantine_answer_;
    bool answer_syncs_ = true;
    std::map<std::uint32_t, vmon_answer_t> by_serial_;
    std::vector<received_t> received_;
    std::string threats_db_;
    bool connected_ = false;
    std::FILE* log_file_ = nullptr;  // standard output for the log path "-"
};

}  // namespace tw_test
