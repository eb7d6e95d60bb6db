#pragma once

// Tells the front end which watched games need an update. One task runs a
// pass every 60 s (counted from the end of the previous pass) or at once when
// woken (several wake-ups before the wait count as one). A pass checks each
// watched (tenant, channel) in turn: latest release, verified manifest, fold of
// a legacy run folder, then the install checkpoint; it emits
// "update-status-changed" only when a pair's `needs_update` differs from the
// last value recorded for it.
//
// watch, unwatch and wake may be called from any thread; run_loop runs on one
// task for the life of the program.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/rt.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/install/run_folder_fold.hpp"
#include "update_checker/release_source.hpp"

namespace tolvan::update_checker {

inline constexpr std::string_view kStatusEvent = "update-status-changed";
inline constexpr std::chrono::seconds kPassInterval{60};

struct UpdateStatusEvent {
    std::string tenant;
    std::string channel;
    bool needs_update = false;
    std::string version;
    std::string source;  // "poll" or "trigger"

    nlohmann::ordered_json to_json() const;
};

struct CheckResult {
    bool needs_update = false;
    std::string version;
};

class UpdateChecker {
public:
    UpdateChecker(ReleaseSource& releases, const ContentRoot& content, runtime::install::RunFolderFold& fold,
                  const runtime::install::RefusedFiles& refused, EventSink& events, Clock& clock);

    void watch(std::string tenant, std::string channel);
    void unwatch(const std::string& tenant, const std::string& channel);
    void wake();

    // Passes until stop is requested.
    void run_loop(std::stop_token stop);
    void run_pass(std::string_view source);
    // None: nothing to report (the latest release could not be fetched).
    [[nodiscard]] Result<std::optional<CheckResult>> check_one(const std::string& tenant, const std::string& channel);

private:
    using Pair = std::pair<std::string, std::string>;

    ReleaseSource& m_releases;
    const ContentRoot& m_content;
    runtime::install::RunFolderFold& m_fold;
    const runtime::install::RefusedFiles& m_refused;
    EventSink& m_events;
    Clock& m_clock;

    std::mutex m_watched_mutex;
    std::set<Pair> m_watched;
    std::mutex m_status_mutex;
    std::map<Pair, bool> m_last_status;
    rt::Notify m_wake;
};

}  // namespace tolvan::update_checker
