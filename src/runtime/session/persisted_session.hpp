#pragma once

// One small record per running game in <app data>/active-sessions, so the next
// launcher can take a surviving game back under supervision.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvan::runtime::session {

struct PersistedJoin {
    std::string server_name;
    std::optional<std::string> channel;
    bool joinable = false;
};

struct PersistedSession {
    std::uint32_t schema_version = 1;
    std::string game_slug;
    std::string channel;
    std::optional<std::string> game_version;
    std::uint32_t pid = 0;
    std::uint64_t process_start_time = 0;
    std::string session_id;
    std::string runtime_kind;
    std::uint64_t launched_at = 0;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_username;
    std::optional<PersistedJoin> join;
};

std::filesystem::path session_path(const std::filesystem::path& app_data, const std::string& slug);
// Two-space pretty JSON in the fixed member order, no trailing newline.
std::string to_text(const PersistedSession& record);
[[nodiscard]] Result<PersistedSession> parse_record(std::string_view text);
// Temp file and rename, so a reader never sees half a record.
[[nodiscard]] Result<void> write_record(const std::filesystem::path& app_data, const PersistedSession& record);
// Every readable record; bad files are logged, deleted and left out. Never fails.
std::vector<PersistedSession> load_all(const std::filesystem::path& app_data);
// Best effort; "not found" is silent.
void delete_record(const std::filesystem::path& app_data, const std::string& slug);

}  // namespace tolvan::runtime::session
