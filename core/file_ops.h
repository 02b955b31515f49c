// Moving and deleting files, relative to directory descriptors only, so that
// the object acted on is the one that was identified and not whatever a path
// resolves to at the moment (no routine here takes a path a user could swap): the target name must not exist, the source is
// opened without following symbolic links, and where the caller knows the file
// key the file must still be that regular file.
//
// Every routine reports through `ec` (left untouched on success; callers pass a
// cleared one) and never throws for a failed system call. System-call failures
// are errno values in the system category; the routines' own refusals are
// "vx.Error" codes: EC_FILE_EXISTS when the target name is taken (a dangling
// symbolic link counts), EC_FILE_WAS_CHANGED when the file is no longer the
// identified regular file. A failure leaves the source where it was.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/fd.h"
#include "core/file_key.h"

// Opens `name` in `dir` read-only (non-blocking, never through a symbolic
// link) when it is still the regular file `key`: the descriptor to act on
// (fchmod, fchown) instead of the name. Otherwise an empty holder and `ec` set.
tw_fd_t tw_open_same_file_at(int dir, const std::string& name, const tw_file_key_t& key,
                             boost::system::error_code& ec);

// Renames `name` in `dir` to `target_name` in `target_dir` only while it is
// still the regular file `key`: both ends held by descriptor (moving a file
// into quarantine from the directory its check held, restoring one from a
// held quarantine directory).
void tw_move_file_at(int dir, const std::string& name, const tw_file_key_t& key, int target_dir,
                     const std::string& target_name, boost::system::error_code& ec);

// Removes the entry `name` of the directory `dir` only while it is still the
// file `key`, looked at without following a symbolic link: the (empty)
// directory `key` when `directory`, else a file of any other type. Something
// else at the name, a directory among them, is EC_FILE_WAS_CHANGED.
void tw_remove_at(int dir, const std::string& name, const tw_file_key_t& key, bool directory,
                  boost::system::error_code& ec) noexcept;

// Calls `each` with the name of every entry of the directory held as `dir`
// ("." and ".." left out), in the order the system returns them, until it
// returns false. The names are read through a stream of their own, so the
// held descriptor's offset is never moved. A failure to open or read the
// directory sets `ec` (names already passed stay passed).
void tw_read_dir_at(int dir, const std::function<bool(const std::string& name)>& each,
                    boost::system::error_code& ec);

// tw_read_dir_at in steps, for a thread that shares its time out in turns:
// the stream of its own is held between calls, so each call goes on where
// the one before stopped. `read` passes at most `budget` more names (taken
// from it) and is true once it ended: every name passed, `each` returned
// false, or a failure set `ec`. One thread at a time.
class tw_dir_reader_t {
public:
    explicit tw_dir_reader_t(int dir);
    ~tw_dir_reader_t();
    tw_dir_reader_t(tw_dir_reader_t&&) noexcept;
    tw_dir_reader_t& operator=(tw_dir_reader_t&&) noexcept;

    bool read(const std::function<bool(const std::string& name)>& each, std::size_t& budget,
              boost::system::error_code& ec);

private:
    DIR* stream_ = nullptr;
    int opened_ = 0;  // errno of a failed open
    bool ended_ = false;
};
