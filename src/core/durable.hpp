#pragma once

// Making what was laid on disk last before a record vouches for it: after a
// power cut, a file a checkpoint lists must hold the bytes written and keep
// its name, never come back empty or vanish. The page cache survives a kill,
// not a cut.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvan {

// A folder of ours and what below it must last.
struct DurableTree {
    std::filesystem::path top;
    // Paths below `top` ("libs/core.jar"): their content and their names.
    std::vector<std::string> files;
    // Folders below `top` whose names and entries must last besides the
    // files' own (a store's blob folders).
    std::vector<std::string> folders;
    // Folders below `top` whose every file and folder must last (an
    // extracted archive's folder); links are neither followed nor synced.
    std::vector<std::string> whole_folders;
};

// How make_durable flushed a tree: one syncfs of its file system, or a sync
// of each file and folder.
enum class DurableWay { FileSystem, EachFile };

// The way make_durable takes for a folder on this file system. The kernel's
// own file systems (ext4, XFS, btrfs, FAT, ...) write every dirty file and
// name out on syncfs; a FUSE file system (NTFS and exFAT drivers, network
// folders) hears of a sync only through each file's fsync.
[[nodiscard]] DurableWay durable_way(const std::filesystem::path& folder);

// Flushes each tree the way its file system needs, one syncfs per file
// system at most. The file-by-file way syncs every file, every folder from
// the files' own up to `top`, and `top`'s parent (which holds its name),
// with up to `in_flight` syncs at once. A path that is not there has nothing
// to flush; any other failure fails with an Io error naming the path.
[[nodiscard]] Result<void> make_durable(std::span<const DurableTree> trees, std::size_t in_flight);

}  // namespace tolvan
