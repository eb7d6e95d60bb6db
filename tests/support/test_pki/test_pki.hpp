#pragma once

// A test PKI made by code: Ed25519 keys derived from fixed seeds and
// certificates with fixed dates, so every run (and the demo backend) gets the
// same bytes, pins included.
//
//   trusted(): root CA -> intermediate CA -> leaf for api.tolvan.test,
//              dl.tolvan.test, java.tolvan.test, localhost, 127.0.0.1, ::1.
//   rogue():   the same shape under another root (an interceptor's chain).
//
// Trust the trusted root with `ClientConfig::extra_ca_pem = trusted().root.cert_pem`
// and pin `trusted().leaf.spki_pin` or `trusted().intermediate.spki_pin`.
// Thread-safe; the chains are built once per process.

#include <string>
#include <string_view>

namespace tolvan::test_pki {

inline constexpr std::string_view kApiHost = "api.tolvan.test";
inline constexpr std::string_view kDownloadHost = "dl.tolvan.test";
// Named in the leaf but never pinned (stands for third-party hosts).
inline constexpr std::string_view kJavaHost = "java.tolvan.test";
// Named only in each chain's other_host_leaf.
inline constexpr std::string_view kOtherHost = "other.tolvan.test";

struct Identity {
    std::string cert_pem;
    std::string key_pem;   // PKCS#8
    std::string cert_der;  // raw DER bytes
    // base64 (with padding) of the SHA-256 of the DER SubjectPublicKeyInfo.
    std::string spki_pin;
};

struct Chain {
    Identity root;
    Identity intermediate;
    Identity leaf;
    // Issued by the same intermediate for kOtherHost alone, with a key of its
    // own: the right authority, the wrong name.
    Identity other_host_leaf;
    // What a server presents: leaf then intermediate, PEM.
    std::string presented_pem() const { return leaf.cert_pem + intermediate.cert_pem; }
};

const Chain& trusted();
const Chain& rogue();

}  // namespace tolvan::test_pki
