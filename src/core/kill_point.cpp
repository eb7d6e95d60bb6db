/*
 * Passes named points to one process-wide callback, stored with release and loaded with acquire,
 * and does nothing while it is null.
 */
#include "core/kill_point.hpp"

#include <atomic>

namespace tolvan::kill_point {

namespace {
std::atomic<Observer> g_observer{nullptr};
}  // namespace

void set_observer(Observer observer) noexcept { g_observer.store(observer, std::memory_order_release); }

void reached(std::string_view point, std::string_view subject) noexcept {
    // One load serves both the test and the call, so a concurrent reset cannot null the pointer
    // between them.
    if (const auto observer = g_observer.load(std::memory_order_acquire)) observer(point, subject);
}

void reached_file(std::string_view point, const std::filesystem::path& path) {
    if (const auto observer = g_observer.load(std::memory_order_acquire)) observer(point, path.filename().native());
}

}  // namespace tolvan::kill_point
