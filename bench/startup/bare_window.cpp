// What the start-up bench compares the launcher with: a bare GTK window the
// size and colour of the launcher's, holding a WebKitGTK view that paints a
// static sign-in card from an HTML string, with the launcher's own renderer
// choice for a machine without a GPU. Nothing else of the launcher runs.
// Once the card is painted it prints its page's timings on one line,
// "page-timings {"origin": <navigation start, ms since the epoch>, "paint": <first paint, ms after it>}".
//
//   startup_bare_window      (runs until killed)

#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_config/app_config.hpp"
#include "shell/web_renderer.hpp"

namespace {

constexpr const char* kCard = R"HTML(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: #0b0b14; color: #ecebf5; font-family: sans-serif; }
.card { position: absolute; left: 50%; top: 50%; transform: translate(-50%, -50%); width: 340px; padding: 32px;
        border-radius: 16px; background: #1b1a2c; text-align: center; }
h1 { margin: 0 0 8px; font-size: 24px; }
button { margin-top: 20px; padding: 12px 24px; border: 0; border-radius: 10px; background: #6a4ca8; color: #fff;
         font-size: 15px; }
</style></head><body><div class="card"><h1>Tolvan</h1><p>Connecte-toi pour retrouver tes jeux.</p>
<button>Se connecter avec Tolvan</button></div></body></html>)HTML";

// Asks the page for its navigation start and first paint until it has painted.
gboolean print_page_timings(gpointer view) {
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view),
        "(() => { const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint'); "
        "return p ? JSON.stringify({origin: performance.timeOrigin, paint: p.startTime}) : ''; })()",
        -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            char* text = value ? jsc_value_to_string(value) : nullptr;
            if (text && *text) {
                std::printf("page-timings %s\n", text);
                std::fflush(stdout);
            } else {
                g_timeout_add(20, print_page_timings, source);
            }
            g_free(text);
            if (value) g_object_unref(value);
        },
        nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    // As the launcher does first thing.
    if (tolvan::shell::choose_web_renderer()) tolvan::shell::keep_gl_drivers_out_of_window_process();
    gtk_init(nullptr, nullptr);
    const tolvan::app_config::WindowRecord record;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), record.width, record.height);
    gtk_window_set_resizable(GTK_WINDOW(window), record.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), record.decorations);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    const GdkRGBA background{record.background.r / 255.0, record.background.g / 255.0, record.background.b / 255.0,
                             record.background.a / 255.0};
    webkit_web_view_set_background_color(view, &background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kCard, nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // Asked only once the page has loaded, so the asking does not slow its load.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) print_page_timings(loaded);
                     }),
                     nullptr);
    gtk_main();
    return 0;
}
