#pragma once

// An Xvfb server of the test's own, whatever DISPLAY the test was started
// with: the test sees the same bare screen (no window manager, no title bar)
// on a desktop as in CI. DISPLAY names it while the object lives.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvan::testing {

class OwnDisplay {
public:
    // `screen` as Xvfb takes it ("1920x1080x24").
    explicit OwnDisplay(const std::string& screen = "1920x1080x24");
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    // ":N", or empty when Xvfb could not start (why() says why).
    const std::string& name() const { return m_name; }
    bool ready() const { return !m_name.empty(); }
    const std::string& why() const { return m_why; }

private:
    pid_t m_pid = -1;
    std::string m_name;
    std::string m_why;
    std::optional<std::string> m_previous;
};

}  // namespace tolvan::testing
