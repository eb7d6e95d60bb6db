#pragma once

// The few file operations whose failures the install code must react to
// (removal retries, the read-only attribute, moves across file systems).
// Behind an interface so tests can produce failures that Linux cannot
// (sharing violations) or that root bypasses (permissions).

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::platform {

namespace fs = std::filesystem;

class FileOps {
public:
    virtual ~FileOps() = default;

    // Deletes one file (never a folder). A missing file fails with the
    // no_such_file_or_directory kind, so callers can tell it apart.
    [[nodiscard]] virtual Result<void> remove_file(const fs::path& path) = 0;
    // Renames within one file system, replacing an existing target file.
    // Across file systems it fails with the cross_device_link kind.
    [[nodiscard]] virtual Result<void> rename(const fs::path& from, const fs::path& to) = 0;
    // Copies a regular file's content onto `to` (created or truncated) and
    // flushes it to disk before answering.
    [[nodiscard]] virtual Result<void> copy_file(const fs::path& from, const fs::path& to) = 0;
    // The read-only attribute; on Linux the owner-write permission bit (clear means read-only).
    [[nodiscard]] virtual Result<bool> is_read_only(const fs::path& path) = 0;
    [[nodiscard]] virtual Result<void> set_read_only(const fs::path& path, bool read_only) = 0;
};

// The operating system's file operations.
class SystemFileOps final : public FileOps {
public:
    Result<void> remove_file(const fs::path& path) override;
    Result<void> rename(const fs::path& from, const fs::path& to) override;
    Result<void> copy_file(const fs::path& from, const fs::path& to) override;
    Result<bool> is_read_only(const fs::path& path) override;
    Result<void> set_read_only(const fs::path& path, bool read_only) override;
};

}  // namespace tolvan::platform
