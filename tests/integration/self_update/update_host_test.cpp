// The updater against a real update host: Debian's nginx serving signed
// releases as plain files over TLS on loopback, and closing a connection
// once it has been idle for 200 ms, as servers do. Every check and download
// of a series with idle gaps lands.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "self_update/updater.hpp"
#include "support/files/files.hpp"
#include "support/nginx_host.hpp"
#include "unit/self_update/release_fixtures.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real peer that cannot start fails the run on CI, whose machine has it
// (scripts/install-deps.sh); elsewhere the test is skipped.
bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

TEST(UpdateHost, ChecksAndDownloadsLandAcrossTheHostsIdleCloses) {
    testing::TempDir temp;
    const fs::path served = temp.path() / "served";
    const std::string package = testing::launcher_package("0.2.0");
    testing::write_file(served / "launcher" / "0.2.0.tar.gz", package);
    auto host = bench::NginxHost::start(temp.path() / "nginx", served, "tok", bench::AccessLog::Off,
                                        bench::HttpOffer::Http1, 200ms);
    if (!host) {
        if (on_ci()) FAIL() << "Debian's nginx (nginx-light) did not start as the update host";
        GTEST_SKIP() << "Debian's nginx (nginx-light, scripts/install-deps.sh) is the update host";
    }
    nlohmann::json release;
    release["version"] = "0.2.0";
    release["notes"] = "mieux";
    release["platforms"]["linux-x86_64"] = {
        {"url", host->url("/launcher/0.2.0.tar.gz")},
        {"signature", testing::minisign_sign(package, testing::release_comment("0.2.0"))}};
    // nginx serves the path whatever the query says.
    testing::write_file(served / "api/v1/launcher/releases/latest", release.dump());

    SystemClock clock;
    auto http = net::make_curl_client(host->client_config(), clock);
    ASSERT_TRUE(http) << http.error().display();
    UpdaterConfig config;
    config.endpoint = host->url("") + std::string(kEndpointPath);
    config.service_host = std::string(test_pki::kDownloadHost);
    config.public_key = testing::demo_public_key_setting();
    config.current_version = "0.1.197";
    auto updater = Updater::build(*http, config, std::string("tok"));
    ASSERT_TRUE(updater) << updater.error().display();

    int requests = 0;
    int failed = 0;
    for (int round = 0; round < 8; ++round) {
        // Past the host's idle close: the kept connection is gone.
        if (round > 0) std::this_thread::sleep_for(300ms);
        for (int k = 0; k < 4; ++k) {
            ++requests;
            auto found = updater->check();
            if (!found || !*found) {
                ++failed;
                ADD_FAILURE() << "check #" << requests << ": " << (found ? "no release" : found.error().display());
                continue;
            }
            ++requests;
            auto bytes = updater->download(**found);
            if (!bytes) {
                ++failed;
                ADD_FAILURE() << "download #" << requests << ": " << bytes.error().display();
                continue;
            }
            EXPECT_EQ(*bytes, package);
        }
    }
    std::cout << "[ keep-alive ] nginx closing idle connections after 200 ms: " << requests << " requests, " << failed
              << " failed\n";
}

}  // namespace
}  // namespace tolvan::self_update
