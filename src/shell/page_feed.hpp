#pragma once

// Events on their way to the page, delivered in batches: each main-loop pass
// sends everything queued as one JSON array of [event, payload] pairs, and the
// next batch waits until the page has taken the previous one. Game output is the only flood: when the page
// cannot keep up, `game-log` lines beyond the queue's bound are left out of
// the page's live feed (the session log and the game's buffer still get them)
// and one notice line says how many. Other events are never left out.
//
// Thread-safe: push() from any thread, take() from the main thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::shell {

class PageFeed {
public:
    struct Limits {
        // Small enough for the page to take one batch in a few milliseconds,
        // so a command from the page is answered in time during a flood.
        std::size_t lines = 10'000;      // queued `game-log` lines
        std::size_t bytes = 1024 * 1024;  // queued JSON text
    };

    PageFeed() = default;
    explicit PageFeed(Limits limits) : m_limits(limits) {}

    // Queues one event. True when the caller must schedule a flush: the feed
    // was idle (nothing queued, nothing being run by the page).
    bool push(std::string_view event, const nlohmann::ordered_json& payload);

    // Every queued event in order, as the JSON text [[event, payload], ...]
    // (UTF-8), where consecutive game lines of one stream stand as one item
    // ["game-log", stream, [line, ...]] for the payloads {stream, line}; the
    // feed then counts as busy until the next take(). Nothing (and the feed
    // turns idle) when the queue is empty.
    std::optional<std::string> take();

    // `game-log` lines left out of the page's feed so far.
    std::uint64_t dropped_lines() const;

private:
    enum class State { Idle, Scheduled, Busy };

    Limits m_limits;
    mutable std::mutex m_mutex;
    State m_state = State::Idle;
    std::string m_items;  // "[event,payload]" elements joined by commas
    bool m_run_open = false;  // the last element is a run of game lines of m_run_stream
    std::string m_run_stream;
    std::size_t m_game_lines = 0;
    std::uint64_t m_unshown = 0;  // dropped since the last take
    std::string m_unshown_stream;
    std::uint64_t m_dropped_total = 0;
};

// The notice that stands for `count` lines left out of the page's feed.
std::string unshown_lines_notice(std::uint64_t count);

}  // namespace tolvan::shell
