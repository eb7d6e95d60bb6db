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

}  // namespace
}  // namespace tolvan::runtime::preparation
