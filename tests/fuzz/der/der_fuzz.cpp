// The DER walk of the pin check on any bytes. Where OpenSSL reads the bytes
// as a certificate in canonical DER, the walk must find the same public key.
// The input is also cut into a chain (at "\n--\n") and checked against pins,
// one of them the first certificate's own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "fuzz/driver/fuzz_check.hpp"
#include "net/tls_pinning.hpp"

namespace {

using namespace tolvan;

// The pin of a certificate as OpenSSL reads it, when OpenSSL's own encoding of
// the public key stands in the bytes as it is: a key written otherwise (a bit
// string with unused bits, say) is hashed as sent by the walk and re-encoded by
// OpenSSL, so the two differ without either being wrong.
std::optional<std::string> openssl_pin(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return std::nullopt;
    std::optional<std::string> pin;
    unsigned char* encoded = nullptr;
    const int encoded_len = i2d_X509(cert, &encoded);
    if (encoded_len > 0 &&
        std::string_view(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(encoded_len)) == der) {
        unsigned char* spki = nullptr;
        const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
        if (spki_len > 0 && der.find(std::string_view(reinterpret_cast<char*>(spki),
                                                      static_cast<std::size_t>(spki_len))) != std::string_view::npos) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(spki, static_cast<std::size_t>(spki_len), digest);
            unsigned char b64[64];
            const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
            pin = std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
        }
        OPENSSL_free(spki);
    }
    OPENSSL_free(encoded);
    X509_free(cert);
    return pin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto length = net::tls_pinning::der_length(bytes))
        FUZZ_CHECK(length->second <= bytes.size(), "a DER length read past its bytes");

    auto pin = net::tls_pinning::spki_pin(bytes);
    if (pin) FUZZ_CHECK(pin->size() == 44, "a pin is not 44 characters of base64");
    if (auto expected = openssl_pin(bytes))
        FUZZ_CHECK(pin && *pin == *expected, "the DER walk found another key than OpenSSL");

    std::vector<std::string> chain;
    for (std::string_view rest = bytes;;) {
        const auto cut = rest.find("\n--\n");
        chain.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 4);
    }
    std::vector<std::string> pins{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    if (auto first = net::tls_pinning::spki_pin(chain.front())) pins.push_back(*first);
    const std::vector<net::PinnedHost> pinned{{"api.tolvan.example", pins}};
    (void)net::tls_pinning::check_chain("api.tolvan.example", chain, {chain.back()}, pinned);
    return 0;
}
