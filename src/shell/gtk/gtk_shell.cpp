#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "app_config/app_config.hpp"
#include "app_config/assets.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ipc/open_url.hpp"
#include "shell/gtk/dev_control.hpp"
#include "shell/gtk/tray_host.hpp"
#include "shell/image_proxy.hpp"
#include "shell/page_feed.hpp"
#include "shell/page_guard.hpp"
#include "shell/page_log.hpp"

namespace tolvan::shell {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::shell";
constexpr const char* kScheme = "tolvan-app";
constexpr const char* kPageUrl = "tolvan-app://localhost/";
// The bridge script goes into the top frame of these pages only.
constexpr const char* kBridgePages[] = {"tolvan-app://localhost/*", nullptr};

// Extra origins allowed to frame in the page (development builds: the
// end-to-end test's loopback server stands in for a video host).
std::string dev_frame_origin() {
#ifdef TOLVAN_DEV
    const char* origin = std::getenv("TOLVAN_DEV_FRAME_ORIGIN");
    if (origin && *origin) return origin;
#endif
    return {};
}

const std::string& page_policy() {
    static const std::string policy = [] {
        std::string text = app_config::content_security_policy();
        // frame-src is the policy's last directive: the extra origin extends it.
        if (const auto extra = dev_frame_origin(); !extra.empty() && text.rfind("frame-src") > text.rfind(';'))
            text += " " + extra;
        return text;
    }();
    return policy;
}

// Origins whose frames load in the page: the video hosts of the policy.
const std::vector<std::string>& frame_origins() {
    static const std::vector<std::string> origins = [] {
        std::vector<std::string> out{"https://" + app_config::hosts().video,
                                     "https://" + app_config::hosts().video_nocookie};
        for (auto& o : out) o = origin_of(o + "/");
        if (const auto extra = dev_frame_origin(); !extra.empty()) out.push_back(origin_of(extra + "/"));
        return out;
    }();
    return origins;
}

// Answers a request of the page's own schemes with `body`: 200, its type,
// and the headers given after Content-Type.
void finish_with_body(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
                      std::initializer_list<std::pair<const char*, const char*>> headers) {
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* sent = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(sent, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : headers) soup_message_headers_append(sent, name, value);
    webkit_uri_scheme_response_set_http_headers(response, sent);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = app_config::embedded_assets().serve(path ? path : "/", page_policy());
    if (!served) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, served.error().display().c_str());
    if (served->content_security_policy) {
        finish_with_body(request, std::move(served->body), served->content_type,
                         {{"Content-Security-Policy", served->content_security_policy->c_str()}});
    } else {
        finish_with_body(request, std::move(served->body), served->content_type, {});
    }
}

// Hands a fetched image (or its failure) to the request it answers, on the
// main loop; nothing is answered once the window is gone.
void answer_image_request(WebKitURISchemeRequest* request, GCancellable* alive, Result<net::FetchedImage> image) {
    struct Answer {
        WebKitURISchemeRequest* request;
        GCancellable* alive;
        Result<net::FetchedImage> image;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* answer = static_cast<Answer*>(data);
            if (g_cancellable_is_cancelled(answer->alive)) return G_SOURCE_REMOVE;
            if (!answer->image) {
                finish_with_error(answer->request, G_IO_ERROR_FAILED, "image refusée");
                return G_SOURCE_REMOVE;
            }
            const std::string origin(kPageOrigin);
            finish_with_body(answer->request, std::move(answer->image->body), answer->image->content_type,
                             {{"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "default-src 'none'; sandbox"},
                              {"Access-Control-Allow-Origin", origin.c_str()}});
            return G_SOURCE_REMOVE;
        },
        new Answer{request, alive, std::move(image)},
        [](gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            g_object_unref(answer->request);
            g_object_unref(answer->alive);
            delete answer;
        });
}

}  // namespace

struct GtkShell::Impl {
    GtkShell* owner = nullptr;
    bool page_shown = false;
    bool setup_failed = false;
    GtkShellOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TraySpec tray;
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    std::unique_ptr<DevControl> dev_control;
    WebKitUserScript* bridge = nullptr;
    // The key the current page's bridge presents, and the one the script
    // handed to the next document holds until that document commits.
    std::string page_key;
    std::string pending_key;
    // Development builds: one foreign address the control socket asked to show.
    std::string dev_foreign_page;
    PageFeed feed;
    guint feed_timer = 0;  // the next batch's rest, while it lasts
    // Cancelled with the window: a batch still running then reports to no one.
    GCancellable* cancellable = g_cancellable_new();
    // The size last asked with set_window_size until the window reaches it:
    // GTK resizes later, and centring in between must use the coming size.
    std::optional<std::pair<int, int>> asked_size;
    gulong resolution_handler = 0;

    // The sizes the page last asked, in its CSS pixels, to ask again when the
    // desktop's text scale changes.
    std::pair<int, int> page_size;
    std::pair<int, int> page_min_size;

    double scale() const { return window ? gtk_widget_get_scale_factor(window) : 1.0; }

    // WebKit zooms the page by the desktop's text scale (the resolution GDK
    // reports, Xft.dpi or GDK_DPI_SCALE, over 96 dpi) on top of the view's
    // own zoom level, and reports a zoom level of 1 all the same. The page
    // sizes the window in its CSS pixels: a window sized as asked shows the
    // page half its width at 200 % text.
    double page_zoom() const {
        double zoom = view ? webkit_web_view_get_zoom_level(view) : 1.0;
        GdkScreen* screen = window ? gtk_widget_get_screen(window) : gdk_screen_get_default();
        const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
        if (dpi > 0) zoom *= dpi / 96.0;
        return zoom > 0.1 && zoom < 10 ? zoom : 1.0;
    }
    // The work area of the window's monitor (else the primary one), in GTK's pixels.
    std::optional<GdkRectangle> work_area() const {
        if (!window) return std::nullopt;
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkWindow* own = gtk_widget_get_window(window);
        GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width <= 0 || area.height <= 0) return std::nullopt;
        return area;
    }
    // A size of the page's CSS pixels as the window's, held inside the work
    // area: past it the page gets a smaller viewport and scrolls.
    std::pair<int, int> window_size_for(std::pair<int, int> css) const {
        const double zoom = page_zoom();
        int width = static_cast<int>(std::lround(css.first * zoom));
        int height = static_cast<int>(std::lround(css.second * zoom));
        if (const auto area = work_area()) {
            width = std::min(width, area->width);
            height = std::min(height, area->height);
        }
        return {std::max(width, 1), std::max(height, 1)};
    }
    void apply_min_size() {
        const auto [width, height] = window_size_for(page_min_size);
        GdkGeometry hints{};
        hints.min_width = width;
        hints.min_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    void apply_size() {
        const auto [width, height] = window_size_for(page_size);
        // A window that is not resizable keeps its default size and ignores
        // gtk_window_resize, so the default moves with the asked size.
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_resize(GTK_WINDOW(window), width, height);
        int now_width = 0, now_height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &now_width, &now_height);
        if (now_width == width && now_height == height) asked_size.reset();
        else asked_size = std::pair{width, height};
    }
    // The player changed the desktop's text scale: the page's sizes are asked again.
    static void on_resolution(GdkScreen*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->window) return;
        self->apply_min_size();
        self->apply_size();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        return self->owner->fire_window_event({std::string(main_window_label), WindowEventKind::CloseRequested});
    }
    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->resolution_handler)
            g_signal_handler_disconnect(gtk_widget_get_screen(widget), self->resolution_handler);
        self->resolution_handler = 0;
        self->window = nullptr;
        self->view = nullptr;
        self->owner->fire_window_event({std::string(main_window_label), WindowEventKind::Destroyed});
        // The last window is gone: the application exits.
        self->owner->exit(0);
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->asked_size && self->asked_size->first == event->width && self->asked_size->second == event->height)
            self->asked_size.reset();
        return FALSE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Impl*>(data)->owner->fire_window_event({std::string(main_window_label), WindowEventKind::Focused});
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Impl*>(data)->owner->fire_window_event({std::string(main_window_label), WindowEventKind::Blurred});
        return FALSE;
    }

    static void reply_refused(WebKitScriptMessageReply* reply, JSCValue* message, std::string_view text) {
        const Json envelope{{"ok", false}, {"value", std::string(text)}};
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.dump().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        char* text = jsc_value_to_string(message);
        auto [call, key] = read_bridge_message(text ? text : "");
        g_free(text);
        // Every frame of every page can post to the handler: only the key of
        // the launcher's own top page, loaded now, lets a call through.
        const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
        if (!uri || !is_own_page(uri) || !same_key(key, self->page_key)) {
            log::warn(kTarget, "bridge call refused: not from the launcher's own page",
                      {{"command", call.name.substr(0, 64)}, {"page", origin_of(uri ? uri : "")}});
            reply_refused(reply, message, "refused: the calling page is not the launcher's");
            return TRUE;
        }
        call.window_label = std::string(main_window_label);
        JSCContext* js = jsc_value_get_context(message);
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        self->owner->invoke_from_page(call, true, [self, reply, js](ipc::Answer answer) {
            auto reply_text = std::make_shared<std::string>(ipc::bridge_reply_text(answer));
            self->owner->post([reply, js, reply_text] {
                JSCValue* value = jsc_value_new_string(js, reply_text->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
        return TRUE;
    }

    // A warning or error of the page, for the launcher's log: only from the
    // launcher's own top page, with its key (see page_log.hpp).
    static void on_page_log(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
        if (!uri || !is_own_page(uri)) return;
        char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        const auto line = read_page_log(text ? text : "", self->page_key);
        g_free(text);
        if (line) write_page_log(*line);
    }

    // A fresh key for the next document of the launcher's page.
    void install_bridge() {
        pending_key = new_bridge_key();
        if (bridge) {
            webkit_user_content_manager_remove_script(content, bridge);
            webkit_user_script_unref(bridge);
        }
        bridge = webkit_user_script_new(bridge_script(pending_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgePages, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
    }

    // The script of a document is fixed when its load starts: the key changes
    // there, and becomes the page's key once that document commits. A load
    // that never commits (refused, failed) leaves the current page its key.
    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            self->install_bridge();
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(web_view);
            self->page_key = uri && is_own_page(uri) ? self->pending_key : std::string();
        } else if (event == WEBKIT_LOAD_FINISHED && !self->page_shown && !self->setup_failed) {
            const char* uri = webkit_web_view_get_uri(web_view);
            if (!uri || !is_own_page(uri) || self->page_key.empty()) return;
            self->page_shown = true;
            self->owner->fire_run_event(RunEvent::PageShown);
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
            const std::string shown = uri ? uri : "";
            const bool main = webkit_response_policy_decision_is_main_frame_main_resource(response);
            if (main && !self->dev_foreign_page.empty() && shown == self->dev_foreign_page) {
                self->dev_foreign_page.clear();
                return FALSE;
            }
            if (response_allowed(shown, main)) return FALSE;
            log::warn(kTarget, "page refused: the view shows only the launcher's own page",
                      {{"page", origin_of(shown)}});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        if (!self->dev_foreign_page.empty() && target == self->dev_foreign_page) return FALSE;
        const auto verdict = decide_navigation({.uri = target,
                                                .user_gesture = webkit_navigation_action_is_user_gesture(action) != 0,
                                                .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION},
                                               frame_origins());
        if (verdict == Navigation::Load) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (verdict == Navigation::OpenOutside && self->options.opener) {
            if (auto opened = ipc::open_url(*self->options.opener, target); !opened)
                log::warn(kTarget, "link not opened", {{"error", opened.error().display()}});
        } else {
            log::warn(kTarget, "navigation refused: the view shows only the launcher's own page",
                      {{"page", origin_of(target)}});
        }
        return TRUE;
    }

    // Sends the next batch of queued events to the page in one call; the next
    // batch leaves when the page has taken this one and rested a little. The
    // batch travels as a string and the page reads it with JSON.parse, much
    // faster than compiling it as a script.
    void flush_feed() {
        feed_timer = 0;
        auto next = feed.take(std::chrono::steady_clock::now());
        if (next.later) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*next.later - std::chrono::steady_clock::now());
            feed_timer = g_timeout_add(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1)),
                                       on_feed_timer, this);
            return;
        }
        if (!next.batch) return;
        auto& batch = next.batch;
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        // Events are the launcher's page's only: another page gets none.
        if (!uri || !is_own_page(uri) || !is_valid_utf8(*batch)) {
            feed.discard();
            return;
        }
        // The batch's own buffer backs the argument: no copy, and no second
        // validation of text checked just above.
        auto* text = new std::string(std::move(*batch));
        GVariant* argument = g_variant_new_from_data(
            G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
            [](gpointer p) { delete static_cast<std::string*>(p); }, text);
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "batch", argument);
        // The view reads the arguments during the call but never takes their
        // floating reference: held and dropped here, or every batch would stay.
        GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
        webkit_web_view_call_async_javascript_function(view, kDeliverBatch, -1, held, nullptr, nullptr, cancellable,
                                                       on_feed_evaluated, this);
        g_variant_unref(held);
    }
    static constexpr const char* kDeliverBatch =
        "if (window.__TOLVAN__) window.__TOLVAN__.__emitBatch(JSON.parse(batch)); return true;";
    static void on_feed_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) return;
        static_cast<Impl*>(data)->flush_feed();
    }
    static gboolean on_feed_timer(gpointer data) {
        static_cast<Impl*>(data)->flush_feed();
        return G_SOURCE_REMOVE;
    }

    static void on_image_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        g_object_ref(request);
        g_object_ref(self->cancellable);
        auto answer = [request, alive = self->cancellable](Result<net::FetchedImage> image) {
            answer_image_request(request, alive, std::move(image));
        };
        if (!self->options.images) return answer(fail(error::runtime("no image proxy")));
        self->options.images->fetch(uri ? uri : "", std::move(answer));
    }

    void create_window() {
        const auto& record = app_config::main_window();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", (options.data_dir / "webview").c_str(), "base-cache-directory",
            (options.data_dir / "webview-cache").c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_register_uri_scheme(context, kScheme, finish_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        // Remote images come through the program (shell/image_proxy.hpp).
        const std::string image_scheme(kImageScheme);
        webkit_web_context_register_uri_scheme(context, image_scheme.c_str(), on_image_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, image_scheme.c_str());
        // The skin viewer reads its texture's pixels (a cross-origin load).
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, image_scheme.c_str());

        content = webkit_user_content_manager_new();
        install_bridge();
        g_signal_connect(content, "script-message-with-reply-received::tolvan", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvan", nullptr);
        g_signal_connect(content, "script-message-received::tolvanLog", G_CALLBACK(on_page_log), this);
        webkit_user_content_manager_register_script_message_handler(content, "tolvanLog");

        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, record.devtools);
        // Off: a frame of the embedded video host would reach the clipboard
        // without a click. The page's own copies follow a click, which WebKit
        // lets through.
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        const GdkRGBA background{record.background.r / 255.0, record.background.g / 255.0, record.background.b / 255.0,
                                 record.background.a / 255.0};
        webkit_web_view_set_background_color(view, &background);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(record.title).c_str());
        page_size = {record.width, record.height};
        page_min_size = {record.min_width, record.min_height};
        const auto [width, height] = window_size_for(page_size);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        apply_min_size();
        gtk_window_set_resizable(GTK_WINDOW(window), record.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), record.decorations);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        const auto& icon = app_config::default_window_icon();
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, app_config::icon_size,
                                     app_config::icon_size, app_config::icon_size * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
        resolution_handler =
            g_signal_connect(gtk_widget_get_screen(window), "notify::resolution", G_CALLBACK(on_resolution), this);
    }
};

// ---- construction -------------------------------------------------------------

GtkShell::GtkShell(GtkShellOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    m_impl->options = std::move(options);
}

GtkShell::~GtkShell() {
    m_impl->dev_control.reset();
    g_cancellable_cancel(m_impl->cancellable);
    if (m_impl->feed_timer) g_source_remove(m_impl->feed_timer);
    if (m_impl->window) gtk_widget_destroy(m_impl->window);
    g_object_unref(m_impl->cancellable);
    if (m_impl->bridge) webkit_user_script_unref(m_impl->bridge);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return fail(error::runtime("cannot open a display for the window"));
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

// ---- main window ----------------------------------------------------------------

// After a failed set-up the window stays hidden, whatever its page asks.
#define TOLVAN_NEED_WINDOW()                                                    \
    if (!m_impl->window) return fail(error::runtime("window not found: main")); \
    if (m_impl->setup_failed) return fail(error::runtime("the launcher did not start: its window stays hidden"))

bool GtkShell::has_main_window() const { return m_impl->window != nullptr; }

Result<void> GtkShell::show_window() {
    TOLVAN_NEED_WINDOW();
    gtk_widget_show(m_impl->window);
    return {};
}

Result<void> GtkShell::hide_window() {
    TOLVAN_NEED_WINDOW();
    gtk_widget_hide(m_impl->window);
    return {};
}

Result<void> GtkShell::unminimize_window() {
    TOLVAN_NEED_WINDOW();
    gtk_window_deiconify(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void> GtkShell::focus_window() {
    TOLVAN_NEED_WINDOW();
    gtk_window_present(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void> GtkShell::minimize_window() {
    TOLVAN_NEED_WINDOW();
    gtk_window_iconify(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void> GtkShell::toggle_maximize_window() {
    TOLVAN_NEED_WINDOW();
    if (gtk_window_is_maximized(GTK_WINDOW(m_impl->window))) gtk_window_unmaximize(GTK_WINDOW(m_impl->window));
    else gtk_window_maximize(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void> GtkShell::close_window() {
    TOLVAN_NEED_WINDOW();
    gtk_window_close(GTK_WINDOW(m_impl->window));
    return {};
}

Result<void> GtkShell::set_window_size(int width, int height) {
    TOLVAN_NEED_WINDOW();
    m_impl->page_size = {width, height};
    m_impl->apply_size();
    return {};
}

Result<void> GtkShell::set_window_min_size(int width, int height) {
    TOLVAN_NEED_WINDOW();
    m_impl->page_min_size = {width, height};
    m_impl->apply_min_size();
    return {};
}

Result<void> GtkShell::set_window_resizable(bool resizable) {
    TOLVAN_NEED_WINDOW();
    gtk_window_set_resizable(GTK_WINDOW(m_impl->window), resizable);
    return {};
}

Result<void> GtkShell::start_dragging() {
    TOLVAN_NEED_WINDOW();
    GdkDisplay* display = gtk_widget_get_display(m_impl->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_impl->window), 1, x, y, gtk_get_current_event_time());
    return {};
}

Result<std::optional<Rect>> GtkShell::primary_monitor() {
    TOLVAN_NEED_WINDOW();
    GdkDisplay* display = gtk_widget_get_display(m_impl->window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::optional<Rect>{};
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return std::optional<Rect>(
        Rect{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale});
}

Result<Rect> GtkShell::window_outer_rect() {
    TOLVAN_NEED_WINDOW();
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(m_impl->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(m_impl->window), &width, &height);
    if (m_impl->asked_size) std::tie(width, height) = *m_impl->asked_size;
    const int scale = gtk_widget_get_scale_factor(m_impl->window);
    return Rect{x * scale, y * scale, width * scale, height * scale};
}

Result<void> GtkShell::move_window(int x, int y) {
    TOLVAN_NEED_WINDOW();
    const int scale = gtk_widget_get_scale_factor(m_impl->window);
    gtk_window_move(GTK_WINDOW(m_impl->window), x / scale, y / scale);
    return {};
}

#undef TOLVAN_NEED_WINDOW

// ---- tray -------------------------------------------------------------------------

bool GtkShell::tray_shown() { return m_impl->indicator && tray_host_present(); }

Result<void> GtkShell::create_tray(TraySpec spec) {
    if (spec.icon_rgba.empty() || spec.icon_size <= 0) return fail(error::runtime("default window icon missing"));
    // The indicator takes its icon from a file: the default window icon, written once.
    const auto icon_dir = m_impl->options.data_dir / "tray";
    TRY(create_private_dirs(icon_dir));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size,
                                                 spec.icon_size, spec.icon_size * 4, nullptr, nullptr);
    GError* error = nullptr;
    const auto icon_path = icon_dir / "tolvan-launcher.png";
    const gboolean saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(error::runtime("tray icon: " + text));
    }

    m_impl->tray = std::move(spec);
    m_impl->indicator = app_indicator_new_with_path(m_impl->tray.id.c_str(), "tolvan-launcher",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!m_impl->indicator) return fail(error::runtime("tray could not be created"));
    app_indicator_set_title(m_impl->indicator, m_impl->tray.tooltip.c_str());
    m_impl->menu = gtk_menu_new();
    for (const auto& item : m_impl->tray.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_object_set_data_full(G_OBJECT(entry), "tolvan-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                             auto* self = static_cast<Impl*>(data);
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "tolvan-id"));
                             if (id && self->tray.on_menu) self->tray.on_menu(id);
                         }),
                         m_impl.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(m_impl->menu), entry);
        // Indicators deliver no left click; a middle click opens the launcher instead.
        if (item.id == "tray_open") app_indicator_set_secondary_activate_target(m_impl->indicator, entry);
    }
    gtk_widget_show_all(m_impl->menu);
    app_indicator_set_menu(m_impl->indicator, GTK_MENU(m_impl->menu));
    app_indicator_set_status(m_impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

// ---- dialogs ------------------------------------------------------------------------

namespace {

// GTK sizes a file chooser by its font, counting a scaled desktop text twice:
// at 200 % it asks about 4300x3200 pixels, centred on the launcher, and its
// buttons lie off the screen. Such a dialog is brought back inside the work
// area, centred there; one that fits is left where GTK put it.
void fit_inside(GtkWindow* dialog, const GdkRectangle& area) {
    int width = 0, height = 0;
    gtk_window_get_size(dialog, &width, &height);
    if (width <= area.width && height <= area.height) return;
    width = std::min(width, area.width * 9 / 10);
    height = std::min(height, area.height * 9 / 10);
    gtk_window_resize(dialog, width, height);
    gtk_window_move(dialog, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace

// A modal chooser answered through its response signal. gtk_dialog_run() would
// run a nested main loop inside the web view's script-message handler the
// bridge call comes from: WebKit then dispatches the page's next messages and
// paints re-entrantly, which it does not support. The chooser also opens from
// the loop itself, after that handler has returned.
void GtkShell::pick_folder(const std::string& title, PickedFolder done) {
    post([this, title, done = std::move(done)]() mutable {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Choisir un dossier" : title.c_str(),
                                                        m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr,
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Annuler",
                                                        GTK_RESPONSE_CANCEL, "Choisir", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // Owned by the signal's closure; emptied by the first answer.
        auto* held = new PickedFolder(std::move(done));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* chooser, gint response, gpointer data) {
                auto& answer = *static_cast<PickedFolder*>(data);
                if (!answer) return;
                std::optional<std::string> picked;
                if (response == GTK_RESPONSE_ACCEPT) {
                    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                    if (name) picked = name;
                    g_free(name);
                }
                const PickedFolder reply = std::exchange(answer, nullptr);
                gtk_widget_destroy(GTK_WIDGET(chooser));
                reply(std::move(picked));
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<PickedFolder*>(data); }, GConnectFlags(0));
        gtk_widget_show(dialog);
        if (const auto area = m_impl->work_area()) fit_inside(GTK_WINDOW(dialog), *area);
    });
}

// ---- plug-in commands ---------------------------------------------------------------

void GtkShell::run_plugin_command(std::string_view plugin, std::string_view command, const Json& args,
                                  BridgeResolver resolve) {
    if (plugin == "autostart" && m_impl->options.autostart) {
        auto& autostart = *m_impl->options.autostart;
        auto answer = [&](const Result<void>& done) {
            resolve(done ? ipc::Answer::ok(nullptr) : ipc::Answer::refused(done.error().display()));
        };
        if (command == "is_enabled") {
            auto enabled = autostart.is_enabled();
            return resolve(enabled ? ipc::Answer::ok(*enabled) : ipc::Answer::refused(enabled.error().display()));
        }
        if (command == "enable") return answer(autostart.enable());
        if (command == "disable") return answer(autostart.disable());
    }
    Shell::run_plugin_command(plugin, command, args, std::move(resolve));
}

// ---- events and the loop --------------------------------------------------------------

void GtkShell::deliver_to_page(std::string_view event, const Json& payload) {
    if (m_impl->feed.push(event, payload)) post([this] { m_impl->flush_feed(); });
}

void GtkShell::deliver_pending_to_page(std::string_view event, std::shared_ptr<PendingReport> report) {
    if (m_impl->feed.push_pending(event, std::move(report))) post([this] { m_impl->flush_feed(); });
}

void GtkShell::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // An exception must not unwind through the toolkit's loop.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                log::error(kTarget, "main-loop task failed", {{"error", e.what()}});
            } catch (...) {
                log::error(kTarget, "main-loop task failed", {{"error", "unknown exception"}});
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::exit(int code) {
    if (m_impl->exit_requested.exchange(true)) return;
    m_impl->exit_code.store(code);
    post([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void GtkShell::show_fatal(const LauncherError& error) {
    Shell::show_fatal(error);
    // The dialog's loop would go on loading the page: a launcher that did
    // not start shows no page behind its reason, and its page never counts
    // as shown (a version on trial would pass).
    m_impl->setup_failed = true;
    if (m_impl->view) webkit_web_view_stop_loading(m_impl->view);
    if (m_impl->window) gtk_widget_hide(m_impl->window);
    if (m_impl->options.show_start_failure) m_impl->options.show_start_failure(setup_failure_text(error));
}

int GtkShell::run() {
    m_impl->create_window();
    // The web process starts and reads the page while the application sets
    // up; the page's calls and the served files wait for the loop below.
    webkit_web_view_load_uri(m_impl->view, (std::string(kPageUrl) + "index.html").c_str());
    if (auto ready = run_setup(); !ready) return fatal_setup_failure(ready.error());
    fire_run_event(RunEvent::Ready);
#ifdef TOLVAN_DEV
    if (const char* control = std::getenv("TOLVAN_DEV_CONTROL"); control && *control)
        m_impl->dev_control = start_dev_control(
            control, *this,
            [this](std::string js, DevControl::Reply reply) {
                if (!m_impl->view) return reply(false, "no view");
                auto* held = new DevControl::Reply(std::move(reply));
                webkit_web_view_evaluate_javascript(
                    m_impl->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<DevControl::Reply> done(static_cast<DevControl::Reply*>(data));
                        GError* error = nullptr;
                        JSCValue* value =
                            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                        if (!value) {
                            (*done)(false, error ? error->message : "evaluation failed");
                            if (error) g_error_free(error);
                            return;
                        }
                        char* json = jsc_value_to_json(value, 0);
                        (*done)(true, json ? json : "null");
                        g_free(json);
                        g_object_unref(value);
                    },
                    held);
            },
            [this](const std::string& item) {
                if (m_impl->tray.on_menu) m_impl->tray.on_menu(item);
            },
            [this](const std::string& url) {
                if (!m_impl->view) return;
                m_impl->dev_foreign_page = url;
                webkit_web_view_load_uri(m_impl->view, url.c_str());
            });
#endif
    if (!m_impl->exit_requested.load()) gtk_main();
    const int code = m_impl->exit_code.load();
    fire_run_event(RunEvent::ExitRequested, code);
    fire_run_event(RunEvent::Exit);
    return code;
}

}  // namespace tolvan::shell
