#pragma once

// The player's four start-up choices and the two flags of the quit protocol.
// Each flag is an atomic of its own; no lock guards the state. The choices
// survive restarts in `startup.json` in the application data folder.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::ipc {

struct PersistedPrefs {
    bool close_to_tray = true;
    bool start_minimized = false;
    bool crash_reports_anonymous = false;
    bool auto_clean_logs = true;
};

// Strict reading of `startup.json`: duplicate keys, a value that is neither a
// bool nor null, trailing text or an empty file fail; unknown keys are ignored;
// absent or null keys take their defaults.
[[nodiscard]] Result<PersistedPrefs> parse_prefs(std::string_view text);
// Compact form, the four keys in order: {"close_to_tray":true,...}
std::string serialize_prefs(const PersistedPrefs& prefs);

class StartupState {
public:
    // Reads `startup.json` in `app_data`; a missing, unreadable or invalid file
    // gives the defaults, silently.
    static std::shared_ptr<StartupState> load(const std::filesystem::path& app_data);
    // A state that lives in memory only (no file).
    explicit StartupState(std::optional<std::filesystem::path> prefs_path = std::nullopt, PersistedPrefs prefs = {});

    const std::optional<std::filesystem::path>& prefs_path() const { return m_prefs_path; }
    PersistedPrefs prefs() const;

    std::atomic<bool> close_to_tray;
    std::atomic<bool> start_minimized;
    std::atomic<bool> crash_reports_anonymous;
    std::atomic<bool> auto_clean_logs;
    std::atomic<bool> exit_in_progress{false};
    std::atomic<bool> quit_acknowledged{false};

private:
    std::optional<std::filesystem::path> m_prefs_path;
};

// Writes the four choices to the state's file through a temporary file in the
// same folder and a rename, so a crash never leaves a half-written file. Does
// nothing without a path; a failure is logged (WARN "startup prefs persist
// failed") and never reported: the in-memory values keep the new choice.
void persist_prefs(const StartupState& state);

}  // namespace tolvan::ipc
