#pragma once

// Deleting below a folder of ours without ever following a symbolic link: a
// player links a shader pack folder, a resource pack folder or the sessions
// folder elsewhere, and a deletion meant for our copy must not reach what the
// link points at.
//
// `base` is the caller's own folder (the data folder, a game's folder) and is
// opened as it stands; each name of the path below it is opened with
// O_NOFOLLOW, so a link among the parent names refuses the deletion (an io
// error, ELOOP or ENOTDIR), a link in the last place is removed as a link, and
// a walk never descends a link.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/folder_entries.hpp"
#include "core/result.hpp"

namespace tolvan {

enum class RemoveTree {
    No,   // a file, a link, or an empty folder
    Yes,  // a folder with all it holds
};

// Removes what `path` names, `path` being `base` itself followed by names
// below it (or those names alone, relative to `base`). Answers false when
// nothing was there. A `path` outside `base`, or holding "..", is refused.
[[nodiscard]] Result<bool> remove_beneath(const std::filesystem::path& base, const std::filesystem::path& path,
                                          RemoveTree tree = RemoveTree::No);

// The attributes of what `path` names (as for remove_beneath), the last name
// not followed; none when nothing is there. Fails when a parent name is a
// link or not a folder.
[[nodiscard]] Result<std::optional<struct stat>> stat_beneath(const std::filesystem::path& base,
                                                              const std::filesystem::path& path);

// One entry met by walk_beneath: its path (`base` / names) and its own
// attributes (a link is described as a link).
struct WalkEntry {
    std::filesystem::path path;
    struct stat status {};
};

enum class WalkStep { Continue, Skip };

// What walk_beneath passes over: an entry it could not describe, or a folder
// it could not open or list, with the OS error (ENOENT for one that went away
// during the walk).
using WalkUnreadable = std::function<void(const std::filesystem::path& path, int os_error)>;

// Calls `visit` for every entry below the folder `path` names (as for
// remove_beneath), a folder before what it holds; a folder whose visit
// answers Skip is not entered, and a link is never entered. Fails when `path`
// cannot be opened without following a link; entries that cannot be read
// are skipped, and told to `unreadable` when given.
[[nodiscard]] Result<void> walk_beneath(const std::filesystem::path& base, const std::filesystem::path& path,
                                        const std::function<WalkStep(const WalkEntry&)>& visit,
                                        const WalkUnreadable& unreadable = {});

// The type `readdir` gave `entry` of the folder open as `dir` (DT_REG,
// DT_DIR, DT_LNK, ...). Where the file system's listing leaves it out
// (DT_UNKNOWN: fuse2fs and other FUSE drivers, XFS without ftype), the entry
// itself is looked up, a link as a link; DT_UNKNOWN when it cannot be.
unsigned char listed_type(int dir, const dirent& entry);
unsigned char listed_type(int dir, const FolderEntries::Entry& entry);

}  // namespace tolvan
