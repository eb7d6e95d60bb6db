/*
 * Polls the watched pairs and emits an event when a pair's update state changes. Callers edit the
 * watched set and wake the loop; the loop copies that set, checks the pairs one after another and
 * compares each answer with the last one recorded. The set and the recorded answers have a mutex
 * each, and neither is held during a check or an emit, so slow requests do not block callers.
 */
#include "update_checker/update_checker.hpp"

#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/memory.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/install_checkpoint.hpp"

namespace tolvan::update_checker {

namespace {
constexpr const char* kTarget = "tolvan_launcher_lib::update_checker";
}

nlohmann::ordered_json UpdateStatusEvent::to_json() const {
    nlohmann::ordered_json j;
    j["tenant"] = tenant;
    j["channel"] = channel;
    j["needs_update"] = needs_update;
    j["version"] = version;
    j["source"] = source;
    return j;
}

// Keeps references only: everything passed in must outlive the checker.
UpdateChecker::UpdateChecker(ReleaseSource& releases, const ContentRoot& content, runtime::install::RunFolderFold& fold,
                             const runtime::install::RefusedFiles& refused, EventSink& events, Clock& clock)
    : m_releases(releases), m_content(content), m_fold(fold), m_refused(refused), m_events(events), m_clock(clock) {}

// A pair already watched is not added twice, but the loop is woken all the same.
void UpdateChecker::watch(std::string tenant, std::string channel) {
    {
        std::lock_guard lock(m_watched_mutex);
        m_watched.emplace(std::move(tenant), std::move(channel));
    }
    m_wake.notify();
}

// Takes the watched lock, then the status lock; code that needs both must keep this order to avoid
// a deadlock. With the recorded value gone, the next answer for the pair counts as a first one and
// is emitted.
void UpdateChecker::unwatch(const std::string& tenant, const std::string& channel) {
    std::lock_guard lock(m_watched_mutex);
    m_watched.erase({tenant, channel});
    std::lock_guard status_lock(m_status_mutex);
    m_last_status.erase({tenant, channel});
}

void UpdateChecker::wake() { m_wake.notify(); }

void UpdateChecker::run_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const bool woken = m_wake.wait_until(m_clock, m_clock.now() + kPassInterval, stop);
        // The wait can also end because of a stop request, so this is tested again before a pass
        // starts.
        if (stop.stop_requested()) return;
        run_pass(woken ? "trigger" : "poll");
    }
}

void UpdateChecker::run_pass(std::string_view source) {
    std::vector<Pair> pairs;
    {
        std::lock_guard lock(m_watched_mutex);
        pairs.assign(m_watched.begin(), m_watched.end());
    }
    if (pairs.empty()) return;
    log::debug(kTarget, "update_checker: running pass", {{"source", source}, {"count", pairs.size()}});
    // A pass reads each watched build's manifest and checkpoint whole (tens
    // of megabytes for 50,000 files) and keeps nothing of them; the
    // allocator would keep what they freed, every minute.
    const platform::ReleaseFreeMemoryAtExit give_back;
    for (const auto& [tenant, channel] : pairs) {
        auto result = check_one(tenant, channel);
        // A failed check leaves the recorded value untouched and does not keep the remaining pairs
        // from being checked.
        if (!result) {
            log::debug(kTarget, "update_checker: check_one failed",
                       {{"tenant", tenant}, {"channel", channel}, {"error", result.error().display()}});
            continue;
        }
        if (!*result) continue;
        const bool needs_update = (*result)->needs_update;
        // Stays empty when the pair had no recorded value. An empty optional equals neither true
        // nor false, so a first answer is emitted even when it is false: answers of false, false,
        // true emit, stay silent, then emit.
        std::optional<bool> replaced;
        {
            std::lock_guard lock(m_status_mutex);
            auto [it, inserted] = m_last_status.try_emplace({tenant, channel}, needs_update);
            if (!inserted) {
                replaced = it->second;
                it->second = needs_update;
            }
        }
        if (replaced == needs_update) {
            log::trace(kTarget, "update_checker: state unchanged, skipping emit",
                       {{"tenant", tenant}, {"channel", channel}, {"needs_update", needs_update}});
            continue;
        }
        const UpdateStatusEvent event{tenant, channel, needs_update, (*result)->version, std::string(source)};
        const auto payload = event.to_json();
        log::info(kTarget, "update_checker: state changed → emit update-status-changed",
                  {{"payload", json::write(payload)}});
        m_events.emit(kStatusEvent, payload);
    }
}

// An error means that the release text could not be parsed or the game directory not resolved; an
// unreachable release gives an empty optional, which the pass skips without recording anything.
Result<std::optional<CheckResult>> UpdateChecker::check_one(const std::string& tenant, const std::string& channel) {
    auto body = m_releases.latest_release_body(tenant, channel);
    if (!body) {
        log::debug(kTarget, "update_checker: branch latest unreachable",
                   {{"tenant", tenant}, {"channel", channel}, {"error", body.error().display()}});
        return std::optional<CheckResult>{};
    }
    const auto latest = TRY(manifest::BranchLatest::from_response_text(*body));
    // The version reported is the one in the release response, not one read from the manifest.
    CheckResult result{false, latest.version};

    auto manifest = m_releases.latest_manifest(tenant, channel);
    if (!manifest) {
        log::debug(kTarget, "update_checker: manifest fetch failed",
                   {{"tenant", tenant}, {"channel", channel}, {"error", manifest.error().display()}});
        return std::optional<CheckResult>{result};
    }
    // The directory of the game the manifest describes, not of the watched pair.
    m_fold.reverse_migrate_config(manifest->game, manifest->branch);
    const auto channel_dir = TRY(game_dir(m_content, manifest->game, manifest->branch));
    const bool current = runtime::install::checkpoint_is_current(channel_dir, *manifest, m_refused);
    std::error_code ec;
    const bool installed = fs::exists(runtime::install::checkpoint_path(channel_dir), ec) && !ec;
    // Without a checkpoint file the game counts as not installed and needs no update, whatever the
    // comparison said; a failure to look for the file counts the same way. Only a checkpoint that
    // exists and is not current gives true.
    result.needs_update = installed && !current;
    return std::optional<CheckResult>{result};
}

}  // namespace tolvan::update_checker
