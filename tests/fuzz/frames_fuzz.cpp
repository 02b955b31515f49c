// The framed link's frame cutting, fed an arbitrary byte stream in arbitrary
// chunks through a real socket pair, checked against a plain reference
// decoder: the link must hand its owner exactly the frames the stream holds,
// in order, and fail exactly when a length is out of bounds.
//
// Input: one byte that sets the chunk sizes, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/ipc_frame.h"
#include "cf/ipc_link.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A small maximum makes the length bound reachable by short inputs.
constexpr std::uint64_t max_size = 1024;

class link_t : public cf_ipc_link_t, public std::enable_shared_from_this<link_t> {
public:
    std::vector<std::string> frames;
    bool bad_length = false;
    bool other_error = false;

private:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        std::string bytes;
        const void* data;
        int size;
        while (frame.Next(&data, &size)) bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        frames.push_back(std::move(bytes));
    }
    void on_error(const boost::system::error_code& error) override {
        if (error == vx::make_error_code(vx::EC_BAD_MESSAGE_SIZE))
            bad_length = true;
        else
            other_error = true;
    }
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }
};

void settle(boost::asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return -1;
    const unsigned chunk_seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const tw_fuzz::reference_frames_t expected = tw_fuzz::reference_frames(stream, max_size);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    boost::asio::io_context io;
    auto link = std::make_shared<link_t>();
    link->set_max_message_size(max_size);
    auto socket = std::make_shared<cf_local_socket_t>(io);
    socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    link->set_socket(socket);
    io.post([&] { link->start_receive(); });
    settle(io);

    // Chunks of 1 to 64 bytes (or the whole stream), chosen by the first byte.
    tw_fuzz::write_in_chunks(fds[1], stream, chunk_seed, [&] {
        settle(io);
        return !link->bad_length;
    });
    ::close(fds[1]);
    settle(io);

    if (link->bad_length != expected.bad_length) std::abort();
    if (link->frames != expected.frames) std::abort();
    // A clean end of the stream reports end of file; a bad length stops reading first.
    if (!expected.bad_length && !link->other_error) std::abort();
    socket->close();
    settle(io);
    return 0;
}
