/*
 * Answers file checks on a local socket from a table of verdicts and records what the clients
 * send. The parsers at the top turn text into that table. The server makes one connection_t for
 * each accepted socket; it parses a frame, checks its form, reports it to the owner and asks the
 * owner for the verdict and the faults in force. Request and serial counts belong to a connection,
 * while faults, records and log are shared under one mutex. The table is read without that lock
 * because nothing here changes it after construction.
 */
#include "tests/support/stand_in_nimbusd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include "cf/ipc_link.h"
#include "tests/support/json_text.h"

namespace tw_test {

namespace {

// Lower case is refused because the table is searched by exact text: the same digest in lower case
// would miss its entry and get the fallback.
bool is_upper_hex_sha1(const std::string& text) {
    if (text.size() != 40) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}


// The steady clock never jumps back, so log times can be subtracted from each other, but they are
// not times of day.
std::string monotonic_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A number, or the name of a value of the enum E.
template <class E>
bool enum_value(const std::string& text, E& value) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    // strtoul leaves `end` at the first character it did not use. "4" is used up and counts as a
    // number, while "SE_ADWARE" stops at once and is looked up by name. Empty text also ends at
    // '\0', hence the separate test.
    if (!text.empty() && *end == '\0') {
        if (!google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(number))) return false;
        value = static_cast<E>(number);
        return true;
    }
    const auto* found = google::protobuf::GetEnumDescriptor<E>()->FindValueByName(text);
    if (!found) return false;
    value = static_cast<E>(found->number());
    return true;
}

}  // namespace

nimbusd_verdict_t parse_nimbusd_verdict(const std::string& word) {
    using kind_t = nimbusd_verdict_t::kind_t;
    nimbusd_verdict_t verdict;
    if (word == "clean") {
        verdict.kind = kind_t::clean;
    } else if (word == "unknown") {
        verdict.kind = kind_t::unknown;
    } else if (word == "silent") {
        verdict.kind = kind_t::silent;
    } else if (word.rfind("error:", 0) == 0) {
        verdict.kind = kind_t::error;
        if (!enum_value(word.substr(6), verdict.code)) throw std::invalid_argument("no error code: " + word);
    } else if (word.rfind("virus:", 0) == 0) {
        verdict.kind = kind_t::virus;
        // The search starts behind "virus:". In "virus:4:Name" the colon is at 7, so the type is
        // the one character at 6 and the name starts at 8. Later colons stay part of the name.
        const std::size_t colon = word.find(':', 6);
        if (colon == std::string::npos || colon + 1 == word.size())
            throw std::invalid_argument("virus needs TYPE:NAME: " + word);
        vx::VirusType type = vx::SE_KNOWN_VIRUS;
        if (!enum_value(word.substr(6, colon - 6), type)) throw std::invalid_argument("no virus type: " + word);
        verdict.virus.set_type(type);
        verdict.virus.set_name(word.substr(colon + 1));
    } else {
        throw std::invalid_argument("no verdict: " + word);
    }
    return verdict;
}

std::map<std::string, nimbusd_verdict_t> parse_nimbusd_table(const std::string& text) {
    std::map<std::string, nimbusd_verdict_t> table;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string sha1, verdict, delay, extra;
        // Extraction fails on a blank line, and the short circuit then keeps sha1[0] from being
        // looked at.
        if (!(words >> sha1) || sha1[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!is_upper_hex_sha1(sha1)) throw std::invalid_argument(where + "not 40 upper-case hex: " + sha1);
        if (!(words >> verdict)) throw std::invalid_argument(where + "no verdict");
        try {
            // Assigning a whole new verdict means a repeated digest takes its last line entirely,
            // with the delay back at 0 unless that line names one.
            table[sha1] = parse_nimbusd_verdict(verdict);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(where + e.what());
        }
        if (words >> delay) {
            char* end = nullptr;
            const unsigned long ms = std::strtoul(delay.c_str(), &end, 10);
            // strtoul accepts a minus sign and wraps the value round, so "-5" would become a huge
            // delay without the second test. "12x" fails the first one.
            if (*end != '\0' || delay[0] == '-') throw std::invalid_argument(where + "no delay: " + delay);
            table[sha1].delay_ms = static_cast<std::uint32_t>(ms);
        }
        if (words >> extra) throw std::invalid_argument(where + "more than three fields");
    }
    return table;
}

class stand_in_nimbusd_t::connection_t : public stand_in_link_t, public std::enable_shared_from_this<connection_t> {
public:
    connection_t(stand_in_nimbusd_t& owner, std::shared_ptr<cf_local_socket_t> socket) : owner_(owner) {
        set_socket(std::move(socket));
    }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        nb::ClientMessage request;
        if (!request.ParseFromZeroCopyStream(&frame)) {
            owner_.violation("a frame that is no nb.ClientMessage");
            close();
            return;
        }
        // Once the close is decided, further frames are dropped, so no new answer can hold it up.
        if (closing_) return;
        // One copy of the faults serves the whole request, so a set_faults call meanwhile cannot
        // mix old and new values.
        const faults_t faults = owner_.faults();
        ++requests_;
        if (request.tag() == nb::ClientMessage::CHECK_FILE_REQUEST)
            check(request, faults);
        else if (request.tag() == nb::ClientMessage::DETECT_NOTIFICATION)
            detect(request);
        else
            owner_.violation("request tag " + std::to_string(request.tag()));
        // Tested after the request is handled, so an undelayed answer is already queued. With >=,
        // a limit of 2 set when 5 requests have passed still closes at the next one.
        if (faults.close_after != 0 && requests_ >= faults.close_after) close_when_sent();
    }

    void on_error(const boost::system::error_code&) override { close(); }

    // Finishes the close that close_when_sent put off while answers were still being written.
    void on_write_idle() override {
        if (closing_) close();
    }

    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    void check(const nb::ClientMessage& request, const faults_t& faults) {
        if (!request.has_serial())
            owner_.violation("CHECK_FILE_REQUEST without serial");
        else if (request.serial() != last_serial_ + 1)
            owner_.violation("serial " + std::to_string(request.serial()) + " after " +
                             std::to_string(last_serial_));
        // Taken over even when it was wrong, so one gap gives one violation: after 1, 3, 4 only
        // the 3 is reported.
        last_serial_ = request.serial();
        if (!request.has_file()) {
            owner_.violation("CHECK_FILE_REQUEST without file");
            return;
        }
        const nb::File& file = request.file();
        if (!is_upper_hex_sha1(file.sha1())) owner_.violation("sha1 not 40 upper-case hex: " + json_string(file.sha1()));
        // Recorded before a fault or verdict is chosen, so silent and misanswered checks show up
        // in `checks` too.
        owner_.record_check({request.serial(), file.sha1(), file.path(), file.size(), file.source_url()});

        nb::ServerMessage answer;
        answer.set_serial(request.serial());
        // Compares the count of requests on this connection, detections included, not the serial.
        // This reply skips the verdict, its delay and the doubling.
        if (faults.url_response_at != 0 && requests_ == faults.url_response_at) {
            answer.set_tag(nb::ServerMessage::CHECK_URL_RESPONSE);
            answer.mutable_url_result()->set_result(vx::EC_OK);
            async_send_message(answer);
            return;
        }
        const nimbusd_verdict_t verdict = owner_.verdict(file.sha1());
        answer.set_tag(nb::ServerMessage::CHECK_FILE_RESPONSE);
        nb::FileResult& result = *answer.mutable_file_result();
        switch (verdict.kind) {
        case nimbusd_verdict_t::kind_t::silent:
            return;
        case nimbusd_verdict_t::kind_t::clean:
            result.set_result(vx::EC_OK);
            break;
        case nimbusd_verdict_t::kind_t::virus:
            // A virus is still a successful lookup; only the `virus` part sets it apart from a
            // clean file.
            result.set_result(vx::EC_OK);
            *result.mutable_virus() = verdict.virus;
            break;
        case nimbusd_verdict_t::kind_t::unknown:
            result.set_result(vx::EC_RECORD_NOT_FOUND);
            break;
        case nimbusd_verdict_t::kind_t::error:
            result.set_result(verdict.code);
            break;
        }
        const int times = faults.answer_twice != 0 && request.serial() == faults.answer_twice ? 2 : 1;
        // Without delay the answer goes at once, so answers keep the order of
        // their requests and a close that follows finds them sent.
        if (verdict.delay_ms == 0) {
            send(answer, times);
            return;
        }
        // Each delayed answer has its own timer, so answers can overtake each other: serial 1 with
        // 200 ms arrives after serial 2 with 50 ms.
        auto timer = std::make_shared<boost::asio::steady_timer>(socket()->get_executor());
        timer->expires_after(std::chrono::milliseconds(verdict.delay_ms));
        // The handler holds the timer because destroying it would cancel the wait, and holds the
        // connection so that it still exists when the delay ends.
        timer->async_wait([self = shared_from_this(), timer, answer, times](const boost::system::error_code&) {
            self->send(answer, times);
        });
    }

    void send(const nb::ServerMessage& answer, int times) {
        // The link may have closed while a delay ran, so it is tested before each copy and a late
        // answer is dropped.
        for (int i = 0; i < times && is_open(); ++i) async_send_message(answer);
    }

    // A detection gets no reply. One that wrongly carries a serial is still recorded; one without
    // its `detect` part has nothing to record.
    void detect(const nb::ClientMessage& request) {
        if (request.has_serial()) owner_.violation("DETECT_NOTIFICATION with serial");
        if (!request.has_detect()) {
            owner_.violation("DETECT_NOTIFICATION without detect");
            return;
        }
        const nb::Detect& d = request.detect();
        if (!is_upper_hex_sha1(d.sha1())) owner_.violation("sha1 not 40 upper-case hex: " + json_string(d.sha1()));
        owner_.record_detect({d.origin(), d.sha1(), d.path(), d.size(), d.virus()});
    }

    // Answers already queued go out first; later requests are not read.
    void close_when_sent() {
        closing_ = true;
        // Closes at once when nothing is waiting or being written; otherwise on_write_idle does
        // it. An answer still on its timer is in neither count and is not waited for.
        if (outgoing_size() == 0 && inflight_size() == 0) close();
    }

    stand_in_nimbusd_t& owner_;
    bool closing_ = false;
    // Counts every parsed request taken before closing, whatever its tag, whereas last_serial_
    // follows file checks only.
    std::uint32_t requests_ = 0;
    std::uint32_t last_serial_ = 0;
};

// The initializers read options_, not the moved-from parameter, so options_ must stay declared
// ahead of server_ and faults_.
stand_in_nimbusd_t::stand_in_nimbusd_t(options_t options)
    : options_(std::move(options)),
      server_(options_.socket_path,
              [this](std::shared_ptr<cf_local_socket_t> socket) {
                  return std::make_shared<connection_t>(*this, std::move(socket));
              }),
      faults_(options_.faults) {}

stand_in_nimbusd_t::~stand_in_nimbusd_t() {
    // Connections write to the log, so the server is stopped before the file is closed. Standard
    // output belongs to the process and stays open.
    stop();
    if (log_file_ && log_file_ != stdout) std::fclose(log_file_);
}

void stand_in_nimbusd_t::start() {
    // The log is opened before the server can accept anyone, and a failure leaves the server
    // unstarted. A second start after `stop` keeps using the open file.
    if (!options_.log_path.empty() && !log_file_) {
        log_file_ = options_.log_path == "-" ? stdout : std::fopen(options_.log_path.c_str(), "a");
        if (!log_file_) throw std::runtime_error("cannot open the log " + options_.log_path);
    }
    server_.start();
}

void stand_in_nimbusd_t::stop() { server_.stop(); }

void stand_in_nimbusd_t::set_faults(const faults_t& faults) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_ = faults;
}

stand_in_nimbusd_t::faults_t stand_in_nimbusd_t::faults() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return faults_;
}

void stand_in_nimbusd_t::close_all() {
    // Handed to the server's thread, where the connections do their work, so a close does not run
    // in the middle of a request.
    server_.on_thread([this] {
        for (const auto& connection : server_.live()) connection->close();
    });
}

nimbusd_verdict_t stand_in_nimbusd_t::verdict(const std::string& sha1) const {
    const auto found = options_.table.find(sha1);
    return found == options_.table.end() ? options_.fallback : found->second;
}

void stand_in_nimbusd_t::record_check(const check_t& check) {
    // log_line locks mutex_ itself and std::mutex cannot be locked twice by one thread, so the
    // guard comes after this call. The source URL is kept in the record but not logged.
    log_line("{\"t_ms\":" + monotonic_ms() + ",\"event\":\"check\",\"serial\":" + std::to_string(check.serial) +
             ",\"sha1\":" + json_string(check.sha1) + ",\"path\":" + json_string(check.path) +
             ",\"size\":" + std::to_string(check.size) + "}");
    std::lock_guard<std::mutex> guard(mutex_);
    checks_.push_back(check);
}

void stand_in_nimbusd_t::record_detect(const detect_t& detect) {
    log_line("{\"t_ms\":" + monotonic_ms() + ",\"event\":\"detect\",\"origin\":" +
             std::to_string(detect.origin) + ",\"sha1\":" + json_string(detect.sha1) + ",\"virus\":{\"type\":" +
             std::to_string(detect.virus.type()) + ",\"name\":" + json_string(detect.virus.name()) + "}}");
    std::lock_guard<std::mutex> guard(mutex_);
    detects_.push_back(detect);
}

void stand_in_nimbusd_t::violation(const std::string& what) {
    std::fprintf(stderr, "tw-standin-nimbusd: VIOLATION: %s\n", what.c_str());
    log_line("{\"t_ms\":" + monotonic_ms() + ",\"event\":\"violation\",\"what\":" + json_string(what) + "}");
    std::lock_guard<std::mutex> guard(mutex_);
    violations_.push_back(what);
}

void stand_in_nimbusd_t::log_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.push_back(line);
    if (log_file_) {
        std::fprintf(log_file_, "%s\n", line.c_str());
        std::fflush(log_file_);
    }
}

std::vector<stand_in_nimbusd_t::check_t> stand_in_nimbusd_t::checks() const {
    // The copy is made under the lock, so the caller gets a snapshot that later requests do not
    // change.
    std::lock_guard<std::mutex> guard(mutex_);
    return checks_;
}

std::vector<stand_in_nimbusd_t::detect_t> stand_in_nimbusd_t::detects() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return detects_;
}

std::vector<std::string> stand_in_nimbusd_t::violations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return violations_;
}

std::vector<std::string> stand_in_nimbusd_t::log_lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return log_;
}

std::size_t stand_in_nimbusd_t::connections() const { return server_.connections(); }

}  // namespace tw_test
