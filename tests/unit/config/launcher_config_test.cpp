/*
 * Checks the launcher's default settings and two text parsers, one for tenant and channel pairs
 * and one for scopes, by comparing whole results with expected lists. When TOLVAN_DEV is defined,
 * it also passes backend addresses through an environment variable. That variable is shared by the
 * whole process, so each row sets it just before reading the defaults and clears it straight
 * after.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/launcher_config.hpp"

namespace tolvan::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(LauncherConfig, Defaults) {
    const auto c = LauncherConfig::defaults();
    EXPECT_EQ(c.scopes.size(), 7u);
    EXPECT_EQ(c.scopes.front(), "profile:read");
    EXPECT_EQ(c.tenant_channels, (Pairs{{"vellmoor", "stable"}, {"quorral", "stable"}}));
    EXPECT_EQ(c.redirect_uri, "tolvan://auth/callback");
    EXPECT_EQ(c.token_url, c.base_url + "/oauth/token");
    // The token URL is this value with "/oauth/token" joined on, so a slash at the end would give
    // "//oauth/token".
    EXPECT_NE(c.base_url.back(), '/');
}

TEST(LauncherConfig, TenantListParser) {
    struct Case {
        const char* text;
        Pairs expected;
    };
    // A pair counts when both sides of the colon are non-empty after trimming, so ":b", "a:" and
    // blanks between commas yield nothing while their neighbours still parse. Text past a second
    // colon is dropped: "a:b:c" gives a and b.
    const Case cases[] = {
        {" vellmoor : stable ,  quorral:beta ", {{"vellmoor", "stable"}, {"quorral", "beta"}}},
        {"a:b,nocolon,c:d", {{"a", "b"}, {"c", "d"}}},
        {"a:b:c", {{"a", "b"}}},
        {":b, a: ,,", {}},
        {"\u00a0vellmoor\u3000:\u2003stable\u202f", {{"vellmoor", "stable"}}},  // Unicode white space
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tenant_channels(c.text), c.expected) << c.text;
}

TEST(LauncherConfig, ScopesSplitOnWhiteSpaceRuns) {
    EXPECT_EQ(parse_scopes("  a  b\tc \n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parse_scopes("a\u00a0b\u3000\u2028c\u0085"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(parse_scopes("   ").empty());
}

#ifdef TOLVAN_DEV
// The demo backend's address: an IP literal and a port 1-65535, or the
// compiled-in hosts stay (a port is never wrapped or read from junk).
TEST(ServiceSettings, TheDemoBackendAddressIsTakenOnlyWhenValid) {
    struct Case {
        const char* name;
        const char* setting;
        bool taken;
        std::uint16_t port;
        const char* ip;
    };
    const Case cases[] = {
        {"address and port", "127.0.0.1:8443", true, 8443, "127.0.0.1"},
        {"address alone", "127.0.0.1", true, 443, "127.0.0.1"},
        {"IPv6 in brackets", "[::1]:9000", true, 9000, "[::1]"},
        {"port past 65535", "127.0.0.1:99999", false, 0, ""},
        {"negative port", "127.0.0.1:-1", false, 0, ""},
        {"port zero", "127.0.0.1:0", false, 0, ""},
        {"port with junk", "127.0.0.1:80x", false, 0, ""},
        {"empty port", "127.0.0.1:", false, 0, ""},
        {"a host name", "localhost:8443", false, 0, ""},
        {"IPv6 without brackets", "::1:9000", false, 0, ""},
    };
    // Refused rows are compared with these values, so the variable must be unset when the test
    // starts.
    const auto compiled = ServiceSettings::defaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TOLVAN_DEV_BACKEND", c.setting, 1);
        const auto s = ServiceSettings::defaults();
        ::unsetenv("TOLVAN_DEV_BACKEND");
        if (!c.taken) {
            EXPECT_EQ(s.port, compiled.port);
            EXPECT_EQ(s.resolve, compiled.resolve);
            continue;
        }
        EXPECT_EQ(s.port, c.port);
        ASSERT_EQ(s.resolve.size(), 2u);
        // "[::1]:9000" gives the service host followed by ":9000:[::1]", brackets kept; an address
        // without a port gets 443.
        EXPECT_EQ(s.resolve[0], s.service_host + ":" + std::to_string(c.port) + ":" + c.ip);
    }
}
#endif

}  // namespace
}  // namespace tolvan::config
