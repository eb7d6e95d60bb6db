// tolvan-test-browser: what a system browser does at the end of a sign-in,
// for end-to-end tests. Started (through a stand-in xdg-open on PATH) with the
// authorization URL, it loads the page, follows its link to the launcher's
// deep link and, like the desktop starting the launcher for that link, hands
// the link to the running launcher as a second instance.
//
// Environment: TOLVAN_TEST_CA_FILE (PEM of the test root), TOLVAN_TEST_RESOLVE
// (comma-separated host:port:address entries), TOLVAN_TEST_INSTANCE_ID.
// Exit status 0 when the link was handed over.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "core/clock.hpp"
#include "net/http_client.hpp"
#include "platform/single_instance.hpp"

using namespace tolvan;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    net::ClientConfig config;
    std::ifstream ca(env("TOLVAN_TEST_CA_FILE"));
    std::stringstream pem;
    pem << ca.rdbuf();
    config.extra_ca_pem = pem.str();
    std::stringstream resolve(env("TOLVAN_TEST_RESOLVE"));
    for (std::string entry; std::getline(resolve, entry, ',');)
        if (!entry.empty()) config.resolve.push_back(entry);

    SystemClock clock;
    auto client = net::make_curl_client(config, clock);
    if (!client) return 3;
    net::Request page;
    page.url = argv[1];
    auto answer = (*client)->send(page);
    if (!answer || answer->status != 200) {
        std::cerr << "authorization page failed\n";
        return 4;
    }
    std::smatch m;
    if (!std::regex_search(answer->body, m, std::regex("href=\"([^\"]*)\""))) return 5;
    const std::string link = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");

    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    auto claim = platform::claim_single_instance(env("TOLVAN_TEST_INSTANCE_ID"), {{argv[0], link}, cwd}, nullptr);
    if (!claim || !claim->handed_over) {
        std::cerr << "no running launcher took the link\n";
        return 6;
    }
    return 0;
}
