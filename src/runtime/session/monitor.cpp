/*
 * Turns the end of a game's JVM into one verdict and one clean-up. start_monitor stamps the launch
 * time and spawns the heartbeat and the monitor task, which share a stop signal. The monitor task
 * blocks on the process, asks decide_exit for the verdict and passes it to finalize. finalize does
 * the local clean-up in the calling task and leaves the backend calls to end_session in a task of
 * its own. A re-attached game enters at finalize with a verdict reached elsewhere.
 */
#include "runtime/session/monitor.hpp"

#include "core/log.hpp"
#include "crash/artefacts.hpp"
#include "runtime/session/persisted_session.hpp"

namespace tolvan::runtime::session {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::session";

// Waits for the process first and its output second, because decide_exit reads the retained lines
// and the last ones may still be in the pipes. The output wait is bounded at two seconds: a child
// process that inherited the pipes could hold them open long after the JVM is gone.
void monitor_task(const std::shared_ptr<const SessionServices>& services, const SessionData& data, MonitoredGame& game,
                  const HeartbeatStop& stop) {
    Clock& clock = *services->clock;
    auto status = game.process->wait();
    if (game.wait_output && !game.wait_output(clock.now() + std::chrono::seconds(2)))
        log::warn(kTarget,
                  "jvm exited but its stdout/stderr are still open (inherited by a child process?), deciding on the "
                  "lines read so far",
                  {{"session_id", data.session_id}, {"pid", data.pid}, {"delai_ms", 2000}});
    // Stays empty when the wait failed. finalize still runs then, so the registry entry and the
    // record do not outlive the session.
    std::optional<std::int32_t> exit_code;
    if (!status) {
        log::error(kTarget, "jvm-classic wait failed",
                   {{"session_id", data.session_id}, {"pid", data.pid}, {"error", status.error().display()}});
    } else {
        exit_code = status->code;
    }
    const auto reason = decide_exit(data, exit_code, !status.has_value());
    if (status)
        log::info(kTarget, "jvm-classic process exited",
                  {{"session_id", data.session_id},
                   {"pid", data.pid},
                   {"exit_code", *exit_code},
                   {"reason", reason_text(reason)}});
    finalize(services, data, exit_code, reason, stop);
}

}  // namespace

// The first rule that matches wins. An unknown or non-zero code is a crash without further checks;
// a zero code is a crash only if a crash report from this session or a dead main thread
// contradicts it. For example, code 0 with a retained line beginning `Exception in thread "main"`
// gives Crash.
ExitReason decide_exit(const SessionData& data, std::optional<std::int32_t> exit_code, bool wait_failed) {
    if (wait_failed || !exit_code || *exit_code != 0) return ExitReason::Crash;
    // Needs both the folder and the game version; without either, the verdict rests on the output
    // lines alone.
    if (data.game_dir && data.game_version &&
        crash::crash_report_present(*data.game_dir,
                                    std::chrono::time_point_cast<crash::Instant::duration>(data.launch_instant))) {
        log::warn(kTarget, "jvm exited 0 but a crash-report was written during the session, treating as crash",
                  {{"session_id", data.session_id}, {"pid", data.pid}});
        return ExitReason::Crash;
    }
    if (data.retained) {
        const auto [tail, diagnostic] = data.retained();
        // Both lists are searched, since a death printed early may have been pushed out of the
        // tail and survive only among the diagnostic lines.
        for (const auto* lines : {&tail, &diagnostic})
            for (const auto& line : *lines)
                if (is_main_thread_death(line)) {
                    log::warn(kTarget,
                              "jvm exited 0 after the game main thread died (Exception in thread RFB-Main/main), "
                              "treating as crash",
                              {{"session_id", data.session_id}, {"pid", data.pid}});
                    return ExitReason::Crash;
                }
    }
    return ExitReason::Clean;
}

void start_monitor(std::shared_ptr<const SessionServices> services, SessionData data, MonitoredGame game) {
    // Overwrites whatever the caller put there, and must come before data is moved into the task:
    // crash reports are searched from this instant and the elapsed time is counted from it.
    data.launch_instant = services->clock->system_now();
    auto stop = make_heartbeat_stop();
    if (data.session_id.empty())
        log::warn(kTarget, "SessionMonitor: empty session_id, skipping heartbeat + invalidate", {{"pid", data.pid}});
    spawn_heartbeat(*services->tasks, services->api, data.session_id, stop, *services->clock);
    // MonitoredGame holds a unique_ptr and cannot be copied; the shared pointer keeps the task's
    // lambda copyable.
    auto shared_game = std::make_shared<MonitoredGame>(std::move(game));
    // Ends with its game (the wait cannot be stopped); the launcher leaves
    // without unwinding, and a game outliving it is re-attached at the next start.
    services->tasks->spawn("session-monitor", [services, data = std::move(data), shared_game, stop](std::stop_token) {
        monitor_task(services, data, *shared_game, stop);
    });
}

// The order matters to listeners: when game-exited is emitted, the heartbeat has been told to
// stop, the slugs are free and the record's deletion has been attempted. Each service is optional
// here except the task group.
void finalize(const std::shared_ptr<const SessionServices>& services, const SessionData& data,
              std::optional<std::int32_t> exit_code, ExitReason reason, const HeartbeatStop& stop) {
    stop->set(true);
    if (services->active) services->active->unregister(data.game_slug);
    if (services->active && !data.folder_slug.empty()) services->active->unregister(data.folder_slug);
    if (services->app_data) delete_record(*services->app_data, data.game_slug);
    if (services->events) {
        GameExitedPayload payload{data.session_id,   data.pid,  data.game_slug, data.channel,
                                  data.game_version, exit_code, reason};
        services->events->emit("game-exited", to_json(payload));
    }
    // data is captured by copy because the caller's object may be gone before this task runs.
    services->tasks->spawn("session-end", [services, data, exit_code, reason](std::stop_token) {
        end_session(*services, data, exit_code, reason);
    });
}

// The three steps are independent: a failed invalidation is logged and the crash report and the
// presence still follow.
void end_session(const SessionServices& services, const SessionData& data, std::optional<std::int32_t> exit_code,
                 ExitReason reason) {
    if (data.session_id.empty()) {
        log::debug(kTarget, "session invalidate skipped (empty session_id — TTL will clean up)");
    } else if (auto done = services.api("POST", session_url_path(data.session_id, "invalidate"),
                                        nlohmann::ordered_json::object());
               !done) {
        log::warn(kTarget, "session invalidate failed (server TTL will eventually clean up)",
                  {{"session_id", data.session_id}, {"error", done.error().display()}});
    }
    if (reason == ExitReason::Crash && services.crash_post) {
        crash::CrashReportInput in;
        in.tenant_slug = data.game_slug;
        in.game_slug = data.game_slug;
        in.channel = data.channel;
        in.runtime_kind = data.runtime_kind;
        in.session_id = data.session_id;
        in.game_version = data.game_version;
        in.exit_code = exit_code;
        const auto now = services.clock->system_now();
        in.launch_instant = std::chrono::time_point_cast<crash::Instant::duration>(data.launch_instant);
        // If the system clock was set back during the game the difference would be negative and
        // turn into a huge unsigned number, so the elapsed time is then left unset.
        if (now >= data.launch_instant)
            in.elapsed_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - data.launch_instant).count());
        in.pid = data.pid;
        in.java_path = data.java_path;
        // A re-attached game has no retained output, and its report goes out without a tail.
        if (data.retained) {
            const auto [tail, diagnostic] = data.retained();
            in.output_tail = diagnostics_text(tail, diagnostic);
        }
        in.secrets = {data.session_token, data.session_id};
        // Tokens are fetched now rather than at launch, so the list holds those current when the
        // report is built.
        if (services.current_tokens)
            for (auto& t : services.current_tokens()) in.secrets.push_back(std::move(t));
        // Without the hook the report is not marked anonymised.
        in.anonymized = services.crash_reports_anonymous && services.crash_reports_anonymous();
        in.game_dir = data.game_dir;
        in.platform_arch = detect_host_arch().kind == ArchKind::Arm64 ? "aarch64" : "x86_64";
        in.home = services.home;
        crash::build_and_send_report(in, services.crash_post);
    }
    if (services.presence) {
        // The game slot is emptied before the push, so the launcher presence is not sent while the
        // ended game is still set.
        if (services.presence->set_current_game) services.presence->set_current_game(std::nullopt);
        if (services.presence->push_in_launcher)
            if (auto pushed = services.presence->push_in_launcher(); !pushed)
                log::debug(kTarget, "presence: in_launcher restore failed", {{"error", pushed.error().display()}});
    }
}

}  // namespace tolvan::runtime::session
