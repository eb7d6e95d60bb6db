#pragma once

// Public-key pinning of the service hosts. The standard certificate
// validation runs first; then, for a pinned host, at least one certificate of
// the validated path must carry a SubjectPublicKeyInfo whose SHA-256 (base64)
// is among the host's pins. The leaf and the intermediates of that path count;
// the trust anchor counts only when the server sent a certificate with its
// key. Certificates the server sent that are not on the validated path never
// count: an interceptor with a trusted chain cannot pass by appending the
// genuine (public) leaf or intermediate. IP addresses and other hosts are
// never pinned.
//
// Any TLS client of the service hosts uses the same check: the HTTP client in
// its verify callback, the realtime websocket through `check_verified`.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "net/http_client.hpp"

namespace tolvan::net::tls_pinning {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::security::tls_pinning";

// Reads a DER length from the bytes after a tag byte: (length, bytes used).
[[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, std::string> der_length(std::string_view bytes);

// The pin of a DER certificate: base64 (with padding) of the SHA-256 of its
// SubjectPublicKeyInfo element, found by a minimal DER walk.
[[nodiscard]] std::expected<std::string, std::string> spki_pin(std::string_view certificate_der);

// Whether `host` is an IPv4 or IPv6 literal (never pinned).
bool is_ip_address(std::string_view host);

// The pins configured for `host` (case-insensitive), or none.
const PinnedHost* find_pinned_host(const std::vector<PinnedHost>& pins, std::string_view host);

// Checks a validated path against the pins. `validated_path_der` is the path
// the standard validation built, leaf first and trust anchor last;
// `presented_der` is every certificate the server sent, in any order. Returns
// the TLS error text when the handshake must be refused, none when it is
// accepted. Logs the pin-mismatch ERROR line.
[[nodiscard]] std::optional<std::string> check_chain(std::string_view host,
                                                     const std::vector<std::string>& validated_path_der,
                                                     const std::vector<std::string>& presented_der,
                                                     const std::vector<PinnedHost>& pins);

// The same check on an OpenSSL store context whose verification succeeded:
// the path is the context's chain, the presented certificates its leaf and
// untrusted list. For a verify callback (`SSL_CTX_set_verify`,
// asio's `set_verify_callback`): call it when the depth-0 certificate is
// reached with `preverified` true, and refuse the handshake when it answers a
// text. A context without a built chain is refused.
[[nodiscard]] std::optional<std::string> check_verified(X509_STORE_CTX* store_ctx, std::string_view host,
                                                        const std::vector<PinnedHost>& pins);

}  // namespace tolvan::net::tls_pinning
