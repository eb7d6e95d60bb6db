#pragma once

// Builds the crash report of a crashed game session (reason, redacted
// artefacts, cause) and posts it to the backend, best effort.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/app_config.hpp"
#include "core/result.hpp"
#include "crash/artefacts.hpp"

namespace tolvan::crash {

enum class CrashReason { JvmOom, JvmPanic, JavaException, ModLoadingError, UserKilled, JvmLoadFailed, Unknown };
const char* reason_name(CrashReason reason);

// From the output tail, the exit code and the time from launch to the end.
CrashReason classify_reason(std::string_view tail, std::optional<std::int32_t> exit_code,
                            std::optional<std::uint64_t> elapsed_ms);

struct CrashReportInput {
    std::string tenant_slug;
    std::string game_slug;
    std::string channel;
    std::string runtime_kind;
    std::string session_id;
    std::optional<std::string> game_version;
    std::optional<std::int32_t> exit_code;
    std::optional<Instant> launch_instant;
    std::optional<std::uint64_t> elapsed_ms;
    std::uint32_t pid = 0;
    std::optional<std::filesystem::path> java_path;
    std::string output_tail;
    // Values masked wherever they occur: the session's own secrets and the
    // current access and download tokens (empty ones are skipped).
    std::vector<std::string> secrets;
    bool anonymized = false;
    // Where the game ran (its channel folder); none skips the artefacts.
    std::optional<std::filesystem::path> game_dir;
    // The running program's own version (it changes with a self-update).
    std::string launcher_version = std::string(app_config::version());
    std::string platform_arch = "x86_64";
    // The machine's home folder, anonymised like the usual home folders.
    std::string home;
};

// The report as sent: keys sorted by name.
nlohmann::json build_report(const CrashReportInput& input);

// POSTs a JSON body to a backend path as the signed-in player; answers the status and body.
struct RawAnswer {
    std::uint16_t status = 0;
    std::string body;
};
using RawPoster = std::function<Result<RawAnswer>(const std::string& path, const nlohmann::json& body)>;

// Builds and sends; every failure is logged, nothing is retried.
void build_and_send_report(const CrashReportInput& input, const RawPoster& post);

}  // namespace tolvan::crash
