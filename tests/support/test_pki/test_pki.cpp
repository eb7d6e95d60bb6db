/*
 * Builds two certificate chains in memory that come out the same on each run, for tests of trust,
 * host names and key pins. Keys come from hashed labels, serials and dates are fixed, and each
 * chain runs from a root through an intermediate to two leaves. Certificates are made from the top
 * down, since each is signed with its issuer's key, and are then turned into text and bytes that
 * own their memory. A chain is built when first asked for and kept until the process exits. The
 * private keys follow from labels in this source, so they suit tests only.
 */
#include "test_pki/test_pki.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvan::test_pki {
namespace {

// Aborts, so no test runs on with an incomplete chain and callers need no error path.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test_pki: %s failed\n", what);
    std::abort();
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr key_from_seed(std::string_view label) {
    unsigned char seed[SHA256_DIGEST_LENGTH];
    // For example, "trusted/root" is hashed as "tolvan-test-pki/trusted/root". The 32-byte digest
    // is exactly the size of a raw Ed25519 private key. Changing the prefix or a label changes the
    // key, and with it the certificates and pins.
    const std::string text = "tolvan-test-pki/" + std::string(label);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), seed);
    KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    if (!key) die("EVP_PKEY_new_raw_private_key");
    return key;
}

// `data` points into the BIO's own buffer and has no closing zero, so the text is copied by length
// while the BIO still lives.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string base64(const unsigned char* data, std::size_t len) {
    // Four characters for each group of three bytes begun, plus the zero that EVP_EncodeBlock
    // appends. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 below.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets "hash" be worked out from the subject's public key and "keyid" from the
    // issuer's key identifier. So the subject's key must be set first, and the issuer must already
    // have its identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) die("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ours is freed here; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

enum class Role { Root, Intermediate, Leaf };

// The loopback names and addresses let a client verify a test server on this machine, whether it
// connects by name, IPv4 or IPv6.
constexpr const char* kLeafNames =
    "DNS:api.tolvan.test,DNS:dl.tolvan.test,DNS:java.tolvan.test,DNS:localhost,IP:127.0.0.1,IP:::1";

// A null `issuer` makes the certificate self-signed, and `issuer_key` must then be its own key.
// Signing comes last, because the signature covers what is set before it.
CertPtr make_cert(Role role, long serial, const std::string& common_name, EVP_PKEY* key, X509* issuer,
                  EVP_PKEY* issuer_key, const char* leaf_names = kLeafNames) {
    CertPtr cert(X509_new());
    if (!cert) die("X509_new");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvan Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Has to follow the subject entries, as a root copies its own finished subject name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    // Fixed dates keep the certificates byte-identical across runs.
    if (!ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z") ||
        !ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20991231235959Z"))
        die("ASN1_TIME_set_string");
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    switch (role) {
        case Role::Root:
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
            break;
        case Role::Intermediate:
            // pathlen:0 lets this CA sign leaves but no further CA beneath it.
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
            add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
            add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
            break;
        case Role::Leaf:
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
            add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
            add_ext(cert.get(), signer, NID_subject_alt_name, leaf_names);
            add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
            add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
            break;
    }
    // Ed25519 signs without a separate digest.
    if (X509_sign(cert.get(), issuer_key, nullptr) <= 0) die("X509_sign");
    return cert;
}

Identity describe(X509* cert, EVP_PKEY* key) {
    Identity id;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), cert);
        id.cert_pem = bio_text(bio.get());
    }
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        // No cipher is given, so the key is written unencrypted and needs no passphrase to load.
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        id.key_pem = bio_text(bio.get());
    }
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free.
    const int der_len = i2d_X509(cert, &der);
    if (der_len <= 0) die("i2d_X509");
    id.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
    OPENSSL_free(der);

    unsigned char* spki = nullptr;
    // The pin hashes the public key structure, not the certificate, so a certificate reissued for
    // the same key keeps its pin.
    const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    if (spki_len <= 0) die("i2d_X509_PUBKEY");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<std::size_t>(spki_len), digest);
    OPENSSL_free(spki);
    id.spki_pin = base64(digest, sizeof digest);
    return id;
}

// The base keeps serials apart: 1000 gives 1001 to 1004, and 2000 gives 2001 to 2004.
Chain make_chain(const std::string& prefix, long serial_base) {
    KeyPtr root_key = key_from_seed(prefix + "/root");
    KeyPtr inter_key = key_from_seed(prefix + "/intermediate");
    KeyPtr leaf_key = key_from_seed(prefix + "/leaf");
    const std::string org = prefix == "trusted" ? "Tolvan Test" : "Tolvan Rogue";
    CertPtr root = make_cert(Role::Root, serial_base + 1, org + " Root CA", root_key.get(), nullptr, root_key.get());
    CertPtr inter = make_cert(Role::Intermediate, serial_base + 2, org + " Intermediate CA", inter_key.get(),
                              root.get(), root_key.get());
    // Both chains give this leaf the same host names, so a client can tell the rogue one only by
    // its issuer or key, not by name.
    CertPtr leaf =
        make_cert(Role::Leaf, serial_base + 3, "api.tolvan.test", leaf_key.get(), inter.get(), inter_key.get());
    // Signed by the same intermediate but valid for one other name only: its chain verifies, while
    // a host check against the first leaf's names fails.
    KeyPtr other_key = key_from_seed(prefix + "/other-host-leaf");
    CertPtr other = make_cert(Role::Leaf, serial_base + 4, std::string(kOtherHost), other_key.get(), inter.get(),
                              inter_key.get(), "DNS:other.tolvan.test");
    Chain chain;
    chain.root = describe(root.get(), root_key.get());
    chain.intermediate = describe(inter.get(), inter_key.get());
    chain.leaf = describe(leaf.get(), leaf_key.get());
    chain.other_host_leaf = describe(other.get(), other_key.get());
    return chain;
}

}  // namespace

const Chain& trusted() {
    // A local static is initialised once, even if several threads call together, and the reference
    // stays valid until exit.
    static const Chain chain = make_chain("trusted", 1000);
    return chain;
}

const Chain& rogue() {
    // Its labels start with "rogue", so its keys differ from the trusted ones and neither root
    // vouches for the other's leaves.
    static const Chain chain = make_chain("rogue", 2000);
    return chain;
}

}  // namespace tolvan::test_pki
