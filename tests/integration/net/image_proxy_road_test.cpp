// The page's outside images over the real HTTP client: an image host that
// trickles a byte now and then is given up at the images' deadline, and
// images from another host load meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "fake_file_host/trickle_window.hpp"
#include "shell/image_proxy.hpp"
#include "unit/shell/image_answer.hpp"

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-and-the-rest";

using Answer = testing::ImageAnswer;

class ImageRoad : public ::testing::Test {
protected:
    void SetUp() override {
        slow_host.mount(backend.server());
        backend.script("GET", "/good.png", {.status = 200, .body = kPng, .content_type = "image/png"});
        ASSERT_TRUE(backend.start());
        // Only the transfers read this clock: the proxy keeps none.
        auto client = net::make_curl_client(backend.client_config(), transport);
        ASSERT_TRUE(client) << client.error().display();
        counted = std::make_shared<fake::CountingHttp>(*client);
        // Both names lead to the loopback server, as the client resolves
        // them; the address check has tests of its own.
        settings.trusted_hosts = {std::string(test_pki::kDownloadHost), std::string(test_pki::kApiHost)};
        // The host never drops a trickle of its own: only the deadline may end it.
        slow_host.set_stall_bound(120s);
    }
    void TearDown() override {
        slow_host.set_stall_bound(0ms);
        fake::poll_until([&] {
            slow_host.release_stalls();
            return slow_host.held() == 0;
        });
    }

    std::string uri(std::string_view path, std::string_view host) const {
        const auto url = backend.url(path, host);
        return std::string(kImageScheme) + "://" + url.substr(url.find("://") + 3);
    }
    // An image from the other host loads while the slow host's wait.
    void expect_another_host_loads() {
        Answer shown;
        proxy->fetch(uri("/good.png", test_pki::kApiHost), shown.done());
        ASSERT_EQ(shown.future.wait_for(10s), std::future_status::ready) << "held behind the trickling host";
        auto image = shown.future.get();
        ASSERT_TRUE(image) << image.error().display();
        EXPECT_EQ(image->body, kPng);
    }

    fake::FakeFileHost slow_host{{.prefix = "/slow/", .require_token = false}};
    fake::FakeBackend backend;
    ManualClock transport;
    std::shared_ptr<fake::CountingHttp> counted;
    net::ImageFetchSettings settings;
    std::unique_ptr<ImageProxy> proxy;
};

TEST_F(ImageRoad, ATricklingHostIsGivenUpAtTheDeadlineWhileAnotherHostsImagesLoad) {
    constexpr std::size_t kSlow = 12;
    std::vector<std::unique_ptr<Answer>> slow;  // outlives the proxy, which answers them when it stops
    proxy = std::make_unique<ImageProxy>(counted, net::system_resolver(), settings, 4);
    for (std::size_t k = 0; k < kSlow; ++k) {
        const std::string name = std::to_string(k) + ".png";
        slow_host.add_file(name, kPng + std::string(4096, 'x'));
        slow_host.set_fault(name, {.kind = fake::FileFault::Kind::Trickle, .bytes = 100});
        slow.push_back(std::make_unique<Answer>());
        proxy->fetch(uri("/slow/" + name, test_pki::kDownloadHost), slow.back()->done());
    }
    ASSERT_TRUE(fake::poll_until([&] { return slow_host.held() == 2; })) << slow_host.held() << " answers held";
    expect_another_host_loads();

    // Two of the host's images hold their share of the workers, trickling,
    // until the deadline gives them up.
    fake::TrickleWindow trickle(slow_host, transport, settings.timeout, *counted, "", 2);
    ASSERT_EQ(trickle.pass([&] { return slow[0]->ready() && slow[1]->ready(); }), "");
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        auto image = slow[k]->future.get();
        ASSERT_FALSE(image);
        const auto* transport_failure = image.error().as<errors::Transport>();
        ASSERT_NE(transport_failure, nullptr) << image.error().display();
        EXPECT_EQ(transport_failure->failure.klass, TransportClass::Slow) << image.error().display();
    }
    // The next two take the share; the rest wait for it, and the other
    // host's images still load.
    ASSERT_TRUE(
        fake::poll_until([&] { return slow_host.requests("2.png").size() + slow_host.requests("3.png").size() == 2; }));
    expect_another_host_loads();
    for (std::size_t k = 2; k < kSlow; ++k) EXPECT_FALSE(slow[k]->ready()) << k;
    EXPECT_EQ(slow_host.request_count(), 4u);
    proxy.reset();
}

}  // namespace
}  // namespace tolvan::shell
