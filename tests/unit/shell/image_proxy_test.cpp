/*
 * Checks how the image proxy turns the page's image addresses into https requests, refuses at its
 * bounds and shares its workers between hosts. A fake HTTP client records each URL and either
 * answers a small PNG or blocks until stopped, which lets a test choose what is still running.
 * Results come back through an Answer's future, possibly from another thread. Each Answer must
 * stay alive until its callback can no longer run, because the callback keeps a pointer to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/image_proxy.hpp"
#include "unit/shell/image_answer.hpp"

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

// The eight PNG signature bytes and four of filler, not a decodable image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Answers a PNG at once, or, for a path with "held", only once stopped.
class HeldHttp final : public net::HttpClient {
public:
    Result<net::Response> send(const net::Request& request, std::stop_token stop) override {
        {
            // This scope must end before the held branch below, which locks the same mutex again
            // and would deadlock.
            std::lock_guard lock(m_mutex);
            m_urls.push_back(request.url);
        }
        m_asked.notify_all();
        if (request.url.find("held") != std::string::npos) {
            std::unique_lock lock(m_mutex);
            // The predicate stays false, so notifications from other requests do not end the wait;
            // the stop token does.
            m_asked.wait(lock, stop, [] { return false; });
            return fail(error::cancelled());
        }
        net::Response response;
        response.status = 200;
        response.headers = {{"Content-Type", "image/png"}};
        response.body = kPng;
        return response;
    }
    Result<net::Response> send_streaming(const net::Request& request, net::BodySink&, std::stop_token stop) override {
        return send(request, stop);
    }
    std::vector<std::string> urls() {
        std::lock_guard lock(m_mutex);
        return m_urls;
    }
    // Counts requests on arrival, held ones included, and gives false after ten seconds.
    bool wait_for_requests(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_asked.wait_for(lock, 10s, [&] { return m_urls.size() >= count; });
    }

private:
    std::mutex m_mutex;
    // The _any variant is needed for waiting with a stop token.
    std::condition_variable_any m_asked;
    std::vector<std::string> m_urls;
};

net::Resolver public_names() {
    return [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"93.184.216.34"};
    };
}

using Answer = testing::ImageAnswer;

TEST(ImageProxy, FetchesTheHttpsImageTheProgramsAddressStandsFor) {
    auto http = std::make_shared<HeldHttp>();
    ImageProxy proxy(http, public_names(), {});
    Answer shown;
    proxy.fetch("tolvan-image://cdn.example/a/b.png?w=64", shown.done());
    ASSERT_EQ(shown.future.wait_for(10s), std::future_status::ready);
    auto image = shown.future.get();
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->body, kPng);
    EXPECT_EQ(http->urls(), std::vector<std::string>{"https://cdn.example/a/b.png?w=64"});

    for (const char* uri : {"https://cdn.example/a.png", "tolvan-image:///a.png", "tolvan-image://", "asset://x"}) {
        SCOPED_TRACE(uri);
        Answer refused;
        proxy.fetch(uri, refused.done());
        // Checked without waiting: a refusal must have arrived by the time fetch returns.
        ASSERT_TRUE(refused.ready());
        EXPECT_FALSE(refused.future.get());
    }
    EXPECT_EQ(http->urls().size(), 1u);
}

TEST(ImageProxy, AFullQueueRefusesAtOnceAndStoppingCancelsWhatRuns) {
    auto http = std::make_shared<HeldHttp>();
    // Declared outside the block so that they outlive the proxy, whose destruction fulfils the
    // running one.
    Answer running, waiting, refused;
    {
        ImageProxy proxy(http, public_names(), {}, 1, 1);
        proxy.fetch("tolvan-image://cdn.example/held.png", running.done());
        // Until the worker has taken the held image, it could still fill the queue's single place
        // and next.png would be refused in its stead.
        ASSERT_TRUE(http->wait_for_requests(1));
        proxy.fetch("tolvan-image://cdn.example/next.png", waiting.done());
        proxy.fetch("tolvan-image://cdn.example/more.png", refused.done());
        ASSERT_TRUE(refused.ready());
        EXPECT_FALSE(refused.future.get());
        EXPECT_FALSE(running.ready());
    }
    ASSERT_TRUE(running.ready());
    auto cancelled = running.future.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<errors::Cancelled>());
    // Stopping cancels the running fetch, but the queued one goes unanswered and never reaches the
    // HTTP client.
    EXPECT_FALSE(waiting.ready());
    EXPECT_EQ(http->urls(), std::vector<std::string>{"https://cdn.example/held.png"});
}

// Twelve images of a host that never answers take at most half the workers:
// images of other hosts go on loading meanwhile, and the slow host's own
// images wait for its share, not for a worker.
TEST(ImageProxy, AHostThatDoesNotAnswerHoldsBackOnlyItsOwnImages) {
    auto http = std::make_shared<HeldHttp>();
    std::vector<std::unique_ptr<Answer>> slow;  // outlives the proxy, which answers them when it stops
    ImageProxy proxy(http, public_names(), {}, 4);
    for (int k = 0; k < 12; ++k) {
        slow.push_back(std::make_unique<Answer>());
        proxy.fetch("tolvan-image://slow.example/held-" + std::to_string(k) + ".png", slow.back()->done());
    }
    ASSERT_TRUE(http->wait_for_requests(2));
    // The capitals in a host name and an explicit port must not stop these from loading while ten
    // slow images still wait.
    for (const char* uri : {"tolvan-image://cdn.example/a.png", "tolvan-image://CDN.example/b.png",
                            "tolvan-image://other.example:8443/c.png"}) {
        SCOPED_TRACE(uri);
        Answer shown;
        proxy.fetch(uri, shown.done());
        ASSERT_EQ(shown.future.wait_for(10s), std::future_status::ready) << "held behind another host's images";
        EXPECT_TRUE(shown.future.get());
    }
    std::size_t slow_asked = 0;
    for (const auto& url : http->urls()) slow_asked += url.find("slow.example") != std::string::npos ? 1u : 0u;
    // Half of four workers is two, so of the twelve slow images two were asked for and ten were
    // not.
    EXPECT_EQ(slow_asked, 2u);
    for (const auto& answer : slow) EXPECT_FALSE(answer->ready());
}

}  // namespace
}  // namespace tolvan::shell
