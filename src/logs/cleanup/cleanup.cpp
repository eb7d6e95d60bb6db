/*
 * Finds old log files of the launcher and of the games, and deletes them on request. One listing
 * function decides what is a candidate, so a scan shows by the same rules what a run would remove.
 * The run lists afresh instead of taking an earlier scan's result, then sorts each file into
 * deleted, locked or otherwise refused, and the report carries those totals. The current time and
 * the file operations come from the caller.
 */
#include "logs/cleanup/cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::logs::cleanup {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::logs::cleanup";
// The start-up housekeeping logs as the set-up that starts it.
constexpr std::string_view kStartupTarget = "tolvan_launcher_lib";
constexpr std::string_view kLauncherPrefix = "launcher.log.";

struct GameLogName {
    std::string_view name;
    LogKind kind;
};
// Game logs are matched by these exact names, so a file such as "jvm-output.log.2" is never a
// candidate. A name added here becomes eligible for deletion in every channel folder.
constexpr std::array<GameLogName, 6> kGameLogs{{
    {"jvm-output.log", LogKind::GameSession},
    {"jvm-output.log.1", LogKind::GameSession},
    {"output-client.log", LogKind::GameClient},
    {"ForgeModLoader-client-0.log", LogKind::GameLoader},
    {"ForgeModLoader-client-1.log", LogKind::GameLoader},
    {"ForgeModLoader-client-2.log", LogKind::GameLoader},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "launcher.log.YYYY-MM-DD", exactly ten characters after the prefix.
bool is_dated_launcher_log(std::string_view name) {
    if (!name.starts_with(kLauncherPrefix)) return false;
    const auto date = name.substr(kLauncherPrefix.size());
    if (date.size() != 10) return false;
    // Only the shape is checked, with dashes at indexes 4 and 7 and digits elsewhere: "2024-01-05"
    // passes, and so does "2024-99-99", while "2024-1-005" fails at index 6.
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : !is_digit(date[i])) return false;
    }
    return true;
}

// Entries of `dir` in listing order; a folder that cannot be listed has none.
std::vector<fs::directory_entry> list(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error part-way ends the loop and keeps the entries read so far, so a listing can be
    // partial but never throws for a failed step.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    return out;
}

// Sub-folders of `dir`, links and entries without readable metadata left out.
std::vector<fs::path> sub_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : list(dir)) {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a linked folder is not entered and the
        // search does not follow it out of the games folder.
        const auto status = entry.symlink_status(ec);
        if (!ec && fs::is_directory(status)) out.push_back(entry.path());
    }
    return out;
}

}  // namespace

std::string_view kind_name(LogKind kind) {
    switch (kind) {
        case LogKind::Launcher: return "launcher";
        case LogKind::GameSession: return "game-session";
        case LogKind::GameClient: return "game-client";
        case LogKind::GameLoader: return "game-loader";
    }
    // Reached only by a value outside the enumerators; the switch has no default case, so
    // compilers can warn when a new kind is left out.
    return "launcher";
}

Folders folders_for(const fs::path& app_data, const fs::path& content_root) {
    return {app_data / "logs", content_root / "games"};
}

std::optional<LogFileEntry> entry_if_old(const fs::path& path, std::string label, LogKind kind, SystemTime now) {
    // lstat: a link is never a candidate, whatever it points at.
    struct stat st {};
    // Empty files are skipped along with links and unreadable ones, so each entry has at least one
    // byte to free.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const auto modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future, as after the clock was set back, says nothing about the
    // real age, so the file is kept.
    if (modified > now) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
    // The age is cut to whole seconds, and a file exactly at the minimum already qualifies.
    if (age < kMinimumAge) return std::nullopt;
    return LogFileEntry{path, std::move(label), static_cast<std::uint64_t>(st.st_size), kind, age};
}

std::vector<LogFileEntry> list_candidates(const Folders& folders, SystemTime now) {
    std::vector<LogFileEntry> out;
    for (const auto& entry : list(folders.launcher_logs)) {
        const std::string name = entry.path().filename().string();
        if (!is_valid_utf8(name) || !is_dated_launcher_log(name)) continue;
        if (auto old = entry_if_old(entry.path(), name, LogKind::Launcher, now)) out.push_back(std::move(*old));
    }
    // Game logs sit two levels down, in games/tenant/channel; files lying higher up are not looked
    // at.
    for (const auto& tenant : sub_folders(folders.games)) {
        for (const auto& channel : sub_folders(tenant)) {
            // The lossy name serves only the label, such as "beta/output-client.log"; the path
            // keeps the original bytes so that the right file is opened. Two tenants with the same
            // channel name get equal labels, and only the path tells them apart.
            const std::string channel_name = lossy_utf8(channel.filename().string());
            for (const auto& log : kGameLogs) {
                auto label = channel_name + "/" + std::string(log.name);
                if (auto old = entry_if_old(channel / log.name, std::move(label), log.kind, now))
                    out.push_back(std::move(*old));
            }
        }
    }
    // Largest first, both in the report and in the order of deletion; files of equal size keep
    // their listing order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    return out;
}

LogCleanupReport build_report(std::vector<LogFileEntry> entries, std::uint64_t freed_bytes, std::uint32_t locked,
                              std::uint32_t other) {
    LogCleanupReport report;
    // The total covers the entries passed in: what could be freed after a scan, what was deleted
    // after a run.
    for (const auto& e : entries) report.total_bytes += e.bytes;
    report.entries = std::move(entries);
    report.freed_bytes = freed_bytes;
    report.skipped_locked = locked;
    report.skipped_other = other;
    return report;
}

LogCleanupReport scan_blocking(const Folders& folders, SystemTime now) {
    return build_report(list_candidates(folders, now), 0, 0, 0);
}

LogCleanupReport run(const Folders& folders, SystemTime now, platform::FileOps& files) {
    std::vector<LogFileEntry> deleted;
    std::uint64_t freed = 0;
    std::uint32_t locked = 0;
    std::uint32_t other = 0;
    for (auto& entry : list_candidates(folders, now)) {
        // A failed removal is counted and the loop goes on, so one stubborn file does not hold
        // back the rest.
        const auto removed = files.remove_file(entry.path);
        if (removed) {
            // The sum stops at the maximum instead of wrapping. With freed at 10 below the
            // maximum, an entry of 25 bytes exceeds the room left and gives the maximum; an entry
            // of 4 is added as usual.
            freed = entry.bytes > std::numeric_limits<std::uint64_t>::max() - freed
                        ? std::numeric_limits<std::uint64_t>::max()
                        : freed + entry.bytes;
            // Moved only after its size has been counted; the failure branches still need the path
            // for their log lines.
            deleted.push_back(std::move(entry));
        } else if (is_locked_error(removed.error())) {
            ++locked;
            log::debug(kTarget, "m\u00e9nage des journaux : fichier verrouill\u00e9, repris au prochain passage",
                       {{"path", lossy_utf8(entry.path.string())}});
        } else {
            ++other;
            log::warn(kTarget, "m\u00e9nage des journaux : suppression refus\u00e9e",
                      {{"error", removed.error().display()}, {"path", lossy_utf8(entry.path.string())}});
        }
    }
    return build_report(std::move(deleted), freed, locked, other);
}

LogCleanupReport run_at_startup(const Folders& folders, SystemTime now, platform::FileOps& files) {
    auto report = run(folders, now, files);
    // Quiet when there was nothing to do. Since candidates are never empty, zero freed bytes means
    // that no file was deleted.
    if (report.freed_bytes != 0 || report.skipped_locked != 0 || report.skipped_other != 0)
        log::info(kStartupTarget, "menage des journaux au demarrage",
                  {{"freed_bytes", report.freed_bytes},
                   {"removed", report.entries.size()},
                   {"skipped_locked", report.skipped_locked},
                   {"skipped_other", report.skipped_other}});
    return report;
}

nlohmann::ordered_json serialize_report(const LogCleanupReport& report) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : report.entries) {
        // A path that is not valid UTF-8 is altered to fit in JSON, so the text is for display.
        // The age is in whole days, rounded down: 200,000 seconds give 2.
        entries.push_back({{"path", lossy_utf8(e.path.string())},
                           {"label", e.label},
                           {"bytes", e.bytes},
                           {"kind", kind_name(e.kind)},
                           {"age_days", e.age.count() / 86'400}});
    }
    return {{"entries", std::move(entries)},
            {"total_bytes", report.total_bytes},
            {"freed_bytes", report.freed_bytes},
            {"skipped_locked", report.skipped_locked},
            {"skipped_other", report.skipped_other}};
}

}  // namespace tolvan::logs::cleanup
