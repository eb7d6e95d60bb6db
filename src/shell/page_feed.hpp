#pragma once

// Events on their way to the page, delivered in batches of bounded size at a
// bounded pace: one batch is one JSON array of [event, payload] pairs; the
// next batch leaves once the page has taken the previous one and a short rest
// has passed, so a command from the page never waits behind more than one
// small batch. Game output is the only flood: when the page cannot keep up,
// `game-log` lines beyond the queue's bound are left out of the page's live
// feed (the session log and the game's buffer still get them) and one notice
// line, where they were left out, says how many. Install progress is paced
// to the page: while a report of an install waits in the queue, a newer one
// of the same stage takes its place, so a batch holds the latest report of
// each stage run (a 50,000-file install reports about 100,000; the page draws
// one a frame). A stage change, "done" and "error" always reach the page.
// The install's own reports come as pending reports (push_pending), which
// their emitter folds the same way before anything is built, and which are
// serialised only when their batch leaves. Other events are never left out.
//
// Thread-safe: push() from any thread, take() and discard() from the main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"

namespace tolvan::shell {

class PageFeed {
public:
    using Instant = std::chrono::steady_clock::time_point;

    struct Limits {
        // What may wait for the page: a burst of game output up to this much
        // is shown whole.
        std::size_t lines = 10'000;       // queued `game-log` lines
        std::size_t bytes = 1024 * 1024;  // queued JSON text
        // One batch: small enough for the page to run in a few milliseconds,
        // so a command from the page is answered in time during a flood.
        std::size_t batch_lines = 1'000;
        std::size_t batch_bytes = 96 * 1024;
        // Between the page finishing a batch and the next batch leaving: the
        // page and the main loop serve everything else meanwhile.
        std::chrono::milliseconds rest{12};
    };

    PageFeed() = default;
    explicit PageFeed(Limits limits) : m_limits(limits) {}

    // Queues one event. True when the caller must schedule a take(): the feed
    // was idle (nothing queued, nothing being run by the page).
    bool push(std::string_view event, const nlohmann::ordered_json& payload);
    // Queues one report whose payload is built when its batch leaves (its
    // emitter folds newer reports of its run into it meanwhile). The same
    // answer as push().
    bool push_pending(std::string_view event, std::shared_ptr<PendingReport> report);

    struct Take {
        // The next batch, to send now: the JSON text [[event, payload], ...]
        // (UTF-8), where consecutive game lines of one stream stand as one
        // item ["game-log", stream, [line, ...]] for the payloads {stream,
        // line}. The feed then counts as busy until the next take().
        std::optional<std::string> batch;
        // Nothing to send before this time: take() again then.
        std::optional<Instant> later;
    };
    // Called when a take() was asked for and each time the page has run the
    // last batch. Neither a batch nor a time: the queue is empty and the feed
    // turns idle.
    Take take(Instant now);

    // Forgets everything queued (the page shown is not the launcher's).
    void discard();

    // `game-log` lines left out of the page's feed so far.
    std::uint64_t dropped_lines() const;

private:
    enum class State { Idle, Scheduled, Busy };
    // The text of one batch: "[event,payload]" elements joined by commas.
    // A report built when its batch leaves: its payload goes at `offset` of
    // the segment's text, inside the frame [event, ...] written there.
    struct Pending {
        std::size_t offset = 0;
        std::shared_ptr<PendingReport> report;
    };
    struct Segment {
        std::string items;
        std::size_t game_lines = 0;
        std::vector<Pending> pending;
        // The text's size with what its reports are expected to add.
        std::size_t bytes() const;
    };

    // The latest queued install-progress report of one install, while it waits.
    struct QueuedProgress {
        std::string install;  // tenant and channel
        std::string stage;
        std::uint64_t segment = 0;  // id of the segment that holds it
        std::size_t offset = 0;     // where its item stands in that segment
        std::size_t size = 0;
    };

    Segment& room_for(std::size_t bytes, bool game_line);
    void append_notice();
    // Puts `item` in place of the queued report of its install when that
    // report has the same stage; false when it has to be queued.
    bool replace_progress(const std::string& install, const std::string& stage, const std::string& item);
    void note_progress(std::string install, std::string stage, std::size_t offset, std::size_t size);

    Limits m_limits;
    mutable std::mutex m_mutex;
    State m_state = State::Idle;
    Instant m_rest_until{};
    std::deque<Segment> m_queue;
    std::uint64_t m_front_segment = 0;  // id of m_queue.front(); ids count up from the back
    std::vector<QueuedProgress> m_progress;
    std::size_t m_queued_lines = 0;
    std::size_t m_queued_bytes = 0;
    bool m_run_open = false;  // the queue ends with a run of game lines of m_run_stream
    std::string m_run_stream;
    std::uint64_t m_unshown = 0;  // left out since the last notice
    std::string m_unshown_stream;
    std::uint64_t m_dropped_total = 0;
};

// The notice that stands for `count` lines left out of the page's feed.
std::string unshown_lines_notice(std::uint64_t count);

}  // namespace tolvan::shell
