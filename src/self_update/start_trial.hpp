#pragma once

// The first real start of a version the updater switched to. Answering
// --self-check proves the program loads, not that it opens its window: a
// version switched to stays on trial (the record <root>/trial.json) until
// one of its starts has shown the launcher's page. A start of a version on
// trial is run by a program that did start (the one that installed it, or
// the packaged one), which waits for that page; a start that ends, crashes
// or hangs before it puts `current` back on the version that last started
// and leaves a note (<root>/trial-failed.json) that the next start shows in
// the update dialog. The failed version's tree is removed, so nothing starts
// it again.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace tolvan::self_update {

namespace fs = std::filesystem;

// How long a version on trial has to show its page.
inline constexpr std::chrono::seconds kTrialLimit{60};
// The started program learns from this variable where to say how its start went.
inline constexpr std::string_view kStartReportVariable = "TOLVAN_START_REPORT";

struct Trial {
    std::string version;   // the version on trial (what `current` names)
    std::string previous;  // the version that was current and had started
};

// Writes the trial record, content and name on disk.
[[nodiscard]] Result<void> begin_trial(const fs::path& root, const Trial& trial);
// The trial record when there is one that reads whole; none otherwise.
std::optional<Trial> read_trial(const fs::path& root);
// Whether the version `current` names is on trial.
bool current_on_trial(const fs::path& root);

// What the update dialog shows after a version did not start.
struct TrialFailure {
    std::string version;
    std::string message;  // in the player's words
    bool retry = false;   // whether installing it again may mend it
};

// The note left by a failed trial, removed as it is read; none when there is
// none (or it does not read whole).
std::optional<TrialFailure> take_trial_failure(const fs::path& root);

// Takes the report path from the environment, once at start, and removes
// the variable so that nothing this program starts (a game) inherits it.
void adopt_start_report();
// The last version whose trial failed here (kept after its note is taken).
std::optional<std::string> version_that_did_not_start(const fs::path& root);

// Writes what a started program says of its start (see kStartReportVariable).
// `failure` empty: its page is shown; else why it stops. Best effort.
void report_start(const std::optional<std::string>& failure = std::nullopt);

enum class TrialVerdict {
    Started,     // the page showed; the trial is over
    RolledBack,  // `current` is back on the previous version (or gone, see below)
    Undecided,   // it ended cleanly before its page (a hand-over): still on trial
};

struct TrialOutcome {
    TrialVerdict verdict = TrialVerdict::Undecided;
    // RolledBack: what the note says; `current` was removed when the previous
    // version's tree was not there to go back to.
    std::optional<TrialFailure> failure;
};

struct TrialStart {
    fs::path root;
    fs::path program;               // inside each version's tree
    std::vector<std::string> args;  // argv[1..] of the start
    Clock::Duration limit = kTrialLimit;
};

// Starts <root>/current/<program> with `args` and waits for its page, its
// end or the limit (the whole process group is then killed). Called only
// while current_on_trial(root). Fails only when the program's start could
// not be watched (the report file); a program the system refuses to run is
// a failed trial.
[[nodiscard]] Result<TrialOutcome> run_trial_start(const TrialStart& start, platform::ProcessSpawner& spawner,
                                                   platform::ProcessTable& processes, Clock& clock);

}  // namespace tolvan::self_update
