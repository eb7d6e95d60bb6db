#pragma once

// The rules every relative path of a channel folder goes through before the
// install writes, keeps, removes or records it: normalisation, the player's
// own files (player state), configuration paths, paths the build owns, and
// native libraries of other platforms. Relative paths use "/" but "\" is
// accepted; comparisons fold ASCII letters only. None of these logs or fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

enum class OsKind { Windows, MacOs, Linux };

// The host as the native-library rules see it: an OS word ("linux",
// "windows", "osx") and an architecture word ("x64", "arm64").
struct HostPlatform {
    std::string os_name;
    std::string arch;
    // "windows" → Windows, "osx" → MacOs, anything else → Linux.
    OsKind kind() const;
    // The OS folder word inside natives jars: "windows", "macos" or "linux".
    std::string_view os_folder() const;
};

// This machine: "linux" and the architecture the platform reports.
const HostPlatform& host_platform();
std::string host_os_name();
std::string host_arch_name();

// "\" becomes "/", then every leading "./" is dropped. Nothing else changes.
std::string normalize_rel_path(std::string_view path);
// normalize_rel_path leaves `path` as it is.
bool is_normalized_rel_path(std::string_view path);

// normalize_rel_path's answer, copied only when it differs from the path
// itself (which must outlive it): the rules run for every file of a build at
// each check.
class NormalizedPath {
public:
    explicit NormalizedPath(std::string_view path);
    NormalizedPath(const NormalizedPath&) = delete;
    NormalizedPath& operator=(const NormalizedPath&) = delete;
    std::string_view view() const { return m_view; }

private:
    std::string m_copy;
    std::string_view m_view;
};

// A top-level player file (options.txt, servers.dat, ...) or anything at or
// under a player folder (saves, resourcepacks, shaderpacks, ...).
bool is_player_state_path(std::string_view path);
// Player state that no build may write: all of it except files shipped inside
// shaderpacks/ and resourcepacks/.
bool is_protected_player_state(std::string_view path);
// "config" or under "config/" (case-sensitive).
bool is_config_path(std::string_view path);
// Not player state, not under "natives" (case-sensitive), not a configuration path.
bool is_managed_build_path(std::string_view path);

// True when the library at `path` with the optional `classifier` (such as
// "natives-linux") is a native library of another platform than `host_kind`
// and `host_arch`: by its classifier, then its binaries/natives/<os>/ folder,
// then the architecture suffix of a jar name.
bool is_foreign_native_path(std::string_view path, const std::optional<std::string>& classifier, OsKind host_kind,
                            std::string_view host_arch);
// The same for `host`.
bool is_foreign_native(std::string_view path, const std::optional<std::string>& classifier,
                       const HostPlatform& host = host_platform());

// The blob store root serving the channel folder <root>/games/<tenant>/<channel>:
// <root>/store while it is an existing folder; none otherwise.
std::optional<fs::path> store_root_for(const fs::path& channel_dir);

// The canonical form of an existing path (links resolved), else the path as given.
fs::path canonicalize_or_keep(fs::path path);

}  // namespace tolvan::runtime::install
