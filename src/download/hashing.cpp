/*
 * Lowercases an optional text through ascii_lower; an absent one stays absent.
 */
#include "download/download.hpp"

namespace tolvan::download {

std::optional<std::string> lowercase_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return ascii_lower(*text);
}

}  // namespace tolvan::download
