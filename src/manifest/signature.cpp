#include "manifest/signature.hpp"

#include <sodium.h>

#include "core/json.hpp"
#include "manifest/signing_keys_config.hpp"

namespace tolvan::manifest {

namespace {

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

LauncherError invalid_signature() { return errors::InvalidSignature{}; }

// Decodes one UTF-8 code point at `pos`; false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) { len = 1; cp = b0; }
    else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return false;
    if (pos + static_cast<std::size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += static_cast<std::size_t>(len);
    out = cp;
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text without Unicode white space at its ends; nullopt when not UTF-8.
std::optional<std::string_view> trim_unicode(std::string_view s, bool trim_end) {
    std::size_t pos = 0;
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        char32_t c = 0;
        if (!next_code_point(s, pos, c)) return std::nullopt;
        if (!is_unicode_space(c)) {
            if (first == std::string_view::npos) first = at;
            last_end = pos;
        }
    }
    if (first == std::string_view::npos) return s.substr(s.size());
    return trim_end ? s.substr(first, last_end - first) : s.substr(first);
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
    if (!sodium_ready()) return fail(error::internal("libsodium failed to initialise"));
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // A null end pointer makes libsodium refuse anything left unread.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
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
    if (raw.size() != 32) return fail(invalid_signature());
    PublicKey key;
    std::copy(raw.begin(), raw.end(), key.bytes.begin());
    if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1) return fail(invalid_signature());
    return key;
}

Result<PublicKey> pinned_signing_key() { return decode_public_key(config::kManifestSigningKey); }

Result<PublicKey> pinned_mod_signing_key() { return decode_public_key(config::kModSigningKey); }

Result<void> verify_detached(const PublicKey& key, std::string_view message, std::string_view signature_text) {
    constexpr std::string_view kPrefix = "ed25519:";
    while (signature_text.starts_with(kPrefix)) signature_text.remove_prefix(kPrefix.size());
    const auto raw = TRY(decode_base64_strict(signature_text));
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
    const auto leading = trim_unicode(document, false);
    if (!leading) return fail(invalid_signature());
    if (!leading->empty() && leading->front() == '{') {
        const auto root = TRY(json::parse(document));
        const auto* signature = root.find("signature");
        if (signature == nullptr || !signature->is_string()) return fail(invalid_signature());
        return signature->text;
    }
    return std::string(*trim_unicode(document, true));
}

}  // namespace tolvan::manifest
