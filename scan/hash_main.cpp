// tw-hash FILE...: the SHA-1 and SHA-256 of each file as the daemon computes
// them (tw_hash_file), one line per file: "SHA1HEX  SHA256HEX  FILE". A file
// that cannot be hashed is named on standard error with the reason; the exit
// status is then 1 (2 without arguments).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "cf/exception.h"
#include "core/file.h"
#include "scan/hash.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tw-hash FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char* path = argv[i];
        try {
            struct stat st {};
            if (::stat(path, &st) != 0) {
                cf_throw_errno(errno, "stat");
            }
            const tw_hash_set_t digests = tw_hash_file(tw_file_t(path, st));
            std::cout << tw_hash_hex(digests.sha1) << "  " << tw_hash_hex(digests.sha256) << "  " << path << '\n';
        } catch (const std::exception& e) {
            std::cout.flush();
            std::cerr << "tw-hash: " << path << ": " << cf_exception_text(e) << '\n';
            status = 1;
        }
    }
    return status;
}
