/*
 * Expands argument templates against a map of launch variables and works out small facts about a
 * launch's arguments and language. expand_args feeds two lists, in order, through expand_template
 * with the same map. Both ui_lang overloads share one set of rules: the one without arguments only
 * supplies a lookup built on std::getenv. No state is kept between calls.
 */
#include "runtime/launch/templates.hpp"

#include "core/text.hpp"

#include <cstdlib>

#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::launch {

std::string expand_template(std::string_view text, const LaunchVariables& variables) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const auto close = text.find('}', i + 2);
            // With no closing brace ahead, only the "$" is copied; the "{" is met on the next
            // round and copied as plain text too.
            if (close == std::string_view::npos) {
                out += '$';
                ++i;
                continue;
            }
            const auto name = text.substr(i + 2, close - i - 2);
            if (auto it = variables.find(name); it != variables.end()) {
                out += it->second;
            } else {
                // An unknown "${...}" is copied whole and skipped, so a brace form inside it is
                // not looked at.
                out += text.substr(i, close - i + 1);
            }
            i = close + 1;
            continue;
        }
        if (c == '{') {
            const auto close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                // An unknown name here copies just the "{" and scanning goes on behind it. In
                // {"a":{user}} the outer brace matches no variable, yet {user} is still replaced.
                if (auto it = variables.find(text.substr(i + 1, close - i - 1)); it != variables.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::vector<std::string> expand_args(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                     const LaunchVariables& variables) {
    std::vector<std::string> out;
    out.reserve(first.size() + second.size());
    for (const auto& t : first) out.push_back(expand_template(t, variables));
    for (const auto& t : second) out.push_back(expand_template(t, variables));
    return out;
}

std::vector<std::string> platform_jvm_args(const manifest::VersionManifest& manifest) {
    const auto it = manifest.jvm_args_by_platform.find(runtime::install::host_os_name());
    if (it == manifest.jvm_args_by_platform.end()) return {};
    return it->second;
}

bool has_server_arg(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--server") return true;
    return false;
}

std::string primary_language(std::string_view tag) {
    const auto end = tag.find_first_of("-_.");
    // Without a separator, end is npos and substr takes the whole tag.
    return ascii_lower(tag.substr(0, end));
}

std::string ui_lang(const EnvLookup& lookup) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = lookup(name);
        if (!value || value->empty()) continue;
        // LANGUAGE is a priority list ("fr:en"); the first entry counts.
        std::string_view first(*value);
        first = first.substr(0, first.find(':'));
        const auto lang = primary_language(first);
        // "C.UTF-8" is cut to "c" and passed over; LANGUAGE=":en" has an empty first entry, so
        // LC_ALL is asked next.
        if (lang.empty() || lang == "c" || lang == "posix") continue;
        return lang;
    }
    return "en";
}

std::string ui_lang() {
    return ui_lang([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace tolvan::runtime::launch
