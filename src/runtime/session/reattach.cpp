/*
 * Goes through the records left by an earlier launcher and decides the fate of each game. A game
 * still running is registered again, announced, given a heartbeat and watched by a polling task
 * that ends in finalize. A game that ended meanwhile gets a late crash report if it left crash
 * artefacts, and its record is deleted. Both paths rebuild their session data from the record, so
 * the exit code and the output are unknown and the verdict rests on files in the game folder.
 */
#include "runtime/session/reattach.hpp"

#include "core/dates.hpp"
#include "core/log.hpp"
#include "crash/artefacts.hpp"

namespace tolvan::runtime::session {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::reattach";
// Beyond this a launch time cannot be a real one; its artefacts are not looked for.
constexpr std::uint64_t kMaxLaunchedAt = 900'000'000'000ull;

// Empty without a content root or when no folder can be worked out for the slug and channel;
// callers then look for no artefacts and take the exit as clean.
std::optional<std::filesystem::path> game_folder(const SessionServices& services, const PersistedSession& r) {
    if (!services.content_root) return std::nullopt;
    auto dir = game_dir(*services.content_root, r.game_slug, r.channel);
    if (!dir) return std::nullopt;
    return *dir;
}

// Only what the record holds can be filled in. retained stays empty, so end_session later builds
// its report without output.
SessionData data_of(const SessionServices& services, const PersistedSession& r) {
    SessionData d;
    d.session_id = r.session_id;
    d.game_slug = r.game_slug;
    d.channel = r.channel;
    d.game_version = r.game_version;
    d.runtime_kind = r.runtime_kind;
    d.pid = r.pid;
    d.launch_instant = Clock::SystemTime(std::chrono::seconds(std::min(r.launched_at, kMaxLaunchedAt)));
    d.game_dir = game_folder(services, r);
    return d;
}

// The record does not hold the time of joining, so joined_at is the moment of re-attachment. A
// missing server channel is written as null, while missing profile members are left out.
std::optional<nlohmann::ordered_json> presence_details(const PersistedSession& r, Clock::SystemTime now) {
    nlohmann::ordered_json d;
    d["kind"] = "in_game";
    d["tenant"] = r.game_slug;
    if (r.profile_id) d["profile_id"] = *r.profile_id;
    if (r.profile_username) d["profile_username"] = *r.profile_username;
    if (r.join) {
        nlohmann::ordered_json session;
        session["server_name"] = r.join->server_name;
        session["channel"] =
            r.join->channel ? nlohmann::ordered_json(*r.join->channel) : nlohmann::ordered_json(nullptr);
        session["joined_at"] = rfc3339_utc(now);
        session["joinable"] = r.join->joinable;
        d["game_session"] = std::move(session);
    }
    return d;
}

}  // namespace

// A pid alone proves nothing, as the system reuses it: if pid 4200 was recorded with start time
// 1000 and now shows 5000, it is another process. A recorded 0 means the time could not be read at
// spawn, so it matches nothing and the game counts as ended.
bool is_same_process(const platform::ProcessTable& processes, std::uint32_t pid, std::uint64_t start_time) {
    const auto actual = processes.start_time(pid);
    return actual && start_time != 0 && *actual == start_time;
}

nlohmann::ordered_json reattached_payload(const PersistedSession& r) {
    nlohmann::ordered_json o;
    o["slug"] = r.game_slug;
    o["channel"] = r.channel;
    o["version"] = r.game_version ? nlohmann::ordered_json(*r.game_version) : nlohmann::ordered_json(nullptr);
    o["pid"] = r.pid;
    // The record counts in seconds and the event in milliseconds: 5 becomes 5000.
    o["launched_at_ms"] = r.launched_at * 1000;
    return o;
}

// Must run after the services are set up, since it spawns tasks and emits events. Each record is
// handled by itself: a live game leaves the loop body early and keeps its record, and a dead one
// falls through to the deletion at the end.
void reattach_at_startup(const std::shared_ptr<const SessionServices>& services) {
    if (!services->app_data) return;
    const auto records = load_all(*services->app_data);
    if (records.empty()) return;
    log::info(kTarget, "reattach: états de session persistés à évaluer", {{"count", records.size()}});
    for (const auto& r : records) {
        auto data = data_of(*services, r);
        if (services->processes && is_same_process(*services->processes, r.pid, r.process_start_time)) {
            log::info(kTarget, "reattach: jeu toujours vivant → ré-attachement",
                      {{"pid", r.pid}, {"tenant", r.game_slug}, {"channel", r.channel}});
            if (services->active) services->active->register_game(r.game_slug, r.pid, r.process_start_time);
            if (services->presence && services->presence->set_current_game)
                services->presence->set_current_game(presence_details(r, services->clock->system_now()));
            if (services->events) services->events->emit("game-reattached", reattached_payload(r));
            // The heartbeat and the watcher share this signal; finalize gives it when the watcher
            // sees the game end.
            auto stop = make_heartbeat_stop();
            spawn_heartbeat(*services->tasks, services->api, r.session_id, stop, *services->clock);
            services->tasks->spawn("reattach-watch",
                                   [services, data, start = r.process_start_time, stop](std::stop_token token) {
                                       watch_reattached(services, data, start, stop, token);
                                   });
            continue;
        }
        // Tested on the record's own value, because data.launch_instant has already been capped
        // and would look acceptable.
        const bool plausible = r.launched_at <= kMaxLaunchedAt;
        const auto launch = std::chrono::time_point_cast<crash::Instant::duration>(data.launch_instant);
        // Two kinds of trace count: a report in crash-reports, and a JVM error file matched with
        // the pid. Either one is enough, and both are compared with the launch time so that files
        // from earlier sessions do not count.
        const bool has_txt = plausible && data.game_dir &&
                             crash::newest_crash_report(*data.game_dir / "crash-reports", launch).has_value();
        const bool has_hs_err = plausible && data.game_dir && crash::hs_err_present(*data.game_dir, r.pid, launch);
        if (has_txt || has_hs_err) {
            log::info(kTarget, "reattach: session morte avec artefacts crash → harvest tardif du crash report",
                      {{"pid", r.pid}, {"tenant", r.game_slug}, {"has_txt", has_txt}, {"has_hs_err", has_hs_err}});
            if (services->crash_post) {
                // The exit code, elapsed time and output tail stay unset, because nobody was
                // watching when this game ended.
                crash::CrashReportInput in;
                in.tenant_slug = in.game_slug = r.game_slug;
                in.channel = r.channel;
                in.game_version = r.game_version;
                in.runtime_kind = r.runtime_kind;
                in.session_id = r.session_id;
                in.pid = r.pid;
                in.launch_instant = launch;
                in.game_dir = data.game_dir;
                in.secrets = {r.session_id};
                if (services->current_tokens)
                    for (auto& t : services->current_tokens()) in.secrets.push_back(std::move(t));
                in.anonymized = services->crash_reports_anonymous && services->crash_reports_anonymous();
                in.home = services->home;
                crash::build_and_send_report(in, services->crash_post);
            }
        } else {
            log::info(kTarget, "reattach: session morte, sortie propre (aucun artefact crash) → discard",
                      {{"pid", r.pid}, {"tenant", r.game_slug}});
        }
        // Reached for each dead game, with or without a report sent, so the same crash is not
        // harvested again at the next start.
        delete_record(*services->app_data, r.game_slug);
    }
}

// Polls every three seconds by pid and start time, so a reused pid also ends the loop. A sleep cut
// short by the token leaves the loop as well, which is why the token is tested again before the
// game is declared over.
void watch_reattached(const std::shared_ptr<const SessionServices>& services, SessionData data,
                      std::uint64_t start_time, HeartbeatStop stop, std::stop_token token) {
    Clock& clock = *services->clock;
    while (services->processes && is_same_process(*services->processes, data.pid, start_time)) {
        if (!clock.sleep_for(std::chrono::seconds(3), token)) break;
    }
    // The launcher is stopping, not the game: its record stays for the next start.
    if (token.stop_requested()) return;
    log::info(kTarget, "reattach: jeu ré-attaché terminé", {{"pid", data.pid}, {"tenant", data.game_slug}});
    // decide_exit is not used here: it takes a missing exit code for a crash, and the code of a
    // re-attached game is never known. Clean is the default, and only artefacts newer than the
    // launch change it.
    auto reason = ExitReason::Clean;
    if (data.game_dir) {
        const auto launch = std::chrono::time_point_cast<crash::Instant::duration>(data.launch_instant);
        if ((data.game_version && crash::crash_report_present(*data.game_dir, launch)) ||
            crash::hs_err_present(*data.game_dir, data.pid, launch))
            reason = ExitReason::Crash;
    }
    // Does the same clean-up as for a monitored game, including the stop of the heartbeat started
    // with this watcher.
    finalize(services, data, std::nullopt, reason, stop);
}

}  // namespace tolvan::runtime::session
