/*
 * Waits for a process to show its window, tries once to centre it, then announces that the wait is
 * over. Polling, the time limit and the reported delay all use the injected clock, counted from
 * entry into the function. Failures along the way are logged or end the attempt early, and none is
 * returned to the caller. Every such path leads to the same final event, so a listener cannot tell
 * from it whether the window moved.
 */
#include "app/game_window.hpp"

#include "core/log.hpp"

namespace tolvan::app {

void place_game_window(const std::function<Result<std::unique_ptr<platform::WindowSystem>>()>& open_windows,
                       Clock& clock, EventSink& events, std::uint32_t pid, std::chrono::seconds timeout,
                       const std::string& tenant_slug, std::stop_token stop) {
    constexpr std::string_view target = "tolvan_launcher_lib::ecran";
    constexpr std::string_view size_target = "tolvan_launcher_lib::ecran::windows_impl";
    const auto started = clock.now();
    auto windows = open_windows();
    if (!windows) {
        log::debug(target, "ecran: placement indisponible", {{"error", windows.error().display()}});
    } else {
        platform::WindowSystem& ws = **windows;
        for (;;) {
            // The limit is tested before each search, so a zero time-out never looks for a window.
            // With one second and instant searches, it looks at 0 and 500 ms and gives up at about
            // 1000 ms.
            if (clock.now() - started >= timeout) {
                log::debug(target, "ecran: aucune fenetre de jeu vue dans le delai, placement abandonne",
                           {{"pid", pid}, {"attente_s", static_cast<std::int64_t>(timeout.count())}});
                break;
            }
            auto found = ws.find_process_window(pid);
            // A failed search is treated like an absent window: both are tried again until the
            // time limit.
            if (!found || !*found) {
                // A false result from the sleep, which receives the stop token, ends the polling
                // without a log line; the event below is still emitted.
                if (!clock.sleep_for(std::chrono::milliseconds(500), stop)) break;
                continue;
            }
            const auto window = **found;
            // Runs on the spot, so each early return means "not moved". The loop ends after this
            // single attempt whatever the result.
            auto moved = [&]() -> bool {
                auto rect = ws.window_rect(window);
                // An empty rectangle cannot be centred meaningfully; a small one, under 320 in
                // either dimension, only brings a warning and is still centred.
                if (!rect || rect->width <= 0 || rect->height <= 0) return false;
                if (rect->width < 320 || rect->height < 320)
                    log::warn(target,
                              "ecran: fenetre de jeu degeneree, centree telle quelle (cf. overrideWidth/overrideHeight "
                              "dans options.txt)",
                              {{"largeur", rect->width}, {"hauteur", rect->height}});
                else
                    log::debug(size_target, "ecran: taille de la fenetre du jeu",
                               {{"largeur", rect->width}, {"hauteur", rect->height}});
                auto area = ws.primary_work_area();
                if (!area) return false;
                // The area's origin is added because it need not be at zero. An 854 wide window in
                // a 1920 wide area at x = 0 goes to 533; one 2000 wide goes to -40, overflowing
                // equally on both sides.
                const std::int32_t x = area->x + (area->width - rect->width) / 2;
                const std::int32_t y = area->y + (area->height - rect->height) / 2;
                return ws.move_window(window, x, y).has_value();
            }();
            if (moved) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
                log::info(target, "ecran: fenetre du jeu centree sur l'ecran principal",
                          {{"pid", pid}, {"apres_ms", static_cast<std::int64_t>(waited.count())}});
            } else {
                log::debug(target, "ecran: fenetre du jeu trouvee mais non deplacee", {{"pid", pid}});
            }
            break;
        }
    }
    // Outside both branches, so a failed opening, a time-out and a stopped wait reach it too.
    events.emit("game-window-ready", {{"tenant_slug", tenant_slug}});
}

}  // namespace tolvan::app
