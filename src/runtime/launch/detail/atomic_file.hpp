#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::launch::detail {

// Replaces `path` with `bytes`: written to a temporary beside it, flushed to
// disk, then renamed over it, so a crash leaves the old or the new content,
// never a mix. The file keeps the permission bits of the one it replaces.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file; a missing file fails with the no_such_file_or_directory kind.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolvan::launch::detail
