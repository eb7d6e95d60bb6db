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
    EXPECT_NE(c.base_url.back(), '/');
}

TEST(LauncherConfig, TenantListParser) {
    struct Case { const char* text; Pairs expected; };
    const Case cases[] = {
        {" vellmoor : stable ,  quorral:beta ", {{"vellmoor", "stable"}, {"quorral", "beta"}}},
        {"a:b,nocolon,c:d", {{"a", "b"}, {"c", "d"}}},
        {"a:b:c", {{"a", "b"}}},
        {":b, a: ,,", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tenant_channels(c.text), c.expected) << c.text;
}

TEST(LauncherConfig, ScopesSplitOnWhiteSpaceRuns) {
    EXPECT_EQ(parse_scopes("  a  b\tc \n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(parse_scopes("   ").empty());
}

}  // namespace
}  // namespace tolvan::config
