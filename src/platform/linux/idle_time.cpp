#include "platform/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>
#include <optional>

namespace tolvan::platform {
namespace {

class XScreenSaverIdleTime final : public IdleTime {
public:
    ~XScreenSaverIdleTime() override {
        if (m_display) XCloseDisplay(m_display);
    }

    // One connection kept open: an X server may count a client connecting or
    // leaving as activity, which would reset the very figure being read.
    Result<std::uint64_t> idle_seconds() override {
        std::lock_guard lock(m_mutex);
        if (!m_display) {
            m_display = XOpenDisplay(nullptr);
            if (!m_display) return fail(error::runtime("XScreenSaverQueryInfo failed: no display"));
            int event_base = 0, error_base = 0;
            m_extension = XScreenSaverQueryExtension(m_display, &event_base, &error_base) != 0;
        }
        if (!m_extension) return fail(error::runtime("XScreenSaverQueryInfo failed: no XScreenSaver extension"));
        std::optional<std::uint64_t> seconds;
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(m_display, XDefaultRootWindow(m_display), info))
                seconds = static_cast<std::uint64_t>(info->idle) / 1000;
            XFree(info);
        }
        if (!seconds) return fail(error::runtime("XScreenSaverQueryInfo failed"));
        return *seconds;
    }

private:
    std::mutex m_mutex;
    Display* m_display = nullptr;
    bool m_extension = false;
};

}  // namespace

std::unique_ptr<IdleTime> make_idle_time() { return std::make_unique<XScreenSaverIdleTime>(); }

}  // namespace tolvan::platform
