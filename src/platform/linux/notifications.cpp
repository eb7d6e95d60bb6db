#include "platform/notifications.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "core/error.hpp"

namespace tolvan::platform {
namespace {

// libnotify keeps global state: one caller at a time.
std::mutex& notify_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool ready() {
    return notify_is_initted() || notify_init("Tolvan Launcher");
}

bool server_answers() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
}

}  // namespace

std::string notification_permission() {
    std::lock_guard lock(notify_mutex());
    return ready() && server_answers() ? "granted" : "denied";
}

Result<void> show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(notify_mutex());
    if (!ready()) return fail(error::runtime("notification: libnotify could not start"));
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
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
