/*
 * Tests key pinning from the bytes upwards: reading a DER length, extracting the key digest from a
 * certificate, matching digests along a certificate path, and running that check inside an OpenSSL
 * verification. Two generated hierarchies, trusted and rogue, supply the certificates and their
 * expected pins. The later tests mix the two, to show that a pin is satisfied by the path that was
 * validated and not by certificates merely sent along with it.
 */
#include <gtest/gtest.h>

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/tls_pinning.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::net::tls_pinning {
namespace {

TEST(DerLength, ReadsShortAndLongForms) {
    struct Case {
        const char* name;
        std::string bytes;
        // The decoded length, then how many bytes the length field took: 82 01 00 announces two
        // length bytes, so the value is 0x0100 = 256 and 3 bytes were used.
        std::optional<std::pair<std::size_t, std::size_t>> expected;
        const char* error;
    };
    // The sizes are passed to std::string explicitly because a literal with a zero byte in it,
    // such as 82 01 00, would otherwise be cut at that byte. The row with five length bytes is
    // complete, so it is refused for its count and not for being truncated.
    const Case cases[] = {
        {"short form", std::string("\x05", 1), std::pair<std::size_t, std::size_t>{5, 1}, ""},
        {"one length byte", std::string("\x81\xc8", 2), std::pair<std::size_t, std::size_t>{200, 2}, ""},
        {"two length bytes", std::string("\x82\x01\x00", 3), std::pair<std::size_t, std::size_t>{256, 3}, ""},
        {"non-minimal accepted", std::string("\x82\x00\x05", 3), std::pair<std::size_t, std::size_t>{5, 3}, ""},
        {"empty", std::string(), std::nullopt, "missing length byte"},
        {"indefinite", std::string("\x80", 1), std::nullopt, "unsupported DER length nbytes=0"},
        {"five bytes", std::string("\x85\x01\x01\x01\x01\x01", 6), std::nullopt, "unsupported DER length nbytes=5"},
        {"truncated", std::string("\x82\x01", 2), std::nullopt, "truncated DER length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = der_length(c.bytes);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(SpkiPin, MatchesTheKeyDigestOfEveryTestCertificate) {
    const auto& pki = test_pki::trusted();
    for (const auto* id : {&pki.root, &pki.intermediate, &pki.leaf}) {
        auto pin = spki_pin(id->cert_der);
        ASSERT_TRUE(pin.has_value()) << pin.error();
        EXPECT_EQ(*pin, id->spki_pin);
        // 44 characters is what a 32-byte digest takes in padded Base64: 32 bytes fill 11 groups
        // of three, the last one padded, at 4 characters each.
        EXPECT_EQ(pin->size(), 44u);
    }
    // The mismatch cases further down depend on this: if both leaves shared a key, the rogue chain
    // would satisfy the genuine pin.
    EXPECT_NE(test_pki::trusted().leaf.spki_pin, test_pki::rogue().leaf.spki_pin);
}

TEST(SpkiPin, RefusesMalformedCertificates) {
    const std::string der = test_pki::trusted().leaf.cert_der;
    std::string indefinite = der;
    // Byte 0 is the SEQUENCE tag and byte 1 the start of its length, where 0x80 means the
    // indefinite form that DER does not allow.
    indefinite[1] = static_cast<char>(0x80);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The rows get further into the structure one after another, so each error text shows where
    // parsing stopped. In the last, 30 0c opens a 12-byte body holding six empty INTEGERs; they
    // are all skipped before the key is taken, so the input ends there. In "element overruns", 02
    // 05 claims five bytes and none follow.
    const Case cases[] = {
        {"not a sequence", "\x04\x01x", "expected SEQUENCE at root"},
        {"indefinite outer length", indefinite, "unsupported DER length nbytes=0"},
        {"cut in half", der.substr(0, der.size() / 2), "truncated outer SEQUENCE"},
        {"empty outer", std::string("\x30\x00", 2), "expected tbsCertificate SEQUENCE"},
        {"tbs too long", std::string("\x30\x02\x30\x05", 4), "truncated tbsCertificate"},
        {"tbs empty", std::string("\x30\x02\x30\x00", 4), "unexpected EOF while skipping TLV"},
        {"element overruns", std::string("\x30\x04\x30\x02\x02\x05", 6), "TLV overruns buffer"},
        {"no key", std::string("\x30\x0e\x30\x0c\x02\x00\x02\x00\x02\x00\x02\x00\x02\x00\x02\x00", 16),
         "unexpected EOF while taking TLV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = spki_pin(c.bytes);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(CheckChain, CountsTheValidatedPathNotWhateverTheServerSent) {
    const auto& good = test_pki::trusted();
    const auto& rogue = test_pki::rogue();
    const std::string mismatch = "tls pin mismatch for api.tolvan.test — expected one of pinned SPKI digests";
    // Paths run from leaf to root, while good_sent leaves the root out; the cases about a pinned
    // root rest on that difference.
    const std::vector<std::string> good_path{good.leaf.cert_der, good.intermediate.cert_der, good.root.cert_der};
    const std::vector<std::string> good_sent{good.leaf.cert_der, good.intermediate.cert_der};
    const std::vector<std::string> rogue_path{rogue.leaf.cert_der, rogue.intermediate.cert_der, rogue.root.cert_der};
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> pins;
        // The path is what validation built and the sent list is what the server presented;
        // check_chain needs both to decide which certificates may match a pin.
        std::vector<std::string> path;
        std::vector<std::string> sent;
        std::optional<std::string> refusal;
    };
    // With the root pinned, good_path and good_sent give a mismatch, and adding the root to the
    // sent list makes the same pin match. The reverse does not help: a genuine certificate that
    // was sent but is not in rogue_path still gives a mismatch. Unreadable bytes are passed over
    // in an intermediate but refuse the connection in the leaf, and so does an empty path for a
    // pinned host.
    const Case cases[] = {
        {"leaf pinned", "api.tolvan.test", {good.leaf.spki_pin}, good_path, good_sent, std::nullopt},
        {"intermediate pinned", "api.tolvan.test", {good.intermediate.spki_pin}, good_path, good_sent, std::nullopt},
        {"host compared without case",
         "API.Tolvan.Test",
         {good.leaf.spki_pin},
         {good.leaf.cert_der},
         {good.leaf.cert_der},
         std::nullopt},
        {"host in capitals still pinned",
         "API.Tolvan.Test",
         {good.leaf.spki_pin},
         rogue_path,
         {rogue.leaf.cert_der, rogue.intermediate.cert_der},
         "tls pin mismatch for API.Tolvan.Test — expected one of pinned SPKI digests"},
        {"no pinned key",
         "api.tolvan.test",
         {good.leaf.spki_pin},
         rogue_path,
         {rogue.leaf.cert_der, rogue.intermediate.cert_der},
         mismatch},
        {"root not presented is not compared", "api.tolvan.test", {good.root.spki_pin}, good_path, good_sent, mismatch},
        {"root presented by the server is compared",
         "api.tolvan.test",
         {good.root.spki_pin},
         good_path,
         {good.leaf.cert_der, good.intermediate.cert_der, good.root.cert_der},
         std::nullopt},
        {"unreadable intermediate skipped",
         "api.tolvan.test",
         {good.intermediate.spki_pin},
         {good.leaf.cert_der, std::string("\x04"), good.intermediate.cert_der, good.root.cert_der},
         good_sent,
         std::nullopt},
        {"genuine leaf appended to a trusted rogue chain",
         "api.tolvan.test",
         {good.leaf.spki_pin},
         rogue_path,
         {rogue.leaf.cert_der, rogue.intermediate.cert_der, good.leaf.cert_der},
         mismatch},
        {"genuine intermediate appended to a trusted rogue chain",
         "api.tolvan.test",
         {good.intermediate.spki_pin},
         rogue_path,
         {rogue.leaf.cert_der, rogue.intermediate.cert_der, good.intermediate.cert_der},
         mismatch},
        {"pinned anchor sent although the path ends elsewhere",
         "api.tolvan.test",
         {good.root.spki_pin},
         rogue_path,
         {rogue.leaf.cert_der, rogue.intermediate.cert_der, good.root.cert_der},
         mismatch},
        {"unpinned host", "java.tolvan.test", {good.leaf.spki_pin}, rogue_path, {rogue.leaf.cert_der}, std::nullopt},
        {"ip address", "127.0.0.1", {good.leaf.spki_pin}, rogue_path, {rogue.leaf.cert_der}, std::nullopt},
        {"unreadable leaf",
         "api.tolvan.test",
         {good.leaf.spki_pin},
         {std::string("\x30\x80", 2)},
         {std::string("\x30\x80", 2)},
         std::string("unsupported DER length nbytes=0")},
        {"no path at all",
         "api.tolvan.test",
         {good.leaf.spki_pin},
         {},
         good_sent,
         std::string("tls pin check without a validated certificate path")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PinnedHost> pins{{"api.tolvan.test", c.pins}, {"dl.tolvan.test", c.pins}};
        EXPECT_EQ(check_chain(c.host, c.path, c.sent, pins), c.refusal);
    }
}

// What a verify callback of another TLS client (the realtime socket) sees:
// OpenSSL's own path building over the presented certificates, then the
// pin check at depth 0.
struct VerifyRun {
    bool verified = false;
    // Set only when the pin check ran and refused. If verified is false and this is empty, OpenSSL
    // rejected the chain by itself.
    std::optional<std::string> refusal;
};

// The first entry of sent is taken as the leaf, so the list must not be empty; the rest only help
// OpenSSL to build a path to one of trusted_roots.
VerifyRun verify_like_a_callback(const std::vector<const test_pki::Identity*>& sent,
                                 const std::vector<const test_pki::Identity*>& trusted_roots,
                                 const std::vector<PinnedHost>& pins) {
    auto cert_of = [](const test_pki::Identity* id) {
        // The BIO reads straight from cert_pem without copying it, and the parsed certificate does
        // not depend on it, so it can be freed right after the read.
        BIO* bio = BIO_new_mem_buf(id->cert_pem.data(), static_cast<int>(id->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return std::unique_ptr<X509, decltype(&X509_free)>(cert, X509_free);
    };
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference, so the temporary certificate may be released at the end
    // of the statement.
    for (const auto* root : trusted_roots) X509_STORE_add_cert(store.get(), cert_of(root).get());
    auto leaf = cert_of(sent.front());
    // This deleter frees the certificates along with the stack, which is why the loop below gives
    // up ownership with release() when it pushes them.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    for (std::size_t i = 1; i < sent.size(); ++i) sk_X509_push(untrusted.get(), cert_of(sent[i]).release());
    // The context only borrows the store, the leaf and the untrusted stack. Being declared after
    // them, it is destroyed first.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "api.tolvan.test", 0);

    struct State {
        const std::vector<PinnedHost>* pins;
        std::optional<std::string> refusal;
    } state{&pins, std::nullopt};
    // The callback must be a plain function pointer, so its lambda cannot capture anything. State
    // travels through the context's ex data instead, and the slot index is static so that the
    // lambda can use it and it is allocated just once.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    X509_STORE_CTX_set_ex_data(ctx.get(), index, &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int preverified, X509_STORE_CTX* c) {
        // OpenSSL reports the certificates from the anchor down to the leaf, so a good result at
        // depth 0 means the path is complete. All other calls hand back OpenSSL's own verdict, so
        // an earlier failure is not overridden.
        if (!preverified || X509_STORE_CTX_get_error_depth(c) != 0) return preverified;
        auto* st = static_cast<State*>(X509_STORE_CTX_get_ex_data(c, index));
        st->refusal = check_verified(c, "api.tolvan.test", *st->pins);
        // Returning 0 stops the verification, so a pin refusal also makes X509_verify_cert fail.
        return st->refusal ? 0 : 1;
    });
    VerifyRun run;
    // The result can be negative on an internal error, so only exactly 1 counts as verified.
    run.verified = X509_verify_cert(ctx.get()) == 1;
    run.refusal = state.refusal;
    return run;
}

TEST(CheckVerified, WorksFromAnotherClientsVerifyCallback) {
    const auto& good = test_pki::trusted();
    const auto& rogue = test_pki::rogue();
    // Both the leaf and the intermediate are pinned, so the rows that append either one to a rogue
    // chain would pass if the sent certificates were compared directly.
    const std::vector<PinnedHost> pins{{"api.tolvan.test", {good.leaf.spki_pin, good.intermediate.spki_pin}}};
    const std::string mismatch = "tls pin mismatch for api.tolvan.test — expected one of pinned SPKI digests";
    struct Case {
        const char* name;
        std::vector<const test_pki::Identity*> sent;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"genuine chain", {&good.leaf, &good.intermediate}, std::nullopt},
        {"rogue chain", {&rogue.leaf, &rogue.intermediate}, mismatch},
        {"rogue chain with the genuine leaf", {&rogue.leaf, &rogue.intermediate, &good.leaf}, mismatch},
        {"rogue chain with the genuine intermediate", {&rogue.leaf, &rogue.intermediate, &good.intermediate}, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both roots are trusted here, so OpenSSL accepts the rogue chain as well and the refusal
        // can come only from the pins.
        auto run = verify_like_a_callback(c.sent, {&good.root, &rogue.root}, pins);
        EXPECT_EQ(run.refusal, c.refusal);
        EXPECT_EQ(run.verified, !c.refusal);
    }
}

}  // namespace
}  // namespace tolvan::net::tls_pinning
