#include <gtest/gtest.h>

#include "net/tls_pinning.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::net::tls_pinning {
namespace {

TEST(DerLength, ReadsShortAndLongForms) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::size_t, std::size_t>> expected;
        const char* error;
    };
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
        EXPECT_EQ(pin->size(), 44u);
    }
    EXPECT_NE(test_pki::trusted().leaf.spki_pin, test_pki::rogue().leaf.spki_pin);
}

TEST(SpkiPin, RefusesMalformedCertificates) {
    const std::string der = test_pki::trusted().leaf.cert_der;
    std::string indefinite = der;
    indefinite[1] = static_cast<char>(0x80);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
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

TEST(CheckChain, AcceptsLeafOrIntermediatePinAndRefusesOthers) {
    const auto& good = test_pki::trusted();
    const auto& rogue = test_pki::rogue();
    const std::string mismatch =
        "tls pin mismatch for api.tolvan.test — expected one of pinned SPKI digests";
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> pins;
        std::string leaf;
        std::vector<std::string> intermediates;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"leaf pinned", "api.tolvan.test", {good.leaf.spki_pin}, good.leaf.cert_der, {good.intermediate.cert_der},
         std::nullopt},
        {"intermediate pinned", "api.tolvan.test", {good.intermediate.spki_pin}, good.leaf.cert_der,
         {good.intermediate.cert_der}, std::nullopt},
        {"host compared without case", "API.Tolvan.Test", {good.leaf.spki_pin}, good.leaf.cert_der, {}, std::nullopt},
        {"no pinned key", "api.tolvan.test", {good.leaf.spki_pin}, rogue.leaf.cert_der,
         {rogue.intermediate.cert_der}, mismatch},
        {"root not presented is not compared", "api.tolvan.test", {good.root.spki_pin}, good.leaf.cert_der,
         {good.intermediate.cert_der}, mismatch},
        {"unreadable intermediate skipped", "api.tolvan.test", {good.intermediate.spki_pin}, good.leaf.cert_der,
         {std::string("\x04"), good.intermediate.cert_der}, std::nullopt},
        {"unpinned host", "java.tolvan.test", {good.leaf.spki_pin}, rogue.leaf.cert_der, {}, std::nullopt},
        {"ip address", "127.0.0.1", {good.leaf.spki_pin}, rogue.leaf.cert_der, {}, std::nullopt},
        {"unreadable leaf", "api.tolvan.test", {good.leaf.spki_pin}, std::string("\x30\x80", 2), {},
         std::string("unsupported DER length nbytes=0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PinnedHost> pins{{"api.tolvan.test", c.pins}, {"dl.tolvan.test", c.pins}};
        EXPECT_EQ(check_chain(c.host, c.leaf, c.intermediates, pins), c.refusal);
    }
}

}  // namespace
}  // namespace tolvan::net::tls_pinning
