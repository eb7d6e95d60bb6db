#pragma once

// Desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications), by libnotify.

#include <string>

#include "core/result.hpp"

namespace tolvan::platform {

// What the desktop allows: "granted" when a notification server answers on
// the session bus, "denied" otherwise.
std::string notification_permission();

// Critical: a notification the server keeps until the player closes it,
// with the error icon (a launcher that could not start).
enum class Urgency { Normal, Critical };

// Shows one notification with this title and body as plain text: for a
// server that draws markup ("body-markup") both are escaped, so a chat
// message's tags and links show as typed. Fails (Runtime) when no
// notification server answers. Calls wait for the bus: never on the UI thread.
[[nodiscard]] Result<void> show_notification(const std::string& title, const std::string& body,
                                             Urgency urgency = Urgency::Normal);

}  // namespace tolvan::platform
