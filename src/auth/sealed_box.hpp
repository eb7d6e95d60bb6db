#pragma once

// One named file of sealed secret data (the secret box) as the sign-in uses
// it: the box "session" keeps the signed-in session, the box "oauth_pending"
// the sign-in flow record. The secret box itself (encryption, key store,
// cross-process lock) implements this; tests use an in-memory box.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::auth {

class SealedBox {
public:
    virtual ~SealedBox() = default;
    // Replaces the whole content of the box.
    [[nodiscard]] virtual Result<void> seal(std::string_view plaintext) = 0;
    // The content; nothing when the box file is absent or empty.
    [[nodiscard]] virtual Result<std::optional<std::string>> unseal() = 0;
    // Deletes the box file; a missing file is no failure.
    [[nodiscard]] virtual Result<void> remove() = 0;
    // Whether a seal could be written now (a probe that writes nothing of
    // the content): fails as the write would, with the OS cause.
    [[nodiscard]] virtual Result<void> check_writable() { return {}; }
};

}  // namespace tolvan::auth
