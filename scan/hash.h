// The digests of one file, and the one pass that computes them.
//
// `tw_hash_file` reads a regular file once, in 8192-byte blocks, and feeds
// each block to a SHA-1 and a SHA-256 computation (OpenSSL EVP), so both
// digests cost one read of the file and the file is never held in memory;
// `tw_hash_held_file` does the same over a file already held open.
// Both block on the disk and must not run on the I/O thread: the daemon
// hashes on the hash worker's thread only, always through a descriptor it
// holds (`tw_hash_file`, which opens a path as the caller, is the
// command-line tool's); they keep no state and any thread may call them.
// Failures are thrown as `boost::system::system_error` whose text names the
// failed step ("tw_open_file", "fstat", "read"); a descriptor opened here is
// closed on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/file_key.h"

class tw_file_t;

// The raw digests of one file; empty when not computed.
struct tw_hash_set_t {
    std::string sha1;    // 20 bytes
    std::string sha256;  // 32 bytes
};

// One running digest computation.
class tw_hash_t {
public:
    virtual ~tw_hash_t() = default;
    // Feeds more input.
    virtual void update(const void* data, std::size_t size) = 0;
    // The raw digest of everything fed; the object is spent afterwards.
    virtual std::string final() = 0;
};

// Fresh computations. Throw std::bad_alloc, or EC_UNEXPECTED_ERROR with the
// name of the EVP call that failed as its text (cf_throw_text).
std::unique_ptr<tw_hash_t> tw_make_sha1();
std::unique_ptr<tw_hash_t> tw_make_sha256();

// A raw digest as lower-case hexadecimal text, as sha1sum and sha256sum print it.
std::string tw_hash_hex(const std::string& raw);

// Size of each read of `tw_hash_file`.
inline constexpr std::size_t tw_hash_block_size = 8192;

// The SHA-1 and SHA-256 of the regular file at `file.path`. The file opened
// must be the one the record names: another file at that path (the record's
// file was replaced) fails with EC_FILE_WAS_CHANGED ("fstat"), since its
// digests would otherwise be stored under the record's file key. A file that
// shrinks or grows while it is read gives the digests of what was read. A
// file longer than `max_size` fails with EC_LIMIT_REACHED ("fstat" when its
// size says so at the open, "read" when it grew past it while read): at most
// `max_size` bytes and one block are read.
tw_hash_set_t tw_hash_file(const tw_file_t& file, std::uint64_t max_size = UINT64_MAX);

// The same over the file held open as `fd` (a check's descriptor, or a
// duplicate of it), which must still be the regular file `key`: its path is
// never opened again, so nothing renamed or linked there since the check is
// read. Read from its start with pread, so the offset the descriptor shares
// with its duplicates never moves.
tw_hash_set_t tw_hash_held_file(int fd, const tw_file_key_t& key, std::uint64_t max_size = UINT64_MAX);

// The same a piece at a time, for a worker whose users take turns: each
// `step` reads at most about `bytes` more (whole blocks, at least one) and
// says whether the file is read through; `digests` then gives the result.
// The checks and failures are tw_hash_held_file's, the size's at the start.
// `fd` must stay open while the hashing lives.
class tw_file_hashing_t {
public:
    tw_file_hashing_t(int fd, const tw_file_key_t& key, std::uint64_t max_size = UINT64_MAX);
    bool step(std::uint64_t bytes);
    tw_hash_set_t digests() const;

private:
    int fd_;
    std::uint64_t max_size_;
    std::uint64_t read_ = 0;
    bool done_ = false;
    std::unique_ptr<tw_hash_t> sha1_;
    std::unique_ptr<tw_hash_t> sha256_;
    tw_hash_set_t digests_;
};
