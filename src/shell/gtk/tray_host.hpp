#pragma once

// Whether a tray can show the launcher's icon on this desktop: a
// StatusNotifier host registered with the session bus's watcher, or an XEmbed
// tray owning the X screen's tray selection. Main thread (GDK's display);
// the bus question waits at most half a second.

namespace tolvan::shell {

bool tray_host_present();

}  // namespace tolvan::shell
