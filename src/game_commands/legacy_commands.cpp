/*
 * Holds back or runs the import of the former launcher's data. The probe is a closure that reads
 * the folder, running-game and install states afresh at each call; a text answer refuses the
 * import, and no value lets it go ahead. The three command bodies share one `deps` and leave the
 * file work to `migration::legacy`.
 */
#include "game_commands/legacy_commands.hpp"

namespace tolvan::game_commands {

namespace legacy = migration::legacy;
using Json = nlohmann::ordered_json;

// Both pointers are captured by value, so the closure keeps the two states alive for as long as
// its holder keeps it.
std::function<std::optional<std::string>()> import_busy_probe(
    std::shared_ptr<const ContentRootDeps> root, std::shared_ptr<const runtime::preparation::InstallControl> installs) {
    return [root, installs]() -> std::optional<std::string> {
        // The import would write into the default folder standing in for the recorded one.
        if (root->unusable_recorded_root && root->content->is_default())
            return games_folder_unavailable(*root->unusable_recorded_root);
        const std::string tenant(legacy::kImportTenant);
        if (const auto slug = root->running(); slug && *slug == tenant)
            return "un jeu est en cours (" + tenant + ") \u2014 ferme-le avant d'importer";
        if (installs->is_registered(tenant))
            return "une installation ou un lancement est en cours (" + tenant +
                   ") \u2014 attends sa fin avant d'importer";
        return std::nullopt;
    };
}

void register_legacy_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const legacy::ImportDeps> deps) {
    dispatcher.on<ipc::cmd::DetectLegacyMigration>([deps](const ipc::CommandCall&) -> Result<Json> {
        // Failing to work out the folders leaves through `TRY` as the command's error, while
        // finding no former launcher is a success that answers null.
        const auto detection = legacy::detect(TRY(deps->paths()));
        return detection ? legacy::to_json(*detection) : Json(nullptr);
    });
    dispatcher.on<ipc::cmd::RunLegacyMigration>(
        [deps](const ipc::LegacyRunArgs& args, const ipc::CommandCall&) -> Result<Json> {
            const auto replace = args.replace_options ? legacy::ReplaceOptions::Yes : legacy::ReplaceOptions::No;
            return legacy::import_command(*deps, args.selection, replace);
        });
    dispatcher.on<ipc::cmd::ClearLegacyLauncher>([deps](const ipc::CommandCall&) -> Result<Json> {
        return Json(legacy::remove_old_dir(TRY(deps->paths()).legacy_root));
    });
}

}  // namespace tolvan::game_commands
