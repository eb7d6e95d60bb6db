#pragma once

// Tells in French what a crash was, from the texts it left behind: the game's
// crash report, the JVM's fatal error log, then the game's log journal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::crash {

enum class CauseSource { CrashReport, HsErr, Journal };

struct CrashCause {
    std::string summary;
    CauseSource source = CauseSource::CrashReport;
    std::string excerpt;
    std::optional<std::string> hint;
};

// "crash-report", "hs-err", "journal"
const char* source_json(CauseSource source);
// "crash-report", "hs_err", "journal"
const char* source_label(CauseSource source);
nlohmann::ordered_json to_json(const CrashCause& cause);

namespace cause {

enum class TextKind { CrashReport, HsErr, Journal };

// Pure: reads no file. `home` is anonymised in excerpts besides the usual folders.
std::optional<CrashCause> classify(const std::optional<std::string>& crash_report,
                                   const std::optional<std::string>& hs_err, const std::optional<std::string>& journal,
                                   std::string_view home = {});

// The telling lines (at most 60) of a text, redacted with the known values.
std::string stack_excerpt(std::string_view text, TextKind kind, const std::vector<std::string>& known,
                          std::string_view home = {});

// The first token of a start-trimmed line, when it names an exception or error.
bool is_exception_line(std::string_view line);

}  // namespace cause
}  // namespace tolvan::crash
