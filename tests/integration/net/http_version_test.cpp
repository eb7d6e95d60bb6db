// The protocol each kind of request speaks to a host that offers HTTP/2 as
// well as HTTP/1.1: Debian's nginx over TLS on loopback, whose access log
// records the protocol of every request.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/http_client.hpp"
#include "support/files/files.hpp"
#include "support/nginx_host.hpp"

namespace tolvan::net {
namespace {

namespace fs = std::filesystem;

TEST(HttpVersion, DownloadsSpeakHttp11WhereTheHostOffersHttp2) {
    testing::TempDir temp;
    const fs::path served = temp.path() / "served";
    fs::create_directories(served);
    std::ofstream(served / "file.bin", std::ios::binary) << std::string(300 * 1024, 'x');
    // The log is written late on purpose: a loaded machine may write the
    // last line after the client has its body, so the test waits for it.
    auto host = bench::NginxHost::start(temp.path() / "nginx", served, "tok", bench::AccessLog::Delayed,
                                        bench::HttpOffer::Http1AndHttp2);
    if (!host) GTEST_SKIP() << "Debian's nginx (nginx-light, scripts/install-deps.sh) is needed as the HTTP/2 host";
    SystemClock clock;
    auto client = make_curl_client(host->client_config(), clock);
    ASSERT_TRUE(client) << client.error().display();

    struct Case {
        const char* name;
        TransportTarget target;
        const char* protocol;
    };
    const Case cases[] = {
        // The host does offer HTTP/2: a request to the service takes it,
        // and the downloads after it do not share its connection.
        {"a call to the service", TransportTarget::ServiceHost, "HTTP/2.0"},
        {"a game file from the download host", TransportTarget::DownloadServer, "HTTP/1.1"},
        {"a Java runtime", TransportTarget::JavaProvider, "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.url = host->url("/file.bin?case=" + std::to_string(static_cast<int>(c.target)));
        request.timeout = std::chrono::seconds(30);
        request.max_body = UINT64_MAX;
        request.target = c.target;
        request.headers.emplace_back("Authorization", "Bearer tok");
        auto response = (*client)->send(request);
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.size(), 300u * 1024);
    }
    // One line per request: "<uri> <status> <bytes> <protocol>"; the query
    // is not part of $uri, so the requests are told apart by their order.
    std::vector<std::string> protocols;
    for (const auto& line : host->wait_for_access_log(std::size(cases), std::chrono::seconds(30))) {
        std::istringstream fields(line);
        std::string uri, protocol;
        int status = 0;
        std::uint64_t sent = 0;
        if (fields >> uri >> status >> sent >> protocol) protocols.push_back(protocol);
    }
    ASSERT_EQ(protocols.size(), std::size(cases));
    for (std::size_t k = 0; k < protocols.size(); ++k) EXPECT_EQ(protocols[k], cases[k].protocol) << cases[k].name;
}

}  // namespace
}  // namespace tolvan::net
