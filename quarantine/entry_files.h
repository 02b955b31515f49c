// The files of one quarantine entry: the random UUID text that names them, the
// test that tells an info file among a directory's names, the chunk id that
// identifies the holding directory, and the one way an info file is written.
//
// Info file: exactly the bytes of one serialized vx::QEntry, mode 0600, named
// UUID + ".i2" directly in the quarantine directory; the data file beside it is
// UUID + ".d2". While a write is under way the record lives in UUID + ".i2~";
// the final name only ever holds a whole record, the previous one or the new.
//
// Free functions without shared state except the random source, opened once
// per process on first use; callable from any thread. Failures are thrown as
// boost::filesystem::filesystem_error (operation name, path, error) or, for
// the random source, boost::system::system_error.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "core/file_key.h"
#include "core/quarantine_name.h"

namespace vx {
class QEntry;
}

// The 36-character text of 16 random bytes as an RFC 4122 version-4 UUID:
// lower-case hexadecimal, 8-4-4-4-12. The bytes come from /dev/urandom, opened
// once per process and kept open.
std::string tw_new_uuid();

// The UUID text of `bytes` after setting the version nibble of byte 6 to 4 and
// the top bits of byte 8 to 1 and 0.
std::string tw_uuid_text(std::array<std::uint8_t, 16> bytes);

// qdir / (uuid + ".i2").
boost::filesystem::path tw_info_file_path(const boost::filesystem::path& qdir, const std::string& uuid);

// True when the last element of `path` is an info file's name: a UUID stem
// (digits of either case) and exactly the extension ".i2". Looks at no file.
bool tw_is_info_file_name(const boost::filesystem::path& path);

// The chunk id of an entry: the device and inode of the quarantine directory
// that holds it (never those of the quarantined file), each in lower-case
// hexadecimal without prefix or leading zeros, joined by ":". Full 64-bit
// values: the text widens as needed.
std::string tw_chunk_id(std::uint64_t dev, std::uint64_t ino);

// The directory identity a chunk id text names; empty unless the text has
// exactly the form tw_chunk_id writes.
std::optional<tw_file_key_t> tw_chunk_key(const std::string& chunk_id);

// Writes `entry` to the info file `path`, owned by `uid` ((uid_t)-1 leaves
// the owner as created), through a descriptor of the info file's directory
// opened without following a final link: tw_write_info_file_at below, with
// the bound of the daemon's own directories.
void tw_write_info_file(const vx::QEntry& entry, const boost::filesystem::path& path, uid_t uid);

// The same in the directory already held as `dir`, where `path` (whose last
// element names the file in `dir`) serves only for that name and the errors.
//
// Every step acts on the descriptor: the temporary file path + "~" is created
// exclusively (mode 0600) and never through a link; one left over by an
// interrupted write (whatever it is, a link included) is unlinked once and the
// creation tried once more; an access ACL it inherited from the directory is
// removed ("open" when it cannot be). Then fchown (a failure is only a Warning), the
// record is written, fsync'ed and renamed over the final name. Until that
// rename succeeds every failure unlinks the temporary file first. The
// directory is not synchronised.
//
// A record of more than `max_size` bytes (the directory's tw_info_file_bound)
// is not written: a reader of that directory would take it for damage.
//
// Throws filesystem_error: "open" (the directory or the temporary file),
// "serialize" (nothing is written: EC_INVALID_ARGUMENT, the record lacks a
// required field and could not be read back; EC_LIMIT_REACHED, it is larger
// than `max_size`), "cf_write", "fsync", "rename". Steps "info.temp_created"
// and "info.temp_written" (steps.h).
void tw_write_info_file_at(int dir, const vx::QEntry& entry, const boost::filesystem::path& path, uid_t uid,
                           long long max_size);

// Puts a copy of the bytes of `source` (holes kept, at most `max_size` bytes)
// at `name` in the directory held as `dir`, replacing whatever stands there in
// one rename: written to name + "~" (made as tw_write_info_file_at makes its
// temporary file, with no ACL, and removed on every failure), given `uid`, `gid` and
// `mode` on its descriptor, synchronised, then renamed. `shown` names the
// file in errors: "open", "copy", "fchown", "fchmod", "fsync", "rename".
void tw_place_copy_at(int dir, const std::string& name, int source, uid_t uid, gid_t gid, mode_t mode,
                      std::uint64_t max_size, const boost::filesystem::path& shown);

// Test seam: when set, called before each step of an info-file write with the
// step's name ("fchown", "cf_write", "fsync", "rename") and the temporary
// path; a non-zero answer fails that step with that errno value as if the
// system call had. Not for production use; not synchronised.
extern std::function<int(std::string_view step, const boost::filesystem::path& temp)> tw_info_write_fault;
