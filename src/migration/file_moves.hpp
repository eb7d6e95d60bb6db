#pragma once

// Moving the player's files between folders without ever losing a copy:
// moves that fall back to a flushed copy across file systems, and the name a
// conflicting copy is set aside under. Shared by the layout consolidation and
// the install's run-folder fold. Blocking.

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::migration {

namespace fs = std::filesystem;

enum class MoveStatus {
    Moved,       // the content is at the target and the source is gone
    NotPlaced,   // nothing changed: the rename and the copy both failed
    SourceLeft,  // the target holds the content, but the source could not be removed
};

struct MoveReport {
    MoveStatus status = MoveStatus::NotPlaced;
    std::optional<LauncherError> error;  // the copy's or the source removal's error
};

// Moves the file `from` onto `to`, replacing a file there. A rename first; when
// it fails (another file system), a copy through a temporary beside `to`,
// flushed and renamed into place, then the source removed. A failed copy
// leaves `to` as it was.
MoveReport move_file(platform::FileOps& files, const fs::path& from, const fs::path& to);

// The first free name among "<path>.conflit", "<path>.conflit-2", ...
fs::path conflict_aside_path(const fs::path& path);

// Whether two regular files hold the same bytes. Fails with Io when either
// cannot be read.
[[nodiscard]] Result<bool> same_content(const fs::path& a, const fs::path& b);

}  // namespace tolvan::migration
