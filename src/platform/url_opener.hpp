#pragma once

// Hands a link to the desktop's default handler (browser, mail program).
// The Linux implementation starts `xdg-open` with posix_spawnp (searched in
// PATH, never through a shell) in a process group of its own, with standard
// input from /dev/null; the child is reaped on a detached thread and its exit
// status is never looked at: what the handler does after starting is not ours
// to see.

#include <memory>
#include <string>

#include "core/result.hpp"

namespace tolvan::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Returns once the handler process has started. Fails with an Io error
    // carrying the errno of the start when it cannot be started. `url` is
    // passed as one argument, exactly as given.
    [[nodiscard]] virtual Result<void> open(const std::string& url) = 0;
};

// The system's opener (xdg-open).
std::shared_ptr<UrlOpener> make_system_url_opener();

}  // namespace tolvan::platform
