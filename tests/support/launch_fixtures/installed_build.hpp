#pragma once

// An installed build on disk for launch tests: a content root with
// games/<tenant>/<channel> and, when asked, the blob store beside it holding
// the declared files (installed as links to their blobs, as the install does),
// plus the manifest describing them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "manifest/manifest.hpp"
#include "support/files/files.hpp"

namespace tolvan::testing {

enum class InStore { No, Yes };

class InstalledBuild {
public:
    explicit InstalledBuild(InStore store = InStore::Yes, std::string tenant = "vellmoor",
                            std::string channel = "stable");
    // The same in a new folder of `base` (a disk the test mounted).
    InstalledBuild(const std::filesystem::path& base, InStore store);

    const std::filesystem::path& root() const { return m_root.path(); }
    const std::filesystem::path& game_dir() const { return m_game_dir; }
    std::filesystem::path store_root() const { return m_root.path() / "store"; }
    manifest::VersionManifest& manifest() { return m_manifest; }

    // Writes a file of the build (and its blob when the store is on); returns its SHA-256.
    std::string add_file(std::string_view rel, std::string_view content);
    void add_mod(std::string id, std::string rel, std::string_view content);
    void add_library(std::string rel, std::string_view content, std::optional<std::string> natives = std::nullopt);
    void set_client_jar(std::string rel, std::string_view content);
    // Writes a file that is not part of the build.
    void write_loose(std::string_view rel, std::string_view content);

    static std::string sha256(std::string_view bytes);
    static std::string read(const std::filesystem::path& path);

private:
    InstalledBuild(const std::filesystem::path& base, InStore store, std::string tenant, std::string channel);

    TempDir m_root;
    std::filesystem::path m_game_dir;
    bool m_with_store;
    ManualClock m_clock;
    manifest::VersionManifest m_manifest;
};

// The bytes of a minimal class file named `name` extending `super_name`.
std::string class_file(std::string_view name, std::string_view super_name);

}  // namespace tolvan::testing
