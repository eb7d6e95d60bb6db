#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/java/adoptium_source.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::java {
namespace {

// A client whose answer to each request is scripted by the test.
class ScriptedClient final : public net::HttpClient {
public:
    using Script = std::function<Result<net::Response>(const net::Request&, net::BodySink&)>;
    Result<net::Response> send(const net::Request& request, std::stop_token) override {
        requests.push_back(request);
        net::BodySink sink;
        std::string body;
        sink.on_data = [&](std::string_view chunk) -> Result<void> {
            body += chunk;
            return {};
        };
        auto r = script(request, sink);
        if (r) r->body = body;
        return r;
    }
    Result<net::Response> send_streaming(const net::Request& request, net::BodySink& sink, std::stop_token) override {
        requests.push_back(request);
        return script(request, sink);
    }
    Script script;
    std::vector<net::Request> requests;
};

LauncherError transport(TransportClass klass) {
    return errors::Transport{TransportFailure{"client text", TransportTarget::JavaProvider, klass}};
}

class RuntimeDownloadTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path dir = temp.path();
    ScriptedClient client;
    const std::string url = "https://java.example/jdk.tar.gz";
    // SHA-256 of "abc".
    const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
};

TEST_F(RuntimeDownloadTest, DeadlinesAreNamedByWhereTheyPassed) {
    struct Case {
        const char* name;
        bool head_first;
        TransportClass klass;
        std::string message;  // empty: the client's failure unchanged
    };
    const Case cases[] = {
        {"no answer head", false, TransportClass::Slow, "timeout send " + url + " (180s)"},
        {"silence before the head", false, TransportClass::Stalled, "timeout send " + url + " (180s)"},
        {"silence in the body", true, TransportClass::Stalled, "chunk read timeout " + url + " (60s)"},
        {"offline", false, TransportClass::Offline, ""},
        {"cut in the body", true, TransportClass::Cut, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.script = [&](const net::Request&, net::BodySink& sink) -> Result<net::Response> {
            if (c.head_first) {
                TRY(sink.on_head(200, {{"Content-Length", "10"}}));
                TRY(sink.on_data("abc"));
            }
            return fail(transport(c.klass));
        };
        auto r = download_checked(client, nullptr, url, abc_sha, dir / "a.download");
        ASSERT_FALSE(r.has_value());
        const auto* t = r.error().as<errors::Transport>();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->failure.message, c.message.empty() ? "client text" : c.message);
        if (!c.message.empty()) {
            EXPECT_EQ(t->failure.klass, TransportClass::Stalled);
        }
    }
    // The request itself: no header of its own, both deadlines set; its
    // redirects are followed by the download (https only), not by the client.
    const auto& req = client.requests.back();
    EXPECT_TRUE(req.headers.empty());
    EXPECT_FALSE(req.follow_redirects);
    EXPECT_EQ(req.target, TransportTarget::JavaProvider);
    EXPECT_EQ(req.head_timeout, std::chrono::seconds(180));
    EXPECT_EQ(req.stall_timeout, std::chrono::seconds(60));
    EXPECT_EQ(req.timeout.count(), 0);
}

TEST_F(RuntimeDownloadTest, RetriesOnlyAMismatchWithGrowingPauses) {
    ManualClock clock;
    std::atomic<int> calls{0};
    std::vector<Clock::Instant> starts;
    client.script = [&](const net::Request&, net::BodySink& sink) -> Result<net::Response> {
        starts.push_back(clock.now());
        ++calls;
        TRY(sink.on_head(200, {}));
        TRY(sink.on_data(calls < 3 ? "abd" : "abc"));
        return net::Response{200, {}, {}, {}};
    };
    std::vector<std::uint64_t> totals;
    auto progress = [&](JvmPhase, std::uint64_t, std::uint64_t total) { totals.push_back(total); };
    std::optional<Result<void>> result;
    // A failed assertion destroys the worker, whose stop request ends its pause.
    std::jthread worker([&](std::stop_token stop) {
        result = download_with_retry(client, clock, progress, url,
                                     "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                                     dir / "a.download", stop);
    });
    // Waits (really, bounded) until the worker sleeps after its n-th attempt.
    auto sleeping_after = [&](int n) {
        for (int k = 0; k < 2000; ++k) {
            if (calls.load() == n && clock.waiters() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    ASSERT_TRUE(sleeping_after(1));
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(sleeping_after(2));
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(calls, 2);  // still waiting: the second pause is 1000 ms
    clock.advance(std::chrono::milliseconds(1));
    worker.join();
    ASSERT_TRUE(result->has_value());  // upper-case expected digest accepted
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1] - starts[0], std::chrono::milliseconds(500));
    EXPECT_EQ(starts[2] - starts[1], std::chrono::milliseconds(1000));
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{0, 0, 0}));  // no Content-Length: total 0

    // A disk failure is not retried: the destination is a folder.
    calls = 0;
    fs::create_directories(dir / "b.download");
    auto disk = download_with_retry(client, clock, nullptr, url, abc_sha, dir / "b.download");
    ASSERT_FALSE(disk.has_value());
    EXPECT_TRUE(disk.error().is<errors::Io>());
    EXPECT_EQ(calls, 1);
}

TEST_F(RuntimeDownloadTest, AdoptiumAnswerShapes) {
    struct Case {
        const char* name;
        std::string body;
        std::string link;  // empty: a failure
        const char* error_prefix;
    };
    const std::string pkg = R"("checksum":"c","size":5)";
    const Case cases[] = {
        {"first tar.gz after an msi",
         R"([{"binary":{"package":{"link":"https://x/a.msi",)" + pkg +
             R"(}}},{"binary":{"package":{"link":"https://x/b.tar.gz",)" + pkg + R"(,"extra":1}},"more":[]}])",
         "https://x/b.tar.gz", ""},
        {"no dot needed", R"([{"binary":{"package":{"link":"https://x/btar.gz",)" + pkg + "}}}]", "https://x/btar.gz",
         ""},
        {"missing size", R"([{"binary":{"package":{"link":"https://x/b.tar.gz","checksum":"c"}}}])", "",
         "adoptium parse: "},
        {"missing binary", R"([{"release_name":"x"}])", "", "adoptium parse: "},
        {"not a list", R"({"errorMessage":"x"})", "", "adoptium parse: "},
        {"upper-case suffix only", R"([{"binary":{"package":{"link":"https://x/b.TAR.GZ",)" + pkg + "}}}]", "",
         "no Adoptium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.script = [&](const net::Request&, net::BodySink& sink) -> Result<net::Response> {
            TRY(sink.on_data(c.body));
            return net::Response{200, {}, {}, {}};
        };
        auto r = adoptium_latest_package(client, "https://api.example/", HostPlatform{ArchKind::Arm64}, 21);
        EXPECT_EQ(client.requests.back().url,
                  "https://api.example/v3/assets/latest/21/"
                  "hotspot?os=linux&architecture=aarch64&image_type=jdk&vendor=eclipse");
        EXPECT_EQ(client.requests.back().headers, (net::Headers{{"Accept", "application/json"}}));
        if (!c.link.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->link, c.link);
            EXPECT_EQ(r->size, 5u);
        } else {
            ASSERT_FALSE(r.has_value());
            const auto* n = r.error().as<errors::Network>();
            const auto* rt = r.error().as<errors::Runtime>();
            const std::string text = n ? n->text : rt ? rt->text : r.error().display();
            EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
        }
    }
    client.script = [&](const net::Request&, net::BodySink&) -> Result<net::Response> {
        return fail(transport(TransportClass::Offline));
    };
    auto offline = adoptium_latest_package(client, "https://api.example", HostPlatform{}, 8);
    ASSERT_TRUE(offline.error().is<errors::Network>());
    EXPECT_EQ(offline.error().as<errors::Network>()->text, "adoptium: client text");
}

}  // namespace
}  // namespace tolvan::runtime::java
