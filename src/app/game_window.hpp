#pragma once

// Placing the game's window: once the game's first visible, unowned, titled
// top-level window shows up (polled every 500 ms for at most the time-out), it
// is centred on the primary screen's work area without being activated or
// resized. Whatever the outcome, `game-window-ready` {tenant_slug} is emitted
// once at the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/x11_windows.hpp"

namespace tolvan::app {

// The body of the placement thread. `windows` may fail to open (no X display):
// then nothing is placed and the event is emitted at once.
void place_game_window(const std::function<Result<std::unique_ptr<platform::WindowSystem>>()>& open_windows,
                       Clock& clock, EventSink& events, std::uint32_t pid, std::chrono::seconds timeout,
                       const std::string& tenant_slug, std::stop_token stop = {});

}  // namespace tolvan::app
