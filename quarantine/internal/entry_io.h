// What the directory's own operations (quarantine_dir.cpp) and the operations
// in steps (qentry_op.cpp) share: the names of an entry's files in its
// directory, a file of it opened by descriptor, and the history record an
// operation appends. Free functions, any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "core/fd.h"
#include "quarantine.pb.h"

// The names of an entry's info and data files in its directory.
inline std::string tw_info_name(const std::string& id) { return id + ".i2"; }
inline std::string tw_data_name(const std::string& id) { return id + ".d2"; }

// An entry's file opened in the held directory, never through a link, and its
// status from the descriptor.
struct tw_entry_file_t {
    tw_fd_t fd;
    struct stat st {};
};

// Opens `name` in the directory `dir` with `flags` (O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC added). Throws filesystem_error "open" with `shown`
// (a link: EC_NOT_A_REGULAR_FILE) or "fstat".
tw_entry_file_t tw_open_entry_file(int dir, const std::string& name, int flags, const boost::filesystem::path& shown);

// Appends a successful history record of `action`, made now.
void tw_append_entry_record(vx::QEntry& entry, vx::QEntryAction action);
