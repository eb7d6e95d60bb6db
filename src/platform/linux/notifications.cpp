#include "platform/notifications.hpp"

#include <mutex>
#include <string_view>

#include <libnotify/notify.h>

#include "core/error.hpp"

namespace tolvan::platform {
namespace {

// libnotify keeps global state: one caller at a time.
std::mutex& notify_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool ready() { return notify_is_initted() || notify_init("Tolvan Launcher"); }

bool server_answers() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
}

// A server that draws markup in the body (bold, links, file links) would
// draw a chat message's tags too: the body is escaped for such a server and
// sent as it is to one that shows plain text, which would show the entities.
// The title (summary) is plain text for every server and is never escaped.
bool server_draws_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next)
        if (cap->data && std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

std::string escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

}  // namespace

std::string notification_permission() {
    std::lock_guard lock(notify_mutex());
    return ready() && server_answers() ? "granted" : "denied";
}

Result<void> show_notification(const std::string& title, const std::string& body, Urgency urgency) {
    std::lock_guard lock(notify_mutex());
    if (!ready()) return fail(error::runtime("notification: libnotify could not start"));
    const std::string shown_body = server_draws_markup() ? escaped(body) : body;
    NotifyNotification* notification = notify_notification_new(title.c_str(), shown_body.c_str(),
                                                               urgency == Urgency::Critical ? "dialog-error" : nullptr);
    if (urgency == Urgency::Critical) notify_notification_set_urgency(notification, NOTIFY_URGENCY_CRITICAL);
    GError* error = nullptr;
    const bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown) return {};
    std::string text = "notification: ";
    text += error && error->message ? error->message : "no notification server";
    if (error) g_error_free(error);
    return fail(error::runtime(text));
}

}  // namespace tolvan::platform
