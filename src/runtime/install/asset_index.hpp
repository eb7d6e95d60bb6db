#pragma once

// The asset index: one JSON file naming every asset object of a build with its
// SHA-256 and size, and where objects live on disk and on the download host.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

struct AssetObject {
    std::string hash;  // checked by its users, not by the reader
    std::uint64_t size = 0;
};

struct AssetIndex {
    // Ordered by name in byte order; several names may share one hash.
    std::map<std::string, AssetObject> objects;
};

// Reads an index: an object with `objects` (other keys ignored) or an array
// whose first element is the map; objects as {hash, size} or [hash, size].
// Fails with LauncherError::Json carrying the reader's message.
[[nodiscard]] Result<AssetIndex> parse_asset_index(std::string_view text);

// <channel>/assets/objects
fs::path asset_objects_dir(const fs::path& channel_dir);
// "<hh>/<hash>" under the objects folder, the hash kept as written.
std::string asset_object_rel_path(std::string_view hash);
// Appends "assets/objects/<hh>/<hash>", the object's path relative to the
// channel folder, to `out` (a buffer reused for every object).
void append_asset_object_channel_path(std::string& out, std::string_view hash);
// `objects_base_path` without trailing "/", then "/<hh>/<hash>".
std::string asset_object_download_path(std::string_view objects_base_path, std::string_view hash);
// Not empty and only ASCII hexadecimal digits.
bool is_hex_hash(std::string_view hash);

}  // namespace tolvan::runtime::install
