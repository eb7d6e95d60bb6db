// An install's progress on its way to the window's page: the reports the
// install folds before building them reach the page exactly as the page
// feed's own folding of built reports delivered them, and only those are
// ever built.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/preparation/install_progress.hpp"
#include "shell/page_feed.hpp"

namespace tolvan::runtime::preparation {
namespace {

using Json = nlohmann::ordered_json;
using shell::PageFeed;

// The window's side: a page feed, with the reports it builds counted.
class FeedSink final : public EventSink {
public:
    explicit FeedSink(PageFeed& feed) : m_feed(feed) {}
    void emit(std::string_view event, const Json& payload) override { m_feed.push(event, payload); }
    void emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) override {
        m_feed.push_pending(event, std::make_shared<Counted>(std::move(report), m_built));
    }
    std::uint64_t built() const { return m_built; }

private:
    class Counted final : public PendingReport {
    public:
        Counted(std::shared_ptr<PendingReport> report, std::uint64_t& built)
            : m_report(std::move(report)), m_built(built) {}
        Json take() override {
            ++m_built;
            return m_report->take();
        }
        void write_to(std::string& out) override {
            ++m_built;
            m_report->write_to(out);
        }
        void drop() override { m_report->drop(); }

    private:
        std::shared_ptr<PendingReport> m_report;
        std::uint64_t& m_built;
    };
    PageFeed& m_feed;
    std::uint64_t m_built = 0;
};

// The batches a page gets, each taken once its rest is over.
std::vector<std::string> take_all(PageFeed& feed, PageFeed::Instant& now) {
    std::vector<std::string> out;
    for (;;) {
        auto taken = feed.take(now);
        if (taken.later) {
            now = *taken.later;
            taken = feed.take(now);
        }
        if (!taken.batch) return out;
        out.push_back(std::move(*taken.batch));
    }
}

InstallProgress report(const std::string& stage, std::uint64_t current, std::optional<std::string> file) {
    InstallProgress p;
    p.stage = stage;
    p.current = current;
    p.total = 1'000'000;
    p.current_file = std::move(file);
    if (stage == "retrying") {
        p.retry_attempt = 2;
        p.retry_max = 3;
    }
    return p;
}

TEST(InstallProgressToThePage, FoldedBeforeBuildingTheSameBatchesReachThePage) {
    // Two reports a file with byte ticks and the odd retry between them, a
    // friend's event now and then, the page taking a batch every few files.
    std::mt19937 random(7);
    PageFeed built_feed, pending_feed;
    FeedSink built_sink(built_feed), pending_sink(pending_feed);
    const auto direct = [&](const InstallProgress& p) {
        if (p.stage != "done") built_sink.emit(kProgressEvent, progress_payload(p, "vellmoor", "stable"));
    };
    const auto folded = launch_progress_sink(pending_sink, "vellmoor", "stable");
    PageFeed::Instant built_now{}, pending_now{};
    std::vector<std::string> built_batches, pending_batches;
    std::uint64_t reports = 0, current = 0;
    const auto both = [&](const InstallProgress& p) {
        ++reports;
        direct(p);
        folded(p);
    };
    for (int file = 0; file < 5'000; ++file) {
        const auto name = "libraries/lib" + std::to_string(file) + ".jar";
        both(report("verifying", current, name));
        if (random() % 50 == 0) both(report("downloading", current += 1000, name));
        if (random() % 211 == 0) both(report("retrying", current, name));
        both(report("verifying", current += 10, name));
        if (random() % 97 == 0) {
            built_sink.emit("friend-presence", Json{{"user", file}});
            pending_sink.emit("friend-presence", Json{{"user", file}});
        }
        if (random() % 40 == 0) {
            for (auto& b : take_all(built_feed, built_now)) built_batches.push_back(std::move(b));
            for (auto& b : take_all(pending_feed, pending_now)) pending_batches.push_back(std::move(b));
        }
    }
    both(report("preparing", current, std::nullopt));
    for (auto& b : take_all(built_feed, built_now)) built_batches.push_back(std::move(b));
    for (auto& b : take_all(pending_feed, pending_now)) pending_batches.push_back(std::move(b));

    ASSERT_EQ(pending_batches.size(), built_batches.size());
    std::uint64_t delivered = 0;
    for (std::size_t i = 0; i < built_batches.size(); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        EXPECT_EQ(pending_batches[i], built_batches[i]);
        for (const auto& item : Json::parse(pending_batches[i]))
            if (item[0] == kProgressEvent) ++delivered;
    }
    EXPECT_EQ(pending_sink.built(), delivered) << "only what reaches the page is built";
    EXPECT_LT(delivered * 10, reports);
}

TEST(InstallProgressToThePage, AReportLeftUnsentDoesNotHoldBackTheNextOnes) {
    PageFeed feed;
    FeedSink sink(feed);
    const auto folded = launch_progress_sink(sink, "vellmoor", "stable");
    folded(report("verifying", 1, "a.jar"));
    feed.discard();  // another page was shown meanwhile
    folded(report("verifying", 2, "b.jar"));
    PageFeed::Instant now{};
    const auto batches = take_all(feed, now);
    ASSERT_EQ(batches.size(), 1u);
    const auto items = Json::parse(batches[0]);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0][1]["current_file"], "b.jar");
    EXPECT_EQ(sink.built(), 1u);
}

// A report written by hand is what the serialiser wrote for its payload, byte
// for byte, alone and as the page receives it through the feed.
TEST(InstallProgressToThePage, AReportWrittenByHandIsTheSerialisersText) {
    const auto with = [](std::string stage, std::uint64_t current, std::uint64_t total,
                         std::optional<std::string> file) {
        InstallProgress p;
        p.stage = std::move(stage);
        p.current = current;
        p.total = total;
        p.current_file = std::move(file);
        return p;
    };
    const auto retrying = [&](std::optional<std::uint32_t> attempt, std::optional<std::uint32_t> max) {
        auto p = with("retrying", 5'000, 9'000, "client.jar");
        p.retry_attempt = attempt;
        p.retry_max = max;
        return p;
    };
    const struct {
        const char* name;
        InstallProgress report;
        std::string tenant = "vellmoor";
        std::string channel = "stable";
    } cases[] = {
        {"verifying", with("verifying", 1'234, 1'000'000, "libraries/org/lwjgl/lwjgl-3.3.3.jar")},
        {"downloading at the start", with("downloading", 0, 1, "client.jar")},
        {"no file", with("extracting", 10, 20, std::nullopt)},
        {"empty file name", with("preparing", 10, 20, "")},
        {"retry with both numbers", retrying(2, 3)},
        {"retry attempt only", retrying(4'294'967'295u, std::nullopt)},
        {"retry most only", retrying(std::nullopt, 0)},
        {"byte counts past 2^53", with("downloading", 9'007'199'254'740'993u, 18'446'744'073'709'551'615u, "big")},
        {"terabytes", with("verifying", 1'099'511'627'776u, 1'000'000'000'000u, "assets/objects/ab/ab12")},
        {"French names",
         with("verifying", 7, 8, "sauvegardes/\u00e9t\u00e9 \u00ab d\u00e9j\u00e0 \u00bb \u2026/\u0153uvre.dat"),
         "\u00e9diteur", "b\u00eata"},
        {"beyond the first plane", with("verifying", 7, 8, "mods/\U0001F600\U0010FFFF.jar"), "t\U00010000", "c"},
        {"control characters",
         with("verifying", 7, 8,
              std::string("a\tb\nc\rd\x01"
                          "e\x1f\x7f"
                          "\0z",
                          13)),
         "t\b", "c\f"},
        {"quotes and backslashes", with("verifying", 7, 8, R"(C:\"jeux"\x.jar)"), R"(q"t)", R"(b\s)"},
        {"line separators", with("verifying", 7, 8, "a\u2028b\u2029c")},
        {"invalid UTF-8",
         with("verifying", 7, 8,
              "caf\xc3 \xff\xed\xa0\x80 \x80"
              "b"),
         "t\xc0\x80", "\xf5"},
        {"odd stage", with("st\u00e4ge \"x\"", 1, 2, "f")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = json::write(progress_payload(c.report, c.tenant, c.channel), -1, true);
        std::string written = "[";
        ProgressText(c.tenant, c.channel).append(written, c.report);
        EXPECT_EQ(written, "[" + expected);

        PageFeed feed;
        FeedSink sink(feed);
        launch_progress_sink(sink, c.tenant, c.channel)(c.report);
        PageFeed::Instant now{};
        EXPECT_EQ(take_all(feed, now), std::vector<std::string>{R"([["game-install-progress",)" + expected + "]]"});
        EXPECT_EQ(sink.built(), 1u);
    }
}

}  // namespace
}  // namespace tolvan::runtime::preparation
