#pragma once

// The commands that drive the realtime link and the presence:
// realtime_start, realtime_stop, presence_set_status, and the watch half of
// the update checks (update_checker_watch, update_checker_unwatch). The
// services are looked up in the registered states; a missing one is
// tolerated as each command describes.

#include <memory>

#include "ipc/dispatcher.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"

namespace tolvan::ipc {

// `sizes` is the install status's size cache, which realtime_stop empties.
void register_realtime_commands(Dispatcher& dispatcher, std::shared_ptr<MissingJarBytesCache> sizes);

}  // namespace tolvan::ipc
