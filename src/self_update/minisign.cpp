/*
 * Reads an Ed25519 public key, checks a signature text against it, and ties the signed bytes to
 * one version and one package name. Key and signature go through the same base64 and line helpers,
 * whose fixed sizes and line positions define the accepted layout. verify_release() builds on
 * verify(), which returns the comment only after both signatures have passed, so the tokens are
 * read from signed text.
 */
#include "self_update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// With no ignore set and no end pointer, libsodium rejects input it cannot consume whole, so a
// stray character gives nullopt, not a partial result. The buffer is an upper bound: 56 characters
// reserve 56 / 4 * 3 + 3 = 45 bytes, of which 42 are kept.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but an
// empty line in the middle is kept, since callers pick lines by index.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string hex(const std::array<std::uint8_t, 8>& id) {
    // minisign prints key ids as the little-endian 64-bit number in upper-case hex.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Goes from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 reads
    // 0807060504030201.
    for (auto i = id.size(); i-- > 0;) {
        out += kDigits[id[i] >> 4];
        out += kDigits[id[i] & 15];
    }
    return out;
}

LauncherError refused(std::string why) {
    return errors::InvalidSignature{"signature du paquet refusée : " + std::move(why)};
}

bool init_sodium() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure. The static keeps the first answer.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail(error::internal("clé publique de mise à jour illisible (base64)"));
    std::string_view key_line = text;
    std::string file_text;
    // A bare key is 2 + 8 + 32 = 42 bytes; any other length is taken as an encoded key file.
    if (decoded->size() != 42) {
        // The whole key file, base64-encoded: its second line is the key.
        file_text.assign(decoded->begin(), decoded->end());
        const auto lines = split_lines(file_text);
        if (lines.size() < 2) return fail(error::internal("clé publique de mise à jour illisible"));
        key_line = lines[1];
        decoded = base64_decode(key_line);
        if (!decoded || decoded->size() != 42) return fail(error::internal("clé publique de mise à jour illisible"));
    }
    if ((*decoded)[0] != 'E' || (*decoded)[1] != 'd')
        return fail(error::internal("clé publique de mise à jour : algorithme inconnu"));
    PublicKey key;
    std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
    std::copy_n(decoded->begin() + 10, 32, key.key.begin());
    return key;
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature) {
    if (!init_sodium()) return fail(error::internal("libsodium unavailable"));
    const auto lines = split_lines(signature);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
        return fail(refused("signature tronquée ou mal formée"));
    const auto sig = base64_decode(lines[1]);
    if (!sig) return fail(refused("signature illisible (base64)"));
    // 2 algorithm bytes, 8 id bytes and 64 signature bytes: the offsets used below depend on this
    // exact size.
    if (sig->size() != 74) return fail(refused("signature tronquée ou mal formée"));
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail(refused("algorithme de signature non pris en charge"));
    std::array<std::uint8_t, 8> sig_key_id{};
    std::copy_n(sig->begin() + 2, 8, sig_key_id.begin());
    // Neither signature covers the id, so a match proves nothing yet; comparing it here gives a
    // wrong key its own message.
    if (sig_key_id != key.key_id)
        return fail(refused("signée par une autre clé (" + hex(sig_key_id) + ", attendue " + hex(key.key_id) + ")"));

    // The output length is a parameter of BLAKE2b itself: a shorter digest would be a different
    // hash, not a prefix of this one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    const unsigned char* file_sig = sig->data() + 10;
    if (crypto_sign_verify_detached(file_sig, digest.data(), digest.size(), key.key.data()) != 0)
        return fail(refused("le contenu ne correspond pas à la signature"));

    const auto global = base64_decode(lines[3]);
    if (!global) return fail(refused("signature globale illisible (base64)"));
    if (global->size() != crypto_sign_BYTES) return fail(refused("signature globale tronquée"));
    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    // The signed message is the 64 signature bytes followed directly by the comment, without its
    // prefix; even a changed space in the comment fails.
    std::vector<unsigned char> signed_part(file_sig, file_sig + crypto_sign_BYTES);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
        return fail(refused("commentaire de confiance altéré"));
    return std::string(comment);
}

namespace {

std::string comment_token(std::string_view comment, std::string_view kToken) {
    std::size_t at = 0;
    while (at < comment.size()) {
        const auto end = comment.find_first_of(" \t", at);
        const auto token = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (token.starts_with(kToken)) return std::string(token.substr(kToken.size()));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return {};
}

}  // namespace

std::string comment_version(std::string_view comment) { return comment_token(comment, "version:"); }
std::string comment_file(std::string_view comment) { return comment_token(comment, "file:"); }

Result<void> verify_release(const PublicKey& key, std::string_view data, std::string_view signature,
                            std::string_view version, std::string_view file) {
    const auto comment = TRY(verify(key, data, signature));
    const auto named = comment_version(comment);
    if (named.empty()) return fail(refused("aucune version dans le commentaire de confiance"));
    // Compared as text, with no version ordering: "1.2" does not match "1.2.0".
    if (named != version)
        return fail(refused("paquet signé pour la version " + named + ", pas " + std::string(version)));
    // The maker signs every platform's package with the same key: the name
    // is what tells an arm64 program from this one.
    const auto signed_file = comment_file(comment);
    if (signed_file.empty()) return fail(refused("aucun fichier dans le commentaire de confiance"));
    if (signed_file != file)
        return fail(refused("paquet signé sous le nom " + signed_file + ", pas " + std::string(file)));
    return {};
}

}  // namespace tolvan::self_update
