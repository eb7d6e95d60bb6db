#pragma once

// Masks the secrets of crash texts (command lines, environment blocks,
// authorization headers, tokens, JVM properties, user folders) with "<masque>",
// keeping the rest readable and the number of lines unchanged. Pure; never fails.

#include <string>
#include <string_view>
#include <vector>

namespace tolvan::crash {

inline constexpr std::string_view kMask = "<masque>";

// `known`: values that must never appear in the output (the launch's tokens
// and identifiers); only values of at least 8 bytes are used.
// `home`: the real home folder of this machine, also turned into "~".
std::string redact(std::string_view text, const std::vector<std::string>& known, std::string_view home = {});

bool is_token_char(unsigned char c);

namespace cause {
// "C:\Users\<name>" → "%USERPROFILE%", "/home/<name>" and "/Users/<name>" → "~",
// and the given home folder (when not empty) → "~".
std::string anonymize_user_paths(std::string_view text, std::string_view home = {});
}  // namespace cause

}  // namespace tolvan::crash
