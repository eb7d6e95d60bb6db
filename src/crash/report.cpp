/*
 * Turns the facts of one game run into a JSON crash report and posts it once.
 * build_and_send_report calls build_report, which picks a reason from the raw output and the exit
 * code, gathers the game's crash report and the JVM's fatal error log when it can, and redacts
 * these texts before a cause is worked out from them. The outcome of the post reaches only the
 * log: the caller gets nothing back and a failed send is not repeated.
 */
#include "crash/report.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crash/cause.hpp"
#include "crash/redact.hpp"

namespace tolvan::crash {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::crash";
constexpr std::string_view kEndpoint = "/api/v1/launcher/crashes";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Hint and excerpt appear only when there is something to show. The end tag is always written,
// since build_report may append the game's own text right after the block.
std::string cause_block(const CrashCause& c) {
    std::string block = "[tolvan-cause] " + c.summary + "\n";
    block += "[tolvan-cause-source] " + std::string(source_label(c.source)) + "\n";
    if (c.hint) block += "[tolvan-cause-hint] " + *c.hint + "\n";
    if (!c.excerpt.empty()) block += "[tolvan-cause-excerpt]\n" + c.excerpt + "\n";
    block += "[tolvan-cause-end]\n";
    return block;
}

// Gives nothing without a Java path; otherwise it returns a context even when no library is found.
std::optional<nlohmann::json> load_failed_context(const CrashReportInput& in) {
    if (!in.java_path) return std::nullopt;
    // Goes two levels up from the executable: "/rt/bin/java" gives "/rt".
    const auto home = in.java_path->parent_path().parent_path();
    // The JVM library as this platform names it, where a runtime keeps it: a
    // Java 9 or later under lib/, a Java 8 under the architecture's folder
    // (jre/lib/<arch> in a JDK, lib/<arch> in a JRE).
    const std::string arch = in.platform_arch == "aarch64" ? "aarch64" : "amd64";
    const fs::path candidates[] = {
        home / "lib" / "server" / "libjvm.so",
        home / "lib" / "client" / "libjvm.so",
        home / "jre" / "lib" / arch / "server" / "libjvm.so",
        home / "jre" / "lib" / arch / "client" / "libjvm.so",
        home / "lib" / arch / "server" / "libjvm.so",
        home / "lib" / arch / "client" / "libjvm.so",
    };
    nlohmann::json context;
    bool found = false;
    for (const auto& c : candidates) {
        std::error_code ec;
        // With an error_code, file_size does not throw; a missing file sets ec and the next place
        // is tried. The first hit wins, so the order of candidates counts when several exist.
        const auto size = fs::file_size(c, ec);
        if (ec) continue;
        context["expected_jvm_dll"] = c.string();
        context["jvm_dll_exists"] = true;
        context["jvm_dll_size"] = size;
        found = true;
        break;
    }
    // With no hit, the first candidate is reported as the expected place and jvm_dll_size is left
    // out.
    if (!found) {
        context["expected_jvm_dll"] = candidates[0].string();
        context["jvm_dll_exists"] = false;
    }
    if (in.elapsed_ms) context["spawn_to_exit_ms"] = *in.elapsed_ms;
    return context;
}

}  // namespace

// These strings are sent as crash_reason, so renaming one changes the report. The last return
// covers a value outside the enumerators.
const char* reason_name(CrashReason r) {
    switch (r) {
        case CrashReason::JvmOom: return "jvm_oom";
        case CrashReason::JvmPanic: return "jvm_panic";
        case CrashReason::JavaException: return "java_exception";
        case CrashReason::ModLoadingError: return "mod_loading_error";
        case CrashReason::UserKilled: return "user_killed";
        case CrashReason::JvmLoadFailed: return "jvm_load_failed";
        case CrashReason::Unknown: return "unknown";
    }
    return "unknown";
}

// The first match wins, so the order is part of the result. Text is tested before exit codes, and
// "Exception in thread "main" java.lang.OutOfMemoryError" gives JvmOom, not JavaException.
CrashReason classify_reason(std::string_view t, std::optional<std::int32_t> exit_code,
                            std::optional<std::uint64_t> elapsed_ms) {
    if (contains(t, "OutOfMemoryError")) return CrashReason::JvmOom;
    if (contains(t, "EXCEPTION_ACCESS_VIOLATION") || contains(t, "SIGSEGV") ||
        contains(t, "A fatal error has been detected by the Java Runtime") || contains(t, "# Internal Error"))
        return CrashReason::JvmPanic;
    if (contains(t, "Exception in thread") || contains(t, "VerifyError")) return CrashReason::JavaException;
    // The words searched from here on must be lower case. The halves of a paired test may lie
    // anywhere in the text, even on different lines.
    const std::string low = ascii_lower(t);
    if ((contains(low, "could not be found") && contains(low, "mod")) ||
        (contains(low, "[error]: id") && contains(low, "missing")) || contains(low, "registry mismatch") ||
        contains(low, "fmlhandshakeexception") || contains(low, "modloadingexception") ||
        contains(low, "missing or unknown mods"))
        return CrashReason::ModLoadingError;
    // 137 and 143 are 128 + 9 and 128 + 15, the usual shell codes for SIGKILL and SIGTERM.
    if (exit_code && (*exit_code == 137 || *exit_code == 143 || *exit_code == -1073741510))
        return CrashReason::UserKilled;
    // 30,000 ms still counts. Without a known duration, exit code 6 ends as Unknown.
    if (exit_code && *exit_code == 6 && elapsed_ms && *elapsed_ms < 30'001) return CrashReason::JvmLoadFailed;
    return CrashReason::Unknown;
}

nlohmann::json build_report(const CrashReportInput& in) {
    // Reads the raw tail, before redaction can change any words in it.
    const auto reason = classify_reason(in.output_tail, in.exit_code, in.elapsed_ms);
    std::optional<std::string> crash_text, hs_err_text;
    // Both files need the game folder and the launch time. The crash report also needs a game
    // version; the JVM log does not, and it may be larger, 256 KiB against 48 KiB.
    if (in.game_dir && in.launch_instant) {
        if (in.game_version)
            if (auto found = newest_crash_report(*in.game_dir / "crash-reports", *in.launch_instant))
                if (auto text = read_capped(found->path, 49'152))
                    crash_text = with_truncation_marker(std::move(*text), "(crash-report tronqué)");
        if (hs_err_present(*in.game_dir, in.pid, *in.launch_instant))
            if (auto text = read_capped(hs_err_path(*in.game_dir, in.pid), 262'144))
                hs_err_text = with_truncation_marker(std::move(*text), "(hs_err tronqué)");
    }
    std::vector<std::string> secrets;
    for (const auto& s : in.secrets)
        if (!s.empty()) secrets.push_back(s);
    // Must come before classify, so that the cause and its excerpt are drawn from masked text.
    if (crash_text) crash_text = redact(*crash_text, secrets, in.home);
    if (hs_err_text) hs_err_text = redact(*hs_err_text, secrets, in.home);
    const std::string tail = in.output_tail.empty() ? std::string() : redact(in.output_tail, secrets, in.home);

    const auto cause = cause::classify(crash_text, hs_err_text,
                                       tail.empty() ? std::nullopt : std::optional<std::string>(tail), in.home);
    // A cause can come from the JVM log or the output alone, so the crash report after the block
    // may be empty. Without a cause the crash report stands by itself, and with neither
    // stack_trace is null.
    std::optional<std::string> stack;
    if (cause) stack = cause_block(*cause) + crash_text.value_or("");
    else if (crash_text) stack = crash_text;

    nlohmann::json report;
    report["tenant_slug"] = in.tenant_slug;
    report["game_slug"] = in.game_slug;
    report["channel"] = in.channel;
    report["launcher_version"] = in.launcher_version;
    // An unknown value is sent as an explicit null, so its key is still present.
    report["game_version"] = in.game_version ? nlohmann::json(*in.game_version) : nlohmann::json(nullptr);
    report["platform_os"] = "linux";
    report["platform_arch"] = in.platform_arch;
    report["runtime_kind"] = in.runtime_kind;
    report["exit_code"] = in.exit_code ? nlohmann::json(*in.exit_code) : nlohmann::json(nullptr);
    report["crash_reason"] = reason_name(reason);
    report["stack_trace"] = stack ? nlohmann::json(*stack) : nlohmann::json(nullptr);
    report["stderr_tail"] = tail.empty() ? nlohmann::json(nullptr) : nlohmann::json(tail);
    report["hs_err_log"] = hs_err_text ? nlohmann::json(*hs_err_text) : nlohmann::json(nullptr);
    report["session_id"] = in.session_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(in.session_id);
    report["anonymized"] = in.anonymized;
    // Unlike the keys above, context is added only for this reason, and only when a Java path is
    // known.
    if (reason == CrashReason::JvmLoadFailed)
        if (auto context = load_failed_context(in)) report["context"] = *context;
    return report;
}

void build_and_send_report(const CrashReportInput& input, const RawPoster& post) {
    const auto report = build_report(input);
    // This conversion throws if the value is not a string; build_report fills it from reason_name
    // on every path.
    const std::string reason = report["crash_reason"];
    auto answer = post(std::string(kEndpoint), report);
    // No HTTP status exists in this case, so only the transport error can be logged.
    if (!answer) {
        log::warn(kTarget, "crash report send failed (best-effort) — erreur transport",
                  {{"error", answer.error().display()},
                   {"endpoint", kEndpoint},
                   {"tenant", input.tenant_slug},
                   {"reason", reason}});
        return;
    }
    if (answer->status >= 200 && answer->status <= 299) {
        log::info(kTarget, "crash report sent",
                  {{"status", answer->status},
                   {"tenant", input.tenant_slug},
                   {"reason", reason},
                   {"anonymized", input.anonymized}});
        return;
    }
    // Every status outside 200 to 299 ends here. The body is cut to 500 bytes to bound the log
    // entry; a shorter one is kept whole.
    log::warn(
        kTarget,
        "crash report rejected (best-effort) — status non-2xx (403 verified/scope launcher:report-crash/ip-binding "
        "? 422 validation ?)",
        {{"status", answer->status},
         {"endpoint", kEndpoint},
         {"body", answer->body.substr(0, 500)},
         {"tenant", input.tenant_slug},
         {"reason", reason}});
}

}  // namespace tolvan::crash
