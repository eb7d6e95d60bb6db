#pragma once

// Replacing a whole file so that a crash or a concurrent writer leaves the old
// content or the new one, never a mix.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tolvan {

enum class FileAccess {
    // Mode 0600, whatever the replaced file had: the file holds a secret or a
    // preference of the player's alone.
    OwnerOnly,
    // The permission bits of the file it replaces; 0644 (less the umask) for a new one.
    KeepExisting,
};

// Writes `bytes` to a temporary file beside `path` (".<name>.tolvan-tmp-<pid>-<n>",
// unique within the process so two writers never share one), flushes it to
// disk and renames it over `path`. A symbolic link at `path` is replaced, not
// followed. The parent folder must exist. On failure the temporary is removed
// and the I/O error names the step that failed.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                 FileAccess access);

}  // namespace tolvan
