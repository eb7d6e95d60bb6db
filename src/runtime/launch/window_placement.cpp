/*
 * Finds the window of a game process, centres it and tells the interface that the game window is
 * ready. start_window_placement either emits the event on the caller's thread or spawns a task
 * that builds the window access and runs place_game_window. That function polls until a window
 * appears, the timeout passes or a stop is requested. Each of these paths ends in
 * emit_game_window_ready, so a listener is not left waiting when placement fails.
 */
#include "runtime/launch/window_placement.hpp"

#include "core/log.hpp"
#include "core/rt.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::ecran";
// The game window's size lines have a target of their own.
constexpr std::string_view kSizeTarget = "tolvan_launcher_lib::ecran::windows_impl";

}  // namespace

void emit_game_window_ready(EventSink& events, const std::string& tenant_slug) {
    nlohmann::ordered_json payload;
    payload["tenant_slug"] = tenant_slug;
    events.emit("game-window-ready", payload);
}

platform::WindowRect centred_on(const platform::WindowRect& area, std::int32_t width, std::int32_t height) {
    // On a work area of 1920x1040 at 0,0 a 1280x720 window lands at 320,160. A window larger than
    // the area gets an offset that is negative relative to the area, so it overhangs on both
    // sides.
    return platform::WindowRect{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

void place_game_window(platform::GameWindows& windows, Clock& clock, std::uint32_t pid, EventSink& events,
                       const std::string& tenant_slug, std::stop_token stop, std::chrono::milliseconds timeout) {
    const auto started = clock.now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    };
    if (windows.available()) {
        for (;;) {
            // Checked before each lookup, so a timeout of zero or a stop requested beforehand
            // places nothing.
            if (clock.now() - started >= timeout || stop.stop_requested()) {
                log::debug(
                    kTarget, "ecran: aucune fenetre de jeu vue dans le delai, placement abandonne",
                    {{"pid", pid}, {"attente_s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()}});
                break;
            }
            const auto window = windows.find_window(pid);
            if (!window) {
                clock.sleep_for(kWindowPollInterval, stop);
                continue;
            }
            const auto rect = windows.window_rect(*window);
            // The work area is asked for only once the window has a real size; a missing or empty
            // rectangle leaves area empty and skips the move.
            const auto area = rect && rect->width > 0 && rect->height > 0 ? windows.primary_work_area() : std::nullopt;
            if (area) {
                // The size only selects the log line: a 300x200 window is centred like any other
                // and keeps its size.
                if (rect->width < 320 || rect->height < 320) {
                    log::warn(kSizeTarget,
                              "ecran: fenetre de jeu degeneree, centree telle quelle (cf. overrideWidth/overrideHeight "
                              "dans options.txt)",
                              {{"largeur", rect->width}, {"hauteur", rect->height}});
                } else {
                    log::debug(kSizeTarget, "ecran: taille de la fenetre du jeu",
                               {{"largeur", rect->width}, {"hauteur", rect->height}});
                }
                const auto target = centred_on(*area, rect->width, rect->height);
                if (windows.move_window(*window, target.x, target.y)) {
                    log::info(kTarget, "ecran: fenetre du jeu centree sur l'ecran principal",
                              {{"pid", pid}, {"apres_ms", elapsed_ms()}});
                    break;
                }
            }
            log::debug(kTarget, "ecran: fenetre du jeu trouvee mais non deplacee", {{"pid", pid}});
            // A window that was found gets one attempt; only the search for it is repeated.
            break;
        }
    }
    emit_game_window_ready(events, tenant_slug);
}

void start_window_placement(rt::TaskGroup& tasks, const GameWindowsFactory& factory, Clock& clock, std::uint32_t pid,
                            EventSink& events, std::string tenant_slug) {
    if (pid == 0 || !factory) {
        emit_game_window_ready(events, tenant_slug);
        return;
    }
    // The task outlives this call, so it owns copies of the factory and the slug. clock and events
    // are held by reference and must live until the task has ended.
    tasks.spawn("game-window",
                [factory, &clock, pid, &events, tenant_slug = std::move(tenant_slug)](std::stop_token stop) {
                    // Called inside the task, so the window access is created, used and destroyed
                    // on the same thread.
                    auto windows = factory();
                    if (!windows) {
                        emit_game_window_ready(events, tenant_slug);
                        return;
                    }
                    place_game_window(*windows, clock, pid, events, tenant_slug, stop);
                });
}

}  // namespace tolvan::runtime::launch
