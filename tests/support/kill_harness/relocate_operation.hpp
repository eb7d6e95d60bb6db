#pragma once

// The operation "relocate" of the kill child: the games-folder move as the
// launcher's command runs it, arguments <application data folder> <target>,
// from the root that content-root.json names (the data folder by default).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace tolvan::kill_harness {

// What a restarted launcher does first: take the root content-root.json
// names, then finish a purge that a move stopped after switching left behind.
std::shared_ptr<ContentRoot> restart_content_root(const std::filesystem::path& app_data);

// The move, with no game running; its reply or its refusal.
[[nodiscard]] Result<nlohmann::ordered_json> run_relocate(const std::shared_ptr<ContentRoot>& content,
                                                          const std::filesystem::path& app_data,
                                                          const std::filesystem::path& target);

// 0 when the move succeeded, 1 when it was refused or failed, 2 for bad arguments.
int relocate_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
