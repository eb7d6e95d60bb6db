#include "runtime/install/asset_index.hpp"

#include "core/json.hpp"

namespace tolvan::install {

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

}  // namespace

Result<AssetIndex> parse_asset_index(std::string_view text) { return json::read<AssetIndex>(text, decode_index); }

fs::path asset_objects_dir(const fs::path& channel_dir) { return channel_dir / "assets" / "objects"; }

std::string asset_object_rel_path(std::string_view hash) {
    return std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::string asset_object_download_path(std::string_view objects_base_path, std::string_view hash) {
    while (objects_base_path.ends_with('/')) objects_base_path.remove_suffix(1);
    return std::string(objects_base_path) + "/" + asset_object_rel_path(hash);
}

bool is_hex_hash(std::string_view hash) {
    if (hash.empty()) return false;
    for (char c : hash) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace tolvan::install
