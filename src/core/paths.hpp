#pragma once

// Path guard, data folders, content root and small host helpers shared by
// every subsystem.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan {

namespace fs = std::filesystem;

// Joins `relative` (from a manifest, a server, a checkpoint or the front end)
// to `base`, refusing anything that could lead outside it. Both "/" and "\" are
// separators; drive letters, UNC shares and rooted paths are refused on every
// platform. The result uses "/" and keeps the relative part as written
// (a leading "./" stays). A NUL byte anywhere is refused. Fails with a
// Runtime text.
[[nodiscard]] Result<fs::path> safe_join(const fs::path& base, std::string_view relative);
// The checks of safe_join alone: `relative` with its separators made "/" and
// empty names dropped, ready to append to a base after a "/". For loops over
// many paths under one base, where building and normalising a path for each
// one costs more than the lookup it serves.
[[nodiscard]] Result<std::string> safe_relative(std::string_view relative);
// The same into `out`, a buffer a loop reuses for every path (its text is
// unspecified after a failure).
[[nodiscard]] Result<void> safe_relative(std::string_view relative, std::string& out);

// Lexical normalisation: "." dropped, ".." removes the previous name (or stays
// when nothing is left to remove). Nothing on disk is read.
fs::path normalize_lexically(const fs::path& path);

// A value that becomes one folder or URL path segment (tenant, channel, slug,
// id): not empty, not "." or "..", no "/", "\", ":" or NUL, no control character.
[[nodiscard]] Result<void> check_component(std::string_view what, std::string_view value);

// Percent-encodes everything but unreserved characters, for one URL path
// segment; a segment "." or ".." is encoded whole.
std::string encode_path_segment(std::string_view value);

// The application data folder: $XDG_DATA_HOME/app.tolvan.launcher (default
// ~/.local/share/app.tolvan.launcher). Not created here.
[[nodiscard]] Result<fs::path> app_data_dir();
// Creates a folder and its parents with mode 0700 for new ones.
[[nodiscard]] Result<void> create_private_dirs(const fs::path& dir);

// The folder under which games and the blob store live: the override when one
// is set (relocation), else the default (the application data folder).
class ContentRoot {
public:
    explicit ContentRoot(fs::path default_root) : m_default(std::move(default_root)) {}
    fs::path current_root() const;
    void set_override(std::optional<fs::path> root);
    const fs::path& default_root() const { return m_default; }
    bool is_default() const;

    // One move of the root at a time. While it runs, launches, installs,
    // uninstalls and the disk reclaim are refused.
    bool try_begin_move() {
        bool expected = false;
        return m_moving.compare_exchange_strong(expected, true);
    }
    void end_move() { m_moving.store(false); }
    bool moving() const { return m_moving.load(); }

private:
    fs::path m_default;
    mutable std::shared_mutex m_mutex;
    std::optional<fs::path> m_override;
    std::atomic<bool> m_moving{false};
};

// The recorded games folder that start-up could not use (unmounted, read-only,
// gone), with the reason in the player's words; the default root serves meanwhile.
struct UnusableRoot {
    fs::path root;
    std::string reason;
};

// <content root>/games/<tenant>/<channel>; each name must be one plain
// component (`check_component`) and goes through the path guard.
[[nodiscard]] Result<fs::path> game_dir(const ContentRoot& root, std::string_view tenant, std::string_view channel);

enum class ArchKind : std::uint8_t { X64, Arm64, Other, Unknown };
struct HostArch {
    ArchKind kind = ArchKind::Unknown;
    std::string machine;  // what the system reported ("x86_64", "aarch64")
};
// Detected once per process.
const HostArch& detect_host_arch();
// "x64" or "arm64" (every kind but arm64 reads as x64).
std::string_view host_arch_name();

// Milliseconds since 1970-01-01 UTC from the real clock.
std::uint64_t now_ms();

}  // namespace tolvan
