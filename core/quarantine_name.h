// The names the quarantine gives its files, as a rule anyone may apply: the
// scanners skip quarantine data files by name without depending on the
// quarantine itself. Pure functions of the text; they look at no file and may
// be called from any thread.
#pragma once

#include <string_view>

// The name of the quarantine directory on a volume or in a home directory.
inline constexpr const char* tw_quarantine_dir_name = ".vorlo.quarantine";

// Exactly 36 characters: 8-4-4-4-12 hexadecimal digits (either case) and dashes.
bool tw_is_uuid_text(std::string_view text) noexcept;

// True when the whole path names a quarantine data file: any text, "/",
// ".vorlo.quarantine" (or ".vorlo.quarantine." and a run of ASCII letters and
// digits), "/", optionally one run of ASCII letters and digits and "/", a UUID
// and ".d2". Linear in the path's length.
bool tw_is_quarantine_file(std::string_view path);
