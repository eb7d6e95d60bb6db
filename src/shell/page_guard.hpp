#pragma once

// What the main view may show and who may call the bridge. The view shows the
// launcher's own page (tolvan-app://localhost) and nothing else at the top;
// frames of the hosts the content-security policy lets in (the chat's video
// embeds) load, but only the top page of the launcher's origin holds the
// per-load key that every bridge call must present.

#include <string>
#include <string_view>
#include <vector>

namespace tolvan::shell {

inline constexpr std::string_view kPageScheme = "tolvan-app";
inline constexpr std::string_view kPageOrigin = "tolvan-app://localhost";

// scheme://host[:port] of an absolute hierarchical URI, lowercased; empty when
// the URI has none (about:, data:, javascript:) or carries user information.
std::string origin_of(std::string_view uri);

// Whether `uri` is a page of the launcher's own origin.
bool is_own_page(std::string_view uri);

enum class Navigation {
    Load,         // the view may go there
    OpenOutside,  // a link for the system browser; the view stays
    Refuse,       // the view stays, nothing is opened
};

struct NavigationRequest {
    std::string_view uri;
    // A click or key press started it (pages cannot open the browser on their own).
    bool user_gesture = false;
    // It asks for a new window (target=_blank, window.open).
    bool new_window = false;
};

// `frame_origins`: origins whose frames may load inside the page (the video
// hosts, as "https://host"). WebKit does not say whether a navigation is the top
// frame's, so they pass here; a top-level answer from them is refused by
// `response_allowed`.
Navigation decide_navigation(const NavigationRequest& request, const std::vector<std::string>& frame_origins);

// Whether a response may be shown: the top frame's main resource only from
// the launcher's own origin.
bool response_allowed(std::string_view uri, bool main_frame_main_resource);

// 128 random bits as 32 hex digits, for one page load.
std::string new_bridge_key();
// Compares keys in time independent of where they differ.
bool same_key(std::string_view presented, std::string_view expected);

}  // namespace tolvan::shell
