// Controlled user accounts for tests, through the nss_wrapper library: when it
// is preloaded into the test program (CTest does that for the programs that
// ask for it), the account lookups of the C library read the passwd and group
// files that a test writes instead of the machine's.
//
// nss_wrapper reads the file names once per process; they are set here to
// "passwd" and "group" in the working directory. So a test sets its accounts
// in a forked child (run_checked_in_child, run_in_mount_namespace), which
// writes the files into its own directory and changes into it; the test
// process itself never looks up an account. Files written later are read
// again (they are replaced by a rename).
#pragma once

#include <string>
#include <vector>

namespace tw_test {

struct account_t {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string home;  // may be empty: an account without a home directory field
};

// Empty when nss_wrapper is preloaded; else why the test must skip.
std::string accounts_unavailable();

// Writes `accounts` (in this order) as the passwd file and their groups as the
// group file inside `dir`, and makes `dir` the working directory so that
// nss_wrapper reads them. Throws std::runtime_error on failure.
void use_accounts(const std::string& dir, const std::vector<account_t>& accounts);

}  // namespace tw_test
