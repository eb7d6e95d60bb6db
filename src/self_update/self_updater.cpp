/*
 * Finds, downloads and installs new launcher releases. A background loop keeps one downloaded
 * package in m_staged, guarded by m_staged_mutex; apply() installs it and restarts, and
 * apply_on_quit() installs it without a restart. Both first ask for the current release again and
 * check that it still covers the staged bytes. check_now() and install_now() answer the player
 * directly and leave m_staged alone. The release checks here go through check_release(), so a
 * version that failed to start is hidden from the loop and the commands alike.
 */
#include "self_update/self_updater.hpp"

#include <atomic>

#include "core/log.hpp"

namespace tolvan::self_update {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::self_update";
constexpr std::string_view kUpdaterTarget = "tolvan_launcher_lib::updater";

// An absent text becomes a JSON null, so the key is still present in the object the front end
// receives.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A failed install as the player reads it: a disk or file failure in the
// words of the I/O classes (a full disk says so), the install's own text
// (a new version that does not start), anything else as written.
std::string install_failure_text(const LauncherError& failure) {
    if (failure.is<errors::Io>()) return error::user_message(failure, error::support_code());
    // apply() sends the result of install_failure() through here a second time: a Runtime error
    // gives back its text unchanged, and a Coded one is reduced to its message. An I/O failure is
    // thus put into words once, on the first pass.
    if (const auto* runtime = failure.as<errors::Runtime>()) return runtime->text;
    if (const auto* coded = failure.as<errors::Coded>()) return coded->message;
    return failure.display();
}

// The interactive install answers a version that cannot start here with its
// code, so the dialog offers no retry; any other failure as text.
LauncherError install_failure(const LauncherError& failure) {
    if (failure.is<errors::Coded>()) return failure;
    return error::runtime(install_failure_text(failure));
}

// A check or download failure as the commands answer it: a network error
// with the updater's text, a transfer that failed below HTTP included. A
// package whose signature is refused stays that: the player is told so.
LauncherError network_failure(const LauncherError& failure) {
    if (failure.is<errors::InvalidSignature>()) return failure;
    if (const auto* transport = failure.as<errors::Transport>()) return error::network(transport->failure.message);
    return error::network(error::detail_text(failure));
}

}  // namespace

nlohmann::ordered_json serialize_status(const SelfUpdateStatus& status) {
    nlohmann::ordered_json out;
    out["available"] = status.available;
    out["version"] = text_or_null(status.version);
    out["notes"] = text_or_null(status.notes);
    out["mandatory"] = status.mandatory;
    out["staged"] = status.staged;
    return out;
}

// The last `true` is the staged flag: a StagedUpdate exists only once its bytes are downloaded, so
// available and staged go together here.
SelfUpdateStatus status_of(const StagedUpdate& staged) {
    return SelfUpdateStatus{true, staged.version, staged.notes, staged.mandatory, true};
}

SelfUpdater::SelfUpdater(SelfUpdateDeps deps) : m_deps(std::move(deps)) {}

// A version that did not start on this system is not offered again: it
// would fail the same way. A newer one is.
Result<std::optional<Release>> SelfUpdater::check_release(Updater& updater) {
    auto found = TRY(updater.check());
    if (!found || !m_deps.did_not_start) return found;
    if (const auto refused = m_deps.did_not_start(); refused && *refused == found->version) {
        log::info(kTarget, "self_update: version ignorée, elle n'a pas démarré sur cet ordinateur",
                  {{"version", found->version}});
        return std::optional<Release>{};
    }
    return found;
}

void SelfUpdater::wake() { m_trigger.notify(); }

// run_pass() calls this from the loop, where no handler would catch a throwing listener, so the
// exception stops here. Without an event sink the status is simply not sent.
void SelfUpdater::emit(const SelfUpdateStatus& status) {
    if (!m_deps.events) return;
    try {
        m_deps.events->emit(kStatusEvent, serialize_status(status));
    } catch (...) {
        // The front end learns the status again on the next pass.
    }
}

// Hands out a copy so that apply() and apply_on_quit() can run a network check and an install
// without holding the mutex. m_staged may change meanwhile; the caller keeps working on the
// package it took.
std::optional<StagedUpdate> SelfUpdater::staged_copy() {
    std::lock_guard lock(m_staged_mutex);
    return m_staged;
}

void SelfUpdater::run_loop(std::stop_token stop) {
    // A wake during the first delay stays stored and ends the first wait below.
    if (!m_deps.clock->sleep_for(kFirstDelay, stop)) return;
    // Passes run one after another, and the interval counts from the end of a pass, so a long
    // download delays the next one. Whether the wait ended by a wake, the deadline or a stop makes
    // no difference: the loop condition sorts out the stop.
    while (!stop.stop_requested()) {
        run_pass();
        (void)m_trigger.wait_until(*m_deps.clock, m_deps.clock->now() + kPassInterval, stop);
    }
}

// Errors are logged and dropped, not returned: the next pass starts again from the check.
void SelfUpdater::run_pass() {
    {
        std::lock_guard lock(m_staged_mutex);
        // With a package already staged, the pass makes no network call and only repeats the
        // status. A newer release is therefore not looked for here until apply() has dropped the
        // staged one.
        if (m_staged) {
            const auto status = status_of(*m_staged);
            emit(status);
            return;
        }
    }
    auto updater = m_deps.build_updater();
    if (!updater) {
        log::warn(kTarget, "self_update: build updater failed", {{"error", updater.error().display()}});
        return;
    }
    auto found = check_release(*updater);
    if (!found) {
        log::warn(kTarget, "self_update: check failed", {{"error", found.error().display()}});
        return;
    }
    if (!*found) {
        log::debug(kTarget, "self_update: up to date");
        return;
    }
    const Release& release = **found;
    const bool mandatory = is_mandatory(release.raw);
    log::info(kTarget, "self_update: update available, downloading (staged)",
              {{"version", release.version}, {"mandatory", mandatory}});
    // Sent before the download, with staged false, so the front end can show the release early.
    // status() does not report this stage, because it reads only m_staged.
    emit(SelfUpdateStatus{true, release.version, release.notes, mandatory, false});
    auto bytes = updater->download(release);
    if (!bytes) {
        log::warn(kTarget, "self_update: download failed", {{"error", bytes.error().display()}});
        return;
    }
    log::info(kTarget, "self_update: staged, ready to apply when safe",
              {{"version", release.version}, {"size", static_cast<std::uint64_t>(bytes->size())}});
    // Moves the bytes out, so the size has to be logged before this. The release is stored as
    // well, since `release` only refers to the local `found`.
    StagedUpdate staged{release.version, std::move(*bytes), release.notes, mandatory, release};
    // Taken before `staged` is moved into m_staged; afterwards its fields could no longer be
    // relied on. The event then goes out after the lock is released.
    const auto status = status_of(staged);
    {
        std::lock_guard lock(m_staged_mutex);
        m_staged = std::move(staged);
    }
    emit(status);
}

// Answers from memory without a check, so it can be called at any time without network traffic.
SelfUpdateStatus SelfUpdater::status() {
    std::lock_guard lock(m_staged_mutex);
    if (m_staged) return status_of(*m_staged);
    return {};
}

// The re-check may offer another release than the one staged (a newer one,
// or a description relabelled by whoever answers the endpoint): the staged
// bytes are installed only as a release whose signature verifies over them
// and whose trusted comment names its version.
bool SelfUpdater::staged_matches(const Updater& updater, const Release& offered, const StagedUpdate& staged) {
    // With 1.4.0 staged and 1.5.0 now offered, the signed comment of the staged bytes still names
    // 1.4.0, so the check fails and the caller does not install them.
    auto verified = updater.verify_package(offered, staged.bytes);
    if (verified) return true;
    log::warn(kTarget, "self_update: paquet préparé refusé, la version re-vérifiée ne le couvre pas",
              {{"staged", staged.version}, {"offered", offered.version}, {"error", verified.error().display()}});
    return false;
}

// The last guards before files change, shared by apply() and install_now(). `failure` is filled
// only for Failed and RestartFailed, and callers may dereference it only in those two cases.
SelfUpdater::InstallOutcome SelfUpdater::install_and_restart(const Release& release, std::string_view bytes,
                                                             std::optional<LauncherError>& failure) {
    if (m_deps.game_active()) return InstallOutcome::Refused;
    if (work_active()) return InstallOutcome::Busy;
    if (auto installed = m_deps.install(release, bytes); !installed) {
        log::warn(kUpdaterTarget, "updater: installation échouée", {{"error", installed.error().display()}});
        failure = install_failure(installed.error());
        return InstallOutcome::Failed;
    }
    log::info(kUpdaterTarget, "updater: mise à jour installée, relance du launcher");
    // The new version is already in place here, so a failed restart is a separate outcome from a
    // failed install. The cause goes to the log; the caller gets a fixed text.
    if (auto restarted = m_deps.restart(); !restarted) {
        log::error(kTarget, "self_update: relance impossible", {{"error", restarted.error().display()}});
        failure = error::runtime(std::string(kRestartFailedText));
        return InstallOutcome::RestartFailed;
    }
    return InstallOutcome::Restarted;
}

// The guards at the top spare a network check that could lead nowhere; install_and_restart()
// repeats them because a game or other work may start during that check. Being blocked is not an
// error: the answer is false and the package stays staged for a later attempt.
Result<bool> SelfUpdater::apply() {
    if (m_deps.game_active()) {
        log::warn(kTarget, "self_update: apply bloqué (early), un jeu est actif");
        return false;
    }
    if (work_active()) {
        log::warn(kTarget, "self_update: apply report\u00e9, une installation ou un d\u00e9placement est en cours");
        return false;
    }
    auto staged = staged_copy();
    if (!staged) return false;
    auto updater = m_deps.build_updater();
    if (!updater) return fail(error::network(updater.error().display()));
    auto found = check_release(*updater);
    if (!found) return fail(network_failure(found.error()));
    // Nothing is offered any more, which includes a version since recorded as not starting, so the
    // staged package is dropped.
    if (!*found) {
        std::lock_guard lock(m_staged_mutex);
        m_staged.reset();
        return false;
    }
    if (!staged_matches(*updater, **found, *staged)) {
        // What is offered now is another package: the next pass stages it.
        {
            std::lock_guard lock(m_staged_mutex);
            m_staged.reset();
        }
        // The reset has to come first: a pass that still found m_staged would only repeat its
        // status and download nothing.
        wake();
        return false;
    }
    log::info(kTarget, "self_update: install staged + restart (si aucun jeu actif)");
    std::optional<LauncherError> failure;
    switch (install_and_restart(**found, staged->bytes, failure)) {
        case InstallOutcome::Refused:
            log::warn(
                kTarget,
                "self_update: apply ABORT (final guard) \u2014 un jeu a d\u00e9marr\u00e9 pendant le check, retry "
                "plus tard");
            return false;
        case InstallOutcome::Busy:
            log::warn(kTarget,
                      "self_update: apply report\u00e9, une installation ou un d\u00e9placement a d\u00e9marr\u00e9");
            return false;
        // The package stays staged, so another attempt needs no new download.
        case InstallOutcome::Failed: return fail(error::network(install_failure_text(*failure)));
        case InstallOutcome::RestartFailed: {
            // Installed: the next start runs it, so nothing stays to apply.
            std::lock_guard lock(m_staged_mutex);
            m_staged.reset();
            return fail(error::network(install_failure_text(*failure)));
        }
        case InstallOutcome::Restarted: return false;
    }
    return false;
}

// Runs while the launcher quits, so problems give false and not an error. It calls the install
// directly because install_and_restart() would start the launcher again; true means the files were
// installed.
bool SelfUpdater::apply_on_quit() {
    if (m_deps.game_active()) return false;
    auto staged = staged_copy();
    if (!staged) return false;
    auto updater = m_deps.build_updater();
    if (!updater) return false;
    auto found = check_release(*updater);
    if (!found || !*found) return false;
    if (!staged_matches(*updater, **found, *staged)) return false;
    // Asked a second time because the check above takes network time, during which a game may have
    // started.
    if (m_deps.game_active()) {
        log::warn(kTarget, "self_update: install-on-quit ABORT (final guard), un jeu est actif");
        return false;
    }
    if (auto installed = m_deps.install(**found, staged->bytes); !installed) {
        log::warn(kTarget, "self_update: install au quit \u00e9chou\u00e9e", {{"error", installed.error().display()}});
        return false;
    }
    log::info(kTarget, "self_update: staged update install\u00e9e au quit");
    return true;
}

// Only looks: nothing is downloaded or staged. Without a release, version and notes are null and
// available is false.
Result<nlohmann::ordered_json> SelfUpdater::check_now() {
    auto updater = TRY(m_deps.build_updater());
    auto found = check_release(updater);
    if (!found) return fail(network_failure(found.error()));
    nlohmann::ordered_json out;
    out["available"] = found->has_value();
    out["version"] = *found ? nlohmann::ordered_json((*found)->version) : nlohmann::ordered_json(nullptr);
    out["notes"] = *found ? text_or_null((*found)->notes) : nlohmann::ordered_json(nullptr);
    return out;
}

// Gives null both when the hook is not set and when it has no failure to report.
nlohmann::ordered_json SelfUpdater::take_trial_failure() {
    const auto failure = m_deps.take_trial_failure ? m_deps.take_trial_failure() : std::nullopt;
    if (!failure) return nullptr;
    nlohmann::ordered_json out;
    out["version"] = failure->version;
    out["message"] = failure->message;
    out["retry"] = failure->retry;
    return out;
}

// Downloads the package afresh, even when one is staged. The game and work guards come after the
// download, inside install_and_restart().
Result<void> SelfUpdater::install_now() {
    auto updater = TRY(m_deps.build_updater());
    auto found = check_release(updater);
    if (!found) return fail(network_failure(found.error()));
    if (!*found) return fail(error::not_found("no update available"));
    const Release& release = **found;

    // Shared by both callbacks, which hold their own copies of the pointer, so the finish event
    // reports the sum of the chunks.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [this, counter](std::size_t chunk, std::optional<std::uint64_t> total) {
        // fetch_add() returns the value before the addition, so the chunk is added once more: 4096
        // stored plus a chunk of 1024 gives 5120.
        const auto cur = counter->fetch_add(chunk) + chunk;
        log::debug(kUpdaterTarget, "updater chunk",
                   {{"cur", cur}, {"total", total ? std::to_string(*total) : std::string("none")}});
        if (!m_deps.events) return;
        nlohmann::ordered_json payload;
        payload["downloaded"] = cur;
        // The total is null when the download size is unknown. A listener that throws must not
        // break off the download.
        payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        try {
            m_deps.events->emit(kProgressEvent, payload);
        } catch (...) {}
    };
    callbacks.on_finished = [this, counter] {
        const auto downloaded = counter->load();
        log::info(kUpdaterTarget, "updater: download finished, installing", {{"downloaded", downloaded}});
        if (!m_deps.events) return;
        nlohmann::ordered_json payload;
        payload["downloaded"] = downloaded;
        try {
            // This is sent before the guards run, so a refusal can still follow it.
            m_deps.events->emit(kInstallingEvent, payload);
        } catch (...) {}
    };
    auto bytes = updater.download(release, callbacks);
    if (!bytes) return fail(network_failure(bytes.error()));

    std::optional<LauncherError> failure;
    switch (install_and_restart(release, *bytes, failure)) {
        case InstallOutcome::Refused:
            log::warn(kUpdaterTarget, "updater: relance ABANDONN\u00c9E, un jeu tourne (retry apr\u00e8s la partie)");
            return fail(error::runtime(std::string(kGameRunningText)));
        case InstallOutcome::Busy: return fail(error::runtime(std::string(kWorkRunningText)));
        case InstallOutcome::Failed:
        // Returned as it is, so a Coded error keeps its code here, unlike in apply().
        case InstallOutcome::RestartFailed: return fail(*failure);
        case InstallOutcome::Restarted: break;
    }
    return {};
}

}  // namespace tolvan::self_update
