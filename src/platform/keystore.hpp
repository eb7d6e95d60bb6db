#pragma once

// The desktop's secret store (the Secret Service on Linux, through libsecret):
// small secrets kept per (service, account). The caller keeps its own
// fallback for when no store answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::platform {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The secret, or none when the store holds no such secret. Fails when the
    // store cannot be reached or answers an error.
    [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    [[nodiscard]] virtual Result<void> set(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
};

// The Secret Service of the session bus. Without a session bus every call
// fails at once (nothing is autolaunched). Blocking; thread-safe.
std::unique_ptr<KeyStore> make_system_keystore();

}  // namespace tolvan::platform
