#pragma once

// The embedded front end: every file of the built front end, brotli-compressed
// into the program at build time, with the policy hashes of its scripts.
// Bodies are decoded on every request; nothing decoded is cached.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::app_config {

struct AssetEntry {
    std::string_view key;  // "/index.html", "/assets/index-AbCd1234.js"
    const unsigned char* data;
    std::size_t size;
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;  // "'sha256-...'" of inline scripts and styles
};

// What the shell sends for one request.
struct ServedAsset {
    std::string key;
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // pages only
};

class AssetTable {
public:
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
               std::span<const PageHashes> pages);

    // Decoded bytes of one key, or nothing.
    [[nodiscard]] std::optional<std::string> read(std::string_view key) const;
    // The global script hashes followed by the page's own.
    [[nodiscard]] std::string csp_hashes(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return m_entries; }

    // Serves a request path: trailing "/" dropped, percent-decoded, empty means
    // "index.html"; lookup of the key, key + ".html", key + "/index.html", then
    // "/index.html". Pages get the configured policy plus a script-src of 'self'
    // and the script hashes. Fails (NotFound) only when not even the page exists.
    [[nodiscard]] Result<ServedAsset> serve(std::string_view request_path, const std::string& policy) const;

private:
    const AssetEntry* find(std::string_view key) const;

    std::span<const AssetEntry> m_entries;
    std::span<const std::string_view> m_script_hashes;
    std::span<const PageHashes> m_pages;
};

// The table compiled into this program.
const AssetTable& embedded_assets();

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by extension.
std::string_view content_type_for(std::string_view key);

// Brotli decoding of one stored body.
[[nodiscard]] Result<std::string> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace tolvan::app_config
