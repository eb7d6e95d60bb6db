/*
 * Blocking D-Bus calls made on the calling test's own thread. The base class takes one reference
 * to the process's session connection, and its generic call is the one route to the bus, so errors
 * and time limits are dealt with there. The keyring class builds its requests on top, unpacks the
 * replies and hands back plain C++ values. The connection is looked up once, at construction, so
 * the bus address has to be in place before an object is made.
 */
#pragma once

// The test's own calls on its private session bus: whether a name is owned,
// any method call; and to the gnome-keyring it started there: lock a
// collection, unlock it with its password as a login does, list its items.
// A failed call is a test failure.

#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tolvan::test {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

class SessionBus {
public:
    // GLib shares this connection across the process and adds a reference for us. If there is no
    // bus, m_bus stays null and later calls return null at once.
    SessionBus() { m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    ~SessionBus() {
        // Gives up our reference only; the connection is not closed, since others in the process
        // may share it.
        if (m_bus) g_object_unref(m_bus);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Asks the bus daemon, not the name's owner. False also stands for a call that brought no
    // reply.
    bool has_owner(const char* name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name));
        if (!reply) return false;
        // GLib writes an int-sized gboolean for "b", so a C++ bool would be too small here.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }
    // The reply (to unref), or null after a failure.
    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
        if (!m_bus) return nullptr;
        GError* error = nullptr;
        // A floating `args` is consumed by the call, so callers pass a fresh g_variant_new and do
        // not free it. No reply type is given, so each caller must unpack with the format that
        // fits the method. After 5000 ms the wait ends as an error.
        GVariant* reply = g_dbus_connection_call_sync(m_bus, dest, path, iface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

private:
    GDBusConnection* m_bus = nullptr;
};

class SecretServiceBus : public SessionBus {
public:
    bool lock(const char* collection) {
        // "^ao" reads a null-terminated array, hence the closing nullptr.
        const char* paths[] = {collection, nullptr};
        GVariant* reply = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                               "Lock", g_variant_new("(^ao)", paths));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    // What the login does: hands the keyring its password.
    bool unlock(const char* collection, const std::string& password) {
        // A secret travels inside a session, so one is opened first; with "plain" the password
        // crosses the bus unencrypted.
        GVariant* opened = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (!opened) return false;
        GVariant* output = nullptr;
        const char* session = nullptr;
        // "v" gives a reference to release, while "&o" lends a pointer into `opened`. So `opened`
        // must live until the unlock call has used `session`.
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1);
        // "@" inserts the ready-made byte arrays, and the new tuple takes over their floating
        // references.
        GVariant* reply = call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                               g_variant_new("(o(o@ay@ays))", collection, session, params, value, "text/plain"));
        g_variant_unref(output);
        g_variant_unref(opened);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    // Deletes every item of an unlocked collection (as a person does in the
    // desktop's keyring manager); the number deleted.
    int delete_items(const char* collection) {
        GVariant* items = call("org.freedesktop.secrets", collection, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Items"));
        if (!items) return 0;
        GVariant* inner = nullptr;
        // Properties.Get wraps its answer in a variant; the array of item paths is inside it.
        g_variant_get(items, "(v)", &inner);
        GVariantIter iter;
        g_variant_iter_init(&iter, inner);
        const char* path = nullptr;
        int deleted = 0;
        // The list is a snapshot, so deleting items does not disturb the loop. `path` points into
        // `inner`, which is released only afterwards.
        while (g_variant_iter_next(&iter, "&o", &path)) {
            GVariant* reply = call("org.freedesktop.secrets", path, "org.freedesktop.Secret.Item", "Delete", nullptr);
            if (!reply) continue;
            ++deleted;
            g_variant_unref(reply);
        }
        g_variant_unref(inner);
        g_variant_unref(items);
        return deleted;
    }
    // The labels of the items of a collection, locked or not.
    std::vector<std::string> item_labels(const char* collection) {
        std::vector<std::string> labels;
        GVariant* items = call("org.freedesktop.secrets", collection, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Items"));
        if (!items) return labels;
        GVariant* inner = nullptr;
        g_variant_get(items, "(v)", &inner);
        GVariantIter iter;
        g_variant_iter_init(&iter, inner);
        const char* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path)) {
            // One more round trip for each item: three items take four calls. An item whose label
            // cannot be read is left out, so the result may be shorter than the list.
            GVariant* label = call("org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"));
            if (!label) continue;
            GVariant* text = nullptr;
            g_variant_get(label, "(v)", &text);
            labels.emplace_back(g_variant_get_string(text, nullptr));
            g_variant_unref(text);
            g_variant_unref(label);
        }
        g_variant_unref(inner);
        g_variant_unref(items);
        return labels;
    }
};

}  // namespace tolvan::test
