#include "platform/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <optional>

namespace tolvan::platform {
namespace {

class XScreenSaverIdleTime final : public IdleTime {
public:
    // A connection of its own per reading: readings are 30 s apart, and the
    // display may come and go (no display at start-up, a restarted server).
    Result<std::uint64_t> idle_seconds() override {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return fail(error::runtime("XScreenSaverQueryInfo failed: no display"));
        int event_base = 0, error_base = 0;
        std::optional<std::uint64_t> seconds;
        if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
            if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
                if (XScreenSaverQueryInfo(display, XDefaultRootWindow(display), info))
                    seconds = static_cast<std::uint64_t>(info->idle) / 1000;
                XFree(info);
            }
        }
        XCloseDisplay(display);
        if (!seconds) return fail(error::runtime("XScreenSaverQueryInfo failed"));
        return *seconds;
    }
};

}  // namespace

std::unique_ptr<IdleTime> make_idle_time() { return std::make_unique<XScreenSaverIdleTime>(); }

}  // namespace tolvan::platform
