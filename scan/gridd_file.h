// One link to gridd's file channel, through which hosts share verdicts on
// files by SHA-1: a framed link over a local stream socket carrying one
// gd::channel::file::Post per frame in each direction.
//
// Out: `ask` collects raw digests into one Post of kind `ask`, sent once per
// turn of the I/O loop however many digests were asked in it; `report_clean`
// sends a Post of kind `clean` only once gridd has announced (in an
// `extensions` Post) that it takes clean reports. In: an `answer` hands each
// digest found clean under this host's engine core fingerprint (kept current
// from the runtime's fingerprint signal; an empty one accepts every clean
// verdict) to the delegate; a clean verdict for other cores, and every other
// verdict, is logged at Warning and not used.
//
// Failures: a frame that is no Post (EC_BAD_MESSAGE_FORMAT, "Grid.File"), a
// Post of a kind not handled here (EC_UNEXPECTED_MESSAGE, "Grid.File " and
// the kind's number), a bad frame length, end of file (EC_LINK_DISCONNECTED)
// or any socket error close the socket and reach the delegate's
// `on_disconnected`, once. The owner's own `close` is silent. Without a
// delegate the error leaves the I/O loop instead.
//
// I/O thread only: every operation runs inside the inventory's loop and
// asserts it; `connect` blocks that thread for the connect call. Pending
// reads, writes and the posted batch hold the link alive; the delegate is not
// owned and must be cleared (or outlive the link) before it goes.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "cf/ipc_link.h"
#include "gd/channel/file/protocol.pb.h"

class tw_runtime_t;

class tw_gridd_file_t : public cf_ipc_link_t, public std::enable_shared_from_this<tw_gridd_file_t> {
public:
    // Implemented by the link's owner; called on the I/O thread.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // gridd says another host found the raw digest `sha1` clean.
        virtual void on_clean(const std::string& sha1) = 0;
        // The link has ended; `error` holds a boost::system::system_error.
        virtual void on_disconnected(const std::exception_ptr& error) = 0;
    };

    // Connects to the channel at `socket_path` and starts receiving; no
    // delegate is set. Every failure, a path over 103 bytes included
    // (ENAMETOOLONG), throws boost::filesystem::filesystem_error ("connect",
    // the path).
    // The link runs on the runtime's loop and follows its fingerprint signal.
    static std::shared_ptr<tw_gridd_file_t> connect(tw_runtime_t& runtime,
                                                    const boost::filesystem::path& socket_path);

    ~tw_gridd_file_t() override;

    // Not owned; null stops every call to it: the owner lets go with
    // cf_drop_link (cf/liveness.h).
    void set_delegate(delegate_t* delegate) noexcept { delegate_ = delegate; }

    void ask(const std::string& sha1);
    void report_clean(const std::string& sha1, const std::string& fingerprint);
    // Closes the socket; nothing more reaches the delegate.
    void close();

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    explicit tw_gridd_file_t(tw_runtime_t& runtime);

    void handle_answers(const gd::channel::file::Answer& answer);
    void handle_extensions(const gd::channel::file::Extensions& extensions);
    void flush_asks();
    void fail(const std::exception_ptr& error);

    boost::asio::io_context& io_;
    delegate_t* delegate_ = nullptr;
    std::string fingerprint_;
    struct {
        bool report_clean = false;
        bool assist_scan = false;
    } extensions_;
    gd::channel::file::Post ask_post_;
    boost::signals2::scoped_connection fingerprint_connection_;
};
