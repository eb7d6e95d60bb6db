#include "runtime/install/asset_index.hpp"

#include <array>
#include <optional>

#include "core/json.hpp"
#include "runtime/install/plain_json_scan.hpp"

namespace tolvan::runtime::install {

namespace {

Result<void> decode_object(const json::Value& v, AssetObject& out) {
    json::Record r(v, "struct AssetObject", json::ArrayForm::Accepted);
    r.required("hash", out.hash).required("size", out.size);
    return r.finish();
}

Result<AssetIndex> decode_index(const json::Value& v) {
    AssetIndex index;
    json::Record r(v, "struct AssetIndex", json::ArrayForm::Accepted);
    r.custom("objects", true, [&](const json::Value& map) -> Result<void> {
        if (!map.is_object()) return fail(json::invalid_type(map, "a map"));
        index.objects.clear();
        for (const auto& m : map.members) {
            AssetObject object;
            TRY(decode_object(m.value, object));
            index.objects[m.key] = std::move(object);  // a repeated name keeps its last record
        }
        return {};
    });
    TRY(r.finish());
    return index;
}

// Reads the index in its plain form without a document tree: `{"objects":
// {name: {"hash": .., "size": ..}, ..}}` in any spacing, names and hashes of
// printable ASCII without escapes. With many objects the tree was most of a
// re-check's reading. Any other text answers none and goes to the tree reader.
class PlainIndex : PlainJsonScan {
public:
    explicit PlainIndex(std::string_view text) : PlainJsonScan(text) {}

    std::optional<AssetIndex> read() {
        AssetIndex index;
        if (!(token("{") && key("objects") && token("{"))) return std::nullopt;
        if (!token("}")) {
            do {
                std::string_view name;
                AssetObject object;
                if (!(key_text(name) && record(object))) return std::nullopt;
                // A repeated name keeps its last record; names mostly come in order.
                index.objects.insert_or_assign(index.objects.end(), std::string(name), std::move(object));
            } while (token(","));
            if (!token("}")) return std::nullopt;
        }
        if (!token("}")) return std::nullopt;
        skip_space();
        if (!at_end()) return std::nullopt;
        return index;
    }

private:
    bool token(std::string_view text) {
        skip_space();
        return literal(text);
    }
    bool key_text(std::string_view& out) {
        skip_space();
        return string(out) && token(":");
    }
    bool key(std::string_view expected) {
        std::string_view found;
        return key_text(found) && found == expected;
    }
    // Exactly `hash` and `size`, once each, in either order.
    bool record(AssetObject& out) {
        if (!token("{")) return false;
        bool hash = false, size = false;
        do {
            std::string_view name;
            if (!key_text(name)) return false;
            skip_space();
            if (name == "hash" && !hash) {
                std::string_view text;
                if (!string(text)) return false;
                out.hash = text;
                hash = true;
            } else if (name == "size" && !size) {
                if (!unsigned_number(out.size)) return false;
                size = true;
            } else {
                return false;
            }
        } while (token(","));
        return hash && size && token("}");
    }
};

}  // namespace

Result<AssetIndex> parse_asset_index(std::string_view text) {
    if (auto plain = PlainIndex(text).read()) return std::move(*plain);
    return json::read<AssetIndex>(text, decode_index);
}

fs::path asset_objects_dir(const fs::path& channel_dir) { return channel_dir / "assets" / "objects"; }

std::string asset_object_rel_path(std::string_view hash) {
    return std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

void append_asset_object_channel_path(std::string& out, std::string_view hash) {
    out += "assets/objects/";
    out += hash.substr(0, 2);
    out += '/';
    out += hash;
}

// Made in one piece: every object of a build asks for its download path.
std::string asset_object_download_path(std::string_view objects_base_path, std::string_view hash) {
    while (objects_base_path.ends_with('/')) objects_base_path.remove_suffix(1);
    std::string out;
    out.reserve(objects_base_path.size() + hash.size() + 4);
    out += objects_base_path;
    out += '/';
    out += hash.substr(0, 2);
    out += '/';
    out += hash;
    return out;
}

bool is_hex_hash(std::string_view hash) {
    // One look-up a character, without a branch: every object of a build is
    // asked about, by the pass and by the sweeps.
    static constexpr auto kHex = [] {
        std::array<bool, 256> hex{};
        for (const char c : std::string_view("0123456789abcdefABCDEF")) hex[static_cast<unsigned char>(c)] = true;
        return hex;
    }();
    bool all = !hash.empty();
    for (const char c : hash) all &= kHex[static_cast<unsigned char>(c)];
    return all;
}

}  // namespace tolvan::runtime::install
