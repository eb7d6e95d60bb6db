#pragma once

// Keeps the launcher up to date without interrupting play. One task waits
// 120 s after start-up, then checks the release endpoint, downloads a newer
// release into memory, checks its signature and keeps it as the staged update;
// it passes again every 4 hours or when woken (a game ended, the window came
// back after a long blur, a launch refused as too old). It never installs: the
// commands below do, and refuse while a game runs. "self-update-status" tells
// the front end what is known.
//
// wake() is callable from any thread and never blocks; the staged record's
// lock is held only to read or replace it, never across network work.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "self_update/start_trial.hpp"
#include "self_update/updater.hpp"

namespace tolvan::self_update {

inline constexpr std::string_view kStatusEvent = "self-update-status";
inline constexpr std::string_view kProgressEvent = "updater-progress";
inline constexpr std::string_view kInstallingEvent = "updater-installing";
inline constexpr std::chrono::seconds kFirstDelay{120};
inline constexpr std::chrono::seconds kPassInterval{4 * 3600};
inline constexpr std::string_view kGameRunningText = "une partie est en cours : la mise à jour sera appliquée après";
inline constexpr std::string_view kWorkRunningText =
    "une installation ou un déplacement est en cours : réessayez quand il sera terminé";
inline constexpr std::string_view kRestartFailedText =
    "la mise à jour est installée mais le launcher n'a pas pu redémarrer : elle s'appliquera au prochain démarrage";

struct StagedUpdate {
    std::string version;
    std::string bytes;
    std::optional<std::string> notes;
    bool mandatory = false;
    Release release;
};

struct SelfUpdateStatus {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    bool mandatory = false;
    bool staged = false;
};

nlohmann::ordered_json serialize_status(const SelfUpdateStatus& status);
SelfUpdateStatus status_of(const StagedUpdate& staged);

struct SelfUpdateDeps {
    // A fresh updater (with the bearer when signed in).
    std::function<Result<Updater>()> build_updater;
    // Whether a game runs (dead entries purged first).
    std::function<bool()> game_active;
    // Whether an install, repair, games-folder move or import runs: a restart
    // would cut it, so the restart waits like it does for a game. May be empty.
    std::function<bool()> work_active;
    // Installs a checked package; the running program is left alone.
    std::function<Result<void>(const Release&, std::string_view bytes)> install;
    // Starts the installed launcher in place of this process. Returns only
    // when that failed (this process is still the launcher and holds its
    // single-instance lock again), or from a test's stand-in.
    std::function<Result<void>()> restart;
    // Takes the note of a version that did not start (its start put `current`
    // back). May be empty.
    std::function<std::optional<TrialFailure>()> take_trial_failure;
    // The last version that did not start here, which no check offers again.
    // May be empty.
    std::function<std::optional<std::string>()> did_not_start;
    EventSink* events = nullptr;
    Clock* clock = nullptr;
};

class SelfUpdater {
public:
    explicit SelfUpdater(SelfUpdateDeps deps);

    void wake();
    // The background task: first delay, then passes until stop.
    void run_loop(std::stop_token stop);
    void run_pass();

    // self_update_status
    SelfUpdateStatus status();
    // self_update_apply: false for every refusal; restarts on success.
    [[nodiscard]] Result<bool> apply();
    // self_update_apply_on_quit: true when installed; never restarts.
    bool apply_on_quit();
    // updater_check: {available, version, notes}.
    [[nodiscard]] Result<nlohmann::ordered_json> check_now();
    // updater_install: check, download with progress, install and restart.
    [[nodiscard]] Result<void> install_now();
    // updater_trial_failure: {version, message, retry} of a version that did
    // not start, once; null when there is none.
    nlohmann::ordered_json take_trial_failure();

private:
    enum class InstallOutcome { Refused, Busy, Failed, RestartFailed, Restarted };
    [[nodiscard]] Result<std::optional<Release>> check_release(Updater& updater);
    bool work_active() const { return m_deps.work_active && m_deps.work_active(); }
    // On Failed and RestartFailed, `failure` is the error for the player.
    InstallOutcome install_and_restart(const Release& release, std::string_view bytes,
                                       std::optional<LauncherError>& failure);
    static bool staged_matches(const Updater& updater, const Release& offered, const StagedUpdate& staged);
    void emit(const SelfUpdateStatus& status);
    std::optional<StagedUpdate> staged_copy();

    SelfUpdateDeps m_deps;
    rt::Notify m_trigger;
    std::mutex m_staged_mutex;
    std::optional<StagedUpdate> m_staged;
};

}  // namespace tolvan::self_update
