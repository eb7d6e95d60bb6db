#pragma once

// Ed25519 signatures of manifests and mods, checked over the exact bytes
// received with keys compiled into the program. No key fetched from the
// server is ever trusted.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::manifest {

// A decoded Ed25519 public key (a valid compressed point).
struct PublicKey {
    std::array<std::uint8_t, 32> bytes{};
    bool operator==(const PublicKey&) const = default;
};

// Strict standard base64 (RFC 4648 alphabet, "=" padding required, nothing
// after the padding). Fails with InvalidSignature.
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes);

// A public key from its 44 characters of base64: 32 bytes forming a valid
// Ed25519 point, else InvalidSignature.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view base64);

// The compiled-in manifest-signing key. Fails with InvalidSignature when the
// built-in text is malformed (the start-up check stops the program on that).
// Pure; decodes on every call.
[[nodiscard]] Result<PublicKey> pinned_signing_key();
// The compiled-in mod-signing key, same rules.
[[nodiscard]] Result<PublicKey> pinned_mod_signing_key();

// Checks a detached signature text: every leading "ed25519:" (case-sensitive)
// is removed, the rest must be strict base64 of exactly 64 bytes, and the
// Ed25519 signature must hold over `message` with `key`. Any failure is
// InvalidSignature, without detail.
[[nodiscard]] Result<void> verify_detached(const PublicKey& key, std::string_view message,
                                           std::string_view signature_text);

// verify_detached with the pinned manifest-signing key.
[[nodiscard]] Result<void> verify_with_pinned_key(std::string_view message, std::string_view signature_text);

// The signature text of a signature document: when the text, after leading
// white space, starts with "{", the string member `signature` of the JSON
// object (Json error when it does not parse, InvalidSignature when the member
// is missing or not a string); otherwise the document trimmed of white space.
// A document that is not UTF-8 is InvalidSignature.
[[nodiscard]] Result<std::string> extract_signature_text(std::string_view document);

}  // namespace tolvan::manifest
