/*
 * Computes a file's SHA-1 and SHA-256 together through OpenSSL, reading the data once.
 * `tw_hash_file` opens the path and passes the descriptor to `tw_hash_held_file`, which drives a
 * `tw_file_hashing_t` to the end. That class checks the file's identity and size when constructed,
 * then feeds every block to both digest objects, and its digests are filled in only once a step
 * has reached end of file.
 */
#include "scan/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <boost/algorithm/hex.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/evp.h>

#include "cf/exception.h"
#include "core/file.h"

namespace {

// The algorithm objects are fetched once: an implicit fetch on every file
// would cost a provider lookup per digest.
const EVP_MD* fetched(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) cf_throw_text(vx::EC_UNEXPECTED_ERROR, std::string("EVP_MD_fetch ") + name);
    return md;
}

const EVP_MD* sha1_md() {
    // Initialised once even when threads race here; if the fetch throws, the next call tries
    // again. The object is kept for the life of the process.
    static const EVP_MD* md = fetched("SHA1");
    return md;
}

const EVP_MD* sha256_md() {
    static const EVP_MD* md = fetched("SHA256");
    return md;
}

// One EVP digest context; `sha1_t` and `sha256_t` differ only in the algorithm.
class evp_hash_t : public tw_hash_t {
public:
    explicit evp_hash_t(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw std::bad_alloc();
        if (EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "EVP_DigestInit_ex");
    }

    void update(const void* data, std::size_t size) override {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "EVP_DigestUpdate");
    }

    std::string final() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "EVP_DigestFinal_ex");
        // Built with an explicit length, 20 or 32 bytes here, because a raw digest may contain
        // zero bytes.
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

private:
    struct free_t {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, free_t> ctx_;
};

class sha1_t final : public evp_hash_t {
public:
    sha1_t() : evp_hash_t(sha1_md()) {}
};

class sha256_t final : public evp_hash_t {
public:
    sha256_t() : evp_hash_t(sha256_md()) {}
};

}  // namespace

std::unique_ptr<tw_hash_t> tw_make_sha1() { return std::make_unique<sha1_t>(); }
std::unique_ptr<tw_hash_t> tw_make_sha256() { return std::make_unique<sha256_t>(); }

std::string tw_hash_hex(const std::string& raw) { return boost::algorithm::hex_lower(raw); }

tw_hash_set_t tw_hash_file(const tw_file_t& file, std::uint64_t max_size) {
    boost::system::error_code ec;
    const tw_fd_t fd = tw_open_file(file.path, O_RDONLY, 0, ec);
    if (ec) cf_throw(ec, "tw_open_file");
    return tw_hash_held_file(fd.get(), file.key(), max_size);
}

tw_hash_set_t tw_hash_held_file(int fd, const tw_file_key_t& key, std::uint64_t max_size) {
    tw_file_hashing_t hashing(fd, key, max_size);
    while (!hashing.step(UINT64_MAX)) {
    }
    return hashing.digests();
}

tw_file_hashing_t::tw_file_hashing_t(int fd, const tw_file_key_t& key, std::uint64_t max_size)
    : fd_(fd), max_size_(max_size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) cf_throw_errno(errno, "fstat");
    // Checks the open descriptor, not the path, so a file swapped in before the open is caught.
    if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
        cf_throw(vx::EC_FILE_WAS_CHANGED, "fstat");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        cf_throw(vx::EC_LIMIT_REACHED, "fstat");
    sha1_ = tw_make_sha1();
    sha256_ = tw_make_sha256();
}

bool tw_file_hashing_t::step(std::uint64_t bytes) {
    char buffer[tw_hash_block_size];
    // Reads at least one block even for `bytes` 0. With 10000, 8192 is still below it, so a second
    // full block follows and the step ends at 16384.
    for (std::uint64_t stepped = 0; !done_ && (stepped == 0 || stepped < bytes);) {
        // The offset comes from `read_`, so an interrupted read is simply repeated at the same
        // place.
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(read_));
        if (n > 0) {
            read_ += static_cast<std::uint64_t>(n);
            stepped += static_cast<std::uint64_t>(n);
            if (read_ > max_size_) cf_throw(vx::EC_LIMIT_REACHED, "read");
            sha1_->update(buffer, static_cast<std::size_t>(n));
            sha256_->update(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // End of file shows only as a read of 0 bytes: an 8192-byte file stepped by 8192 needs
            // a second step. `done_` keeps the spent digest objects from being finished twice.
            digests_ = tw_hash_set_t{sha1_->final(), sha256_->final()};
            done_ = true;
        } else if (errno != EINTR) {
            cf_throw_errno(errno, "read");
        }
    }
    return done_;
}

tw_hash_set_t tw_file_hashing_t::digests() const { return digests_; }
