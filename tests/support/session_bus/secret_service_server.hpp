/*
 * Acts out the making of a keyring, so that a test can follow a client through it. Requests arrive
 * on the base class's thread and go through one dispatcher: CreateCollection hands out a prompt
 * path, Prompt counts the prompt, and completing it publishes the collection and emits Completed.
 * From then on the alias can resolve, once a countdown of stale answers has run out. The prompt
 * count, the items and the state of the collection are guarded by the base's mutex, and replies
 * and signals are sent with it released.
 */
#pragma once

// A stand-in Secret Service (org.freedesktop.secrets) owned by the test on
// its private session bus, on a thread with its own main loop and its own
// connection: as much of the service as a write into a keyring that does
// not exist yet takes. Its default alias names no collection until a
// CreateCollection's prompt is answered; then it still answers a set number
// of calls through the alias as if it named none, as gnome-keyring did once
// right after such a prompt. It records each item written and each prompt.

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/session_bus/stand_in.hpp"

namespace tolvan::test {

class SecretServiceServer : public StandIn {
public:
    // Set at construction and not changed later, so the server's thread can read it without the
    // lock.
    struct Options {
        // The error a call through an alias that names no collection gets,
        // with gnome-keyring's message for it.
        std::string no_collection_error = "org.freedesktop.DBus.Error.UnknownMethod";
        // Calls through the alias (a write, a look-up of the alias) that
        // still find no collection once the prompt made it.
        int stale_after_prompt = 1;
        // The prompt waits for answer() rather than answering at once.
        bool held = false;
    };
    // The server assigns `path`; the rest comes from the client's write. As `attributes` is a map,
    // a key sent twice keeps its last value.
    struct Item {
        std::string path, label, secret;
        std::map<std::string, std::string> attributes;
    };

    explicit SecretServiceServer(Options options) : m_options(std::move(options)) {
        // The thread starts only after the members below have their initial values, because `open`
        // writes some of them straight away.
        start([this] { open(); }, [this] { close(); });
    }
    // Must come before the members are destroyed: calls still being handled, and then `close`, use
    // them.
    ~SecretServiceServer() { stop(); }

    // Counts calls of Prompt, not of CreateCollection: a client that asks for a collection but
    // never starts its prompt leaves this unchanged.
    int prompts() {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }
    // A copy in the order of writing, complete with the secrets as received.
    std::vector<Item> items() {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    // Waits up to `timeout` for the `count`th prompt.
    bool wait_for_prompts(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        // Prompts already counted satisfy this at once. With `held` set, wait here for prompt 1
        // before calling `answer`, which has no effect while no prompt has been counted.
        return m_changed.wait_for(lock, timeout, [&] { return m_prompts >= count; });
    }
    // The person answers the held prompt: the collection is made.
    void answer() {
        // Hands the work to the server's thread and does not wait for it, so the collection may
        // not exist yet when this returns.
        in_loop([this] { complete_prompt(); });
    }

    // The collection's own path, as against the alias. It is exported only when the prompt
    // completes, and item paths are built under it.
    static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/Default_5fkeyring";

private:
    static constexpr const char* kRoot = "/org/freedesktop/secrets";
    // Exported from the start, so that a call here reaches `handle`, which picks the error to
    // send. If nothing were registered, GLib would answer with an error of its own.
    static constexpr const char* kAlias = "/org/freedesktop/secrets/aliases/default";
    static constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";
    // GLib checks calls and property reads against this description before the handlers see them,
    // so a method or property must be listed here as well as handled below.
    static constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

    void open() {
        m_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Asks for the address rather than for the shared connection: `release` closes what it is
        // given, which would cut off other users of a shared one.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        if (address) m_bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        g_free(address);
        // Covers both a missing address and a failed connection. No name callback will follow, so
        // the waiting constructor has to be told here.
        if (!m_bus) {
            settle(false);
            return;
        }
        // Both objects are in place before the name is requested, so a client that sees the name
        // owned can call them straight away.
        export_object(kRoot, "org.freedesktop.Secret.Service");
        export_object(kAlias, "org.freedesktop.Secret.Collection");
        // The callbacks turn the user data back into a StandIn pointer, so it has to be handed
        // over as exactly that type.
        m_owner = g_bus_own_name_on_connection(m_bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &StandIn::name_acquired, &StandIn::name_lost,
                                               static_cast<StandIn*>(this), nullptr);
    }
    // Runs on the server's thread after its loop has ended, so no handler is running at the time.
    void close() { release(m_owner, m_bus, m_info); }

    // Call it on the server's thread: GLib delivers an object's calls to the default context of
    // the thread that registered it. A path takes a given interface only once; a second
    // registration fails. The ids are not kept, so objects stay until the connection closes.
    void export_object(const std::string& path, const char* interface) {
        static const GDBusInterfaceVTable vtable = {
            &SecretServiceServer::method_call, &SecretServiceServer::get_property, nullptr, {}};
        g_dbus_connection_register_object(m_bus, path.c_str(), g_dbus_node_info_lookup_interface(m_info, interface),
                                          &vtable, this, nullptr, nullptr);
    }
    // Whether a call through the alias finds the collection now.
    bool alias_resolves() {
        // Asking changes the answer. With `stale_after_prompt` at 1, the first look-up after the
        // prompt takes the count from 1 to 0 and fails, and the second succeeds. Calls made before
        // the collection exists use up nothing, and a count of 0 or less resolves at once.
        std::lock_guard lock(m_mutex);
        if (!m_made) return false;
        if (m_stale_left <= 0) return true;
        --m_stale_left;
        return false;
    }
    void complete_prompt() {
        {
            std::lock_guard lock(m_mutex);
            // Without a prompt there is nothing to answer, and a second completion would export
            // the collection again and restart the stale count.
            if (m_made || m_prompts == 0) return;
            m_made = true;
            m_stale_left = m_options.stale_after_prompt;
        }
        // Exported before the signal, so that a client acting on Completed finds the collection
        // there.
        export_object(kCollection, "org.freedesktop.Secret.Collection");
        // FALSE means not dismissed, and the variant carries the new collection's path. With no
        // destination named, the signal goes to whoever subscribed.
        g_dbus_connection_emit_signal(m_bus, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", FALSE, g_variant_new_object_path(kCollection)), nullptr);
    }

    // Takes the properties (0) and the secret (1). The replace flag (2) is not read, so writing
    // the same attributes twice stores two items.
    void create_item(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* properties = g_variant_get_child_value(parameters, 0);
        GVariant* secret = g_variant_get_child_value(parameters, 1);
        Item item;
        const gchar* label = nullptr;
        // The label is borrowed from `properties`, so it is copied into the item before that is
        // released.
        if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label)) item.label = label;
        // Null if the property is missing or has another type; the item then has no attributes.
        GVariant* attributes =
            g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
        if (attributes) {
            GVariantIter iter;
            g_variant_iter_init(&iter, attributes);
            const gchar *key = nullptr, *value = nullptr;
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item.attributes[key] = value;
            g_variant_unref(attributes);
        }
        // The secret is a tuple of session, parameters, value and content type, so index 2 is the
        // value. As only "plain" sessions are granted, its bytes are taken as they are.
        GVariant* bytes = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
        // The length comes from the array, so a secret with zero bytes inside is kept whole.
        item.secret.assign(data, length);
        g_variant_unref(bytes);
        g_variant_unref(secret);
        g_variant_unref(properties);
        {
            std::lock_guard lock(m_mutex);
            // Numbered under the same lock as the append: the first item ends in /1, the next in
            // /2. Items are not removed, so no number comes twice.
            item.path = std::string(kCollection) + "/" + std::to_string(m_items.size() + 1);
            // Copied, not moved, since `item.path` is still needed once the lock is released.
            m_items.push_back(item);
            m_changed.notify_all();
        }
        // The item is exported before the reply, so the client can read its properties as soon as
        // it learns the path. The "/" in the reply means that no prompt is needed.
        export_object(item.path, "org.freedesktop.Secret.Item");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item.path.c_str(), "/"));
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<SecretServiceServer*>(self)->handle(path, method, parameters, invocation);
    }
    // Chooses by method name alone, which works because no two interfaces above share one. Only
    // CreateItem looks at `path`. Each branch must answer the invocation once.
    void handle(const std::string& path, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        if (method == "OpenSession") {
            const gchar* algorithm = nullptr;
            g_variant_get_child(parameters, 0, "&s", &algorithm);
            // A client that first tries an encrypted session learns from this error to fall back
            // to "plain".
            if (std::string(algorithm) != "plain") {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                           "Algorithms other than 'plain' are not supported");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                          "/org/freedesktop/secrets/session/s1"));
        } else if (method == "CreateCollection") {
            // CreateCollection may be called again, but the prompt's path can be registered only
            // once.
            if (!m_prompt_exported) export_object(kPrompt, "org.freedesktop.Secret.Prompt");
            m_prompt_exported = true;  // the server's thread only
            // "/" says that there is no collection yet; the client has to start the prompt at the
            // second path. The properties and alias it sent are not read.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPrompt));
        } else if (method == "Prompt") {
            {
                std::lock_guard lock(m_mutex);
                ++m_prompts;
                m_changed.notify_all();
            }
            // Answered before completion, so on this connection the reply to Prompt goes out ahead
            // of the Completed signal.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (!m_options.held) complete_prompt();
        } else if (method == "Dismiss") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // TRUE reports a dismissal. The state is left alone, so the collection stays unmade
            // and a later prompt can still make it.
            g_dbus_connection_emit_signal(m_bus, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                                          g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
        } else if (method == "ReadAlias") {
            // "/" is how the protocol says that the alias names nothing. This look-up uses up a
            // stale answer just as a write does.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", alias_resolves() ? kCollection : "/"));
        } else if (method == "CreateItem") {
            // The path is tested first, so a write to the collection's own path neither fails here
            // nor uses up a stale answer.
            if (path == kAlias && !alias_resolves()) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, m_options.no_collection_error.c_str(),
                    "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d");
                return;
            }
            create_item(parameters, invocation);
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // GLib takes over the returned variant, so a newly built floating one is right.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                                  const gchar* name, GError**, gpointer self) {
        return static_cast<SecretServiceServer*>(self)->property(path, interface, name);
    }
    GVariant* property(const std::string& path, const std::string& interface, const std::string& name) {
        std::lock_guard lock(m_mutex);
        if (name == "Collections") {
            // Both arrays end in null, and -1 makes GLib count up to it: one path once the
            // collection is made, otherwise an empty array.
            const gchar* made[] = {kCollection, nullptr};
            const gchar* none[] = {nullptr};
            return g_variant_new_objv(m_made ? made : none, -1);
        }
        // These hold for collections and items alike, so they are answered before any item is
        // looked up.
        if (name == "Locked") return g_variant_new_boolean(FALSE);
        if (name == "Created" || name == "Modified") return g_variant_new_uint64(1'800'000'000);
        // Stays null for the alias and the collection, whose paths match no item.
        const Item* item = nullptr;
        for (const auto& i : m_items)
            if (i.path == path) item = &i;
        // The alias and the real collection give the same answers. Past the label only "Items" is
        // left for this interface, and below, only "Attributes" for an item.
        if (interface == "org.freedesktop.Secret.Collection") {
            if (name == "Label") return g_variant_new_string("Default keyring");
            GVariantBuilder paths;
            g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
            for (const auto& i : m_items) g_variant_builder_add(&paths, "o", i.path.c_str());
            return g_variant_builder_end(&paths);
        }
        if (name == "Label") return g_variant_new_string(item ? item->label.c_str() : "");
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        if (item)
            for (const auto& [key, value] : item->attributes)
                g_variant_builder_add(&attributes, "{ss}", key.c_str(), value.c_str());
        return g_variant_builder_end(&attributes);
    }

    Options m_options;
    GDBusNodeInfo* m_info = nullptr;
    // Set in `open` and, like the prompt flag below, used on the server's thread alone, hence
    // without the lock.
    GDBusConnection* m_bus = nullptr;
    guint m_owner = 0;
    int m_prompts = 0;
    bool m_prompt_exported = false;
    // Turns true once, when a prompt completes, and does not go back.
    bool m_made = false;
    // Alias look-ups still to be refused; set on completion and counted down by `alias_resolves`.
    int m_stale_left = 0;
    std::vector<Item> m_items;
};

}  // namespace tolvan::test
