#include "platform/keystore.hpp"

#include <cstdlib>
#include <filesystem>

#include <libsecret/secret.h>

namespace tolvan::platform {
namespace {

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

class SecretServiceKeyStore final : public KeyStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        const std::string s(service), a(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                    a.c_str(), nullptr);
        if (error) return fail(error::runtime(take_message(error)));
        if (!secret) return std::optional<std::string>();
        std::string out(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(out));
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        if (!session_bus_present()) return fail(error::runtime("no session bus for the Secret Service"));
        const std::string s(service), a(account), value(secret);
        const std::string label = "Tolvan Launcher (" + a + ")";
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "service", s.c_str(),
                                                       "account", a.c_str(), nullptr);
        if (error) return fail(error::runtime(take_message(error)));
        if (!ok) return fail(error::runtime("the Secret Service refused the secret"));
        return {};
    }
};

}  // namespace

std::unique_ptr<KeyStore> make_system_keystore() { return std::make_unique<SecretServiceKeyStore>(); }

}  // namespace tolvan::platform
