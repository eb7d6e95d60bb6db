/*
 * Carries out the commands that move the games folder or uninstall a game, and finishes at startup
 * a move that was cut short. Two marks keep these apart: a flag in memory, held through MoveFlag
 * by a move, a cancel or a startup purge, and a pending record on disk, which outlives the process
 * and blocks uninstalls. Work begun through start_beside_moves registers in StartingWork before it
 * reads the flag, while a move takes the flag before it probes for work, so of two that overlap at
 * least one sees the other.
 */
#include "game_commands/content_root_commands.hpp"

#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/text.hpp"

namespace tolvan::game_commands {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tolvan_launcher_lib::content_root";
constexpr std::string_view kCommandsTarget = "tolvan_launcher_lib::ipc";

std::string text_of(const fs::path& p) { return lossy_utf8(p.string()); }

// Holds the content root's move flag for the length of a move or a cancel.
class MoveFlag {
public:
    explicit MoveFlag(ContentRoot& content) : m_content(content), m_held(content.try_begin_move()) {}
    ~MoveFlag() {
        // Only the holder that got the flag gives it back; a refused second move must not end the
        // first one's hold.
        if (m_held) m_content.end_move();
    }
    bool held() const { return m_held; }

private:
    ContentRoot& m_content;
    bool m_held;
};

}  // namespace

StartingWork::Hold::Hold(StartingWork& owner, std::string tenant) : m_owner(owner) {
    std::lock_guard lock(owner.m_mutex);
    // Each hold keeps its own entry, so a tenant started twice stays registered until both holds
    // have ended.
    m_entry = owner.m_tenants.insert(std::move(tenant));
}

StartingWork::Hold::~Hold() {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_tenants.erase(m_entry);
}

std::optional<std::string> StartingWork::any_tenant() const {
    std::lock_guard lock(m_mutex);
    if (m_tenants.empty()) return std::nullopt;
    return *m_tenants.begin();
}

content_root::BusyProbe work_under_way(std::shared_ptr<const runtime::preparation::InstallControl> installs,
                                       std::shared_ptr<const runtime::session::ActiveGames> games,
                                       std::shared_ptr<const std::atomic<int>> imports,
                                       std::shared_ptr<const StartingWork> starting) {
    // The captured pointers keep what they probe alive as long as the probe, and a null one is
    // skipped.
    return [installs, games, imports, starting]() -> std::optional<content_root::PreflightBlock> {
        auto tenant = installs ? installs->any_tenant() : std::nullopt;
        if (!tenant && starting) tenant = starting->any_tenant();
        if (tenant) {
            // With an install or start under way for a tenant whose game is active, the running
            // game is the reason given. A game that is active with no such work is not reported by
            // this probe.
            if (games && games->is_active(*tenant)) return content_root::block::GameRunning{*tenant};
            return content_root::block::Busy{"une installation est en cours (" + *tenant +
                                             ") \u2014 attends sa fin ou annule-la avant de d\u00e9placer"};
        }
        if (imports && imports->load() > 0) return content_root::block::Busy{std::string(content_root::kImportRunning)};
        return std::nullopt;
    };
}

std::string games_folder_unavailable(const UnusableRoot& unusable) {
    return "Le dossier des jeux " + text_of(unusable.root) + " est indisponible : " + unusable.reason +
           ". Rebranche le disque qui le contient puis redémarre le launcher ; rien n'est installé ailleurs en "
           "attendant.";
}

Result<Json> start_beside_moves(const MoveGuards& guards, const std::string& tenant,
                                const std::function<Result<Json>()>& start) {
    // Applies only while the default folder is in use; once another root is set, the unusable one
    // no longer stops a start.
    if (guards.unusable_recorded_root && guards.content && guards.content->is_default())
        return fail(error::runtime(games_folder_unavailable(*guards.unusable_recorded_root)));
    std::optional<StartingWork::Hold> hold;
    // Must come before the moving() check. In the reverse order a move could take its flag and
    // probe for work between the two, find none, and run beside this start. The hold lasts until
    // start() has returned.
    if (guards.starting) hold.emplace(*guards.starting, tenant);
    if (guards.content && guards.content->moving())
        return fail(error::runtime(std::string(content_root::kMoveRunning)));
    if (guards.imports && guards.imports->load() > 0)
        return fail(error::runtime(std::string(content_root::kImportRunning)));
    return start();
}

Result<Json> content_root_status(const ContentRootDeps& deps) {
    // Read once, so the reply and the extra field below rest on the same answer.
    const bool is_default = deps.content->is_default();
    Json out = content_root::status_reply(deps.app_data, deps.content->current_root(), is_default);
    if (deps.unusable_recorded_root && is_default)
        out["recorded_root_unavailable"] = {{"root", text_of(deps.unusable_recorded_root->root)},
                                            {"reason", deps.unusable_recorded_root->reason}};
    return out;
}

Result<Json> content_root_preflight(const ContentRootDeps& deps, const std::string& target) {
    // Takes no move flag, so it can be answered while a move runs.
    return content_root::preflight_reply(deps.app_data, deps.content->current_root(), target, deps.running, deps.busy);
}

Result<Json> content_root_relocate(const ContentRootDeps& deps, const std::string& target) {
    // Taken before preflight and held until return, so a start that comes after the probe finds
    // the move under way.
    MoveFlag flag(*deps.content);
    if (!flag.held()) return fail(error::runtime(std::string(content_root::kMoveRunning)));

    const auto valid = content_root::validate_move_target(deps.app_data, target);
    if (const auto* bad = std::get_if<content_root::TargetError>(&valid))
        return fail(error::runtime(content_root::block_message(content_root::block::InvalidTarget{*bad})));
    const fs::path to = std::get<fs::path>(valid);
    const fs::path from = deps.content->current_root();
    auto& io = *deps.io;
    // A pending target equal to the current root means the switch was already made and only the
    // purge is left. For example, with D:/new both pending and current, a request for D:/new
    // finishes the purge, and one for E:/other is refused. Paths are compared in canonical form so
    // that two spellings of one folder match.
    if (const auto pending = content_root::read_pending_target(deps.app_data);
        pending && content_root::canonical_or_given(*pending) == content_root::canonical_or_given(from)) {
        // Stopped after the root switched: resuming is finishing the old
        // folder's purge; a move elsewhere waits for it.
        if (content_root::canonical_or_given(to) != content_root::canonical_or_given(from))
            return fail(error::runtime(std::string(content_root::kMovePending)));
        const auto finished = content_root::finish_interrupted_purge(deps.app_data, from, io);
        if (!finished) return fail(error::runtime(std::string(content_root::kMovePending)));
        log::info(kTarget, "content-root: d\u00e9placement termin\u00e9",
                  {{"from", text_of(from)},
                   {"to", text_of(to)},
                   {"files", finished->files},
                   {"bytes", finished->bytes},
                   {"mtime_failures", finished->mtime_failures},
                   {"resumed", finished->resumed}});
        return content_root::outcome_json(*finished);
    }
    // A pending target that isn't yet the root also arrives here, and preflight decides whether
    // the move may go on.
    if (auto blocked = content_root::preflight(deps.app_data, from, to, deps.running, deps.busy))
        return fail(error::runtime(content_root::block_message(*blocked)));

    // Recorded before run_blocking starts, so a stop midway leaves a trace that a later relocate
    // or uninstall reads.
    if (auto written = content_root::write_pending(deps.app_data, to, io); !written)
        return fail(error::runtime(content_root::block_message(content_root::disk_error(written.error()))));
    kill_point::reached("relocation.pending-written");

    const auto progress = [events = deps.events](const content_root::Progress& p) {
        if (events) events->emit("content-root-relocation-progress", content_root::progress_json(p));
    };
    const auto switch_root = [&]() -> std::optional<content_root::PreflightBlock> {
        // Disk first, then memory: if the record can't be written, the override is not set and
        // this process keeps using the old root.
        if (auto written = content_root::write_root_record(deps.app_data, to, io); !written)
            return content_root::disk_error(written.error());
        deps.content->set_override(to);
        return std::nullopt;
    };
    auto ran = content_root::run_blocking(from, to, progress, switch_root, io);
    if (const auto* blocked = std::get_if<content_root::PreflightBlock>(&ran))
        return fail(error::runtime(content_root::block_message(*blocked)));
    const auto& outcome = std::get<content_root::RelocationOutcome>(ran);

    kill_point::reached("relocation.before-pending-cleared");
    // Comes last, as the record is what tells a later run that this move was unfinished.
    content_root::clear_pending(deps.app_data);
    log::info(kTarget, "content-root: d\u00e9placement termin\u00e9",
              {{"from", text_of(from)},
               {"to", text_of(to)},
               {"files", outcome.files},
               {"bytes", outcome.bytes},
               {"mtime_failures", outcome.mtime_failures},
               {"resumed", outcome.resumed}});
    return content_root::outcome_json(outcome);
}

Result<Json> content_root_cancel_relocation(const ContentRootDeps& deps) {
    MoveFlag flag(*deps.content);
    if (!flag.held()) return fail(error::runtime(std::string(content_root::kMoveRunning)));
    if (auto refused = content_root::cancel(deps.app_data, deps.content->current_root(), *deps.io))
        return fail(error::runtime(content_root::block_message(*refused)));
    return Json(nullptr);
}

std::optional<content_root::RelocationOutcome> finish_interrupted_move(const fs::path& app_data, ContentRoot& content,
                                                                       content_root::RelocationIo& io) {
    // Looked at without the flag: every command of the first moments would
    // otherwise be refused as during a move while none runs.
    if (!content_root::interrupted_move_left(app_data, content.current_root())) return std::nullopt;
    // Held for the whole purge, so that a resume, a cancel or a second move
    // meanwhile is refused as during any move.
    MoveFlag flag(content);
    // Reports nothing, as when no move was left, if another command took the flag since the look
    // above.
    if (!flag.held()) return std::nullopt;
    // The root is read again under the flag, since a move may have changed it since the first
    // look.
    return content_root::finish_interrupted_purge(app_data, content.current_root(), io);
}

void tidy_disk_at_startup(const fs::path& app_data, ContentRoot& content, const std::atomic<int>& imports,
                          const std::function<Result<migration::legacy::LegacyPaths>()>& legacy_paths,
                          runtime::install::DiskReclaim& reclaim, std::stop_token stop) {
    content_root::RelocationIo io;
    (void)finish_interrupted_move(app_data, content, io);
    // finish_interrupted_move has given its own flag back by now, so this is another move; sweep
    // and reclaim are then left out.
    if (content.moving()) return;
    // The sweep runs only with no import under way, and is skipped as well if the paths can't be
    // had; the reclaim below runs in each of these cases.
    if (imports.load() == 0)
        if (auto paths = legacy_paths()) (void)migration::legacy::sweep_killed_imports(*paths);
    reclaim.eager_reclaim(std::move(stop));
}

// Refusals come first, then the game's folder, then its run folder. A failure to remove the first
// folder ends the command with an error; one on the second is only logged.
Result<Json> game_uninstall(const UninstallDeps& deps, const std::string& tenant) {
    // Checked before the name becomes part of a path.
    TRY(check_component("tenant", tenant));
    if (deps.content->moving()) return fail(error::runtime(std::string(content_root::kMoveRunning)));
    // The pending move's journal lists the game's files: a resume would bring
    // them back, or its purge delete the source's only copies.
    if (content_root::read_pending_target(deps.app_data))
        return fail(error::runtime(std::string(content_root::kMovePending)));
    if (deps.game_running && deps.game_running(tenant))
        return fail(error::runtime("le jeu est ouvert \u2014 ferme-le avant de le d\u00e9sinstaller"));
    if (deps.installing && deps.installing(tenant))
        return fail(
            error::runtime("une installation de ce jeu est en cours \u2014 annule-la avant de d\u00e9sinstaller"));

    const fs::path tenant_dir = TRY(safe_join(deps.content->current_root() / "games", tenant));
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and goes on to removal.
    if (!fs::exists(fs::symlink_status(tenant_dir, ec))) {
        log::info(kCommandsTarget, "game_uninstall: nothing to remove",
                  {{"tenant", tenant}, {"path", text_of(tenant_dir)}});
    } else {
        log::info(kCommandsTarget, "game_uninstall: wiping", {{"tenant", tenant}, {"path", text_of(tenant_dir)}});
        // Never through a linked `games` folder, never into a linked folder inside.
        if (auto removed = remove_beneath(deps.content->current_root(), fs::path("games") / tenant, RemoveTree::Yes);
            !removed)
            return fail(removed.error());
    }

    // Run folders sit under app_data rather than the content root, so this path stays the same
    // after a move.
    const fs::path run_dir = TRY(safe_join(deps.app_data / "runs", tenant));
    if (!fs::exists(fs::symlink_status(run_dir, ec))) {
        log::info(kCommandsTarget, "game_uninstall: no run-dir to remove",
                  {{"tenant", tenant}, {"path", text_of(run_dir)}});
    } else {
        log::info(kCommandsTarget, "game_uninstall: wiping run-dir", {{"tenant", tenant}, {"path", text_of(run_dir)}});
        // By now the game's folder is gone, so a failure here doesn't turn the uninstall into an
        // error.
        if (auto removed = remove_beneath(deps.app_data, fs::path("runs") / tenant, RemoveTree::Yes); !removed)
            log::warn(kCommandsTarget, "game_uninstall: failed to wipe run-dir (leaked on disk)",
                      {{"tenant", tenant}, {"path", text_of(run_dir)}, {"error", removed.error().display()}});
    }
    return Json(nullptr);
}

void register_content_root_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const ContentRootDeps> root,
                                    std::shared_ptr<const UninstallDeps> uninstall) {
    // Each handler copies the shared pointer, which keeps the dependencies alive as long as the
    // handler itself.
    dispatcher.on<ipc::cmd::ContentRootStatus>([root](const ipc::CommandCall&) { return content_root_status(*root); });
    dispatcher.on<ipc::cmd::ContentRootPreflight>([root](const ipc::TargetArgs& args, const ipc::CommandCall&) {
        return content_root_preflight(*root, args.target);
    });
    dispatcher.on<ipc::cmd::ContentRootRelocate>([root](const ipc::TargetArgs& args, const ipc::CommandCall&) {
        return content_root_relocate(*root, args.target);
    });
    dispatcher.on<ipc::cmd::ContentRootCancelRelocation>(
        [root](const ipc::CommandCall&) { return content_root_cancel_relocation(*root); });
    dispatcher.on<ipc::cmd::GameUninstall>([uninstall](const ipc::TenantArgs& args, const ipc::CommandCall&) {
        return game_uninstall(*uninstall, args.tenant);
    });
}

}  // namespace tolvan::game_commands
