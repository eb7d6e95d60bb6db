/*
 * Checks release signatures made by the real minisign tool against verify_release and
 * parse_public_key. The fixture signs one package with the demo key; the tests then damage a copy
 * of the package or of one signature line, or sign with another key or comment, and expect the
 * refusal that names the cause. A package passes only if its bytes, key, trusted comment, version
 * and file name all agree.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "release_fixtures.hpp"
#include "self_update/minisign.hpp"

namespace tolvan::self_update {
namespace {

using testing::minisign_sign;

// A minisign signature gives four lines: untrusted comment, signature, trusted comment, global
// signature. The tests below edit them by index. A final newline adds no empty line, so join()
// restores text that ended with one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The trusted comment must name exactly this file, platform included; the right version alone is
// not enough.
constexpr const char* kFile = "tolvan-launcher-0.2.0-linux-x86_64.tar.gz";

class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = parse_public_key(testing::demo_public_key_setting());
        // Ends the set-up before a failed result is dereferenced.
        ASSERT_TRUE(parsed) << parsed.error().display();
        key = *parsed;
        signature = minisign_sign(package, testing::release_comment("0.2.0"));
    }
    PublicKey key;
    const std::string package = testing::launcher_package("0.2.0");
    std::string signature;
};

TEST_F(MinisignTest, APackageSignedByTheMinisignToolVerifies) {
    auto verified = verify_release(key, package, signature, "0.2.0", kFile);
    EXPECT_TRUE(verified) << verified.error().display();
    // The key line alone is accepted as the setting too.
    auto key_line = parse_public_key(lines_of(testing::read_file(testing::test_pki_dir() / "demo_update.pub"))[1]);
    ASSERT_TRUE(key_line);
    EXPECT_EQ(key_line->key_id, key.key_id);
}

TEST_F(MinisignTest, RefusalsSayWhy) {
    testing::TempDir dir;
    const std::string other_key = (dir / "other.key").string();
    // Makes a second key pair. -W leaves the secret key without a password and the empty input
    // keeps the tool from waiting for an answer, so minisign must be installed where the shell
    // finds it.
    ASSERT_EQ(std::system(("minisign -G -W -p '" + (dir / "other.pub").string() + "' -s '" + other_key +
                           "' >/dev/null 2>&1 </dev/null")
                              .c_str()),
              0);

    auto flipped = package;
    // Changes one bit and keeps the length, so only the content check can notice.
    flipped[flipped.size() / 2] ^= 0x01;
    auto tampered = lines_of(signature);
    // The version stays 0.2.0, so the refusal must come from the global signature, which covers
    // this comment, and not from the version check.
    tampered[2] = "trusted comment: version:0.2.0 extra";
    auto truncated = lines_of(signature);
    // 40 base64 characters decode to 30 bytes, short of the 74 that a signature line holds.
    truncated[1] = truncated[1].substr(0, 40);
    auto bad_base64 = lines_of(signature);
    bad_base64[1][10] = '!';
    auto no_global = lines_of(signature);
    no_global.pop_back();
    auto legacy = lines_of(signature);
    {
        // The same bytes under the unhashed algorithm name.
        std::vector<unsigned char> raw(74);
        size_t len = 0;
        // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature.
        sodium_base642bin(raw.data(), raw.size(), legacy[1].data(), legacy[1].size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL);
        // Turns the algorithm name from "ED", prehashed, into "Ed", with the key id and signature
        // bytes unchanged.
        raw[1] = 'd';
        // The encoded length counts the terminating zero: 74 bytes need 100 characters, so 101.
        // Assigning through c_str() below leaves that zero out of the line.
        std::string b64(sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), raw.data(), 74, sodium_base64_VARIANT_ORIGINAL);
        legacy[1] = b64.c_str();
    }

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string version;
        std::string text;
    };
    // The cases with another version, platform or a shortened comment carry genuine signatures by
    // the right key, so they show that a valid signature alone does not accept a package.
    const std::vector<Case> cases = {
        {"flipped byte", flipped, signature, "0.2.0", "le contenu ne correspond pas à la signature"},
        {"wrong key id", package, minisign_sign(package, testing::release_comment("0.2.0"), other_key), "0.2.0",
         "signée par une autre clé"},
        {"tampered trusted comment", package, join(tampered), "0.2.0", "commentaire de confiance altéré"},
        {"truncated signature", package, join(truncated), "0.2.0", "signature tronquée ou mal formée"},
        {"bad base64", package, join(bad_base64), "0.2.0", "signature illisible (base64)"},
        {"missing global signature", package, join(no_global), "0.2.0", "signature tronquée ou mal formée"},
        {"legacy unhashed algorithm", package, join(legacy), "0.2.0", "algorithme de signature non pris en charge"},
        {"another version's comment", package, minisign_sign(package, testing::release_comment("0.1.9")), "0.2.0",
         "paquet signé pour la version 0.1.9, pas 0.2.0"},
        {"comment without a version", package, minisign_sign(package, "timestamp:1 file:package"), "0.2.0",
         "aucune version dans le commentaire de confiance"},
        // The maker's arm64 package of the same version, signed by the same key.
        {"another platform's package", package,
         minisign_sign(package, testing::release_comment("0.2.0", "linux-arm64")), "0.2.0",
         "paquet signé sous le nom tolvan-launcher-0.2.0-linux-arm64.tar.gz, pas " + std::string(kFile)},
        {"comment without a file", package, minisign_sign(package, "version:0.2.0"), "0.2.0",
         "aucun fichier dans le commentaire de confiance"},
        {"empty signature", package, "", "0.2.0", "signature tronquée ou mal formée"},
        {"binary garbage", package, std::string("\xff\x00\n\x80\n\n\n", 7), "0.2.0",
         "signature tronquée ou mal formée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_release(key, c.data, c.signature, c.version, kFile);
        ASSERT_FALSE(verified);
        // The kind is the same for all refusals; only the displayed text tells them apart.
        EXPECT_STREQ(verified.error().kind(), "invalid_signature");
        EXPECT_NE(verified.error().display().find(c.text), std::string::npos) << verified.error().display();
    }
}

TEST(MinisignKey, UnreadableKeySettingsAreRefused) {
    // Valid base64 is not enough: "RWQ=" decodes, but to 2 bytes, while a key needs 42.
    for (const std::string text : {"", "not base64 !!", "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_public_key(text));
    }
}

}  // namespace
}  // namespace tolvan::self_update
