#include "tests/support/accounts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "tests/support/test_util.h"

namespace tw_test {

namespace {

// Replaced, not rewritten in place: nss_wrapper notices a new file.
void replace_file(const std::string& path, const std::string& text) {
    write_file(path + ".new", text);
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0) throw std::runtime_error("rename " + path);
}

// nss_wrapper takes its file names from the environment once, at the first
// lookup of the process, which may come before a test runs: names relative to
// the working directory let each test's child use the files of its own
// directory (use_accounts changes into it).
const bool relative_account_files = [] {
    ::setenv("NSS_WRAPPER_PASSWD", "passwd", 0);
    ::setenv("NSS_WRAPPER_GROUP", "group", 0);
    return true;
}();

}  // namespace

std::string accounts_unavailable() {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::string(preload).find("nss_wrapper") != std::string::npos) return {};
    return "needs libnss_wrapper preloaded (LD_PRELOAD, set by CTest) for controlled accounts";
}

void use_accounts(const std::string& dir, const std::vector<account_t>& accounts) {
    std::string passwd;
    std::string group;
    std::set<unsigned> gids;
    for (const account_t& a : accounts) {
        passwd += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" + a.name + ":" + a.home +
                  ":/bin/false\n";
        if (gids.insert(a.gid).second) group += a.name + ":x:" + std::to_string(a.gid) + ":\n";
    }
    replace_file(dir + "/passwd", passwd);
    replace_file(dir + "/group", group);
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
}

}  // namespace tw_test
