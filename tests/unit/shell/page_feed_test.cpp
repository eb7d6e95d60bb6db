// Events batched for the page: order, the idle/busy hand-over with the main
// loop, the size and pace of batches, the bound on queued game output and its
// notice line.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_feed.hpp"

namespace tolvan::shell {
namespace {

using Json = nlohmann::ordered_json;

// The batch as the page's bridge unpacks it: one [event, payload] per event,
// a run [event, stream, [line, ...]] giving one {stream, line} per line.
Json batch_items(const std::string& batch) {
    Json out = Json::array();
    for (const auto& item : Json::parse(batch)) {
        if (item.size() == 3) {
            for (const auto& line : item[2]) out.push_back(Json{item[0], Json{{"stream", item[1]}, {"line", line}}});
        } else {
            out.push_back(item);
        }
    }
    return out;
}

Json game_line(const std::string& stream, const std::string& line) { return Json{{"stream", stream}, {"line", line}}; }

// The main loop's side: takes the next batch, waiting out the rest the feed asks for.
struct Loop {
    PageFeed& feed;
    PageFeed::Instant now{};
    std::optional<std::string> next() {
        auto taken = feed.take(now);
        if (taken.later) {
            EXPECT_FALSE(taken.batch);
            now = *taken.later;
            taken = feed.take(now);
        }
        return taken.batch;
    }
};

TEST(PageFeed, BatchesEventsInOrderAndAsksForOneFlushAtATime) {
    PageFeed feed;
    Loop loop{feed};
    EXPECT_TRUE(feed.push("game-log", game_line("stdout", "a")));
    EXPECT_FALSE(feed.push("install-progress", Json{{"percent", 5}}));
    EXPECT_FALSE(feed.push("game-log", game_line("stderr", "b")));

    const auto first = loop.next();
    ASSERT_TRUE(first);
    const Json expected = Json::parse(R"([["game-log",{"stream":"stdout","line":"a"}],
        ["install-progress",{"percent":5}],["game-log",{"stream":"stderr","line":"b"}]])");
    EXPECT_EQ(batch_items(*first), expected);

    // Consecutive lines of one stream travel as one run, other events between runs.
    EXPECT_FALSE(loop.next());
    for (const auto& [stream, line] : std::vector<std::pair<std::string, std::string>>{
             {"stdout", "1"}, {"stdout", "2"}, {"stderr", "3"}, {"stderr", "4"}, {"stdout", "5"}})
        feed.push("game-log", game_line(stream, line));
    feed.push("install-progress", Json{{"percent", 6}});
    feed.push("game-log", game_line("stdout", "6"));
    const auto runs = loop.next();
    ASSERT_TRUE(runs);
    EXPECT_EQ(Json::parse(*runs), Json::parse(R"([["game-log","stdout",["1","2"]],["game-log","stderr",["3","4"]],
        ["game-log","stdout",["5"]],["install-progress",{"percent":6}],["game-log","stdout",["6"]]])"));

    // The page is running the batch: new events wait without a second flush.
    EXPECT_FALSE(feed.push("game-log", game_line("stdout", "c")));
    const auto second = loop.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(batch_items(*second).size(), 1u);
    // Nothing left: the feed turns idle and the next event asks for a flush again.
    EXPECT_FALSE(loop.next());
    EXPECT_TRUE(feed.push("game-log", game_line("stdout", "d")));
}

TEST(PageFeed, FullQueueLeavesGameLinesOutWithOneCountedNotice) {
    struct Case {
        const char* name;
        PageFeed::Limits limits;
        int lines;
        std::size_t kept;
    };
    const Case cases[] = {
        {"line bound", {3, 1 << 20}, 8, 3},
        {"byte bound", {1000, 32}, 8, 3},  // a run's head and first line: 27 bytes, then 4 a line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageFeed feed(c.limits);
        Loop loop{feed};
        for (int k = 0; k < c.lines; ++k) feed.push("game-log", game_line("stderr", std::to_string(k)));
        // Other events are never left out, even behind a full queue.
        feed.push("game-exited", Json{{"code", 0}});

        const auto items = batch_items(*loop.next());
        const std::size_t dropped = static_cast<std::size_t>(c.lines) - c.kept;
        ASSERT_EQ(items.size(), c.kept + 2);
        for (std::size_t k = 0; k < c.kept; ++k) EXPECT_EQ(items[k][1]["line"], std::to_string(k));
        EXPECT_EQ(items[c.kept][0], "game-exited");
        EXPECT_EQ(items.back(),
                  Json::parse(R"(["game-log",{"stream":"stderr","line":")" + unshown_lines_notice(dropped) + R"("}])"));
        EXPECT_EQ(unshown_lines_notice(dropped), "… " + std::to_string(dropped) + " lignes non affichées");
        EXPECT_EQ(feed.dropped_lines(), dropped);

        // Room again once the page took the batch; no second notice.
        feed.push("game-log", game_line("stdout", "next"));
        const auto after = batch_items(*loop.next());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0][1]["line"], "next");
    }
}

TEST(PageFeed, ScriptTextStaysOneLiteralWhateverTheGamePrints) {
    const std::vector<std::string> lines = {
        "état — ok",
        "line\u2028separator\u2029end",
        std::string("bad \xff\xfe bytes"),
        std::string("nul\0inside", 10),
        "\"quoted\" \\ back",
        "\x1b[31mred\x1b[0m\ttab\rreturn",
        "\xe2\x80",
    };
    PageFeed feed;
    Loop loop{feed};
    for (const auto& line : lines) feed.push("game-log", game_line("stdout", line));
    // The same line as another payload shape still goes out whole.
    feed.push("game-log", Json{{"line", "é\u2028"}, {"stream", "stderr"}});
    const auto script = loop.next();
    ASSERT_TRUE(script);
    // No raw line terminator, as the general serialiser writes it.
    for (const char* terminator : {"\n", "\r", "\u2028", "\u2029"})
        EXPECT_EQ(script->find(terminator), std::string::npos) << script->substr(0, 300);
    const auto items = batch_items(*script);
    ASSERT_EQ(items.size(), lines.size() + 1);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string expected = k == 2 ? "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes" : k == 6 ? "\xEF\xBF\xBD" : lines[k];
        EXPECT_EQ(items[k][1]["line"], expected);
    }
    EXPECT_EQ(items.back()[1], (Json{{"line", "é\u2028"}, {"stream", "stderr"}}));
}

TEST(PageFeed, BatchesAreBoundedAndLeaveAfterTheRest) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        PageFeed::Limits limits;
        std::vector<std::size_t> batches;  // game lines in each batch
    };
    // A line in a run takes 11 bytes (a comma and "line0042" quoted), the run's head 24.
    const Case cases[] = {
        {"line bound", {.batch_lines = 100, .batch_bytes = 1 << 20, .rest = milliseconds(10)}, {100, 100, 50}},
        {"byte bound", {.batch_lines = 1000, .batch_bytes = 1000, .rest = milliseconds(10)}, {88, 88, 74}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageFeed feed(c.limits);
        char text[16];
        for (int k = 0; k < 250; ++k) {
            std::snprintf(text, sizeof text, "line%04d", k);
            EXPECT_EQ(feed.push("game-log", game_line("stdout", text)), k == 0);
        }
        const PageFeed::Instant start{};
        auto now = start;
        int next_line = 0;
        for (std::size_t b = 0; b < c.batches.size(); ++b) {
            SCOPED_TRACE(b);
            const auto taken = feed.take(now);
            ASSERT_TRUE(taken.batch);
            EXPECT_LE(taken.batch->size(), c.limits.batch_bytes + 2);
            const auto items = batch_items(*taken.batch);
            ASSERT_EQ(items.size(), c.batches[b]);
            for (const auto& item : items) {
                std::snprintf(text, sizeof text, "line%04d", next_line++);
                EXPECT_EQ(item[1]["line"], text);
            }
            // The page runs the batch for 3 ms; the next leaves only after the rest.
            now += milliseconds(3);
            const auto resting = feed.take(now);
            if (b + 1 == c.batches.size()) {
                EXPECT_FALSE(resting.batch);
                EXPECT_FALSE(resting.later);
                break;
            }
            ASSERT_TRUE(resting.later);
            EXPECT_EQ(*resting.later, now + c.limits.rest);
            EXPECT_FALSE(resting.batch);
            // Early, say by a timer firing ahead: still the same time.
            EXPECT_EQ(feed.take(now + milliseconds(9)).later, now + c.limits.rest);
            now += c.limits.rest;
        }
        EXPECT_EQ(next_line, 250);
        EXPECT_EQ(feed.dropped_lines(), 0u);
        // Idle again: the next event asks for a take, which waits out the rest too.
        EXPECT_TRUE(feed.push("game-exited", Json{{"code", 0}}));
        EXPECT_EQ(feed.take(now).later, now + c.limits.rest);
        EXPECT_TRUE(feed.take(now + c.limits.rest).batch);
    }
}

TEST(PageFeed, TheNoticeStandsWhereLinesWereLeftOut) {
    PageFeed feed({.lines = 4, .batch_lines = 2, .rest = std::chrono::milliseconds(0)});
    Loop loop{feed};
    for (int k = 0; k < 6; ++k) feed.push("game-log", game_line("stdout", std::to_string(k)));
    auto lines_of = [](const std::string& batch) {
        std::vector<std::string> out;
        for (const auto& item : batch_items(batch)) out.push_back(item[1]["line"].get<std::string>());
        return out;
    };
    EXPECT_EQ(lines_of(*loop.next()), (std::vector<std::string>{"0", "1"}));
    // Room again: lines 4 and 5 were left out before line 6.
    feed.push("game-log", game_line("stdout", "6"));
    EXPECT_EQ(lines_of(*loop.next()), (std::vector<std::string>{"2", "3", unshown_lines_notice(2)}));
    EXPECT_EQ(lines_of(*loop.next()), (std::vector<std::string>{"6"}));
    EXPECT_FALSE(loop.next());
    EXPECT_EQ(feed.dropped_lines(), 2u);
}

TEST(PageFeed, DiscardForgetsTheQueueAndTurnsIdle) {
    PageFeed feed;
    EXPECT_TRUE(feed.push("game-log", game_line("stdout", "a")));
    feed.discard();
    const auto taken = feed.take({});
    EXPECT_FALSE(taken.batch);
    EXPECT_FALSE(taken.later);
    EXPECT_TRUE(feed.push("game-log", game_line("stdout", "b")));
}

Json progress(const std::string& tenant, const std::string& stage, std::uint64_t current) {
    return Json{{"stage", stage},          {"current", current}, {"total", 1000},
                {"current_file", nullptr}, {"tenant", tenant},   {"channel", "stable"}};
}

// What a batch holds of install progress, as "tenant:stage:current".
std::vector<std::string> progress_items(const std::string& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch_items(batch)) {
        if (item[0] != "game-install-progress") {
            out.push_back(item[0].get<std::string>());
            continue;
        }
        const auto& p = item[1];
        out.push_back(p["tenant"].get<std::string>() + ":" + p["stage"].get<std::string>() + ":" +
                      std::to_string(p["current"].get<std::uint64_t>()));
    }
    return out;
}

TEST(PageFeed, AWaitingProgressReportGivesWayToTheNewerOneOfItsStage) {
    PageFeed feed;
    Loop loop{feed};
    for (std::uint64_t i = 1; i <= 50; ++i) feed.push("game-install-progress", progress("vellmoor", "verifying", i));
    feed.push("friend-presence", Json{{"user", "u1"}});
    feed.push("game-install-progress", progress("quorral", "verifying", 7));
    feed.push("game-install-progress", progress("vellmoor", "verifying", 60));
    feed.push("game-install-progress", progress("vellmoor", "downloading", 70));
    feed.push("game-install-progress", progress("vellmoor", "downloading", 80));
    feed.push("game-install-progress", progress("vellmoor", "verifying", 90));
    feed.push("game-install-progress", progress("quorral", "verifying", 8));
    auto first = loop.next();
    ASSERT_TRUE(first);
    // Each install's latest report of each stage run, where the run began;
    // other events keep their place.
    EXPECT_EQ(progress_items(*first),
              (std::vector<std::string>{"vellmoor:verifying:60", "friend-presence", "quorral:verifying:8",
                                        "vellmoor:downloading:80", "vellmoor:verifying:90"}));

    // A report the page has taken is not touched: the next one is queued anew,
    // and the end of an install always arrives, after what preceded it.
    feed.push("game-install-progress", progress("vellmoor", "verifying", 95));
    feed.push("game-install-progress", progress("vellmoor", "preparing", 99));
    feed.push("game-install-progress", progress("vellmoor", "done", 1000));
    feed.push("game-install-progress", progress("vellmoor", "preparing", 0));
    feed.push("game-install-progress", progress("vellmoor", "error", 0));
    auto second = loop.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(progress_items(*second),
              (std::vector<std::string>{"vellmoor:verifying:95", "vellmoor:preparing:99", "vellmoor:done:1000",
                                        "vellmoor:preparing:0", "vellmoor:error:0"}));
    EXPECT_FALSE(loop.next());
}

// A 50,000-file install: two reports a file, the page taking a batch every
// 100 files (a frame) and a byte tick coming every six frames (100 ms). It
// gets at most three reports a batch, not 100,000, and the last is "done".
TEST(PageFeed, AManyFileInstallReachesThePageAsAFewReportsABatch) {
    PageFeed feed;
    Loop loop{feed};
    constexpr std::uint64_t kFiles = 50'000;
    std::size_t batches = 0, reports = 0, most = 0;
    std::string last;
    auto take = [&] {
        while (auto batch = loop.next()) {
            const auto items = progress_items(*batch);
            ++batches;
            reports += items.size();
            most = std::max(most, items.size());
            last = items.back();
        }
    };
    for (std::uint64_t file = 1; file <= kFiles; ++file) {
        feed.push("game-install-progress", progress("vellmoor", "verifying", file));
        feed.push("game-install-progress", progress("vellmoor", "verifying", file));
        if (file % 600 == 0) feed.push("game-install-progress", progress("vellmoor", "downloading", file));
        if (file % 100 == 0) take();  // a frame
    }
    feed.push("game-install-progress", progress("vellmoor", "done", 1000));
    take();
    EXPECT_EQ(last, "vellmoor:done:1000");
    EXPECT_LE(most, 3u) << "verifying, downloading, verifying at most";
    EXPECT_LE(reports, 3 * batches + 1);
    EXPECT_LT(reports, 3'000u) << "of " << 2 * kFiles + kFiles / 600 + 1 << " reports";
}

// The event's name reaches the page as the general serialiser writes it,
// whatever the name holds, for an event and for a report built when taken.
TEST(PageFeed, EventNamesGoOutAsTheSerialiserWritesThem) {
    struct Report final : PendingReport {
        Json take() override { return Json{{"stage", "verifying"}}; }
        void drop() override {}
    };
    const std::vector<std::string> names = {
        "game-install-progress",   "",        "say \"hi\"", "back\\slash",
        "tab\tnew\nline",          "état",    "x\u2028y",   std::string("bad \xff"),
        std::string("nul\0in", 6), "del\x7f",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto literal = Json(name).dump(-1, ' ', true, Json::error_handler_t::replace);
        PageFeed feed;
        Loop loop{feed};
        feed.push(name, Json{{"a", 1}});
        feed.push_pending(name, std::make_shared<Report>());
        EXPECT_EQ(loop.next(), "[[" + literal + R"(,{"a":1}],[)" + literal + R"(,{"stage":"verifying"}]])");
    }
}

}  // namespace
}  // namespace tolvan::shell
