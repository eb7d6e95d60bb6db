/*
 * Acts out a launcher restart followed by a games-folder move, all in one process. The restart
 * step yields the content root, the move step works on that same shared object, and the entry
 * point turns the outcome into an exit code.
 */
#include "kill_harness/relocate_operation.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "content_root/content_root.hpp"
#include "game_commands/content_root_commands.hpp"

namespace tolvan::kill_harness {

namespace fs = std::filesystem;

std::shared_ptr<ContentRoot> restart_content_root(const fs::path& app_data) {
    auto content = std::make_shared<ContentRoot>(app_data);
    std::ifstream in(app_data / "content-root.json");
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, a missing or malformed file parses to a discarded value; is_object() is
    // then false and the default root stays.
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (record.is_object() && record.contains("root") && record["root"].is_string())
        content->set_override(fs::path(record["root"].get<std::string>()));
    // This comes after the override, so the clean-up sees the root that the record names.
    content_root::RelocationIo io;
    (void)game_commands::finish_interrupted_move(app_data, *content, io);
    return content;
}

Result<nlohmann::ordered_json> run_relocate(const std::shared_ptr<ContentRoot>& content, const fs::path& app_data,
                                            const fs::path& target) {
    game_commands::ContentRootDeps deps;
    deps.app_data = app_data;
    deps.content = content;
    // An empty optional stands for no running game.
    deps.running = [] { return std::optional<std::string>(); };
    return game_commands::content_root_relocate(deps, target.string());
}

int relocate_operation(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "relocate: expected <app data> <target>\n");
        return 2;
    }
    const fs::path app_data(args[0]);
    const auto moved = run_relocate(restart_content_root(app_data), app_data, fs::path(args[1]));
    if (!moved) {
        std::fprintf(stderr, "relocate: %s\n", moved.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tolvan::kill_harness
