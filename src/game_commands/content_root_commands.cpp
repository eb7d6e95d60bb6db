#include "game_commands/content_root_commands.hpp"

#include "core/kill_point.hpp"
#include "core/log.hpp"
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

content_root::BusyProbe work_under_way(std::shared_ptr<const preparation::InstallControl> installs,
                                       std::shared_ptr<const runtime::session::ActiveGames> games,
                                       std::shared_ptr<const std::atomic<int>> imports,
                                       std::shared_ptr<const StartingWork> starting) {
    return [installs, games, imports, starting]() -> std::optional<content_root::PreflightBlock> {
        auto tenant = installs ? installs->any_tenant() : std::nullopt;
        if (!tenant && starting) tenant = starting->any_tenant();
        if (tenant) {
            if (games && games->is_active(*tenant)) return content_root::block::GameRunning{*tenant};
            return content_root::block::Busy{"une installation est en cours (" + *tenant +
                                             ") \u2014 attends sa fin ou annule-la avant de d\u00e9placer"};
        }
        if (imports && imports->load() > 0) return content_root::block::Busy{std::string(content_root::kImportRunning)};
        return std::nullopt;
    };
}

Result<Json> start_beside_moves(const MoveGuards& guards, const std::string& tenant,
                                const std::function<Result<Json>()>& start) {
    std::optional<StartingWork::Hold> hold;
    if (guards.starting) hold.emplace(*guards.starting, tenant);
    if (guards.content && guards.content->moving())
        return fail(error::runtime(std::string(content_root::kMoveRunning)));
    if (guards.imports && guards.imports->load() > 0)
        return fail(error::runtime(std::string(content_root::kImportRunning)));
    return start();
}

Result<Json> content_root_status(const ContentRootDeps& deps) {
    const bool is_default = deps.content->is_default();
    Json out = content_root::status_reply(deps.app_data, deps.content->current_root(), is_default);
    if (deps.unusable_recorded_root && is_default)
        out["recorded_root_unavailable"] = {{"root", text_of(deps.unusable_recorded_root->root)},
                                            {"reason", deps.unusable_recorded_root->reason}};
    return out;
}

Result<Json> content_root_preflight(const ContentRootDeps& deps, const std::string& target) {
    return content_root::preflight_reply(deps.app_data, deps.content->current_root(), target, deps.running, deps.busy);
}

Result<Json> content_root_relocate(const ContentRootDeps& deps, const std::string& target) {
    MoveFlag flag(*deps.content);
    if (!flag.held()) return fail(error::runtime(std::string(content_root::kMoveRunning)));

    const auto valid = content_root::validate_move_target(deps.app_data, target);
    if (const auto* bad = std::get_if<content_root::TargetError>(&valid))
        return fail(error::runtime(content_root::block_message(content_root::block::InvalidTarget{*bad})));
    const fs::path to = std::get<fs::path>(valid);
    const fs::path from = deps.content->current_root();
    if (auto blocked = content_root::preflight(deps.app_data, from, to, deps.running, deps.busy))
        return fail(error::runtime(content_root::block_message(*blocked)));

    auto& io = *deps.io;
    if (auto written = content_root::write_pending(deps.app_data, to, io); !written)
        return fail(error::runtime(content_root::block_message(content_root::disk_error(written.error()))));
    kill_point::reached("relocation.pending-written");

    const auto progress = [events = deps.events](const content_root::Progress& p) {
        if (events) events->emit("content-root-relocation-progress", content_root::progress_json(p));
    };
    const auto switch_root = [&]() -> std::optional<content_root::PreflightBlock> {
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

Result<Json> game_uninstall(const UninstallDeps& deps, const std::string& tenant) {
    TRY(check_component("tenant", tenant));
    if (deps.content->moving()) return fail(error::runtime(std::string(content_root::kMoveRunning)));
    if (deps.game_running && deps.game_running(tenant))
        return fail(error::runtime("le jeu est ouvert \u2014 ferme-le avant de le d\u00e9sinstaller"));
    if (deps.installing && deps.installing(tenant))
        return fail(error::runtime("une installation de ce jeu est en cours \u2014 annule-la avant de d\u00e9sinstaller"));

    const fs::path tenant_dir = TRY(safe_join(deps.content->current_root() / "games", tenant));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(tenant_dir, ec))) {
        log::info(kCommandsTarget, "game_uninstall: nothing to remove", {{"tenant", tenant}, {"path", text_of(tenant_dir)}});
    } else {
        log::info(kCommandsTarget, "game_uninstall: wiping", {{"tenant", tenant}, {"path", text_of(tenant_dir)}});
        fs::remove_all(tenant_dir, ec);
        if (ec) return fail(error::io("remove " + text_of(tenant_dir), ec));
    }

    const fs::path run_dir = TRY(safe_join(deps.app_data / "runs", tenant));
    if (!fs::exists(fs::symlink_status(run_dir, ec))) {
        log::info(kCommandsTarget, "game_uninstall: no run-dir to remove", {{"tenant", tenant}, {"path", text_of(run_dir)}});
    } else {
        log::info(kCommandsTarget, "game_uninstall: wiping run-dir", {{"tenant", tenant}, {"path", text_of(run_dir)}});
        fs::remove_all(run_dir, ec);
        if (ec)
            log::warn(kCommandsTarget, "game_uninstall: failed to wipe run-dir (leaked on disk)",
                      {{"tenant", tenant}, {"path", text_of(run_dir)}, {"error", ec.message()}});
    }
    return Json(nullptr);
}

}  // namespace tolvan::game_commands
