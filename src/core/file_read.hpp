#pragma once

// The one way the launcher reads a whole file back: its records (preferences,
// journals, checkpoints, sessions) and the other files it reads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tolvan {

enum class Links {
    // The file may be a link the player made (a game's file).
    Follow,
    // The file is ours: a link in its place is refused, not followed.
    Refuse,
};

// Larger than any record of a real install or games folder.
inline constexpr std::uint64_t kMaxRecordBytes = 256ull << 20;

// The whole content of a regular file of at most `cap` bytes. It is opened
// without blocking, so a FIFO or a device put in the file's place fails at
// once instead of holding the caller. Fails with Io:
// no_such_file_or_directory when missing, too_many_symbolic_link_levels for a
// refused link, invalid_argument when not a regular file, file_too_large past
// the cap, else the OS error of the step that failed.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t cap, Links links);

// A record the launcher stored: read_whole_file with links refused and the
// record cap; none when it cannot be read, for the callers whose answer to
// every failure is "as if absent".
[[nodiscard]] std::optional<std::string> read_stored_record(const std::filesystem::path& path,
                                                            std::uint64_t cap = kMaxRecordBytes);

}  // namespace tolvan
