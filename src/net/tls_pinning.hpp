#pragma once

// Public-key pinning of the service hosts. The HTTP client runs the standard
// certificate validation first; then, for a pinned host, at least one
// certificate that the server presented (the leaf, or any intermediate in the
// order presented) must carry a SubjectPublicKeyInfo whose SHA-256 (base64)
// is among the host's pins. IP addresses and other hosts are never pinned.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Checks an already validated chain against the pins. Returns the TLS error
// text when the handshake must be refused, none when it is accepted. Logs the
// pin-mismatch ERROR line.
[[nodiscard]] std::optional<std::string> check_chain(std::string_view host, std::string_view leaf_der,
                                                     const std::vector<std::string>& intermediates_der,
                                                     const std::vector<PinnedHost>& pins);

}  // namespace tolvan::net::tls_pinning
