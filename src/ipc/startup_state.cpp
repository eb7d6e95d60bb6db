/*
 * Moves the start-up choices between their JSON file and the atomic flags the program reads.
 * Loading decodes the file once into a plain struct that seeds the flags; saving takes a snapshot
 * of the flags and writes it back. Callers change a flag first and then persist, since the write
 * takes its values from the state.
 */
#include "ipc/startup_state.hpp"

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::startup";

Result<PersistedPrefs> decode_prefs(const json::Value& v) {
    // Optionals keep "absent or null" apart from false. For {"close_to_tray":false} the result is
    // false, false, false, true: the given value, then three defaults. These defaults must match
    // those of the struct, which apply when the file cannot be read.
    std::optional<bool> close, minimized, anonymous, clean;
    json::Record r(v, "struct PersistedPrefs");
    r.optional("close_to_tray", close)
        .optional("start_minimized", minimized)
        .optional("crash_reports_anonymous", anonymous)
        .optional("auto_clean_logs", clean);
    TRY(r.finish());
    PersistedPrefs p;
    p.close_to_tray = close.value_or(true);
    p.start_minimized = minimized.value_or(false);
    p.crash_reports_anonymous = anonymous.value_or(false);
    p.auto_clean_logs = clean.value_or(true);
    return p;
}

}  // namespace

Result<PersistedPrefs> parse_prefs(std::string_view text) { return json::read<PersistedPrefs>(text, decode_prefs); }

std::string serialize_prefs(const PersistedPrefs& p) {
    // The values are only true or false, so nothing needs escaping; the key names must stay those
    // that decode_prefs looks up.
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"close_to_tray\":") + b(p.close_to_tray) + ",\"start_minimized\":" + b(p.start_minimized) +
           ",\"crash_reports_anonymous\":" + b(p.crash_reports_anonymous) +
           ",\"auto_clean_logs\":" + b(p.auto_clean_logs) + "}";
}

StartupState::StartupState(std::optional<std::filesystem::path> prefs_path, PersistedPrefs prefs)
    : close_to_tray(prefs.close_to_tray),
      start_minimized(prefs.start_minimized),
      crash_reports_anonymous(prefs.crash_reports_anonymous),
      auto_clean_logs(prefs.auto_clean_logs),
      m_prefs_path(std::move(prefs_path)) {}

std::shared_ptr<StartupState> StartupState::load(const std::filesystem::path& app_data) {
    const auto path = app_data / "startup.json";
    PersistedPrefs prefs;
    if (const auto text = read_stored_record(path))
        if (auto parsed = parse_prefs(*text)) prefs = *parsed;
    // The path is kept even when the file was missing or invalid, so the next save creates or
    // replaces it.
    return std::make_shared<StartupState>(path, prefs);
}

PersistedPrefs StartupState::prefs() const {
    // Four separate loads: a change made meanwhile by another thread may show in one field and not
    // in another.
    return {close_to_tray.load(), start_minimized.load(), crash_reports_anonymous.load(), auto_clean_logs.load()};
}

void persist_prefs(const StartupState& state) {
    if (!state.prefs_path()) return;
    if (auto written = write_file_atomically(*state.prefs_path(), serialize_prefs(state.prefs()), FileAccess::OwnerOnly,
                                             Durability::Content);
        !written)
        log::warn(kTarget, "startup prefs persist failed", {{"error", written.error().display()}});
}

}  // namespace tolvan::ipc
