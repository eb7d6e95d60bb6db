#pragma once

// The desktop's secret store (the Secret Service on Linux, through libsecret):
// small secrets kept per (service, account). The caller keeps its own
// fallback for when no store answers.
//
// Three answers must stay apart: the secret, no such secret, and a secret the
// store holds but cannot hand over now (its collection is locked). The last
// is a failure that `is_keystore_locked` recognises: a caller that took it for
// "no secret" would make a second key and lose what the first one sealed.
// A store that did not answer in time (`is_keystore_unanswered`) may hold
// the secret too.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tolvan::platform {

// The failure of a store that holds the secret locked.
LauncherError keystore_locked(std::string detail);
bool is_keystore_locked(const LauncherError& error);
// The failure of a store that did not answer within its deadline.
LauncherError keystore_unanswered(std::string detail);
bool is_keystore_unanswered(const LauncherError& error);

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The secret, or none when the store holds no such secret. Fails with
    // `keystore_locked` when it holds one it cannot give now, otherwise when
    // the store cannot be reached or answers an error. Never shows a prompt.
    [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view service,
                                                                 std::string_view account) = 0;
    [[nodiscard]] virtual Result<void> set(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
    // Asks the desktop to unlock what holds the secret (its unlock prompt) and
    // waits for the answer, until `stop` is requested. Succeeds once the
    // secret is readable; fails when the prompt was dismissed or cannot be
    // shown. A store without locks has nothing to unlock.
    [[nodiscard]] virtual Result<void> unlock(std::string_view, std::string_view, std::stop_token) {
        return fail(error::runtime("this key store has no lock"));
    }
};

struct KeyStoreOptions {
    // The longest any call but `unlock` waits: a store that waits on a
    // prompt nobody answers (a keyring to create or unlock) is given up then.
    std::chrono::milliseconds deadline{5000};
    // The clock of that deadline; null: the system clock.
    Clock* clock = nullptr;
};

// The Secret Service of the session bus. Without a session bus every call
// fails at once (nothing is autolaunched). Blocking, each call within the
// deadline; thread-safe (every libsecret call runs on one thread of the
// store's own). Once a call ran out of time, later calls fail at once with
// `keystore_unanswered` until the service answers again (one look-up at a
// time, in the background, asks it), so several boxes wait once in all.
// A write that ran out of time is left waiting on its prompt, which the
// person may still answer (a keyring being created): until it ends, later
// writes fail at once with `keystore_unanswered`; once it ended refused (the
// prompt dismissed), they fail at once for the rest of the process rather
// than prompt again. A write that finds no collection right after the
// prompt made one (the new collection, or the alias to it, not there yet)
// is made again into the collection the alias names, a few times over a
// short wait on the store's clock, before it counts as refused.
std::unique_ptr<KeyStore> make_system_keystore(KeyStoreOptions options = {});

}  // namespace tolvan::platform
