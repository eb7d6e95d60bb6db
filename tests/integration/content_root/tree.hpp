#pragma once

// A source tree for moves: a games folder and a store, with a file large
// enough to be copied in several chunks, and its SHA-256 manifest.

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "support/fake_file_ops/temp_dir.hpp"

namespace tolvan::testing {

inline std::string sha256_of(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Relative path -> SHA-256 of every regular file under games/ and store/.
inline std::map<std::string, std::string> manifest_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const char* top : {"games", "store"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root / top, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = sha256_of(it->path());
    }
    return out;
}

// `count` small files spread over games and store, plus one 200 KiB file.
inline void write_source_tree(const std::filesystem::path& root, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(1000 + i);
        if (i % 3 == 0)
            write_file(root / "store" / name.substr(2) / ("blob" + name), "blob " + name);
        else
            write_file(root / "games" / "vellmoor" / "stable" / "saves" / ("world" + name + ".dat"),
                       std::string(static_cast<std::size_t>(i % 50), 'w') + name);
    }
    std::string big(200 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    write_file(root / "games" / "vellmoor" / "stable" / "client.jar", big);
}

// Files whose names say they are a move's temporaries or records.
inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".part-tolvan") || name.ends_with(".tmp") || name == ".tolvan-relocation.json" ||
            name == "content-root-pending.json")
            out.push_back(it->path().string());
    }
    return out;
}

}  // namespace tolvan::testing
