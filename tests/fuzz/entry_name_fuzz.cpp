// Names read from a quarantine directory: whatever bytes a directory entry (or
// the path given for one) holds, the info-file name test answers exactly as
// the plain rule does: the last element is a UUID text (8-4-4-4-12
// hexadecimal digits of either case) followed by ".i2", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "quarantine/entry_files.h"

namespace {

bool reference(const std::string& path) {
    static const std::regex name("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\.i2",
                                 std::regex::ECMAScript | std::regex::optimize);
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::regex_match(last, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    const std::string path(reinterpret_cast<const char*>(data), size);
    if (tw_is_info_file_name(path) != reference(path)) std::abort();
    if (path.size() == 36 && tw_is_uuid_text(path) != reference(path + ".i2")) std::abort();
    return 0;
}
