/*
 * Compares the public keys of an already validated certificate path with the pins configured for a
 * host. check_verified turns OpenSSL's certificates into DER and passes them to check_chain, which
 * computes a pin for each certificate it needs and looks it up in the host's list. The pin comes
 * from a small DER walk built on der_length and take_tlv. In both checks an empty optional means
 * the handshake may go on, and a text is the reason to refuse it.
 */
#include "net/tls_pinning.hpp"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::net::tls_pinning {
namespace {

// Skips (or takes) one tag-length-value element from the front of `rest`.
std::expected<std::string_view, std::string> take_tlv(std::string_view& rest, const char* eof_text) {
    if (rest.empty()) return std::unexpected(std::string(eof_text));
    auto len = der_length(rest.substr(1));
    if (!len) return std::unexpected(len.error());
    // The total is tag, length bytes and content: 02 01 05 gives 1 + 1 + 1 = 3. The content length
    // is also compared alone, so a huge value is caught even if the sum wrapped. `rest` moves
    // forward only on success.
    const std::size_t total = 1 + len->second + len->first;
    if (len->first > rest.size() || total > rest.size()) return std::unexpected(std::string("TLV overruns buffer"));
    std::string_view element = rest.substr(0, total);
    rest.remove_prefix(total);
    return element;
}

// i2d_X509 allocates the buffer when given a null pointer, so it is freed here after the copy. A
// failed encoding gives an empty string, which spki_pin rejects.
std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::expected<std::pair<std::size_t, std::size_t>, std::string> der_length(std::string_view bytes) {
    if (bytes.empty()) return std::unexpected(std::string("missing length byte"));
    const auto first = static_cast<unsigned char>(bytes[0]);
    // Below 0x80 the byte is the length itself. Otherwise its low bits count the big-endian bytes
    // that follow: 82 01 0a means two bytes, giving length 266 with 3 bytes used. A bare 0x80, the
    // indefinite form, is refused, since DER does not allow it.
    if (first < 0x80) return std::pair<std::size_t, std::size_t>{first, 1};
    const std::size_t n = first - 0x80u;
    if (n < 1 || n > 4) return std::unexpected("unsupported DER length nbytes=" + std::to_string(n));
    if (bytes.size() < 1 + n) return std::unexpected(std::string("truncated DER length"));
    std::size_t length = 0;
    for (std::size_t i = 1; i <= n; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    return std::pair<std::size_t, std::size_t>{length, n + 1};
}

// Enters the outer SEQUENCE, then the tbsCertificate inside it, checking each declared length
// against the bytes at hand before taking a view. The key element is found by position, as the
// seventh in tbsCertificate, not by its tag.
std::expected<std::string, std::string> spki_pin(std::string_view der) {
    if (der.empty() || static_cast<unsigned char>(der[0]) != 0x30)
        return std::unexpected(std::string("expected SEQUENCE at root"));
    auto outer = der_length(der.substr(1));
    if (!outer) return std::unexpected(outer.error());
    const std::size_t outer_start = 1 + outer->second;
    if (outer->first > der.size() || outer_start + outer->first > der.size())
        return std::unexpected(std::string("truncated outer SEQUENCE"));
    std::string_view content = der.substr(outer_start, outer->first);
    if (content.empty() || static_cast<unsigned char>(content[0]) != 0x30)
        return std::unexpected(std::string("expected tbsCertificate SEQUENCE"));
    auto tbs = der_length(content.substr(1));
    if (!tbs) return std::unexpected(tbs.error());
    const std::size_t tbs_start = 1 + tbs->second;
    if (tbs->first > content.size() || tbs_start + tbs->first > content.size())
        return std::unexpected(std::string("truncated tbsCertificate"));
    std::string_view rest = content.substr(tbs_start, tbs->first);
    // version, serial number, signature algorithm, issuer, validity, subject
    for (int i = 0; i < 6; ++i) {
        auto skipped = take_tlv(rest, "unexpected EOF while skipping TLV");
        if (!skipped) return std::unexpected(skipped.error());
    }
    auto spki = take_tlv(rest, "unexpected EOF while taking TLV");
    if (!spki) return std::unexpected(spki.error());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the whole element, tag and length bytes included, so pins must be computed
    // over the same bytes.
    SHA256(reinterpret_cast<const unsigned char*>(spki->data()), spki->size(), digest);
    // 32 digest bytes make 44 base64 characters, and EVP_EncodeBlock adds a terminating zero,
    // hence 45. The returned count leaves that zero out, and the resize drops it.
    std::string out(45, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool is_ip_address(std::string_view host) {
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // 16 bytes hold either family, and only the result of the parse is used.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The pointer leads into `pins`, so it lasts only while that vector is left unchanged. If a host
// is listed twice, the first entry is the one used.
const PinnedHost* find_pinned_host(const std::vector<PinnedHost>& pins, std::string_view host) {
    for (const auto& p : pins)
        if (iequals_ascii(p.host, host)) return &p;
    return nullptr;
}

std::optional<std::string> check_chain(std::string_view host, const std::vector<std::string>& validated_path_der,
                                       const std::vector<std::string>& presented_der,
                                       const std::vector<PinnedHost>& pins) {
    if (is_ip_address(host)) return std::nullopt;
    const PinnedHost* pinned = find_pinned_host(pins, host);
    if (!pinned) return std::nullopt;
    if (validated_path_der.empty()) return "tls pin check without a validated certificate path";
    auto leaf_pin = spki_pin(validated_path_der.front());
    // A leaf that cannot be read refuses the handshake, unlike the certificates further up the
    // path, which are merely skipped.
    if (!leaf_pin) return leaf_pin.error();
    auto matches = [&](const std::string& pin) {
        return std::find(pinned->spki_sha256_base64.begin(), pinned->spki_sha256_base64.end(), pin) !=
               pinned->spki_sha256_base64.end();
    };
    if (matches(*leaf_pin)) return std::nullopt;
    // Intermediates of the path, then the anchor; a certificate the walk
    // cannot read is skipped and the others decide.
    const std::size_t anchor = validated_path_der.size() - 1;
    // With leaf, intermediate and anchor at 0, 1 and 2, a match at 1 accepts at once, while a
    // match at 2 still needs its key among the presented certificates. In a path of one
    // certificate the loop does not run and the leaf alone has decided.
    for (std::size_t i = 1; i < validated_path_der.size(); ++i) {
        auto pin = spki_pin(validated_path_der[i]);
        if (!pin || !matches(*pin)) continue;
        if (i < anchor) return std::nullopt;
        // The anchor comes from the local trust store; it counts only when
        // the server itself sent its key.
        for (const auto& sent : presented_der) {
            auto sent_pin = spki_pin(sent);
            // Pins are compared, not whole certificates, so another certificate carrying the
            // anchor's key also counts.
            if (sent_pin && *sent_pin == *pin) return std::nullopt;
        }
    }
    log::error(kLogTarget, "tls.pin_mismatch — rejecting handshake (possible MITM or CA root compromise)",
               {{"host", host}, {"presented_spki", *leaf_pin}});
    return "tls pin mismatch for " + std::string(host) + " — expected one of pinned SPKI digests";
}

std::optional<std::string> check_verified(X509_STORE_CTX* store_ctx, std::string_view host,
                                          const std::vector<PinnedHost>& pins) {
    // check_chain repeats these tests; making them here spares other hosts the cost of encoding
    // their certificates.
    if (is_ip_address(host) || !find_pinned_host(pins, host)) return std::nullopt;
    std::vector<std::string> path;
    std::vector<std::string> presented;
    // The get0 calls lend their pointers, so nothing is freed here. A null context leaves the path
    // empty, which check_chain refuses for a pinned host. A certificate that fails to encode still
    // takes its place in the path, so the last entry remains the anchor.
    if (STACK_OF(X509)* chain = store_ctx ? X509_STORE_CTX_get0_chain(store_ctx) : nullptr)
        for (int i = 0; i < sk_X509_num(chain); ++i) path.push_back(der_of(sk_X509_value(chain, i)));
    if (X509* leaf = store_ctx ? X509_STORE_CTX_get0_cert(store_ctx) : nullptr) presented.push_back(der_of(leaf));
    // The leaf may appear in this list as well; a duplicate changes nothing, since check_chain
    // only searches the presented certificates for a match.
    if (STACK_OF(X509)* sent = store_ctx ? X509_STORE_CTX_get0_untrusted(store_ctx) : nullptr)
        for (int i = 0; i < sk_X509_num(sent); ++i) presented.push_back(der_of(sk_X509_value(sent, i)));
    return check_chain(host, path, presented, pins);
}

}  // namespace tolvan::net::tls_pinning
