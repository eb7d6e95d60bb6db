/*
 * Takes a launch request from the command to a supervised JVM. The command handler runs the body
 * through the games-folder guard, and the body walks a table of steps over one LaunchRun object,
 * whose members carry the manifest, the Java path, the session and the options from one step to
 * the next. The steps depend on that order, since each reads fields filled earlier. Until the JVM
 * is spawned, a failure or a cancel ends the run and its destructor gives back the reservations;
 * after that, failures are logged and the launch still succeeds. The helpers above the run open
 * the backend session and build the notices shown to the player.
 */
#include "game_commands/game_launch.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "game_commands/install_commands.hpp"
#include "logs/log_buffers.hpp"
#include "runtime/session/persisted_session.hpp"

namespace tolvan::game_commands {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::ipc";
constexpr std::string_view kAlreadyRunningText =
    "Le jeu est déjà lancé. Regarde dans ta barre des tâches ; s'il n'y est pas, attends quelques secondes puis "
    "réessaie.";

// A blank host counts as none, so the join target can fall back to the manifest's arguments. A
// host that is kept is returned as given, untrimmed.
std::optional<std::string> non_blank_join_host(const std::optional<std::string>& host) {
    if (!host || trim_ascii(*host).empty()) return std::nullopt;
    return host;
}

// Reads the server out of the manifest's game arguments: "--server", "play.test", "--port",
// "25565" gives "play.test:25565". The value after a flag is consumed with it, so it is never read
// as a flag itself. When a flag is repeated the last one counts, and a "--server" with nothing
// after it gives no target.
std::optional<std::string> join_target_from_game_args(const std::vector<std::string>& args) {
    std::optional<std::string> server, port;
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (args[k] == "--server") {
            if (k + 1 == args.size()) return std::nullopt;
            server = args[++k];
        } else if (args[k] == "--port") {
            // Cleared before the bounds check, so a final "--port" without a value also drops a
            // port read earlier, and the target is the server alone.
            port.reset();
            if (k + 1 == args.size()) break;
            port = args[++k];
        }
    }
    if (!server || trim_ascii(*server).empty()) return std::nullopt;
    std::string target(trim_ascii(*server));
    if (port && !trim_ascii(*port).empty()) target += ":" + std::string(trim_ascii(*port));
    return target;
}

// The host asked for by the player wins over the manifest's. Without a port it is returned alone,
// not completed with the manifest's port; a port without a host is ignored.
std::optional<std::string> join_target(const runtime::launch::LaunchOptions& options,
                                       const manifest::VersionManifest& m) {
    if (options.join_server_host) {
        if (options.join_server_port)
            return *options.join_server_host + ":" + std::to_string(*options.join_server_port);
        return options.join_server_host;
    }
    return join_target_from_game_args(m.game_args);
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Missing members and members that are not strings both become an empty string, so callers have
// one case to test.
std::string text_member(const json::Value* v) { return v && v->is_string() ? v->text : std::string(); }

// Answers may wrap their record in {"data": ...}.
Result<json::Value> envelope(const nlohmann::json& answer) {
    // Goes through text to turn the backend's JSON type into the project's own value type, which
    // the lookups here work on.
    auto value = TRY(json::parse(json::write(answer)));
    if (const auto* data = member(value, "data")) return *data;
    return value;
}

}  // namespace

// Wakes the update check for one cause only, an HTTP error saying the launcher is outdated. Any
// other error returns at once, so it can be called on every failure. An empty `wake` leaves just
// the log line.
void retrigger_update_check(const LauncherError& error, const std::function<void()>& wake) {
    const auto* http = error.as<errors::Http>();
    if (!http || http->reason != HttpReason::LauncherOutdated) return;
    log::warn(kTarget,
              "game_launch: launcher sous la version minimale, v\u00e9rification de mise \u00e0 jour relanc\u00e9e");
    if (wake) wake();
}

// Two calls in order: the first creates the session, the second mints the handshake token under
// the id the first returned. Either failure is shown to `retrigger`, when there is one, before it
// is returned. The player's name and UUID come from the first answer, the token from the second.
Result<OpenedSession> open_game_session(const runtime::session::BackendCall& api, const std::string& profile_id,
                                        const manifest::VersionManifest& m,
                                        const std::function<void(const LauncherError&)>& retrigger) {
    nlohmann::ordered_json create;
    create["profile_id"] = profile_id;
    create["runtime_kind"] = m.runtime.kind;
    create["version"] = m.version;
    auto created = api("POST", "/api/v1/sessions", create);
    if (!created) {
        if (retrigger) retrigger(created.error());
        return fail(created.error());
    }
    const auto data = TRY(envelope(*created));
    OpenedSession s;
    if (const auto* id = member(data, "id")) s.session_id = text_member(id);
    else s.session_id = text_member(member(data, "session_id"));

    nlohmann::ordered_json handshake;
    handshake["runtime_kind"] = m.runtime.kind;
    handshake["payload"] = {{"version", m.version}};
    auto minted = api("POST", runtime::session::session_url_path(s.session_id, "handshake"), handshake);
    if (!minted) {
        if (retrigger) retrigger(minted.error());
        return fail(minted.error());
    }
    const auto hs = TRY(envelope(*minted));
    s.session_token = text_member(member(hs, "handshake_token"));
    // A token that is missing, not a string or empty ends up here as an empty string. The launch
    // stops at this point instead of starting a game without a session token.
    if (s.session_token.empty())
        return fail(error::internal("sessions: handshake mint returned empty handshake_token"));

    const auto* profile = member(data, "profile");
    s.player_name = text_member(profile ? member(*profile, "username") : nullptr);
    s.player_uuid = text_member(member(data, "uuid"));
    // The profile id stands in for a missing UUID, so an answer without `uuid` does not fail the
    // launch; the warning leaves a trace of the substitution.
    if (s.player_uuid.empty()) {
        s.player_uuid = text_member(profile ? member(*profile, "id") : nullptr);
        log::warn(kTarget,
                  "sessions: backend did not return `data.uuid` \u2014 using the profile id (ULID) instead; "
                  "backends from the release that sends the player UUID return it",
                  {{"profile_id", s.player_uuid}});
    }
    return s;
}

nlohmann::ordered_json ram_clamp_payload(const runtime::java::RamClamp& clamp, const std::string& message) {
    // Members in key order, as every object the launch notices send.
    nlohmann::ordered_json payload;
    payload["appliedMaxMb"] = clamp.applied_max_mb;
    payload["appliedMinMb"] = clamp.applied_min_mb;
    payload["message"] = message;
    payload["reasons"] = runtime::java::reason_names(clamp.reasons);
    payload["requestedMaxMb"] = clamp.requested_max_mb;
    payload["requestedMinMb"] = clamp.requested_min_mb;
    // An unknown memory total is sent as null, so the receiver can tell it from a measured value.
    payload["totalMb"] =
        clamp.budget.total_mb ? nlohmann::ordered_json(*clamp.budget.total_mb) : nlohmann::ordered_json(nullptr);
    return payload;
}

void report_ram_clamp(EventSink& events, const runtime::java::RamClamp& clamp) {
    // Without a notice there is nothing to tell the player, and neither the log line nor the event
    // is produced.
    const auto notice = runtime::java::clamp_notice(clamp);
    if (!notice) return;
    const auto reasons = runtime::java::reason_names(clamp.reasons);
    std::string reason_text;
    for (const auto& r : reasons) reason_text += (reason_text.empty() ? "" : ",") + r;
    log::warn(kTarget, "ram-budget: mémoire demandée corrigée, joueur prévenu",
              {{"requested_min_mb", clamp.requested_min_mb},
               {"requested_max_mb", clamp.requested_max_mb},
               {"applied_min_mb", clamp.applied_min_mb},
               {"applied_max_mb", clamp.applied_max_mb},
               {"total_mb", clamp.budget.total_mb ? std::to_string(*clamp.budget.total_mb) : "none"},
               {"reasons", reason_text}});
    events.emit("launch-ram-clamped", ram_clamp_payload(clamp, *notice));
}

// Builds the list shown to the player, bounded in length but fair between kinds, next to totals
// that count everything. With 30, 2 and 1 notices of three kinds, it shows 17, 2 and 1, while
// `total` stays 33.
nlohmann::ordered_json sanitized_payload(const std::vector<runtime::launch::LaunchNotice>& notices) {
    // Groups by kind, in the order kinds first occur.
    std::vector<std::vector<const runtime::launch::LaunchNotice*>> groups;
    std::vector<runtime::launch::LaunchNoticeKind> kinds;
    for (const auto& n : notices) {
        auto it = std::find(kinds.begin(), kinds.end(), n.kind);
        if (it == kinds.end()) {
            kinds.push_back(n.kind);
            groups.emplace_back();
            // push_back may have moved the vector's storage, so the iterator is taken again.
            // `kinds` and `groups` grow together, and an index in one is valid in the other.
            it = kinds.end() - 1;
        }
        groups[static_cast<std::size_t>(it - kinds.begin())].push_back(&n);
    }
    // At most 20, spread over the kinds one pass at a time.
    std::vector<std::size_t> counts(groups.size(), 0);
    std::size_t budget = 20;
    // Each pass grants one more item to every group that still has some. With groups of 30, 2 and
    // 1, the first pass uses 3 of the 20, the second 2, and the last 15 go to the first group. The
    // loop ends when the budget is spent or when a whole pass raised nothing, which is the case of
    // fewer than 20 notices.
    for (bool raised = true; raised && budget > 0;) {
        raised = false;
        for (std::size_t g = 0; g < groups.size() && budget > 0; ++g) {
            if (counts[g] < groups[g].size()) {
                ++counts[g];
                --budget;
                raised = true;
            }
        }
    }
    auto items = nlohmann::ordered_json::array();
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t k = 0; k < counts[g]; ++k) {
            const auto& n = *groups[g][k];
            nlohmann::ordered_json item;
            item["group"] = runtime::launch::notice_group(n);
            item["kind"] = runtime::launch::kind_name(n.kind);
            item["reason"] = runtime::launch::notice_reason(n);
            item["subject"] = n.subject;
            items.push_back(std::move(item));
        }
    // The map sorts the kinds by name, so `totalsByKind` comes out in name order, whereas the
    // items follow the order in which kinds first occurred. The counts include the notices left
    // out of `items`.
    std::map<std::string, std::size_t> totals;
    for (std::size_t g = 0; g < groups.size(); ++g) totals[runtime::launch::kind_name(kinds[g])] = groups[g].size();
    nlohmann::ordered_json payload;
    payload["items"] = std::move(items);
    payload["total"] = notices.size();
    auto by_kind = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : totals) by_kind[kind] = count;
    payload["totalsByKind"] = std::move(by_kind);
    return payload;
}

// Every notice reaches the log, even those the bounded payload leaves out. An empty list emits no
// event.
void report_launch_notices(EventSink& events, const std::vector<runtime::launch::LaunchNotice>& notices) {
    for (const auto& n : notices)
        log::warn(kTarget, "launch-notice: retiré du lancement",
                  {{"kind", runtime::launch::kind_name(n.kind)},
                   {"group", runtime::launch::notice_group(n)},
                   {"subject", n.subject},
                   {"reason", runtime::launch::notice_reason(n)}});
    if (notices.empty()) return;
    const auto payload = sanitized_payload(notices);
    log::info(kTarget, "launch-notice: retraits signalés au joueur",
              {{"shown", payload["items"].size()}, {"total", notices.size()}});
    events.emit("launch-sanitized", payload);
}

namespace {

// One launch, from the call to the supervised JVM. Each step reads what the
// steps before it left here and returns on its first failure; what a step
// holds (the reservations, the cancel registration) is given back when the
// launch ends, in reverse order, unless the JVM took it over.
struct LaunchRun {
    // Held by reference: the arguments and dependencies must outlive the run. Whatever goes on
    // after it, such as the monitor, has to be given copies.
    const GameLaunchArgs& args;
    const GameLaunchDeps& deps;

    std::optional<runtime::session::ActiveReservation> reservation;
    std::optional<runtime::preparation::InstallRegistration> registration;
    // A default token never reports a stop, so without an install control the launch cannot be
    // cancelled and the checks simply pass.
    std::stop_token cancel;
    // Empty until fetch_manifest succeeds. The whole verified manifest is kept because the disk
    // preparation and the checkpoint test take it, not just its content.
    std::optional<manifest::VerifiedManifest> verified;
    // The game the manifest names, when it is not the one asked: reserved
    // too, and a cancel of it cancels this launch.
    std::optional<runtime::preparation::InstallRegistration> named;
    // Declared after `named`, so it is destroyed before it. Its destructor unregisters the
    // callback and waits for one running on another thread, so the callback cannot touch `deps`
    // after the run is gone.
    std::optional<std::stop_callback<std::function<void()>>> cancel_named;
    std::optional<runtime::session::ActiveReservation> named_reservation;
    fs::path java;
    // Set when the preparation failed but the folder still held the attested build. spawn reads it
    // to return a refusal directly, without a repair pass.
    bool preparation_failed = false;
    OpenedSession session;
    fs::path channel_dir;
    std::optional<social::MintedModSession> mod_session;
    runtime::launch::LaunchOptions options;
    std::shared_ptr<runtime::launch::JvmOutputContext> context;
    // The removals of every attempt: a refused first attempt may already have
    // taken mods away, and the player is told whatever the outcome.
    std::vector<runtime::launch::LaunchNotice> notices;
    std::optional<runtime::launch::LaunchedJvm> launched;
    bool spawned = false;
    nlohmann::ordered_json answer;

    // Valid only once fetch_manifest has succeeded, since it dereferences `verified` without a
    // check. admit, which runs earlier, must not call it.
    const manifest::VersionManifest& manifest() const { return verified->manifest; }

    // A cancel asked for before the JVM is spawned; from then on there is
    // nothing left to stop.
    bool stopped() const {
        if (spawned || !cancel.stop_requested()) return false;
        log::info(kTarget, "game_launch: cancelled before the game started", {{"tenant", args.tenant}});
        return true;
    }

    // The terms, the names, the log buffers, the tenant's reservation, and
    // the cancel registration (after the reservation, so a cancel that wins
    // frees it on the way out).
    Result<void> admit() {
        log::info(kTarget, "ipc: game_launch invoked", {{"tenant", args.tenant}, {"channel", args.channel}});
        if (!deps.subsystems->terms_accepted()) {
            log::warn(kTarget, "game_launch: refuse, conditions d'utilisation non acceptees",
                      {{"tenant", args.tenant}, {"channel", args.channel}});
            return fail(error::runtime("Tu dois accepter les conditions d'utilisation avant de jouer."));
        }
        // Both names are checked before they are used as a reservation key or in a request, so a
        // malformed one is refused while nothing is held yet.
        TRY(check_component("tenant", args.tenant));
        TRY(check_component("canal", args.channel));
        if (!deps.logs) {
            log::error(kTarget, "game_launch: LogBuffers not managed — abort");
            return fail(error::internal("log_buffers state not initialized"));
        }
        // The reservation is what keeps two launches of the same tenant apart: the second gets
        // none and is told that the game is already running.
        if (auto reserved = deps.sessions->active->reserve(args.tenant)) reservation.emplace(std::move(*reserved));
        if (!reservation) {
            log::warn(kTarget, "game_launch: jeu déjà lancé", {{"tenant", args.tenant}});
            return fail(error::runtime(std::string(kAlreadyRunningText)));
        }
        // Checked this early because supervise dereferences it to write the session record, when
        // the JVM is already running and a refusal would come too late.
        if (!deps.app_data) return fail(error::internal("app_data_dir: no application data folder"));
        if (deps.install_control) registration.emplace(deps.install_control->register_install(args.tenant));
        if (registration) cancel = registration->token();
        return {};
    }

    Result<void> fetch_manifest() {
        verified = TRY(deps.subsystems->fetch_manifest(args.tenant, args.channel));
        return {};
    }

    // The preparation writes, and the game runs in, the folder of the game
    // and branch the manifest names: the guards follow that folder. The named
    // game is reserved too, and runs under both names: an install or launch
    // of that game is refused while this one runs in its folder.
    Result<void> reserve_folder() {
        const auto& m = manifest();
        // One kind of runtime can be launched here; another is refused before Java is fetched or
        // the disk is touched.
        if (m.runtime.kind != manifest::kJvmClassic)
            return fail(error::runtime("unsupported runtime for launch: " + m.runtime.kind));
        TRY(check_component("game", m.game));
        TRY(check_component("branch", m.branch));
        if (m.game != args.tenant || m.branch != args.channel)
            log::warn(kTarget, "game_launch: le manifest nomme un autre jeu ou une autre branche que ceux demandés",
                      {{"tenant", args.tenant}, {"channel", args.channel}, {"game", m.game}, {"branch", m.branch}});
        // When only the branch differs, the reservation taken in admit already covers this game,
        // so no second one is requested.
        if (m.game == args.tenant) return {};
        if (auto reserved = deps.sessions->active->reserve(m.game)) named_reservation.emplace(std::move(*reserved));
        if (!named_reservation) {
            log::warn(kTarget, "game_launch: jeu déjà lancé", {{"tenant", m.game}});
            return fail(error::runtime(std::string(kAlreadyRunningText)));
        }
        if (deps.install_control) {
            named.emplace(deps.install_control->register_install(m.game));
            // A cancel aimed at the named game is passed on to the tenant's registration, because
            // `cancel`, the token the steps look at, comes from that one. If the stop was already
            // requested, the callback runs right here, inside the constructor. The tenant is
            // captured by value.
            cancel_named.emplace(named->token(), std::function<void()>([&deps = deps, tenant = args.tenant] {
                                     deps.install_control->request_cancel(tenant);
                                 }));
        }
        return {};
    }

    // A manifest without a Java entry is only logged; effective_java() still says which one to
    // provide. A failure is reworded for the player, with the advice to press the play button
    // again.
    Result<void> ensure_java() {
        const auto& m = manifest();
        if (!m.runtime.java)
            log::warn(kTarget,
                      "game_launch: manifest sans runtime.java — fallback pool Temurin 8 (jamais le java du PATH)",
                      {{"tenant", args.tenant}, {"channel", args.channel}});
        auto provided = deps.subsystems->ensure_java(m.runtime.effective_java(), args.tenant, args.channel);
        if (!provided) return fail(java_download_failed(std::move(provided.error()), "clique à nouveau sur « Jouer »"));
        java = std::move(*provided);
        return {};
    }

    // A failure has three outcomes: cancelled if a stop was requested, refused if the folder does
    // not hold the attested build, and otherwise the launch goes on with `preparation_failed` set.
    // An already installed game can therefore still start when its preparation fails.
    Result<void> prepare_disk() {
        auto prepared = deps.subsystems->prepare_disk(args.tenant, args.channel, *verified, cancel);
        if (prepared) return {};
        // Looked at first because the stop may itself be what made the preparation fail; the
        // player then gets a cancellation, not a disk error.
        if (stopped()) return fail(error::cancelled());
        // A folder that does not hold the attested build (an update stopped
        // halfway: the old asset index, a missing object) would start a game
        // the check at spawn cannot vouch for: the preparation's failure,
        // naming its file, is the answer.
        const auto dir = game_dir(*deps.content_root, manifest().game, manifest().branch);
        // A folder whose path cannot be worked out counts as one that does not hold the build.
        if (!dir || !deps.subsystems->checkpoint_is_current(*dir, *verified)) {
            log::error(kTarget,
                       "preparation du disque au lancement ECHOUEE : le dossier ne tient pas la version "
                       "attestee, lancement refuse",
                       {{"error", prepared.error().display()}});
            return fail(std::move(prepared.error()));
        }
        log::error(kTarget,
                   "preparation du disque au lancement ECHOUEE : lancement poursuivi, le controle au spawn tranchera "
                   "sur le manifeste atteste",
                   {{"error", prepared.error().display()}});
        preparation_failed = true;
        return {};
    }

    Result<void> open_session() {
        // Runs after Java and the disk are ready, so a failure in either of them leaves no session
        // opened on the backend.
        session = TRY(open_game_session(deps.sessions->api, args.profile_id, manifest(),
                                        [&subsystems = *deps.subsystems](const LauncherError& error) {
                                            subsystems.retrigger_update_check(error);
                                        }));
        return {};
    }

    // The game's folder and settings, the social mod's session, the clamped
    // memory, and the options of the command line.
    Result<void> build_options() {
        const auto& m = manifest();
        deps.subsystems->reverse_migrate(m.game, m.branch);
        // The folder follows the game and branch the manifest names, the same ones reserve_folder
        // guarded, while `options.channel` below keeps the channel that was asked for.
        channel_dir = TRY(game_dir(*deps.content_root, m.game, m.branch));
        // Best-effort: without a session the social mod shows its unlinked state.
        if (deps.mod_sessions) mod_session = deps.mod_sessions->mint(channel_dir, args.tenant, session.player_uuid);

        // Each bound falls back to its default separately: a request with just a maximum gets the
        // default minimum. Both are then clamped against the memory budget, and the applied
        // values, not the requested ones, go into the options.
        const auto clamp = runtime::java::clamp_request(args.ram_min_mb.value_or(runtime::java::default_request_min_mb),
                                                        args.ram_max_mb.value_or(runtime::java::default_request_max_mb),
                                                        deps.subsystems->ram_budget());
        if (deps.events) report_ram_clamp(*deps.events, clamp);

        options.auth_player_name = session.player_name;
        options.auth_uuid = session.player_uuid;
        options.auth_session_token = session.session_token;
        options.channel = args.channel;
        options.game_dir = channel_dir;
        options.java_path = java;
        options.join_server_host = non_blank_join_host(args.join_server_host);
        options.join_server_port = args.join_server_port;
        options.min_ram = clamp.applied_min_mb;
        options.max_ram = clamp.applied_max_mb;
        options.width = 1280;
        options.height = 720;
        options.dock_name = args.dock_name.value_or("");
        if (mod_session) options.mod_session_file = mod_session->path;
        // Shared because it outlives this run: the launch writes the game's output through it, and
        // supervise hands it to the monitor for the lines it retained.
        context =
            std::make_shared<runtime::launch::JvmOutputContext>(*deps.events, *deps.clock, args.tenant, deps.logs);
        return {};
    }

    // The launch sequence; a refusal after a file was taken off the disk gets
    // one repair pass with the attested manifest and one more attempt.
    Result<void> spawn() {
        const auto& m = manifest();
        // Every refusal passes through here, so the player hears of the mods already taken away
        // even though no game starts.
        auto refused = [&](const LauncherError& error) -> Result<void> {
            if (deps.events) report_launch_notices(*deps.events, notices);
            return fail(error);
        };
        auto first = deps.subsystems->launch(context, m, options, notices);
        if (!first) {
            // The repair pass needs two conditions: a preparation that succeeded earlier, and a
            // folder that no longer matches the build. If the folder still matches, the refusal
            // has another cause that preparing the disk again would not remove, so it is returned
            // as it is.
            if (preparation_failed) return refused(first.error());
            if (deps.subsystems->checkpoint_is_current(channel_dir, *verified)) return refused(first.error());
            log::warn(kTarget,
                      "lancement refuse APRES avoir retire un fichier du disque : passe de rattrapage avec le "
                      "manifeste atteste, puis UNE relance",
                      {{"refus", first.error().display()}, {"version", m.version}});
            // The first attempt may have taken a while, so a cancel is honoured before the disk
            // work is started again.
            if (stopped()) return refused(error::cancelled());
            if (auto again = deps.subsystems->prepare_disk(args.tenant, args.channel, *verified, cancel); !again) {
                log::error(kTarget, "passe de rattrapage ECHOUEE : le refus d'origine est rendu au joueur",
                           {{"error", again.error().display()}});
                return refused(first.error());
            }
            // Last attempt: a second refusal is returned without another repair, which keeps the
            // sequence from looping. The same `notices` vector is passed, so removals of both
            // attempts are reported together.
            first = deps.subsystems->launch(context, m, options, notices);
            if (!first) return refused(first.error());
        }
        launched.emplace(std::move(*first));
        // Spawned: from here on a cancel has nothing left to stop.
        spawned = true;
        if (registration) registration->release();
        if (deps.events) report_launch_notices(*deps.events, notices);
        return {};
    }

    // The registry entries, the record the re-attach reads, the presence,
    // the session monitor and the social mod's refresh.
    Result<void> supervise() {
        // The JVM is already running, so nothing in this step returns a failure: a record that
        // cannot be written or a presence push that is refused is logged, and the caller still
        // gets its session id and pid.
        const auto& m = manifest();
        const auto& sessions = *deps.sessions;
        const auto pid = launched->pid;
        // Zero stands for an unknown start time, and a reported zero is treated the same way. The
        // time matters because the system can give a pid to another process later, so the pid
        // alone does not identify this JVM.
        std::uint64_t start_time = 0;
        if (auto st = sessions.processes ? sessions.processes->start_time(pid) : std::nullopt; st && *st != 0) {
            start_time = *st;
        } else {
            log::warn(kTarget,
                      "reattach: start_time du JVM introuvable au spawn — état persisté fail-closed (le re-attach de "
                      "cette session sera refusé au boot)",
                      {{"pid", pid}});
        }
        // Both names are tied to the same process, so the tenant and the game named by the
        // manifest each read as running.
        reservation->commit(pid, start_time);
        if (named_reservation) named_reservation->commit(pid, start_time);

        const auto target = join_target(options, m);
        runtime::session::PersistedSession record;
        record.game_slug = args.tenant;
        record.channel = args.channel;
        record.game_version = m.version;
        record.pid = pid;
        record.process_start_time = start_time;
        record.session_id = session.session_id;
        record.runtime_kind = m.runtime.kind;
        // Milliseconds cut down to whole seconds: 12999 becomes 12.
        record.launched_at = deps.clock->now_ms() / 1000;
        record.profile_id = args.profile_id;
        record.profile_username = session.player_name;
        if (target) record.join = runtime::session::PersistedJoin{*target, args.channel, true};
        if (auto written = runtime::session::write_record(*deps.app_data, record); !written)
            log::warn(kTarget, "reattach: écriture de l'état persisté échouée (best-effort)",
                      {{"error", written.error().display()}});

        if (sessions.presence && sessions.presence->set_current_game) {
            nlohmann::ordered_json details;
            details["kind"] = "in_game";
            details["tenant"] = args.tenant;
            details["profile_id"] = args.profile_id;
            details["profile_username"] = session.player_name;
            // The server details are present only when a join target is known; otherwise the
            // presence says which game is running and nothing about a server.
            if (target) {
                nlohmann::ordered_json game_session;
                game_session["server_name"] = *target;
                game_session["channel"] = args.channel;
                game_session["joined_at"] = rfc3339_utc(deps.clock->system_now());
                game_session["joinable"] = true;
                details["game_session"] = std::move(game_session);
            }
            sessions.presence->set_current_game(details);
            if (sessions.presence->push_in_launcher)
                if (auto pushed = sessions.presence->push_in_launcher(); !pushed)
                    log::warn(kTarget, "presence: in_game push failed", {{"error", pushed.error().display()}});
        }

        runtime::session::SessionData data;
        data.session_id = session.session_id;
        data.game_slug = args.tenant;
        // Filled only when the folder belongs to another game than the tenant, which is exactly
        // when a second reservation was taken.
        if (named_reservation) data.folder_slug = m.game;
        data.channel = args.channel;
        data.game_version = m.version;
        data.runtime_kind = m.runtime.kind;
        data.pid = pid;
        data.java_path = java;
        data.session_token = session.session_token;
        data.game_dir = channel_dir;
        // Captures its own shared pointer, so the retained lines can still be read after the run
        // has been destroyed.
        data.retained = [context = context] {
            return std::make_pair(context->tail_lines.snapshot(), context->diagnostic_lines.snapshot());
        };
        // Lets the monitor wait, up to a deadline, for the output forwarders to finish; without
        // forwarders the answer is true at once. The pointer is copied out of `launched` because
        // the run ends before the monitor does. `clock` is a raw pointer and must outlive the
        // monitor.
        auto forwarders = launched->forwarders;
        Clock* clock = deps.clock;
        runtime::session::MonitoredGame game{std::move(launched->child), [forwarders, clock](Clock::Instant deadline) {
                                                 return !forwarders || forwarders->wait_until(*clock, deadline);
                                             }};
        runtime::session::start_monitor(deps.sessions, std::move(data), std::move(game));
        // `mod_session` is set only when `deps.mod_sessions` exists, so it needs no null check of
        // its own here.
        if (mod_session) deps.mod_sessions->start_refresh(args.tenant, session.player_uuid, channel_dir, *mod_session);

        answer["session_id"] = session.session_id;
        answer["pid"] = pid;
        return {};
    }
};

struct LaunchStep {
    std::string_view name;
    Result<void> (LaunchRun::*run)();
};

// The launch in order. A cancel is honoured between steps until the JVM is
// spawned; the disk preparation also stops on it from inside.
constexpr LaunchStep kLaunchSteps[] = {
    {"admit", &LaunchRun::admit},
    {"fetch_manifest", &LaunchRun::fetch_manifest},
    {"reserve_folder", &LaunchRun::reserve_folder},
    {"ensure_java", &LaunchRun::ensure_java},
    {"prepare_disk", &LaunchRun::prepare_disk},
    {"open_session", &LaunchRun::open_session},
    {"build_options", &LaunchRun::build_options},
    {"spawn", &LaunchRun::spawn},
    {"supervise", &LaunchRun::supervise},
};

}  // namespace

// Runs the steps in table order and stops at the first failure. On an early return `run` is
// destroyed, which releases what the finished steps were holding.
Result<nlohmann::ordered_json> game_launch_body(const GameLaunchArgs& args, const GameLaunchDeps& deps) {
    LaunchRun run{args, deps};
    for (const auto& step : kLaunchSteps) {
        // Checked before each step. Once spawn has succeeded, stopped() answers false whatever was
        // requested, so supervise always follows a started JVM and no game is left without a
        // monitor.
        if (run.stopped()) return fail(error::cancelled());
        TRY((run.*step.run)());
    }
    // Moved explicitly, since returning a member of a local object would otherwise copy it.
    return std::move(run.answer);
}

// Acceptance needs a record with both a version and a hash that are not blank. A null licence
// state, no record, or a field made of spaces all count as not accepted.
bool terms_accepted(const ipc::LicenceState* licence) {
    if (!licence) return false;
    const auto record = licence->record();
    auto filled = [](const std::optional<std::string>& v) {
        return v && v->find_first_not_of(" \t\r\n") != std::string::npos;
    };
    return record && filled(record->version) && filled(record->sha256);
}

void register_launch_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const LaunchCommandDeps> deps,
                              MoveGuards guards) {
    dispatcher.on<ipc::cmd::SystemRamBudget>([deps](const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
        return runtime::java::system_ram_budget(*deps->budget);
    });
    dispatcher.on<ipc::cmd::GameLaunch>(
        [deps, guards = std::move(guards)](const GameLaunchArgs& args, const ipc::CommandCall& call) {
            // The whole body runs inside the guard, so the tenant stays held as starting until the
            // launch has registered itself, succeeded or failed.
            return start_beside_moves(guards, args.tenant, [&] {
                // The shared dependencies are const and serve every call, so the launch works on
                // its own copy and receives the log buffers of this call there.
                GameLaunchDeps launch = deps->launch;
                launch.logs = call.states().logs;
                return game_launch_body(args, launch);
            });
        });
}

}  // namespace tolvan::game_commands
