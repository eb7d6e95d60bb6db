#pragma once

// Hands a link to the desktop's default handler (browser, mail program).
// The Linux implementation starts `xdg-open` with posix_spawnp (searched in
// PATH, never through a shell) in a process group of its own, with standard
// input from /dev/null; the child is reaped on a detached thread. Only
// `open_and_wait` looks at its exit status, for the short while given.

#include <chrono>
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
    // As `open`, then waits up to `limit` for the handler to end: an exit
    // with a non-zero status (or by a signal) within it fails with Internal
    // "xdg-open: sortie en échec (code N)". A handler still running then
    // counts as started: given a bare browser command, xdg-open lives as
    // long as the browser. Blocks the caller for up to `limit`.
    [[nodiscard]] virtual Result<void> open_and_wait(const std::string& url, std::chrono::milliseconds limit) {
        (void)limit;
        return open(url);
    }
};

// The system's opener (xdg-open).
std::shared_ptr<UrlOpener> make_system_url_opener();

}  // namespace tolvan::platform
