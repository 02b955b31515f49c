#include "session/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/user_access.h"
#include "scan/traverse.h"
#include "session/session_log.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throw_errno(int error) { throw boost::system::system_error(cf_errno_code(error)); }
[[noreturn]] void throw_error(vx::ErrorCode code) { throw boost::system::system_error(vx::make_error_code(code)); }

struct dir_closer_t {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The user of the request, looked up the first time it is needed.
class lazy_user_t {
public:
    explicit lazy_user_t(std::uint32_t uid) : uid_(uid) {}
    const tw_user_access_t& get() {
        if (!user_) user_.emplace(uid_);
        return *user_;
    }

private:
    std::uint32_t uid_;
    std::optional<tw_user_access_t> user_;
};

// Opens `path` as a directory the user may read. A user other than root must
// reach it by search on every directory above it, as written and as it
// resolves; the rights on the directory are judged on the open descriptor.
tw_fd_t open_for(const fs::path& path, std::uint32_t uid, lazy_user_t& user) {
    const bool checked = !(uid == 0 && ::getuid() == 0);
    if (checked && uid != 0) {
        tw_reach_check_t reach(user.get());
        boost::system::error_code ec;
        const fs::path resolved = fs::canonical(path, ec);
        // A path that does not resolve is answered with its own error below.
        if (!reach.reachable(path) || (!ec && !reach.reachable(resolved)))
            throw_error(vx::EC_PERMISSION_DENIED);
    }
    tw_fd_t fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno(errno);
    if (checked) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
        if (!user.get().can_read(st.st_uid, st.st_gid, st.st_mode)) throw_error(vx::EC_PERMISSION_DENIED);
    }
    return fd;
}

}  // namespace

void tw_list_dir_t::handle_request(const std::shared_ptr<session_t>& session, const tw::ClientMessage& message) {
    if (!message.has_serial() || !message.has_path())
        throw boost::system::system_error(vx::make_error_code(vx::EC_INVALID_ARGUMENT), "LIST_DIR_REQUEST");
    const fs::path path(message.path());
    const std::uint32_t uid = session->principal().uid();
    TW_SESSION_DEBUG(*session, "<-- LIST_DIR_REQUEST path=" << tw_quoted_path(path) << " "
                                                      << (message.has_token() ? " +token" : "") << " uid=" << uid);
    if (!message.has_token()) {
        list(*session, message.serial(), uid, path);
        return;
    }
    session->check_token(message.token(), [this, session, serial = message.serial(),
                                           path](const std::optional<tw_principal_t>& principal) {
        on_token_checked(session, serial, path, principal);
    });
}

void tw_list_dir_t::on_token_checked(const std::shared_ptr<session_t>& session, std::uint32_t serial,
                                     const fs::path& path, const std::optional<tw_principal_t>& principal) {
    if (!session->is_open()) return;
    if (!principal) {
        send_error(*session, serial, vx::make_error_code(vx::EC_NOT_AUTHORIZED));
        return;
    }
    list(*session, serial, principal->uid(), path);
}

void tw_list_dir_t::list(session_t& session, std::uint32_t serial, std::uint32_t uid, const fs::path& path) {
    try {
        if (!path.has_root_directory()) throw_error(vx::EC_NOT_ABSOLUTE_PATH);
        lazy_user_t user(uid);
        tw_fd_t fd = open_for(path, uid, user);
        std::unique_ptr<DIR, dir_closer_t> dir(::fdopendir(fd.get()));
        if (!dir) throw_errno(errno);
        fd.release();  // the stream owns it now
        const int dfd = ::dirfd(dir.get());
        const uid_t self = ::getuid();

        tw::ServerMessage response;
        response.set_tag(tw::ServerMessage::LIST_DIR_RESPONSE);
        response.set_serial(serial);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) throw_errno(errno);
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat st {};
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                TW_SESSION_DEBUG(session, "LIST_DIR_RESPONSE: lstat: " << std::strerror(errno));
                continue;
            }
            tw::DirEntry::Type type;
            if (S_ISDIR(st.st_mode)) {
                type = tw::DirEntry::DE_DIR;
            } else if (S_ISREG(st.st_mode)) {
                type = tw::DirEntry::DE_FILE;
            } else if (S_ISLNK(st.st_mode)) {
                if (::fstatat(dfd, name, &st, 0) != 0) continue;  // dangling
                if (S_ISDIR(st.st_mode))
                    type = tw::DirEntry::DE_LINK_TO_DIR;
                else if (S_ISREG(st.st_mode))
                    type = tw::DirEntry::DE_LINK_TO_FILE;
                else
                    continue;
            } else {
                continue;  // device, FIFO, socket
            }
            tw::DirEntry* listed = response.add_direntry();
            listed->set_name(name);
            listed->set_type(type);
            if (type != tw::DirEntry::DE_DIR && type != tw::DirEntry::DE_LINK_TO_DIR) continue;
            if (uid == 0)
                listed->set_can_read(true);
            else if (uid == self)
                listed->set_can_read(::faccessat(dfd, name, R_OK, 0) == 0);
            else
                listed->set_can_read(user.get().can_read(st.st_uid, st.st_gid, st.st_mode));
        }
        session.send(response);
        TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE (OK)");
    } catch (const std::exception& e) {
        TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE: " << cf_exception_text(e));
        send_error(session, serial, cf_error_code_from_exception(e));
    }
}

void tw_list_dir_t::send_error(session_t& session, std::uint32_t serial, const boost::system::error_code& error) {
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::LIST_DIR_RESPONSE);
    response.set_serial(serial);
    cf_set_proto_error(*response.mutable_error(), error);
    session.send(response);
    TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE (" << error.message() << ")");
}
