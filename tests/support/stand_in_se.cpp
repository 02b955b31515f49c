#include "tests/support/stand_in_se.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>

#include "cf/ipc_link.h"

namespace tw_test {

std::string stand_in_se_signature() {
    // Two halves: neither source nor fixture holds the whole string.
    const std::string first = "TW-STANDIN-SE-";
    return first + "TEST-SIGNATURE/7c41";
}

namespace {

// The report of one file: its size, infected when it holds the signature.
void scan_path(const std::string& path, vx::ScanReport& report) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        report.set_error(errno == EACCES || errno == EPERM ? vx::SE_NO_ACCESS : vx::SE_FILE_NOT_FOUND);
        return;
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    report.set_size(content.size());
    if (content.find(stand_in_se_signature()) != std::string::npos) {
        vx::Virus* virus = report.add_virus();
        virus->set_type(vx::SE_KNOWN_VIRUS);
        virus->set_name("Test.Standin");
    }
}

}  // namespace

class stand_in_se_t::connection_t : public stand_in_link_t, public std::enable_shared_from_this<connection_t> {
public:
    connection_t(stand_in_se_t& owner, std::shared_ptr<cf_local_socket_t> socket) : owner_(owner) {
        set_socket(std::move(socket));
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

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        se::ClientMessage request;
        if (!request.ParseFromZeroCopyStream(&frame)) {
            std::fprintf(stderr, "stand-in engine: unparsable request\n");
            close();
            return;
        }
        owner_.record(request);
        answer_later(request);
    }

    void on_error(const boost::system::error_code&) override { close(); }

    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    struct pending_t {
        explicit pending_t(boost::asio::any_io_executor executor) : reply(executor), info(executor) {}
        boost::asio::steady_timer reply;
        boost::asio::steady_timer info;
        se::ClientMessage request;
    };

    void answer_later(const se::ClientMessage& request) {
        auto pending = std::make_shared<pending_t>(socket()->get_executor());
        pending->request = request;
        pending->reply.expires_after(std::chrono::milliseconds(owner_.options_.reply_delay_ms));
        pending->reply.async_wait([self = shared_from_this(), pending](const boost::system::error_code&) {
            pending->info.cancel();
            self->reply(pending->request);
        });
        if (request.tag() == se::ClientMessage::SCAN_FILE_REQUEST &&
            request.scan_file_request().info_interval_ms() > 0)
            note_later(pending);
    }

    void note_later(const std::shared_ptr<pending_t>& pending) {
        pending->info.expires_after(
            std::chrono::milliseconds(pending->request.scan_file_request().info_interval_ms()));
        pending->info.async_wait([self = shared_from_this(), pending](const boost::system::error_code& error) {
            if (error) return;
            se::ServerMessage note;
            note.set_tag(se::ServerMessage::SCAN_FILE_INFO);
            note.set_serial(pending->request.serial());
            note.mutable_scan_info()->add_object(pending->request.scan_file_request().path());
            self->send(note);
            self->note_later(pending);
        });
    }

    void reply(const se::ClientMessage& request) {
        se::ServerMessage answer;
        answer.set_serial(request.serial());
        vx::ScanReport& report = *answer.mutable_scan_report();
        report.set_core_fingerprint(owner_.options_.core_fingerprint);
        if (request.tag() == se::ClientMessage::SCAN_BOOT_REQUEST) {
            const se::ScanBootRequest& boot = request.scan_boot_request();
            answer.set_tag(se::ServerMessage::SCAN_BOOT_RESULT);
            report.set_object(boot.path());
            report.set_boot(true);
            report.set_heuristic_analysis(boot.heuristic_analysis());
            report.set_scan_timeout_ms(boot.scan_timeout_ms());
            struct stat st {};
            if (::stat(boot.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                report.set_error(vx::SE_FILE_NOT_BLOCK_DEVICE);
        } else {
            const se::ScanFileRequest& file = request.scan_file_request();
            answer.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
            report.set_object(file.path());
            report.set_heuristic_analysis(file.heuristic_analysis());
            report.set_scan_timeout_ms(file.scan_timeout_ms());
            scan_path(file.path(), report);
        }
        send(answer);
    }

    stand_in_se_t& owner_;
};

stand_in_se_t::stand_in_se_t(options_t options)
    : options_(std::move(options)),
      server_(options_.socket_path, [this](std::shared_ptr<cf_local_socket_t> socket) {
          return std::make_shared<connection_t>(*this, std::move(socket));
      }) {}

stand_in_se_t::~stand_in_se_t() { stop(); }

void stand_in_se_t::start() { server_.start(); }

void stand_in_se_t::stop() { server_.stop(); }

void stand_in_se_t::command(command_t command, std::uint32_t serial) {
    server_.on_thread([this, command, serial] {
        if (const auto connection = std::static_pointer_cast<connection_t>(server_.last_accepted())) {
            se::ServerMessage message;
            message.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
            message.set_serial(serial);
            switch (command) {
            case command_t::close_now:
                connection->close();
                break;
            case command_t::bad_frame:
                connection->send_bad_frame();
                break;
            case command_t::no_report:
                connection->send(message);
                break;
            case command_t::unknown_serial:
                message.mutable_scan_report()->set_object("unknown");
                message.mutable_scan_report()->set_core_fingerprint(options_.core_fingerprint);
                connection->send(message);
                break;
            case command_t::notices:
                message.set_tag(se::ServerMessage::INFO_NOTIFICATION);
                connection->send(message);
                message.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
                connection->send(message);
                break;
            }
        }
    });
}

void stand_in_se_t::record(const se::ClientMessage& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
}

std::vector<se::ClientMessage> stand_in_se_t::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::size_t stand_in_se_t::connections() const { return server_.connections(); }

}  // namespace tw_test
