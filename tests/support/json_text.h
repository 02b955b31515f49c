// JSON text for the stand-ins' logs.
#pragma once

#include <cstdio>
#include <string>

namespace tw_test {

// A JSON string; bytes outside printable ASCII as \u00XX, so a log line
// stays one line of ASCII whatever a path holds, and every byte can be read
// back.
inline std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace tw_test
