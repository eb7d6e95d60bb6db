// Events batched for the page: order, the idle/busy hand-over with the main
// loop, the bound on queued game output and its notice line.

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

TEST(PageFeed, BatchesEventsInOrderAndAsksForOneFlushAtATime) {
    PageFeed feed;
    EXPECT_TRUE(feed.push("game-log", game_line("stdout", "a")));
    EXPECT_FALSE(feed.push("install-progress", Json{{"percent", 5}}));
    EXPECT_FALSE(feed.push("game-log", game_line("stderr", "b")));

    const auto first = feed.take();
    ASSERT_TRUE(first);
    const Json expected = Json::parse(R"([["game-log",{"stream":"stdout","line":"a"}],
        ["install-progress",{"percent":5}],["game-log",{"stream":"stderr","line":"b"}]])");
    EXPECT_EQ(batch_items(*first), expected);

    // Consecutive lines of one stream travel as one run, other events between runs.
    EXPECT_FALSE(feed.take());
    for (const auto& [stream, line] : std::vector<std::pair<std::string, std::string>>{
             {"stdout", "1"}, {"stdout", "2"}, {"stderr", "3"}, {"stderr", "4"}, {"stdout", "5"}})
        feed.push("game-log", game_line(stream, line));
    feed.push("install-progress", Json{{"percent", 6}});
    feed.push("game-log", game_line("stdout", "6"));
    const auto runs = feed.take();
    ASSERT_TRUE(runs);
    EXPECT_EQ(Json::parse(*runs), Json::parse(R"([["game-log","stdout",["1","2"]],["game-log","stderr",["3","4"]],
        ["game-log","stdout",["5"]],["install-progress",{"percent":6}],["game-log","stdout",["6"]]])"));

    // The page is running the batch: new events wait without a second flush.
    EXPECT_FALSE(feed.push("game-log", game_line("stdout", "c")));
    const auto second = feed.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(batch_items(*second).size(), 1u);
    // Nothing left: the feed turns idle and the next event asks for a flush again.
    EXPECT_FALSE(feed.take());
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
        for (int k = 0; k < c.lines; ++k) feed.push("game-log", game_line("stderr", std::to_string(k)));
        // Other events are never left out, even behind a full queue.
        feed.push("game-exited", Json{{"code", 0}});

        const auto items = batch_items(*feed.take());
        const std::size_t dropped = static_cast<std::size_t>(c.lines) - c.kept;
        ASSERT_EQ(items.size(), c.kept + 2);
        for (std::size_t k = 0; k < c.kept; ++k) EXPECT_EQ(items[k][1]["line"], std::to_string(k));
        EXPECT_EQ(items[c.kept][0], "game-exited");
        EXPECT_EQ(items.back(), Json::parse(R"(["game-log",{"stream":"stderr","line":")" +
                                            unshown_lines_notice(dropped) + R"("}])"));
        EXPECT_EQ(unshown_lines_notice(dropped), "… " + std::to_string(dropped) + " lignes non affichées");
        EXPECT_EQ(feed.dropped_lines(), dropped);

        // Room again once the page took the batch; no second notice.
        feed.push("game-log", game_line("stdout", "next"));
        const auto after = batch_items(*feed.take());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0][1]["line"], "next");
    }
}

TEST(PageFeed, ScriptTextStaysOneLiteralWhateverTheGamePrints) {
    const std::vector<std::string> lines = {
        "état — ok", "line\u2028separator\u2029end", std::string("bad \xff\xfe bytes"),
        std::string("nul\0inside", 10), "\"quoted\" \\ back", "\x1b[31mred\x1b[0m\ttab\rreturn", "\xe2\x80",
    };
    PageFeed feed;
    for (const auto& line : lines) feed.push("game-log", game_line("stdout", line));
    // The same line as another payload shape still goes out whole.
    feed.push("game-log", Json{{"line", "é\u2028"}, {"stream", "stderr"}});
    const auto script = feed.take();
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

}  // namespace
}  // namespace tolvan::shell
