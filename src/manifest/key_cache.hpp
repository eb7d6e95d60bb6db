#pragma once

// The backend's signing-key set (/.well-known/tolvan-keys.json), kept in
// memory for an hour. Only Ed25519 keys in the raw32 format are kept.
//
// No trust decision of this program rests on it: manifests and mods are
// verified with the compiled-in keys (signature.hpp). The set is read and
// answered as the backend publishes it, for diagnostics and tools.
//
// Safe from any thread; the lock is never held across the request.

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/fetch.hpp"
#include "manifest/signature.hpp"

namespace tolvan::manifest {

// One published key (also readable as a five-element array in member order).
struct TolvanKey {
    std::string use;  // "manifest-signing", "mod-signing"
    std::string alg;
    std::string kid;
    std::string public_key;
    std::string public_key_format;

    [[nodiscard]] static Result<TolvanKey> deserialize(const json::Value& v);
};

// The key-set document: {"keys":[...]} (or a one-element array holding the list).
struct KeysResponse {
    std::vector<TolvanKey> keys;

    [[nodiscard]] static Result<KeysResponse> deserialize(const json::Value& v);
};

inline constexpr std::string_view kKeySetPath = "/.well-known/tolvan-keys.json";

class KeyCache {
public:
    // A set stays fresh for this long after it was stored (exactly 3600 s still is).
    static constexpr std::chrono::seconds kFreshFor{3600};

    explicit KeyCache(Clock& clock) : m_clock(clock) {}

    // The key of the first entry with this use (and key id, when given), the
    // set fetched again when none is cached or it is stale. Fails with the
    // request's error or Json (cache unchanged), InvalidSignature when a kept
    // key is not valid base64 of a 32-byte Ed25519 point (cache unchanged) or
    // when no entry matches, Internal "no keys" when nothing is cached.
    [[nodiscard]] Result<PublicKey> find_key(Backend& backend, std::string_view use,
                                             std::optional<std::string_view> kid = std::nullopt);

private:
    struct Entry {
        TolvanKey key;
        PublicKey public_key;
    };
    struct Cached {
        std::vector<Entry> entries;
        Clock::Instant fetched_at;
    };
    [[nodiscard]] Result<std::vector<Entry>> fetch(Backend& backend) const;

    Clock& m_clock;
    mutable std::shared_mutex m_mutex;
    std::optional<Cached> m_cached;
};

}  // namespace tolvan::manifest
