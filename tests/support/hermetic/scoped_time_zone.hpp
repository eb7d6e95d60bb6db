#pragma once

// Runs the rest of a scope in another time zone: TZ set and read again by the
// C library, then put back. The tests that use it show that a stamp does not
// depend on the zone the player's machine runs in. Not thread-safe: set it
// before the threads of a test start.

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvan::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous) ::setenv("TZ", m_previous->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_previous;
};

}  // namespace tolvan::testing
