#pragma once

// A source tree for moves: a games folder and a store, with a file large
// enough to be copied in several chunks, and its SHA-256 manifest.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files/files.hpp"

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
        if (i % 3 == 0) write_file(root / "store" / name.substr(2) / ("blob" + name), "blob " + name);
        else
            write_file(root / "games" / "vellmoor" / "stable" / "saves" / ("world" + name + ".dat"),
                       std::string(static_cast<std::size_t>(i % 50), 'w') + name);
    }
    std::string big(200 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    write_file(root / "games" / "vellmoor" / "stable" / "client.jar", big);
}

// Every inode below `root` (games and store) with its names and link count.
struct Inodes {
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> names;
    std::map<std::string, nlink_t> links;
    std::uint64_t disk_bytes = 0;  // each inode once, as du counts
    std::uint64_t bytes = 0;       // each inode's length once
};

inline Inodes inodes_of(const std::filesystem::path& root) {
    Inodes out;
    for (const char* top : {"games", "store"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root / top, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::string rel = it->path().lexically_relative(root).string();
            auto& names = out.names[{st.st_dev, st.st_ino}];
            if (names.empty()) {
                out.disk_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
                out.bytes += static_cast<std::uint64_t>(st.st_size);
            }
            names.insert(rel);
            out.links[rel] = st.st_nlink;
        }
    }
    return out;
}

inline std::set<std::set<std::string>> groups_of(const Inodes& inodes) {
    std::set<std::set<std::string>> out;
    for (const auto& [inode, names] : inodes.names) out.insert(names);
    return out;
}

// `blobs` store files, each linked into the client folders of two games,
// plus the games' own files (worlds, options) that are not linked.
inline void write_linked_tree(const std::filesystem::path& root, int blobs, int own_files) {
    for (int i = 0; i < blobs; ++i) {
        const std::string hash = std::to_string(100000 + i);
        const std::filesystem::path blob = root / "store" / "blobs" / hash.substr(0, 2) / ("sha" + hash);
        write_file(blob,
                   std::string(static_cast<std::size_t>(1000 + (i * 7919) % 9000), static_cast<char>('a' + i % 26)));
        for (const char* game : {"vellmoor", "quorral"}) {
            const std::filesystem::path name = root / "games" / game / "stable" / "libraries" / ("lib" + hash + ".jar");
            std::filesystem::create_directories(name.parent_path());
            std::filesystem::create_hard_link(blob, name);
        }
    }
    for (int i = 0; i < own_files; ++i)
        write_file(root / "games" / "vellmoor" / "stable" / "saves" / ("r." + std::to_string(i) + ".mca"),
                   std::string(4096, static_cast<char>(i)));
}

inline std::string du_k(const std::filesystem::path& dir) {
    const std::string command = "du -sk '" + dir.string() + "/games' '" + dir.string() + "/store' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) out += line;
        ::pclose(pipe);
    }
    return out;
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
