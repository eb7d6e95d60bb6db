/*
 * Finds a published key by use and optional key id in a set held in memory. find_key judges the
 * set's age under a shared lock, downloads with no lock held, swaps the new set in whole under the
 * exclusive lock, then searches under a shared lock. Callers that see a stale set together each
 * download, and the last store stays.
 */
#include "manifest/key_cache.hpp"

#include <mutex>

namespace tolvan::json {
template <>
struct Decoder<manifest::TolvanKey> {
    static Result<void> decode(const Value& v, manifest::TolvanKey& out) {
        out = TRY(manifest::TolvanKey::deserialize(v));
        return {};
    }
};
}  // namespace tolvan::json

namespace tolvan::manifest {

Result<TolvanKey> TolvanKey::deserialize(const json::Value& v) {
    TolvanKey k;
    json::Record r(v, "struct TolvanKey", json::ArrayForm::Accepted);
    r.required("use", k.use)
        .required("alg", k.alg)
        .required("kid", k.kid)
        .required("public_key", k.public_key)
        .required("public_key_format", k.public_key_format);
    TRY(r.finish());
    return k;
}

Result<KeysResponse> KeysResponse::deserialize(const json::Value& v) {
    KeysResponse k;
    json::Record r(v, "struct KeysResponse", json::ArrayForm::Accepted);
    r.required("keys", k.keys);
    TRY(r.finish());
    return k;
}

Result<std::vector<KeyCache::Entry>> KeyCache::fetch(Backend& backend) const {
    const auto body = TRY(backend.api_get(kKeySetPath));
    const auto response =
        TRY(json::read<KeysResponse>(body, [](const json::Value& v) { return KeysResponse::deserialize(v); }));
    std::vector<Entry> entries;
    for (const auto& key : response.keys) {
        // Tested before decoding, so a key of another algorithm or format cannot fail the refresh.
        if (key.alg != "Ed25519" || key.public_key_format != "raw32") continue;
        // A kept key that does not decode fails the whole refresh.
        auto decoded = TRY(decode_public_key(key.public_key));
        entries.push_back({key, decoded});
    }
    return entries;
}

Result<PublicKey> KeyCache::find_key(Backend& backend, std::string_view use, std::optional<std::string_view> kid) {
    const auto now = m_clock.now();
    bool fresh = false;
    {
        std::shared_lock lock(m_mutex);
        fresh = m_cached && now - m_cached->fetched_at <= kFreshFor;
    }
    if (!fresh) {
        // A failed refresh returns here: the old set stays stored but is not searched.
        auto entries = TRY(fetch(backend));
        std::unique_lock lock(m_mutex);
        // Stamped after the download, so its duration does not count against the hour.
        m_cached = Cached{std::move(entries), m_clock.now()};
    }
    std::shared_lock lock(m_mutex);
    if (!m_cached) return fail(error::internal("no keys"));
    // The first match in published order wins; without a kid that is the first key of this use.
    for (const auto& e : m_cached->entries)
        if (e.key.use == use && (!kid || e.key.kid == *kid)) return e.public_key;
    return fail(errors::InvalidSignature{});
}

}  // namespace tolvan::manifest
