#pragma once

// The store check before a start: every declared mod, the client jar and the
// jar libraries beside them must hold exactly the content the signed manifest
// names. An absent or altered file is put back from the blob store; a file
// that cannot be read or made right refuses the launch with a French text
// (kind "runtime"). A file refused for its content is removed (or set aside)
// and marked refused first, so the next preparation lays it again. When the
// disk refuses the repair's write (full, read-only), the launch is refused
// with that Io error naming the file, and the blob is kept.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/refused_files.hpp"

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

// How many launches refused each declared path, for the life of the process
// (a restart forgets them). Shared by every launch; thread-safe.
class RefusalCounts {
public:
    // Adds one refusal; returns the new count.
    std::uint32_t increment(const std::string& declared_path);
    void reset(const std::string& declared_path);
    std::uint32_t count(const std::string& declared_path) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint32_t> m_counts;
};

struct StoreCheckServices {
    Clock& clock;
    platform::FileOps& file_ops;
    runtime::install::RefusedFiles& refused_files;
    RefusalCounts& refusal_counts;
};

// Stops at the first refusal. Absent-and-irreparable, unreadable and
// wrong-content files refuse; every other problem skips its entry.
[[nodiscard]] Result<void> verify_declared_files(const manifest::VersionManifest& manifest, const fs::path& game_dir,
                                                 StoreCheckServices services);

// The French text for a refused file that could not be removed.
std::string refused_file_message(std::string_view file_name, const LauncherError& failure);

}  // namespace tolvan::runtime::launch
