/*
 * Describes an executable file as a protobuf record with its version, times, size, MD5 and owner,
 * and prints that record as JSON. The path is resolved through symlinks, checked with stat, then
 * read in full for the digest. Both public digest functions share one read loop and one wrapper
 * that turns each standard exception into a cf_proto_exception_t. A separate function derives a
 * short text from an HMAC-SHA256.
 */
#include "cf/internal/exe_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <google/protobuf/util/json_util.h>

#include "cf/exception.h"

namespace fs = boost::filesystem;

namespace {

// Lets unique_ptr free the context on each path out of digest_file, throws included.
struct md_ctx_deleter_t {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Sole owner of a descriptor. Copying is deleted because a second owner would close the same
// number again, perhaps after the system had reused it. A negative value is allowed and not
// closed, so the result of open can be stored before it is checked.
class fd_guard_t {
public:
    explicit fd_guard_t(int fd) : fd_(fd) {}
    ~fd_guard_t() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_guard_t(const fd_guard_t&) = delete;
    fd_guard_t& operator=(const fd_guard_t&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns the raw digest bytes, not hex: 16 for MD5, 32 for SHA-256.
std::string digest_file(const EVP_MD* md, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    if (!md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::runtime_error("digest unavailable");

    // A directory opens successfully here and fails only at the first read.
    fd_guard_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        cf_throw_errno(errno, "open");
    unsigned char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is read as the argument, before unwinding closes the descriptor and may change
            // it.
            cf_throw_errno(errno, "read");
        }
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("digest failed");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Every failure of a digest becomes one cf_proto_exception_t naming the digest
// and the path (quoted as Boost.Filesystem prints a path).
std::string digest_file_or_throw(const char* name, const EVP_MD* md, const fs::path& path) {
    try {
        return digest_file(md, path);
    } catch (const std::exception& e) {
        // For example: MD5: open: No such file or directory: "/x".
        std::ostringstream text;
        text << name << ": " << cf_exception_text(e) << ": " << path;
        throw cf_proto_exception_t(cf_proto_error_from_exception(e), text.str());
    }
}

std::string owner_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1)
        size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size), '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    // With no matching entry the call returns 0 and leaves found null. That case and a failed
    // lookup both give the uid in decimal. The name points into buf, so it is copied into the
    // result before buf goes away.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

vx::AppExeInfo app_exe_info_from_args(const char* version, int argc, char** argv) {
    if (argc <= 0 || !argv || !argv[0])
        throw std::runtime_error("Unknown exe path");
    return make_app_exe_info(version, fs::path(argv[0]));
}

vx::AppExeInfo make_app_exe_info(const char* version, const fs::path& path) {
    // A failure to resolve shows up as the stat failure below.
    boost::system::error_code ignored;
    const fs::path canonical = fs::canonical(path, fs::current_path(ignored), ignored);

    struct stat st {};
    // When canonical() fails it returns an empty path, on which stat fails too; the exception then
    // names the caller's path.
    if (::stat(canonical.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", canonical.empty() ? path : canonical,
                                   cf_errno_code(errno));
    // Checked before the digest opens the file, since opening a FIFO for reading would wait for a
    // writer.
    if (!S_ISREG(st.st_mode))
        cf_throw(vx::EC_NOT_A_REGULAR_FILE);

    vx::AppExeInfo info;
    info.set_version(version ? version : "");
    // st_ctime is the last change of the inode, which chmod and chown also move.
    info.set_install_time(static_cast<std::uint64_t>(st.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(st.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(st.st_size));
    info.set_exe_md5(file_md5(canonical));
    info.set_exe_owner(owner_name(st.st_uid));
    return info;
}

std::string file_md5(const fs::path& path) {
    return digest_file_or_throw("MD5", EVP_md5(), path);
}

std::string file_sha256(const fs::path& path) {
    return digest_file_or_throw("SHA256", EVP_sha256(), path);
}

std::ostream& print_message_json(std::ostream& os, const vx::AppExeInfo& info) {
    std::string json;
    try {
        (void)google::protobuf::util::MessageToJsonString(info, &json);
    } catch (const std::exception&) {
        // Drops partial output; an empty record prints as {}.
        json.clear();
        (void)google::protobuf::util::MessageToJsonString(vx::AppExeInfo(), &json);
    }
    return os << json;
}

std::string compute_password(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    // A non-null key pointer even for the empty key: HMAC accepts a zero-length key.
    static const unsigned char empty = 0;
    const unsigned char* key_data =
        key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_data, key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
                   sizeof mac, &mac_len) ||
        mac_len < 8)
        cf_throw(vx::EC_UNEXPECTED_ERROR, "Cannot compute password");
    // 8 bytes give 12 base64 characters ("...=" padding at the end); the first
    // 8 carry the first 48 bits.
    unsigned char encoded[13];
    // The 8 bytes split into 3, 3 and 2, giving 12 characters, and the terminating NUL fills the
    // 13th place.
    EVP_EncodeBlock(encoded, mac, 8);
    return std::string(reinterpret_cast<const char*>(encoded), 8);
}
