#pragma once

// `crash_report_latest`: what went wrong in the last launch attempt, from the
// newest crash report, else game journal, else JVM fatal error log; redacted.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/session/monitor.hpp"

namespace tolvan::game_commands {

// `game_dir`: the channel folder; `since_ms`: the attempt's start (Unix ms);
// `secrets`: values masked wherever they occur. Null when nothing was found.
[[nodiscard]] Result<nlohmann::ordered_json> crash_report_latest(const std::filesystem::path& game_dir,
                                                                 std::optional<std::uint64_t> since_ms,
                                                                 const std::vector<std::string>& secrets,
                                                                 const std::string& home = {});

// Plugs in crash_report_latest: the channel folder under the current games
// folder, the secrets of the running sessions masked.
void register_crash_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const ContentRoot> content,
                             std::shared_ptr<const runtime::session::SessionServices> sessions);

}  // namespace tolvan::game_commands
