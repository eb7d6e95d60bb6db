#pragma once

// The small rules of a game session's end: the game-exited payload, the
// detection of a dead main thread in an output line, and the trimming of
// output lines to a byte budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::runtime::session {

enum class ExitReason { Clean, Crash };
const char* reason_text(ExitReason reason);

struct GameExitedPayload {
    std::string session_id;
    std::uint32_t pid = 0;
    std::string tenant_slug;
    std::string channel;
    std::optional<std::string> version;
    std::optional<std::int32_t> exit_code;
    ExitReason reason = ExitReason::Clean;
};
nlohmann::ordered_json to_json(const GameExitedPayload& payload);

// `Exception in thread "main"` / `"RFB-Main"`, alone or after a game log prefix
// ("date time [level] [STDERR] ").
bool is_main_thread_death(std::string_view line);

// The newest lines that fit the budget (each line's bytes plus one), oldest first.
std::string retained_lines(const std::vector<std::string>& lines, std::size_t budget);

// The crash report's diagnostics text from the output tail and the retained
// diagnostic lines; never above 32768 bytes.
std::string diagnostics_text(const std::vector<std::string>& tail, const std::vector<std::string>& diagnostic);

}  // namespace tolvan::runtime::session
