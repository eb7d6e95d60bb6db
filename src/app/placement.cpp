/*
 * Centres the launcher's own window through the shell and offers this as a command to the page's
 * dispatcher. Each query must succeed before the next step, and any failure is logged at debug
 * level and becomes a plain false.
 */
#include "app/placement.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/result.hpp"

namespace tolvan::app {

bool center_on_primary_screen(shell::Shell& shell) {
    constexpr std::string_view target = "tolvan_launcher_lib::ecran";
    auto monitor = shell.primary_monitor();
    if (!monitor) {
        log::debug(target, "ecran: ecran principal illisible", {{"error", monitor.error().display()}});
        return false;
    }
    // The result has two layers: the check above catches a failed query, this one a successful
    // query that names no primary monitor.
    if (!*monitor) {
        log::debug(target, "ecran: aucun ecran principal designe, placement laisse au systeme");
        return false;
    }
    auto window = shell.window_outer_rect();
    if (!window) {
        log::debug(target, "ecran: taille de fenetre illisible", {{"error", window.error().display()}});
        return false;
    }
    const shell::Rect& m = **monitor;
    // Monitor coordinates may start away from zero: with m.x = 1920, a width of 1920 and a 720
    // wide window, x is 1920 + 600 = 2520.
    const std::int32_t x = m.x + (m.width - window->width) / 2;
    const std::int32_t y = m.y + (m.height - window->height) / 2;
    if (auto moved = shell.move_window(x, y); !moved) {
        log::debug(target, "ecran: deplacement refuse", {{"error", moved.error().display()}});
        return false;
    }
    log::info(target, "ecran: launcher centre sur l'ecran principal", {{"x", x}, {"y", y}});
    return true;
}

void register_placement_commands(ipc::Dispatcher& dispatcher, shell::Shell& shell) {
    dispatcher.on<ipc::cmd::CentrerSurEcranPrincipal>(
        [&shell](const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
            // A window that could not be moved is a successful call answering false, not a command
            // error.
            return nlohmann::ordered_json(center_on_primary_screen(shell));
        });
}

}  // namespace tolvan::app
