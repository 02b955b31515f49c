// Small helpers for the scan-engine schema tests: byte strings written as hex
// text, so expected wire images read like the protocol notes.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace se_test {

// "0A 00 a0 1f" -> the four bytes; blanks are ignored.
inline std::string bytes(const std::string& hex)
{
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("bad hex digit in test data: " + hex);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("odd number of hex digits in test data: " + hex);
    return out;
}

// The four bytes above -> "0A 00 A0 1F".
inline std::string hex(const std::string& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace se_test
