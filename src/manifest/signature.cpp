/*
 * Decodes base64 keys and signatures and checks Ed25519 signatures through libsodium. A check
 * strips the prefix from the signature text, decodes the rest, and verifies the message bytes
 * against a PublicKey; verify_with_pinned_key first decodes the built-in key, on each call.
 * extract_signature_text only finds the text in a document, and its result still has to go through
 * a verify call.
 */
#include "manifest/signature.hpp"

#include <sodium.h>

#include "config/build_settings.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tolvan::manifest {

namespace {

bool sodium_ready() {
    // The static runs sodium_init() once, even with several threads. It returns 1 when the library
    // was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

LauncherError invalid_signature() { return errors::InvalidSignature{}; }

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
    if (!sodium_ready()) return fail(error::internal("libsodium failed to initialise"));
    // Upper bound on the decoded size: 44 characters give room for 36 bytes, of which a key uses
    // 32. resize(len) then cuts it to the real length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // A null end pointer makes libsodium refuse anything left unread.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return fail(invalid_signature());
    out.resize(len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    (void)sodium_ready();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
    const auto raw = TRY(decode_base64_strict(base64));
    // The copy below fills a fixed array of 32 bytes, so the length must be settled first.
    if (raw.size() != 32) return fail(invalid_signature());
    PublicKey key;
    std::copy(raw.begin(), raw.end(), key.bytes.begin());
    if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1) return fail(invalid_signature());
    return key;
}

Result<PublicKey> pinned_signing_key() { return decode_public_key(tolvan::config::build::kManifestSigningKey); }

Result<PublicKey> pinned_mod_signing_key() { return decode_public_key(tolvan::config::build::kModSigningKey); }

Result<void> verify_detached(const PublicKey& key, std::string_view message, std::string_view signature_text) {
    constexpr std::string_view kPrefix = "ed25519:";
    while (signature_text.starts_with(kPrefix)) signature_text.remove_prefix(kPrefix.size());
    const auto raw = TRY(decode_base64_strict(signature_text));
    // The verify call takes no signature length and reads crypto_sign_BYTES, so a shorter buffer
    // would be read past its end.
    if (raw.size() != crypto_sign_BYTES) return fail(invalid_signature());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.bytes.data()) != 0)
        return fail(invalid_signature());
    return {};
}

Result<void> verify_with_pinned_key(std::string_view message, std::string_view signature_text) {
    const auto key = TRY(pinned_signing_key());
    return verify_detached(key, message, signature_text);
}

Result<std::string> extract_signature_text(std::string_view document) {
    if (!is_valid_utf8(document)) return fail(invalid_signature());
    const auto leading = trim_unicode(document, Ends::Start);
    if (!leading.empty() && leading.front() == '{') {
        const auto root = TRY(json::parse(document));
        const auto* signature = root.find("signature");
        if (signature == nullptr || !signature->is_string()) return fail(invalid_signature());
        return signature->text;
    }
    // A leading "ed25519:" stays in the text; verify_detached removes it.
    return std::string(trim_unicode(document));
}

}  // namespace tolvan::manifest
