#pragma once

// Opening links for the front end and the sign-in: only http(s), mailto and
// the system settings schemes pass, with no control character and no white
// space at either end; the link goes to the desktop's handler exactly as
// received.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/url_opener.hpp"

namespace tolvan::ipc {

// Whether the scheme is on the allow-list (compared case-insensitively as a
// prefix) and the link holds no control character (C0, DEL, C1) and no white
// space at its start or end.
bool url_scheme_allowed(std::string_view url);

// Fails with Internal "open_url: schéma d'URL refusé" (nothing started, only
// the length logged) or Internal "xdg-open: <system message>".
[[nodiscard]] Result<void> open_url(platform::UrlOpener& opener, const std::string& url);
// As open_url, and waits up to `limit` for the handler's exit: one that
// exits in failure fails with the opener's Internal error.
[[nodiscard]] Result<void> open_url_and_wait(platform::UrlOpener& opener, const std::string& url,
                                             std::chrono::milliseconds limit);

// The date and time settings page of the other desktop; none here.
inline constexpr std::string_view kTimeSettingsUrl = "ms-settings:dateandtime";

}  // namespace tolvan::ipc
