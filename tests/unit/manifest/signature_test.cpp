/*
 * Pins down how Ed25519 public keys and detached signatures are decoded, verified and read from a
 * document. The keys built into this test build are first shown to equal the fixture keys, and the
 * signature cases rest on that: they sign with fixture helpers and verify with the pinned key.
 * Input rules are checked as tables, one named row per malformed or accepted form. Refusals come
 * back as error values, which the tests compare by kind.
 */
#include <gtest/gtest.h>

#include "fixtures/build.hpp"
#include "manifest/signature.hpp"

namespace tolvan::manifest {
namespace {

std::string kind_of(const Result<void>& r) { return r ? "ok" : r.error().kind(); }

TEST(PinnedKeys, DevBuildCarriesTheFixtureKeys) {
    const auto manifest_key = pinned_signing_key();
    ASSERT_TRUE(manifest_key);
    EXPECT_EQ(manifest_key->bytes, fixtures::manifest_signing_key().public_key());
    const auto mod_key = pinned_mod_signing_key();
    ASSERT_TRUE(mod_key);
    EXPECT_EQ(mod_key->bytes, fixtures::mod_signing_key().public_key());
}

TEST(PinnedKeys, DecodeRefusesWhatIsNotAKey) {
    // 32 bytes that are not a point of the curve (y = 2 has no x).
    std::string not_a_point(32, '\0');
    // Ed25519 stores y in little-endian order, so 2 in the first byte makes y = 2.
    not_a_point[0] = 2;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // 31, 32 and 33 bytes all encode to 44 base64 characters, so the decoder cannot tell them
    // apart by text length and has to count decoded bytes. The first 43 characters of a key lack
    // just the final "=", and the 44 underscores have the right length but belong to another
    // alphabet.
    const Case cases[] = {
        {"dev key", fixtures::manifest_signing_key().public_key_base64(), true},
        {"31 bytes", encode_base64(std::string(31, 'a')), false},
        {"33 bytes", encode_base64(std::string(33, 'a')), false},
        {"not a point", encode_base64(not_a_point), false},
        {"padding missing", fixtures::manifest_signing_key().public_key_base64().substr(0, 43), false},
        {"url-safe alphabet", "____________________________________________", false},
        {"text after the padding", fixtures::manifest_signing_key().public_key_base64() + "A", false},
        {"white space", " " + fixtures::manifest_signing_key().public_key_base64(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = decode_public_key(c.text);
        EXPECT_EQ(key.has_value(), c.ok) << c.text;
        if (!key) {
            EXPECT_TRUE(key.error().is<errors::InvalidSignature>());
        }
    }
}

TEST(DetachedSignature, AcceptsOnlyTheExactBytes) {
    const std::string manifest = fixtures::BuildBuilder("vellmoor", "stable", "1.0.0").build().manifest_bytes;
    const auto docs = fixtures::sign_manifest_bytes(manifest);
    // Drops the 8 characters of "ed25519:" to leave the bare base64.
    const std::string b64 = docs.text.substr(8);
    std::string changed = manifest;
    // Flips one bit and keeps the length, so nothing but the signature check itself can notice the
    // change.
    changed[changed.size() / 2] ^= 0x01;
    std::string space_added = manifest + " ";
    std::string sig_bytes = *decode_base64_strict(b64);
    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::string kind;
    };
    // The prefix is optional and may repeat, but its case matters. A 64-byte signature encodes to
    // 88 characters ending in "==", which is why the padding row cuts two.
    const Case cases[] = {
        {"prefixed", manifest, docs.text, "ok"},
        {"bare base64", manifest, b64, "ok"},
        {"prefix twice", manifest, "ed25519:ed25519:" + b64, "ok"},
        {"one byte changed", changed, docs.text, "invalid_signature"},
        {"white space added", space_added, docs.text, "invalid_signature"},
        {"prefix in capitals", manifest, "ED25519:" + b64, "invalid_signature"},
        {"padding removed", manifest, b64.substr(0, b64.size() - 2), "invalid_signature"},
        {"63 bytes", manifest, encode_base64(sig_bytes.substr(0, 63)), "invalid_signature"},
        {"65 bytes", manifest, encode_base64(sig_bytes + "x"), "invalid_signature"},
        {"signed by another key", manifest, fixtures::mod_signing_key().sign_text(manifest), "invalid_signature"},
        {"empty", manifest, "", "invalid_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kind_of(verify_with_pinned_key(c.message, c.signature)), c.kind);
    }
}

TEST(DetachedSignature, BuilderKeepsAKeyHandedOverAsATemporary) {
    fixtures::BuildBuilder builder("vellmoor", "stable", "1.0.0");
    builder.mod("m", "mods/m.jar", "mod bytes")
        .signed_with(fixtures::SigningKey::from_label("manifest key of the moment"))
        .mods_signed_with(fixtures::SigningKey::from_label("mod key of the moment"));
    // Both temporary keys are gone by now, so the builder must have kept its own copies. The check
    // also relies on from_label giving the same key for the same label.
    const auto build = builder.build();
    PublicKey manifest_key{fixtures::SigningKey::from_label("manifest key of the moment").public_key()};
    PublicKey mod_key{fixtures::SigningKey::from_label("mod key of the moment").public_key()};
    EXPECT_TRUE(verify_detached(manifest_key, build.manifest_bytes, build.signature.text));
    ASSERT_EQ(build.manifest.mods.size(), 1u);
    EXPECT_TRUE(verify_detached(mod_key, "mod bytes", build.manifest.mods[0].signature));
}

TEST(SignatureDocument, PlainAndJsonForms) {
    struct Case {
        const char* name;
        std::string document;
        std::string text;  // or the error kind after "!"
    };
    // The plain form is trimmed, U+00A0 and U+2003 included, while a JSON signature keeps its
    // spaces. Leading white space does not hide the JSON form.
    const Case cases[] = {
        {"plain line with line break", "ed25519:QUJD\n", "ed25519:QUJD"},
        {"plain with unicode spaces", "\xC2\xA0 QUJD\t\xE2\x80\x83", "QUJD"},
        {"json with leading white space", " \n{\"signature\":\" ed25519:QUJD \",\"alg\":\"Ed25519\"}",
         " ed25519:QUJD "},
        {"json without signature", "{\"alg\":\"Ed25519\"}", "!invalid_signature"},
        {"json signature not a string", "{\"signature\":5}", "!invalid_signature"},
        {"json that does not parse", "{\"signature\":", "!json"},
        {"not utf-8", "ed25519:\xFF", "!invalid_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = extract_signature_text(c.document);
        if (c.text.starts_with("!")) {
            ASSERT_FALSE(text);
            EXPECT_EQ(std::string("!") + text.error().kind(), c.text);
        } else {
            ASSERT_TRUE(text) << text.error().display();
            EXPECT_EQ(*text, c.text);
        }
    }
}

}  // namespace
}  // namespace tolvan::manifest
