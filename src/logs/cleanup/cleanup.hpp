#pragma once

// Finds log files at least seven days old and reports or deletes them: the
// dated launcher logs in the launcher's `logs` folder, and per channel folder
// of the games folder the session, client and loader logs.
//
// Stateless and blocking: every scan and run lists the disk afresh. Takes no
// lock of the program; files still being written are either too young to be
// candidates or fail to delete as locked and are found again next time.
// Nothing here fails: unreadable folders and files simply drop out, and failed
// deletions are counted in the report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_ops.hpp"

namespace tolvan::logs::cleanup {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

// A file is a candidate from this age on.
inline constexpr std::chrono::seconds kMinimumAge{604'800};

enum class LogKind { Launcher, GameSession, GameClient, GameLoader };

// "launcher", "game-session", "game-client", "game-loader".
std::string_view kind_name(LogKind kind);

struct LogFileEntry {
    fs::path path;
    // The file name for a launcher log; "<channel folder>/<file name>" for a game log.
    std::string label;
    std::uint64_t bytes = 0;
    LogKind kind = LogKind::Launcher;
    std::chrono::seconds age{0};
};

struct LogCleanupReport {
    // Scan: every candidate. Run: the files actually deleted.
    std::vector<LogFileEntry> entries;
    std::uint64_t total_bytes = 0;
    std::uint64_t freed_bytes = 0;
    std::uint32_t skipped_locked = 0;
    std::uint32_t skipped_other = 0;
};

// Where the clean-up looks: the launcher's `logs` folder and the `games`
// folder under the current content root.
struct Folders {
    fs::path launcher_logs;
    fs::path games;
};

// `logs` in the application data folder and `games` under the content root.
Folders folders_for(const fs::path& app_data, const fs::path& content_root);

// The entry for `path` when it is a regular, non-empty file (not a link) whose
// modification time is not after `now` and at least kMinimumAge before it.
std::optional<LogFileEntry> entry_if_old(const fs::path& path, std::string label, LogKind kind, SystemTime now);

// Every candidate, largest first; files of equal size keep their discovery
// order (launcher logs, then game logs by tenant, channel and file name table).
std::vector<LogFileEntry> list_candidates(const Folders& folders, SystemTime now);

// The report of `entries`, with total_bytes summed from them.
LogCleanupReport build_report(std::vector<LogFileEntry> entries, std::uint64_t freed_bytes, std::uint32_t locked,
                              std::uint32_t other);

// The candidates, deleting nothing; freed and skipped counts are zero.
LogCleanupReport scan_blocking(const Folders& folders, SystemTime now);

// Deletes every candidate through `files`. A file whose removal fails as
// locked (in use or protected) is counted in skipped_locked and found again
// next time; any other failure counts in skipped_other.
LogCleanupReport run(const Folders& folders, SystemTime now, platform::FileOps& files);

// The start-up housekeeping: `run`, then, when anything was freed or
// skipped, INFO "menage des journaux au demarrage" with `freed_bytes`,
// `removed`, `skipped_locked` and `skipped_other`.
LogCleanupReport run_at_startup(const Folders& folders, SystemTime now, platform::FileOps& files);

// {"entries":[{"path","label","bytes","kind","age_days"}...],"total_bytes",
// "freed_bytes","skipped_locked","skipped_other"} in this member order.
nlohmann::ordered_json serialize_report(const LogCleanupReport& report);

}  // namespace tolvan::logs::cleanup
