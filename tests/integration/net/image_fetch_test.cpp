/*
 * Drives fetch_image over a real curl client against a scripted backend on loopback. The fixture's
 * resolver answers from a table, the fetch judges those addresses and pins its request to them,
 * and the wrapping client records the request before swapping the pinned public address for
 * loopback. A fetch that succeeds through the wrapper therefore shows that the pin was set, and
 * the count of recorded requests shows whether a refusal came before or after the network. Two
 * tests step outside this path: one uses a bare client for a trusted host, the other sends
 * requests directly to check the pin itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fake_backend/fake_backend.hpp"
#include "net/image_fetch.hpp"

namespace tolvan::net {
namespace {

// The signature is followed by plain text, 25 bytes in all, so a fetch that accepts this body
// cannot be requiring a picture that decodes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-and-the-rest";

// The public address the test resolver gives the image host, and the
// loopback server that stands for it: requests pinned to the public address
// go to the server (the test's one stand-in for the outside world), and each
// request is kept to see what the fetch asked for.
constexpr std::string_view kPublic = "198.51.100.7";

class ToTestServer final : public HttpClient {
public:
    explicit ToTestServer(std::shared_ptr<HttpClient> real) : m_real(std::move(real)) {}
    Result<Response> send(const Request& request, std::stop_token stop) override {
        return m_real->send(rewrite(request), stop);
    }
    Result<Response> send_streaming(const Request& request, BodySink& sink, std::stop_token stop) override {
        return m_real->send_streaming(rewrite(request), sink, stop);
    }
    // Returns a copy taken under the lock, so a test can walk through it while later requests are
    // still being added.
    std::vector<Request> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    Request rewrite(const Request& request) {
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the swap below, so tests see the address the fetch itself pinned and
            // not the loopback one.
            m_seen.push_back(request);
        }
        Request out = request;
        for (auto& address : out.connect_only)
            if (address == kPublic) address = "127.0.0.1";
        return out;
    }
    std::shared_ptr<HttpClient> m_real;
    std::mutex m_mutex;
    std::vector<Request> m_seen;
};

class ImageFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.script("GET", "/a.png", {.status = 200, .body = kPng, .content_type = "image/png"});
        // The header claims a PNG but the body is HTML, so only a look at the bytes can tell.
        backend.script("GET", "/page.png", {.status = 200, .body = "<html><script>", .content_type = "image/png"});
        backend.script(
            "GET", "/logo.svg",
            {.status = 200, .body = "<svg xmlns='http://www.w3.org/2000/svg'/>", .content_type = "image/svg+xml"});
        // 25 + 4096 = 4121 bytes, against the bound of 1024 set at the end of SetUp.
        backend.script("GET", "/big.png",
                       {.status = 200, .body = kPng + std::string(4096, 'x'), .content_type = "image/png"});
        backend.script("GET", "/gone.png", {.status = 404, .body = "{}"});
        backend.script("GET", "/moved.png", {.status = 302, .headers = {{"Location", "/a.png"}}});
        // The target name resolves to loopback in the table below, so following it needs a second
        // check of the address.
        backend.script("GET", "/to-lan.png",
                       {.status = 302, .headers = {{"Location", "https://lan.tolvan.test/a.png"}}});
        ASSERT_TRUE(backend.start());
        // The client trusts the test root but resolves nothing itself: the
        // only way to the server is the pin the fetch sets.
        ClientConfig config = backend.client_config();
        config.resolve.clear();
        auto client = make_curl_client(config, clock);
        ASSERT_TRUE(client) << client.error().display();
        http = std::make_shared<ToTestServer>(*client);
        settings.max_bytes = 1024;
    }

    std::string image_url(std::string_view path, std::string_view host = test_pki::kJavaHost) {
        return backend.url(path, host);
    }

    fake::FakeBackend backend;
    SystemClock clock;
    std::shared_ptr<ToTestServer> http;
    ImageFetchSettings settings;
    // Only the first host has nothing but public addresses. The mixed entry lists its public
    // address first, so a check that stopped at the first answer would let it through.
    std::map<std::string, std::vector<std::string>> names{
        {std::string(test_pki::kJavaHost), {std::string(kPublic)}},
        {"lan.tolvan.test", {"127.0.0.1"}},
        {"router.tolvan.test", {"192.168.1.1"}},
        {"cgnat.tolvan.test", {"100.64.3.2"}},
        {"v6.tolvan.test", {"fd00::5"}},
        {"mixed.tolvan.test", {std::string(kPublic), "10.0.0.7"}},
    };
    // Reads the table at each call, and a name without an entry is a network error rather than an
    // empty list.
    Resolver resolver = [this](const std::string& host) -> Result<std::vector<std::string>> {
        const auto it = names.find(host);
        if (it == names.end()) return fail(error::network("unknown test host " + host));
        return it->second;
    };
};

TEST_F(ImageFetchTest, APublicHostIsFetchedPinnedToTheAddressThatWasChecked) {
    auto image = fetch_image(*http, resolver, settings, image_url("/a.png"));
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_EQ(image->body, kPng);
    // A copy from before the second fetch, so its size stays 1 whatever the redirect adds.
    const auto seen = http->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].connect_only, std::vector<std::string>{std::string(kPublic)});
    EXPECT_FALSE(backend.requests("GET", "/a.png").front().has_header("Authorization"));

    // A redirect on the same host is followed, and checked again.
    auto moved = fetch_image(*http, resolver, settings, image_url("/moved.png"));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->body, kPng);
}

TEST_F(ImageFetchTest, LocalHostsAndUnfitAnswersAreRefusedBeforeTheViewSeesAByte) {
    struct Case {
        const char* name;
        std::string url;
        // Whether a request reaches the network at all.
        std::size_t requests;
    };
    const Case cases[] = {
        {"a name for loopback", image_url("/a.png", "lan.tolvan.test"), 0},
        {"a name for the LAN", image_url("/a.png", "router.tolvan.test"), 0},
        {"a name for CGNAT", image_url("/a.png", "cgnat.tolvan.test"), 0},
        {"a name for a unique-local IPv6", image_url("/a.png", "v6.tolvan.test"), 0},
        {"a name with one private address among public ones", image_url("/a.png", "mixed.tolvan.test"), 0},
        {"a loopback literal", backend.ip_url("/a.png"), 0},
        {"a name that does not resolve", image_url("/a.png", "nowhere.tolvan.test"), 0},
        {"plain http", "http://" + std::string(test_pki::kJavaHost) + "/a.png", 0},
        {"user information", "https://x@" + std::string(test_pki::kJavaHost) + "/a.png", 0},
        {"a redirect to a name for loopback", image_url("/to-lan.png"), 1},
        {"a page sent as a PNG", image_url("/page.png"), 1},
        {"SVG", image_url("/logo.svg"), 1},
        {"not found", image_url("/gone.png"), 1},
        {"over the size bound", image_url("/big.png"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record grows over the whole loop, so each case is measured by the difference. For
        // the redirect to loopback it is 1: the 302 is fetched, then its target is refused without
        // a second request.
        const auto before = http->seen().size();
        auto image = fetch_image(*http, resolver, settings, c.url);
        EXPECT_FALSE(image);
        EXPECT_EQ(http->seen().size() - before, c.requests);
    }
    // Covers the redirect as well: its target path is /a.png, which must never have been asked
    // for.
    EXPECT_TRUE(backend.requests("GET", "/a.png").empty());
}

TEST_F(ImageFetchTest, TrustedHostsAreReachedAsTheClientReachesThem) {
    // The demo's service host lives on loopback: it is the program's own
    // configuration, not a stranger's choice.
    ClientConfig config = backend.client_config();
    // This client keeps the backend's own resolve entries and is not wrapped, so no address is
    // swapped on the way.
    auto client = make_curl_client(config, clock);
    ASSERT_TRUE(client);
    settings.trusted_hosts = {std::string(test_pki::kApiHost)};
    auto image = fetch_image(**client, resolver, settings, image_url("/a.png", test_pki::kApiHost));
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->body, kPng);
}

TEST_F(ImageFetchTest, TheClientConnectsOnlyToTheAddressesAllowed) {
    // Not the address the URL names itself, nor a proxy's.
    auto refused = http->send(Request{.url = backend.ip_url("/a.png"), .connect_only = {"127.0.0.2"}}, {});
    EXPECT_FALSE(refused);
    EXPECT_TRUE(backend.requests("GET", "/a.png").empty());
    auto allowed = http->send(Request{.url = backend.ip_url("/a.png"), .connect_only = {"127.0.0.1"}}, {});
    ASSERT_TRUE(allowed) << allowed.error().display();
    EXPECT_EQ(allowed->body, kPng);
}

}  // namespace
}  // namespace tolvan::net
