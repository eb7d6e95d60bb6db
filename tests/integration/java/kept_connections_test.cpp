// The Java runtime's client (the provider's index query, its redirect to the
// archive host and the checked archive download), on one HTTP client as in
// the program, against servers that close the connections they keep without
// a word: after each answer, or once one has been idle for a second. Every
// request of a long series with gaps lands.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "fake_adoptium/archive_builder.hpp"
#include "fake_adoptium/fake_adoptium.hpp"
#include "fake_backend/fake_backend.hpp"
#include "runtime/java/adoptium_source.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::java {
namespace {

using namespace std::chrono_literals;
using Closing = fake::FakeBackend::Options::Closing;

void run_series(Closing closing, int rounds, int burst, std::chrono::milliseconds gap, const char* name) {
    SCOPED_TRACE(name);
    SystemClock clock;
    fake::FakeBackend backend({.closing = closing});
    // The archive's bytes matter only to its checksum.
    fake::FakeAdoptium adoptium(
        fake::build_tar_gz({fake::ArchiveItem::file("jdk-17.0.99+1/release", std::string(8192, 'j'))}));
    adoptium.mount(backend.server());
    ASSERT_TRUE(backend.start());
    adoptium.set_origins(backend.url("", test_pki::kJavaHost), backend.url("", test_pki::kDownloadHost));
    adoptium.set_redirect(true);
    auto client = net::make_curl_client(backend.client_config(), clock);
    ASSERT_TRUE(client) << client.error().display();
    testing::TempDir temp;
    const HostPlatform host{ArchKind::X64};

    int calls = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // Past the server's idle close: every kept connection is gone.
        if (round > 0) std::this_thread::sleep_for(gap);
        for (int k = 0; k < burst; ++k) {
            ++calls;
            auto package = adoptium_latest_package(**client, adoptium.api_base(), host, 17);
            if (!package) {
                ++failed;
                ADD_FAILURE() << "index #" << calls << ": " << package.error().display();
                continue;
            }
            ++calls;
            const auto destination = temp.path() / (std::to_string(calls) + ".tar.gz");
            auto fetched = download_with_retry(**client, clock, {}, package->link, package->checksum, destination, {},
                                               package->size);
            if (!fetched) {
                ++failed;
                ADD_FAILURE() << "archive #" << calls << ": " << fetched.error().display();
            }
        }
    }
    // Each archive call is two requests: the provider's redirect and the host's answer.
    const int requests = adoptium.query_count() + adoptium.redirect_count() + adoptium.archive_count();
    std::cout << "[ keep-alive ] " << name << ": " << calls << " calls of the Java runtime's client (" << requests
              << " requests), " << failed << " failed\n";
    EXPECT_EQ(adoptium.archive_count(), rounds * burst);
}

TEST(JavaKeptConnections, IndexAndArchivesLandOnServersThatCloseThemSilently) {
    run_series(Closing::AfterEachAnswer, 1, 100, 0ms, "closes after each answer");
    run_series(Closing::WhenIdle, 3, 30, 1300ms, "closes connections idle for 1 s");
}

}  // namespace
}  // namespace tolvan::runtime::java
