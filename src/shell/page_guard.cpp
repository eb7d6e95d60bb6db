/*
 * Reduces URIs to comparable origins and rules from them on navigations and responses; it also
 * makes and checks the key of a page load. An empty origin means the URI has no usable one, so it
 * equals neither the page's origin nor a frame host's. Navigation and response checks complement
 * each other: the first lets frame hosts through, the second stops them at the top.
 */
#include "shell/page_guard.hpp"
#include "core/text.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tolvan::shell {
namespace {

bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto scheme = uri.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return {};
    return ascii_lower(scheme);
}

}  // namespace

std::string origin_of(std::string_view uri) {
    const std::string scheme = scheme_of(uri);
    // scheme.size() is also the colon's index, because lowercasing keeps the length.
    if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") return {};
    const auto rest = uri.substr(scheme.size() + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // User information hides the real host from a reader ("localhost@elsewhere").
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    if (std::any_of(authority.begin(), authority.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '%'; }))
        return {};
    return scheme + "://" + ascii_lower(authority);
}

bool is_own_page(std::string_view uri) { return origin_of(uri) == kPageOrigin; }

Navigation decide_navigation(const NavigationRequest& request, const std::vector<std::string>& frame_origins) {
    const std::string scheme = scheme_of(request.uri);
    // Tested before the own-page rule, so a new-window request never answers Load, even for the
    // launcher's page.
    if (request.new_window) {
        // No second window: a link meant for one goes to the system browser.
        if ((scheme == "http" || scheme == "https") && request.user_gesture && !origin_of(request.uri).empty())
            return Navigation::OpenOutside;
        return Navigation::Refuse;
    }
    // Must precede the scheme test below, which would refuse the page's own scheme.
    if (is_own_page(request.uri)) return Navigation::Load;
    // Blank frames (a frame's first document, the test's "dead page") carry no bridge.
    if (request.uri == "about:blank" || request.uri == "about:srcdoc") return Navigation::Load;
    if (scheme != "http" && scheme != "https") return Navigation::Refuse;
    const std::string origin = origin_of(request.uri);
    if (origin.empty()) return Navigation::Refuse;
    if (std::find(frame_origins.begin(), frame_origins.end(), origin) != frame_origins.end()) return Navigation::Load;
    return request.user_gesture ? Navigation::OpenOutside : Navigation::Refuse;
}

bool response_allowed(std::string_view uri, bool main_frame_main_resource) {
    if (!main_frame_main_resource) return true;
    // about:blank has no origin, so it needs its own comparison.
    return is_own_page(uri) || uri == "about:blank";
}

std::string new_bridge_key() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // getrandom may return fewer bytes than asked, or -1 when interrupted; only a positive
        // count advances the fill.
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool same_key(std::string_view presented, std::string_view expected) {
    // An empty expected key matches nothing, not even an empty presented one.
    if (expected.empty() || presented.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Differences accumulate without an early exit, so the time does not tell which byte differed.
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}

}  // namespace tolvan::shell
