#pragma once

// The progress of one install as the front end sees it: every part of the
// install reports into one shared state, which turns the reports into
// `game-install-progress` events. Byte ticks of the downloader are throttled
// to one event per 100 ms among themselves (download::progress_tick); file
// starts, file ends, retries, extraction and the final "done" are not, and do
// not delay the next tick. `current` never decreases.
//
// Thread-safe: reporters run on up to 24 file tasks at once; no lock is held
// while an event is delivered.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "download/download.hpp"

namespace tolvan::runtime::preparation {

using download::InstallProgress;

inline constexpr std::string_view kProgressEvent = "game-install-progress";

// Receives every finished payload of an install and delivers it.
using ProgressSink = std::function<void(const InstallProgress&)>;

// The payload: stage, current, total, current_file (null when none), the two
// retry members only when set, then `tenant` and `channel` so the front end
// credits the progress to the right game.
nlohmann::ordered_json progress_payload(const InstallProgress& progress, std::string_view tenant,
                                        std::string_view channel);

// The text of progress_payload(progress, tenant, channel) as the page reads
// it (json::write, everything beyond ASCII escaped), written without the
// value: through an install the page receives a report a frame.
class ProgressText {
public:
    ProgressText(std::string_view tenant, std::string_view channel);
    void append(std::string& out, const InstallProgress& progress) const;

private:
    std::string m_names;  // the end of the text, from `tenant` on
};

// Delivers every payload to `events` (which must outlive it) except those of
// stage "done": the `game_launch` and `game_install` tasks end with their own.
// Each goes out as a pending report: while the last one waits for the page,
// a newer one of the same stage takes its place before any JSON is built.
ProgressSink launch_progress_sink(EventSink& events, std::string tenant, std::string channel);

// The shared state of one install: the downloader's byte-tick state plus the
// file most recently announced.
class InstallProgressState {
public:
    InstallProgressState(Clock& clock, ProgressSink sink, std::uint64_t total);

    download::ProgressState& bytes() { return *m_bytes; }
    std::uint64_t total() const { return m_bytes->total.load(); }
    void add_total(std::uint64_t bytes);

    // Makes `label` the current file (none clears it), then emits.
    void note_file(std::optional<std::string_view> label);
    // Counts `bytes` as finished for `label`, drops its in-flight entry, then emits.
    void file_done(std::string_view label, std::uint64_t bytes);
    // The same for the file whose task holds `file` (under its label), without a look-up.
    void file_done(download::FileInFlight& file, std::uint64_t bytes);
    // "retrying" with the attempt about to start; not throttled, not stamped.
    void emit_retry(std::uint32_t attempt, std::uint32_t max);
    // "extracting" with `label`; does not raise the highest current.
    void emit_extracting(std::optional<std::string> label);
    // "verifying" for a file once it is in place (mods); does not raise the highest current.
    void emit_verifying(std::string label);
    // The final "done": current = total = the state's total.
    void emit_done();
    // The downloader's transfer observer: marks a label as downloading or not.
    download::ActivityObserver activity_observer();
    // A byte-tick callback for the downloader under `label`.
    download::ProgressFn ticker(std::string label);
    // One into the bytes a file's task holds, which outlives it.
    download::ProgressFn ticker(download::FileInFlight& file);

private:
    // The event of a file start or end, showing `file` (none: no file).
    void emit_step(std::optional<std::string_view> file, std::uint64_t done, std::uint64_t in_flight);
    // Counts `bytes` as finished for `label`, whose bytes left the sum, then emits.
    void count_done(std::string_view label, std::uint64_t bytes);

    std::shared_ptr<download::ProgressState> m_bytes;
    std::mutex m_current_mutex;
    std::optional<std::string> m_current;
};

}  // namespace tolvan::runtime::preparation
