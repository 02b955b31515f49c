#include "session/internal/list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/system/system_error.hpp>
#include <google/protobuf/io/coded_stream.h>

#include "cf/exception.h"
#include "cf/ipc_buffer.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/path_walk.h"
#include "core/credentials.h"
#include "core/user_fs.h"
#include "session/client_limits.h"
#include "session/internal/session_log.h"

namespace fs = boost::filesystem;

namespace {

struct dir_closer_t {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Opens `path` as a directory the user may read, with the user's own
// credentials (core/credentials.h): the path is walked by descriptors, so
// the directory judged is the one opened, and the kernel decides each step
// as for the user's own process. `searchable` tells whether the user may
// also search it (reach what it holds).
tw_fd_t open_for(const fs::path& path, const tw_credentials_t* user, bool& searchable) {
    tw_walk_options_t options;
    options.user = user;
    boost::system::error_code ec;
    tw_fd_t fd = tw_walk_open_dir(path, options, ec);
    if ((ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted) && user)
        cf_throw(vx::EC_PERMISSION_DENIED);
    if (ec) cf_throw_errno(ec.value());
    searchable = tw_user_access(user, fd.get(), "", X_OK, AT_EMPTY_PATH) == 0;
    return fd;
}

// One listing under way: the directory opened and checked, the answer
// gathered so far.
//
// A listing goes back and forth: each step (opening the directory, then a
// slice of its entries) runs on the worker, the session's part (counting
// the bytes, sending the answer) on the I/O thread in between. One side
// touches it at a time; only `session` and `serial` are the I/O
// thread's alone.
struct listing_t {
    listing_t(std::shared_ptr<tw_list_dir_t::session_t> session, std::uint32_t serial, tw_credentials_ptr user,
              fs::path path)
        : session(std::move(session)), serial(serial), user(std::move(user)), path(std::move(path)) {}

    std::shared_ptr<tw_list_dir_t::session_t> session;
    std::uint32_t serial;
    // Whose credentials the listing is made with; null: the daemon's.
    tw_credentials_ptr user;
    fs::path path;
    std::unique_ptr<DIR, dir_closer_t> dir;
    // Whether the user may search the directory: where not, nothing in it is
    // within the user's reach, whatever its own mode.
    bool searchable = false;
    // The answer so far, serialized: its tag and serial, then one field per
    // entry (a message's fields may come in any order). Bytes of it counted
    // against the session's reply bounds.
    cf_ipc_buffer_t answer;
    std::uint64_t charged = 0;
    // Reused for each entry.
    tw::DirEntry entry;
    // What the last step did: the bytes it added, whether the directory is
    // through, why it failed, the entries it left out for a failed lstat.
    std::uint64_t added = 0;
    bool through = false;
    std::optional<boost::system::error_code> failed;
    std::string failure;
    std::vector<int> unread;
};

// The status of what the link `name` of the listing's directory names,
// followed as the user's own process would follow it: a target the user
// could not reach is as a missing one, so whether a closed tree holds a file
// or a directory of a name never shows in the type of a link the user made
// to it.
bool link_target_status(const listing_t& listing, const char* name, struct stat& st) {
    return tw_user_fstatat(listing.user.get(), ::dirfd(listing.dir.get()), name, st, 0) == 0;
}

// The type of an entry the user may not look at (a directory it may read
// but not search): what the listing itself says, as the user's own listing
// would show it; a link's target stays unknown.
bool listed_type(const dirent& entry, struct stat& st) {
    switch (entry.d_type) {
        case DT_DIR:
            st.st_mode = S_IFDIR;
            return true;
        case DT_REG:
            st.st_mode = S_IFREG;
            return true;
        default:
            return false;
    }
}

// Appends `entry` to `answer` as one repeated field of the response; the
// bytes added.
std::uint64_t append_entry(cf_ipc_buffer_t& answer, const tw::DirEntry& entry) {
    using google::protobuf::io::CodedOutputStream;
    constexpr std::uint32_t key = (tw::ServerMessage::kDirentryFieldNumber << 3) | 2;  // length-delimited
    const std::size_t size = entry.ByteSizeLong();
    const std::uint64_t added = CodedOutputStream::VarintSize32(key) + CodedOutputStream::VarintSize64(size) + size;
    const std::uint64_t at = answer.size();
    answer.resize(at + added, cf_resize_mode_t::keep);
    std::uint8_t* p = CodedOutputStream::WriteVarint32ToArray(key, answer.data() + at);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    entry.SerializeWithCachedSizesToArray(p);
    return added;
}

// Reads up to `count` entries of the directory into the answer; true once
// the directory is through. Throws boost::system::system_error for a failed
// read and EC_LIMIT_REACHED for an answer that would pass the frame limit.
bool read_entries(listing_t& listing, std::uint32_t count) {
    // The slice's looks are the user's own: one switch for all of them.
    const tw_as_user_t scope(listing.user);
    if (scope.error() != 0) cf_throw_errno(scope.error());
    DIR* dir = listing.dir.get();
    const int dfd = ::dirfd(dir);
    bool through = false;
    for (std::uint32_t n = 0; n < count; ++n) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) cf_throw_errno(errno);
            through = true;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (const int err = tw_user_fstatat(listing.user.get(), dfd, name, st, AT_SYMLINK_NOFOLLOW); err != 0) {
            if (listing.searchable || !listed_type(*entry, st)) {
                listing.unread.push_back(err);
                continue;
            }
        }
        tw::DirEntry::Type type;
        if (S_ISDIR(st.st_mode)) {
            type = tw::DirEntry::DE_DIR;
        } else if (S_ISREG(st.st_mode)) {
            type = tw::DirEntry::DE_FILE;
        } else if (S_ISLNK(st.st_mode)) {
            if (!link_target_status(listing, name, st)) continue;  // dangling, or out of the user's reach
            if (S_ISDIR(st.st_mode))
                type = tw::DirEntry::DE_LINK_TO_DIR;
            else if (S_ISREG(st.st_mode))
                type = tw::DirEntry::DE_LINK_TO_FILE;
            else
                continue;
        } else {
            continue;  // device, FIFO, socket
        }
        tw::DirEntry& listed = listing.entry;
        listed.Clear();
        listed.set_name(name);
        listed.set_type(type);
        if (type == tw::DirEntry::DE_DIR || type == tw::DirEntry::DE_LINK_TO_DIR) {
            const int follow = type == tw::DirEntry::DE_DIR ? AT_SYMLINK_NOFOLLOW : 0;
            listed.set_can_read(listing.searchable && tw_user_access(listing.user.get(), dfd, name, R_OK, follow) == 0);
        }
        listing.added += append_entry(listing.answer, listed);
    }
    if (listing.answer.size() > cf_ipc_max_message_size) cf_throw(vx::EC_LIMIT_REACHED);
    return through;
}

// One step on the worker: the directory opened and checked (first step),
// then a slice of its entries. Leaves its outcome in the listing.
void work_step(listing_t& listing) noexcept {
    listing.added = 0;
    listing.unread.clear();
    try {
        if (!listing.dir) {
            if (!listing.path.has_root_directory()) cf_throw(vx::EC_NOT_ABSOLUTE_PATH);
            tw_fd_t fd = open_for(listing.path, listing.user.get(), listing.searchable);
            listing.dir.reset(::fdopendir(fd.get()));
            if (!listing.dir) cf_throw_errno(errno);
            fd.release();  // the stream owns it now
        }
        listing.through = read_entries(listing, tw_list_dir_entries_per_step);
    } catch (const std::exception& e) {
        listing.failed = cf_error_code_from_exception(e);
        listing.failure = cf_exception_text(e);
    } catch (...) {
        listing.failed = cf_error_code_from_exception_ptr(std::current_exception());
        listing.failure = listing.failed->message();
    }
}

void send_listing_error(tw_list_dir_t::session_t& session, std::uint32_t serial,
                        const boost::system::error_code& error) {
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::LIST_DIR_RESPONSE);
    response.set_serial(serial);
    cf_set_proto_error(*response.mutable_error(), error);
    session.send(response);
    TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE (" << error.message() << ")");
}

void free_answer(listing_t& listing) noexcept {
    listing.answer.resize(0, cf_resize_mode_t::discard);
    listing.answer.shrink_to(0, cf_resize_mode_t::discard);
}

// Ends the listing with `error` in place of its entries; what it counted
// goes back.
void answer_failure(listing_t& listing, const boost::system::error_code& error, const std::string& text) {
    tw_list_dir_t::session_t& session = *listing.session;
    TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE: " << text);
    free_answer(listing);
    session.charge_reply(-static_cast<std::int64_t>(std::exchange(listing.charged, 0)));
    send_listing_error(session, listing.serial, error);
}

void after_step(const std::shared_ptr<listing_t>& listing);

// Hands the listing's next step to the worker, in its session's user's turn.
void next_step(const std::shared_ptr<listing_t>& listing) {
    listing_t* raw = listing.get();
    listing->session->off_loop([raw] { work_step(*raw); }, [listing] { after_step(listing); });
}

// The session's part of a step, on the I/O thread: the bytes counted, and
// then the next step, the answer or the error.
void after_step(const std::shared_ptr<listing_t>& listing) {
    tw_list_dir_t::session_t& session = *listing->session;
    bool ended = true;
    if (session.is_open()) {
        for (const int error : listing->unread)
            TW_SESSION_DEBUG(session, "LIST_DIR_RESPONSE: lstat: " << std::strerror(error));
        if (!listing->failed && !session.charge_reply(static_cast<std::int64_t>(listing->added))) {
            listing->failed = vx::make_error_code(vx::EC_LIMIT_REACHED);
            listing->failure = listing->failed->message();
        }
        if (listing->failed) {
            answer_failure(*listing, *listing->failed, listing->failure);
        } else if (listing->through) {
            listing->dir.reset();
            listing->charged += listing->added;
            session.charge_reply(-static_cast<std::int64_t>(std::exchange(listing->charged, 0)));
            session.send_serialized(listing->answer.data(), listing->answer.size());
            free_answer(*listing);
            TW_SESSION_DEBUG(session, "--> LIST_DIR_RESPONSE (OK)");
        } else {
            listing->charged += listing->added;
            ended = false;
        }
    }
    if (!ended) {
        try {
            next_step(listing);
            return;
        } catch (const std::exception& e) {
            // No worker to go on with it: answered now, as a failed read is.
            answer_failure(*listing, cf_error_code_from_exception(e), cf_exception_text(e));
        }
    }
    session.charge_reply(-static_cast<std::int64_t>(std::exchange(listing->charged, 0)));
    session.hold_requests(false);
}

}  // namespace

void tw_list_dir_t::handle_request(const std::shared_ptr<session_t>& session, const tw::ClientMessage& message) {
    const fs::path path(message.path());
    TW_SESSION_DEBUG(*session, "<-- LIST_DIR_REQUEST path=" << tw_quoted_path(path) << " "
                                                      << (message.token().empty() ? "" : " +token")
                                                      << " uid=" << session->principal().uid());
    session->as_principal(
        message,
        [this, session, serial = message.serial(), path](const tw_principal_t& principal) {
            list(session, serial, principal.credentials(), path);
        },
        [session, serial = message.serial()] {
            send_listing_error(*session, serial, vx::make_error_code(vx::EC_NOT_AUTHORIZED));
        });
}

void tw_list_dir_t::list(const std::shared_ptr<session_t>& session, std::uint32_t serial,
                         const tw_credentials_ptr& user, const fs::path& path) {
    auto listing = std::make_shared<listing_t>(session, serial, user, path);
    tw::ServerMessage head;
    head.set_tag(tw::ServerMessage::LIST_DIR_RESPONSE);
    head.set_serial(serial);
    listing->answer.resize(head.ByteSizeLong(), cf_resize_mode_t::discard);
    head.SerializeWithCachedSizesToArray(listing->answer.data());
    // The session's further requests wait for the answer.
    session->hold_requests(true);
    try {
        next_step(listing);
    } catch (const std::exception& e) {
        // No worker to run it: answered at once.
        session->hold_requests(false);
        TW_SESSION_DEBUG(*session, "--> LIST_DIR_RESPONSE: " << cf_exception_text(e));
        send_listing_error(*session, serial, cf_error_code_from_exception(e));
    }
}
