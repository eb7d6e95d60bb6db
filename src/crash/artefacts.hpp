#pragma once

// Finding and reading what a crashed game left in its folder: crash reports in
// crash-reports/, the JVM's fatal error log hs_err_pid<pid>.log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tolvan::crash {

using Instant = std::chrono::system_clock::time_point;

struct FoundReport {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// The newest "*.txt" (any case) modified strictly after `launch`; at most 5000
// entries are examined.
std::optional<FoundReport> newest_crash_report(const std::filesystem::path& folder, Instant launch);
// False without an instant.
bool crash_report_present(const std::filesystem::path& game_dir, std::optional<Instant> launch);
// hs_err_pid<pid>.log in the game folder, modified no earlier than launch - 5 s.
bool hs_err_present(const std::filesystem::path& game_dir, std::uint32_t pid, Instant launch);
std::filesystem::path hs_err_path(const std::filesystem::path& game_dir, std::uint32_t pid);

struct CappedText {
    std::string text;
    bool truncated = false;
};
// A regular file only; at most `cap` bytes, decoded as lossy UTF-8.
[[nodiscard]] Result<CappedText> read_capped(const std::filesystem::path& path, std::size_t cap);
// Cuts a truncated text after its last line feed and appends the marker.
std::string with_truncation_marker(CappedText capped, std::string_view marker);

// Milliseconds since 1970 to an instant; values at or below the last
// millisecond of 2019 are implausible (logged) and give nothing.
std::optional<Instant> launch_instant(std::optional<std::uint64_t> ms);

}  // namespace tolvan::crash
