#pragma once

// Checks minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file,
// the "ED" form; the legacy unhashed form is refused). A signature is good
// only when its key id names the trusted key, the file signature verifies,
// and the global signature covers the file signature and the trusted comment.
// Releases are signed with "version:<version> file:<package name>" in the
// trusted comment, so a signed package of one version, or of another
// platform, cannot be served as another.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::self_update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Accepts the key's base64 line ("RW..."), or the base64 of the whole public
// key file (comment line and key line), as the setting holds it.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Verifies `data` against the text of a .minisig file and returns its trusted
// comment. Every refusal is an InvalidSignature error whose text says why.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature);

// The value of the "version:" token of a trusted comment, or empty.
std::string comment_version(std::string_view trusted_comment);
// The value of the "file:" token of a trusted comment, or empty.
std::string comment_file(std::string_view trusted_comment);

// verify(), then the trusted comment must name exactly `version` and the
// package file `file` (this platform's package of that version).
[[nodiscard]] Result<void> verify_release(const PublicKey& key, std::string_view data, std::string_view signature,
                                          std::string_view version, std::string_view file);

}  // namespace tolvan::self_update
