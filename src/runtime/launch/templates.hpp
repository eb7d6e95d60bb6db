#pragma once

// The launch variables and the expansion of the manifest's argument templates:
// "${name}" and "{name}" are replaced by a variable's value; unknown names and
// unclosed braces are kept as written; values are never expanded again.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.hpp"

namespace tolvan::runtime::launch {

using LaunchVariables = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] std::string expand_template(std::string_view text, const LaunchVariables& variables);

// Each template of `first`, then each of `second`, expanded.
std::vector<std::string> expand_args(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                     const LaunchVariables& variables);

// The manifest's JVM argument templates for this host ("linux"); empty when none.
std::vector<std::string> platform_jvm_args(const manifest::VersionManifest& manifest);

// True when an argument is exactly "--server".
bool has_server_arg(const std::vector<std::string>& args);

// The interface language as a lower-case primary subtag ("fr" for fr_FR.UTF-8):
// the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that names a language
// (C and POSIX name none); "en" when none does. `lookup` reads the environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string ui_lang(const EnvLookup& lookup);
// The same from the process environment.
std::string ui_lang();
// A language tag's part before the first "-", "_" or ".", lower-cased.
std::string primary_language(std::string_view tag);

}  // namespace tolvan::runtime::launch
