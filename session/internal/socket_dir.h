// The socket directory, as the socket server holds it while it makes sockets
// in it.
//
// The directory is named by a path (run_dir/.vorlo.tarnwick), and users of the
// machine may be able to write in the run directory, so it is acted on through
// descriptors only: the run directory is opened once (symbolic links in the
// configured path are followed: that path is the administrator's choice), and
// the socket directory is opened from it without following a symbolic link.
// A missing socket directory is made and then given mode 0711 through its
// descriptor, whatever the process umask (which is never changed). An
// existing one is used only when it is a real directory of the daemon's own
// user that neither group nor others may write to; it is then used as it is:
// its mode and owner are never changed. Anything else at that name (a symbolic
// link, a file, a directory that another user could change) is refused with an
// Error line and never touched.
//
// Letting go removes only what the daemon made: the socket files it bound
// here, each only while it is still the same file, and the directory itself if
// it made it, only while the name still holds that directory and only when it
// is empty (a file that someone else put there keeps it).
//
// Binding a local socket takes a path: not every system the daemon builds for
// can bind relative to a directory descriptor (Linux cannot), so there is one
// way for all of them. The server binds at the textual path right after
// checking that the path still leads to the held directory (reached_by_path),
// and afterwards checks through the held descriptor that the new socket file
// appeared there (adopt_socket). No one but the daemon's own user can add a
// name to this directory, and the name was cleared just before the bind, so a
// socket found there is the one just bound. Should the path have led elsewhere
// meanwhile (someone able to write above the directory moved it), no socket
// appears in the held directory and the socket is refused; the file that the
// bind made elsewhere is left alone, since the daemon removes nothing that it
// cannot reach through its own descriptors.
//
// A socket file's mode and owner are set by its name relative to the held
// directory's descriptor: neither Linux nor FreeBSD lets a socket's descriptor
// change the file that its bind made (fchmod changes nothing there, or fails),
// and only the daemon's own user can add or replace a name in this directory,
// so the name still holds the socket that adopt_socket checked.
//
// Failures throw boost::filesystem::filesystem_error with the operation's name
// ("open", "stat", "mkdir", "chmod", "remove", "bind", "chown") and the path.
// Used only by the socket server that owns it, inside the server's operations
// on the I/O thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/fd.h"
#include "core/file_key.h"

class tw_socket_dir_t {
public:
    // Opens the directory `path` (absolute), making it when it is missing.
    explicit tw_socket_dir_t(boost::filesystem::path path);
    // Closes the descriptors and removes nothing (see remove_own).
    ~tw_socket_dir_t();
    tw_socket_dir_t(const tw_socket_dir_t&) = delete;
    tw_socket_dir_t& operator=(const tw_socket_dir_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    // True when this object made the directory (and has not removed it).
    bool made() const { return made_; }

    // True while the path still leads to the held directory; false once the
    // directory was removed or replaced, or the path leads elsewhere.
    bool reached_by_path() const;
    // Puts mode 0711 back on a directory that this object made.
    void keep_mode();

    // True when anything is at `name` in the directory.
    bool has(const std::string& name) const;
    // Removes a file that is not a directory at `name`, such as a stale socket.
    void clear_name(const std::string& name);
    // After a bind at path() / name: records the socket file that appeared in
    // the held directory; throws with EC_FILE_WAS_CHANGED when none did.
    void adopt_socket(const std::string& name);
    // Gives the adopted socket `name` mode 0700, then to `owner`, its group
    // unchanged.
    void seal_socket(const std::string& name, uid_t owner);
    // Removes the socket `name` if this object bound it and it is still the
    // same file; a socket already gone is no failure.
    void remove_socket(const std::string& name, boost::system::error_code& ec);
    // Removes every socket bound here and, if this object made it, the
    // directory; tries them all, then throws for the first failure.
    void remove_own();

private:
    [[noreturn]] void refuse(const char* reason, int err) const;
    void open_existing(const struct stat& seen);
    void make();

    boost::filesystem::path path_;
    std::string name_;  // the directory's name in its parent
    tw_fd_t parent_;
    tw_fd_t dir_;
    tw_file_key_t key_;
    bool made_ = false;
    // The sockets bound here, by name, with the file each bind made.
    std::map<std::string, tw_file_key_t> sockets_;
};
