#pragma once

// The checks a folder passes before it becomes, or stays, the content root
// (the folder holding `games` and `store`), and the small helpers the move of
// that root shares: canonical paths, free space, sizes in French.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvan::content_root {

namespace fs = std::filesystem;

namespace target_error {
struct NotAbsolute {};
struct Missing {};
struct NotADirectory {};
struct InsideDataDir {};
struct ContainsDataDir {};
struct NotWritable {
    std::string text;
};
// Another user owns the folder, or may write in it.
struct NotPrivate {
    bool other_owner = false;
};
}  // namespace target_error

using TargetError = std::variant<target_error::NotAbsolute, target_error::Missing, target_error::NotADirectory,
                                 target_error::InsideDataDir, target_error::ContainsDataDir, target_error::NotWritable,
                                 target_error::NotPrivate>;

// "le chemin doit être absolu", ... "dossier non inscriptible (<text>)".
std::string target_error_message(const TargetError& error);

// The canonical form of `path` (links followed, `.`/`..` resolved), or the
// path unchanged when it cannot be resolved.
fs::path canonical_or_given(const fs::path& path);

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer);

// The normalised candidate, or why it cannot hold the games: it must be an
// absolute path to an existing folder (links followed), neither inside nor
// containing the launcher data folder, and writable (a probe file
// ".tolvan-write-probe-<pid>" is written and removed). Never logs.
std::variant<fs::path, TargetError> validate_target(const fs::path& app_data, const fs::path& candidate);

// validate_target for a folder a move would copy the games into, as the
// player typed it: a NUL byte in it is refused (the system would read a
// shorter path), and so is a folder another user owns or that group or others
// may write in (they could replace the mods, libraries or session file the
// game loads). A folder the player owns on a file system without Unix
// permissions (NTFS, exFAT, FAT), which shows every folder writable by all,
// is accepted with an INFO line.
std::variant<fs::path, TargetError> validate_move_target(const fs::path& app_data, std::string_view candidate);

// The type of the file system holding `path` when it keeps no Unix
// permissions: "vfat", "exfat", "ntfs" for the kernel's drivers, the mount
// table's type ("fuseblk", "fuse.fusefat", ...) for a FUSE driver of those.
std::optional<std::string> permissionless_file_system(const fs::path& path);

// Bytes available to this user on the volume of `path`; none when unknown.
std::optional<std::uint64_t> disk_free_bytes(const fs::path& path);

// "512 o", "1.5 Ko", "512.0 Mo", "2048.0 Go": binary units, one decimal.
std::string human_size(std::uint64_t bytes);

}  // namespace tolvan::content_root
