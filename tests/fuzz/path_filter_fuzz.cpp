// A client's scan request turned into a path filter: arbitrary bytes that
// parse as a scan request give a filter (or are refused for a relative
// included path), whose masks are then matched against every path of the
// request. Matching may fail only with "fnmatch failed"; and a plain absolute
// mask that was kept never excludes a root, since an exclusion never removes
// a tree the client named explicitly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "scan/path_filter.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Absolute and free of every character the matcher treats specially.
bool plain_absolute(const std::string& mask) {
    return !mask.empty() && mask[0] == '/' && mask.find_first_of(std::string("*?[\0", 4)) == std::string::npos;
}

void match_all(const tw_path_filter_t& filter, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        try {
            (void)filter.is_excluded(path);
        } catch (const std::runtime_error& e) {
            if (std::strcmp(e.what(), "fnmatch failed") != 0) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::ScanRequest request;
    if (!request.ParseFromArray(data, static_cast<int>(size))) return -1;
    const std::vector<std::string> included(request.included_path().begin(), request.included_path().end());
    const std::vector<std::string> excluded(request.excluded_path().begin(), request.excluded_path().end());
    try {
        const tw_path_filter_t filter(included, excluded);
        const std::vector<std::string> roots = filter.roots();
        for (const std::string& mask : filter.masks())
            if (plain_absolute(mask))
                for (const std::string& root : roots)
                    if (tw_mask_match(mask, root, true)) std::abort();
        match_all(filter, roots);
        match_all(filter, included);
        match_all(filter, excluded);
    } catch (const boost::filesystem::filesystem_error&) {
        // A relative included path: refused before any walk.
    }
    return 0;
}
