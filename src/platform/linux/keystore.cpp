#include "platform/keystore.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <functional>
#include <thread>

#include <libsecret/secret.h>

#include "core/rt.hpp"

namespace tolvan::platform {
namespace {

constexpr const char* kLockedCode = "KEYSTORE_LOCKED";
constexpr const char* kUnansweredCode = "KEYSTORE_UNANSWERED";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.tolvan.launcher.SecretBox",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Whether a session bus can be reached without autolaunching one.
bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
    }
    return false;
}

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Runs a Secret Service call on a thread of its own and waits for it until
// the deadline passes or `stop` is requested. Then the call's cancellable is
// cancelled (which dismisses a prompt) and the caller goes on without waiting
// further: libsecret does not always end a call cancelled during a prompt, so
// the thread is left to end whenever it does, holding only its own data.
template <typename T>
std::optional<T> within(std::optional<std::chrono::milliseconds> limit, std::stop_token stop,
                        std::function<T(GCancellable*)> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancellable = g_cancellable_new();
    g_object_ref(cancellable);
    rt::spawn_detached("secret-service", [shared, cancellable, work = std::move(work)] {
        T value = work(cancellable);
        g_object_unref(cancellable);
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(value));
        shared->cv.notify_all();
    });
    std::optional<T> out;
    {
        std::unique_lock lock(shared->mutex);
        auto done = [&] { return shared->result.has_value(); };
        if (limit)
            shared->cv.wait_for(lock, stop, *limit, done);
        else
            shared->cv.wait(lock, stop, done);
        if (shared->result) out = std::move(shared->result);
    }
    if (!out) g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return out;
}

// The items holding (service, account), locked ones included; none is unlocked
// or loaded by this search, so it never prompts.
struct Found {
    std::optional<std::string> secret;
    bool locked = false;
};

Result<Found> search(SecretService* service, const std::string& s, const std::string& a, GCancellable* cancellable) {
    GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              cancellable, &error);
    g_hash_table_unref(attributes);
    if (error) return fail(error::runtime(take_message(error)));
    Found found;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        if (!found.secret && text) found.secret = std::string(text, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

class SecretServiceKeyStore final : public KeyStore {
public:
    explicit SecretServiceKeyStore(KeyStoreOptions options) : m_options(options) {}

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        using Answer = Result<Found>;
        auto answer = within<Answer>(m_options.deadline, {},
                                     [s = std::string(service), a = std::string(account)](GCancellable* cancel) -> Answer {
                                         auto connected = connect(cancel);
                                         if (!connected) return fail(std::move(connected.error()));
                                         auto found = search(*connected, s, a, cancel);
                                         g_object_unref(*connected);
                                         return found;
                                     });
        if (!answer) return fail(timed_out());
        if (!*answer) return fail(std::move(answer->error()));
        if ((*answer)->secret) return std::optional<std::string>(std::move((*answer)->secret));
        if ((*answer)->locked) return fail(keystore_locked("the Secret Service holds the secret in a locked collection"));
        return std::optional<std::string>();
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        if (m_writes_given_up.load())
            return fail(error::runtime("the Secret Service did not answer an earlier write in time"));
        // Storing may prompt (a default collection to create or unlock): the
        // deadline dismisses a prompt nobody answers.
        auto answer = within<Result<void>>(
            m_options.deadline, {},
            [s = std::string(service), a = std::string(account), value = std::string(secret)](GCancellable* cancel) -> Result<void> {
                const std::string label = "Tolvan Launcher (" + a + ")";
                GError* error = nullptr;
                const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                               value.c_str(), cancel, &error, "service", s.c_str(),
                                                               "account", a.c_str(), nullptr);
                if (error) return fail(error::runtime(take_message(error)));
                if (!ok) return fail(error::runtime("the Secret Service refused the secret"));
                return {};
            });
        if (!answer) {
            m_writes_given_up.store(true);
            return fail(timed_out());
        }
        return std::move(*answer);
    }

    Result<void> unlock(std::string_view service, std::string_view account, std::stop_token stop) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        auto answer = within<Result<bool>>(
            std::nullopt, stop, [s = std::string(service), a = std::string(account)](GCancellable* cancel) -> Result<bool> {
                auto connected = connect(cancel);
                if (!connected) return fail(std::move(connected.error()));
                GHashTable* attributes =
                    secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
                GError* error = nullptr;
                // With UNLOCK the search shows the desktop's unlock prompt for
                // a locked item and waits for the person's answer.
                GList* items = secret_service_search_sync(
                    *connected, schema(), attributes,
                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancel, &error);
                g_hash_table_unref(attributes);
                g_object_unref(*connected);
                bool readable = false;
                for (GList* l = items; l; l = l->next)
                    readable = readable || !secret_item_get_locked(static_cast<SecretItem*>(l->data));
                g_list_free_full(items, g_object_unref);
                if (error) return fail(error::runtime(take_message(error)));
                return readable;
            });
        if (!answer) return fail(error::cancelled());
        if (!*answer) return fail(std::move(answer->error()));
        if (!**answer) return fail(keystore_locked("the unlock prompt was dismissed"));
        return {};
    }

private:
    static Result<SecretService*> connect(GCancellable* cancel) {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error);
        if (!service) return fail(error::runtime(take_message(error)));
        return service;
    }

    LauncherError timed_out() const {
        return keystore_unanswered("the Secret Service did not answer within " +
                                   std::to_string(m_options.deadline.count()) + " ms");
    }

    KeyStoreOptions m_options;
    std::atomic<bool> m_writes_given_up{false};
};

}  // namespace

LauncherError keystore_locked(std::string detail) {
    return error::coded(kLockedCode, "trousseau verrouill\u00e9", std::move(detail));
}

bool is_keystore_locked(const LauncherError& error) {
    const auto* coded = error.as<errors::Coded>();
    return coded && std::strcmp(coded->code, kLockedCode) == 0;
}

LauncherError keystore_unanswered(std::string detail) {
    return error::coded(kUnansweredCode, "trousseau sans r\u00e9ponse", std::move(detail));
}

bool is_keystore_unanswered(const LauncherError& error) {
    const auto* coded = error.as<errors::Coded>();
    return coded && std::strcmp(coded->code, kUnansweredCode) == 0;
}

std::unique_ptr<KeyStore> make_system_keystore(KeyStoreOptions options) {
    return std::make_unique<SecretServiceKeyStore>(options);
}

}  // namespace tolvan::platform
