/*
 * Answers with one diagnosis of a failed launch, taken from the first usable source in a fixed
 * order: a crash report, then a game journal, then a JVM fatal error log. The launch instant
 * decides which files belong to the attempt. Text is redacted before it is classified or
 * excerpted, so the reply is built from masked text whichever source wins. The JVM log is looked
 * up first in any case, because its text also helps to classify the two other sources.
 */
#include "game_commands/crash_latest.hpp"

#include <fstream>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crash/artefacts.hpp"
#include "crash/cause.hpp"
#include "crash/redact.hpp"

namespace tolvan::game_commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::ipc";
// Tolerance between a file's time and the launch instant. With a launch at 12:00:10, a file
// modified at 12:00:05 is kept, since 05 + 5 is not below 10, while one from 12:00:04 is taken as
// left by an earlier run.
constexpr auto kMargin = std::chrono::seconds(5);

using crash::Instant;

// File times count on the file clock, whose epoch may differ from the system clock's, so they are
// converted before being compared with a launch instant or sent as Unix time.
Instant to_instant(fs::file_time_type t) {
    return std::chrono::time_point_cast<Instant::duration>(std::chrono::file_clock::to_sys(t));
}

std::int64_t unix_ms(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to_instant(t).time_since_epoch()).count();
}

struct Found {
    fs::path path;
    fs::file_time_type modified;
    std::string text;
};

// Keeps the latest matching log by modification time and reads it once the scan is over, capped
// and redacted. A missing folder, no match and an unreadable file all give nullopt, so the caller
// moves on without an error.
std::optional<Found> newest_hs_err(const fs::path& dir, std::optional<Instant> launch,
                                   const std::vector<std::string>& secrets, const std::string& home) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::pair<fs::path, fs::file_time_type>> best;
    std::size_t seen = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Bounds the time spent in a huge folder. The best file among the first 5000 entries is
        // still used, though a newer one may lie beyond them.
        if (++seen > 5000) {
            log::warn(kTarget, "newest_hs_err_log: cap d'entrees atteint, arret du scan",
                      {{"cap", 5000}, {"dir", dir.string()}});
            break;
        }
        const auto name = it->path().filename().string();
        if (!name.starts_with("hs_err_pid") || !name.ends_with(".log")) continue;
        // symlink_status does not follow links, so a link named like a JVM log is skipped instead
        // of its target being read.
        const auto status = fs::symlink_status(it->path(), ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto modified = fs::last_write_time(it->path(), ec);
        if (ec) continue;
        // Without a launch instant there is no lower bound, and the newest log of any age is
        // taken.
        if (launch && to_instant(modified) + kMargin < *launch) continue;
        if (!best || modified > best->second) best = {it->path(), modified};
    }
    if (!best) return std::nullopt;
    auto text = crash::read_capped(best->first, 131'072);
    if (!text) return std::nullopt;
    return Found{best->first, best->second, crash::redact(text->text, secrets, home)};
}

// The last 32768 bytes of a journal, decoded.
std::optional<std::string> read_tail(const fs::path& path) {
    // Opened at the end so that tellg gives the size: for 100000 bytes it seeks to 67232 and reads
    // 32768. The cut can fall inside a multi-byte character, which the lossy decoding absorbs. A
    // file that shrinks before the read gives nullopt.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto size = static_cast<std::size_t>(in.tellg());
    const std::size_t take = std::min<std::size_t>(size, 32'768);
    in.seekg(static_cast<std::streamoff>(size - take));
    std::string bytes(take, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(take));
    if (!in) return std::nullopt;
    return lossy_utf8(bytes);
}

nlohmann::ordered_json reply(const std::string& filename, const std::string& excerpt, const char* source,
                             std::optional<fs::file_time_type> modified, std::optional<Instant> launch,
                             const std::optional<crash::CrashCause>& cause) {
    nlohmann::ordered_json o;
    o["filename"] = lossy_utf8(filename);  // a file name is bytes, not necessarily UTF-8
    o["whitelisted_excerpt"] = excerpt;
    o["source"] = source;
    o["modified_ms"] = modified ? nlohmann::ordered_json(unix_ms(*modified)) : nlohmann::ordered_json(nullptr);
    o["launched_at_ms"] =
        launch ? nlohmann::ordered_json(
                     std::chrono::duration_cast<std::chrono::milliseconds>(launch->time_since_epoch()).count())
               : nlohmann::ordered_json(nullptr);
    o["cause"] = cause ? crash::to_json(*cause) : nlohmann::ordered_json(nullptr);
    return o;
}

}  // namespace

Result<nlohmann::ordered_json> crash_report_latest(const fs::path& game_dir, std::optional<std::uint64_t> since_ms,
                                                   const std::vector<std::string>& secrets, const std::string& home) {
    const auto launch = crash::launch_instant(since_ms);
    if (!launch)
        log::info(kTarget,
                  "crash_report_latest: instant de lancement inconnu ou invraisemblable — aucun              rapport "
                  "ne peut être rattaché à cette tentative, on n'en présente aucun");
    std::optional<crash::FoundReport> report;
    // The margin is subtracted from the launch here, which is the same test as adding it to the
    // file time elsewhere. With no launch instant, crash reports are not searched at all; journals
    // and JVM logs still are, without a date check.
    if (launch) report = crash::newest_crash_report(game_dir / "crash-reports", *launch - kMargin);
    const auto hs_err = newest_hs_err(game_dir, launch, secrets, home);
    const std::optional<std::string> hs_text = hs_err ? std::optional<std::string>(hs_err->text) : std::nullopt;

    if (report) {
        auto read = crash::read_capped(report->path, 524'288);
        // A crash report that was found but cannot be read fails the command, whereas an
        // unreadable journal or JVM log is passed over.
        if (!read)
            return fail(error::internal("read crash report " + report->path.string() + ": " + read.error().display()));
        const auto text = crash::redact(read->text, secrets, home);
        const auto cause = crash::cause::classify(text, hs_text, std::nullopt, home);
        const auto excerpt = crash::cause::stack_excerpt(text, crash::cause::TextKind::CrashReport, secrets, home);
        return reply(report->path.filename().string(), excerpt, "crash-report", report->modified, launch, cause);
    }
    // The order of this list decides, not the dates: the first regular, recent enough and
    // non-empty journal is answered, even if a later one is newer.
    for (const auto& candidate :
         {game_dir / "logs" / "latest.log", game_dir / "latest.log", game_dir / "ForgeModLoader-client-0.log",
          game_dir / "logs" / "fml-client-latest.log"}) {
        std::error_code ec;
        const auto status = fs::symlink_status(candidate, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto modified = fs::last_write_time(candidate, ec);
        if (ec) continue;
        if (launch && to_instant(modified) + kMargin < *launch) {
            log::debug(kTarget, "crash_report_latest: journal anterieur au lancement — ignore",
                       {{"path", candidate.string()}});
            continue;
        }
        auto text = read_tail(candidate);
        if (!text || text->empty()) continue;
        const auto masked = crash::redact(*text, secrets, home);
        const auto cause = crash::cause::classify(std::nullopt, hs_text, masked, home);
        const auto excerpt = crash::cause::stack_excerpt(masked, crash::cause::TextKind::Journal, secrets, home);
        return reply(candidate.filename().string(), excerpt, "latest-log", modified, launch, cause);
    }
    if (hs_err) {
        const auto cause = crash::cause::classify(std::nullopt, hs_err->text, std::nullopt, home);
        const auto excerpt = crash::cause::stack_excerpt(hs_err->text, crash::cause::TextKind::HsErr, secrets, home);
        return reply(hs_err->path.filename().string(), excerpt, "hs-err", hs_err->modified, launch, cause);
    }
    return nlohmann::ordered_json(nullptr);
}

void register_crash_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const ContentRoot> content,
                             std::shared_ptr<const runtime::session::SessionServices> sessions) {
    dispatcher.on<ipc::cmd::CrashReportLatest>(
        [content, sessions](const ipc::CrashLatestArgs& args,
                            const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
            const auto dir = TRY(game_dir(*content, args.tenant, args.channel));
            // The tokens are fetched on each call, so the masking follows the sessions known at
            // that moment.
            auto secrets = sessions->current_tokens();
            return crash_report_latest(dir, args.since_ms, secrets, sessions->home);
        });
}

}  // namespace tolvan::game_commands
