// The signed-build readers on any bytes: the version manifest, the latest
// release record, the signing-key set, signature documents and the base64 and
// key decoders. The first byte picks the reader, the rest is its input.
// Nothing may crash, and a manifest that reads writes a text that reads back
// to the same build.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "manifest/key_cache.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"

namespace {

using namespace tolvan;

void version_manifest(std::string_view text) {
    auto read = manifest::VersionManifest::deserialize(text);
    if (!read) return;
    auto written = read->to_json_text();
    FUZZ_CHECK(written.has_value(), "a manifest that read does not write");
    auto again = manifest::VersionManifest::deserialize(*written);
    FUZZ_CHECK(again.has_value(), "a written manifest does not read back");
    FUZZ_CHECK(manifest::values_equal(read->to_json_value(), again->to_json_value()),
               "a written manifest reads back as another build");
}

void key_set(std::string_view text) {
    auto set = json::read<manifest::KeysResponse>(
        text, [](const json::Value& v) { return manifest::KeysResponse::deserialize(v); });
    if (!set) return;
    for (const auto& key : set->keys)
        if (key.alg == "Ed25519" && key.public_key_format == "raw32") (void)manifest::decode_public_key(key.public_key);
}

// "<message>\n--\n<signature document>": the document's signature checked
// over the message with the compiled-in key.
void signature(std::string_view text) {
    const auto cut = text.find("\n--\n");
    const std::string_view message = text.substr(0, cut);
    const std::string_view document = cut == std::string_view::npos ? text : text.substr(cut + 4);
    auto signature_text = manifest::extract_signature_text(document);
    if (!signature_text) return;
    (void)manifest::verify_with_pinned_key(message, *signature_text);
}

void base64(std::string_view text) {
    auto decoded = manifest::decode_base64_strict(text);
    if (decoded) FUZZ_CHECK(decoded->size() <= text.size() * 3 / 4, "base64 decoded to more bytes than it holds");
    (void)manifest::decode_public_key(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: version_manifest(text); break;
        case 1: (void)manifest::BranchLatest::from_response_text(text); break;
        case 2: key_set(text); break;
        case 3: signature(text); break;
        default: base64(text); break;
    }
    return 0;
}
