// The launcher update's signature readers on any bytes: the .minisig text
// checked against the demo update key, the trusted comment's version, and the
// public key setting. The first byte picks the reader.
// Input for the signature: "<package bytes>\n--\n<.minisig text>".
// Nothing may crash, and a signature that verifies binds what it covers: the
// same text over a package with one byte changed, or with its trusted comment
// changed, is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/driver/fuzz_check.hpp"
#include "self_update/minisign.hpp"

namespace {

using namespace tolvan;

// The demo key's line (tests/support/test_pki/demo_update.pub): seeds signed
// with the demo key reach the checks past the key id.
constexpr std::string_view kDemoKey = "RWTs3kRuSEB0E91pc5AcRMgAruzvRtuAetchqag66uKl7URZOb0qEBdj";

const self_update::PublicKey& demo_key() {
    static const self_update::PublicKey key = *self_update::parse_public_key(kDemoKey);
    return key;
}

// The signature text with its trusted comment line given one more character.
std::string with_other_comment(std::string_view signature) {
    std::string out(signature);
    const auto at = out.find("\ntrusted comment: ");
    if (at == std::string::npos) return out;
    const auto end = out.find_first_of("\r\n", at + 1);
    out.insert(end == std::string::npos ? out.size() : end, "x");
    return out;
}

void signature(std::string_view text) {
    const auto cut = text.find("\n--\n");
    const std::string_view package = text.substr(0, cut);
    const std::string_view sig = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 4);
    auto comment = self_update::verify(demo_key(), package, sig);
    (void)self_update::verify_release(demo_key(), package, sig, "0.2.0", "tolvan-launcher-0.2.0-linux-x86_64.tar.gz");
    if (!comment) return;
    (void)self_update::comment_version(*comment);
    (void)self_update::comment_file(*comment);
    std::string changed(package);
    if (changed.empty()) changed = "x";
    else changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    FUZZ_CHECK(!self_update::verify(demo_key(), changed, sig), "a signature verified over a changed package");
    FUZZ_CHECK(!self_update::verify(demo_key(), package, with_other_comment(sig)),
               "a signature verified with a changed trusted comment");
}

void public_key(std::string_view text) {
    auto key = self_update::parse_public_key(text);
    if (!key) return;
    // A key that reads checks signatures without crashing; the demo seeds are
    // refused under any other key id.
    (void)self_update::verify(*key, "x", "untrusted comment: a\nRWQ=\ntrusted comment: b\nRWQ=\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: signature(text); break;
        case 1: public_key(text); break;
        default: (void)self_update::comment_version(text); break;
    }
    return 0;
}
