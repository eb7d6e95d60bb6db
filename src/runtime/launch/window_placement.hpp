#pragma once

// The game-window placement thread of a launch: every 500 ms for up to 120 s
// it looks for the game's first shown, titled, unowned top-level window and
// centres it on the primary monitor's work area without activating or
// resizing it; then, whatever the outcome, it emits `game-window-ready`
// {tenant_slug}. Without window lookup here (Wayland, no display) nothing is
// placed and the event is emitted at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "platform/game_window.hpp"

namespace tolvan::runtime::launch {

inline constexpr std::chrono::seconds kWindowPlacementTimeout{120};
inline constexpr std::chrono::milliseconds kWindowPollInterval{500};

using GameWindowsFactory = std::function<std::unique_ptr<platform::GameWindows>()>;

// Emits `game-window-ready` with {tenant_slug}; a failed emission is ignored.
void emit_game_window_ready(EventSink& events, const std::string& tenant_slug);

// The body of the placement thread (blocking). Stop ends the wait early (the
// event is still emitted).
void place_game_window(platform::GameWindows& windows, Clock& clock, std::uint32_t pid, EventSink& events,
                       const std::string& tenant_slug, std::stop_token stop = {},
                       std::chrono::milliseconds timeout = kWindowPlacementTimeout);

// Where a window of that size lands when centred on the work area (signed
// 32-bit arithmetic, division rounding toward zero).
platform::WindowRect centred_on(const platform::WindowRect& work_area, std::int32_t width, std::int32_t height);

// Starts the placement on a thread of its own in `tasks` (stopping the group
// ends the wait); a pid of 0 emits the event at once and starts nothing.
void start_window_placement(rt::TaskGroup& tasks, const GameWindowsFactory& factory, Clock& clock, std::uint32_t pid,
                            EventSink& events, std::string tenant_slug);

}  // namespace tolvan::runtime::launch
