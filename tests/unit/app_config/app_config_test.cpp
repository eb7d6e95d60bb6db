/*
 * Checks the app's built-in configuration: serving of Brotli-compressed assets, the content
 * security policy, command permissions, and the version, window, icon and updater values. Table
 * builds a small asset set with known keys and hashes for the lookup tests, while other tests read
 * the embedded data itself. Several expected values, such as the version and the number of granted
 * commands, are fixed copies that have to change together with the configuration.
 */
#include <array>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "app_config/assets.hpp"
#include "app_config/permissions.hpp"

namespace tolvan::app_config {
namespace {

// Compresses a text into the form the asset table expects. The buffer starts at the encoder's
// upper bound plus some slack; size goes in as the capacity and comes back as the bytes written,
// to which the buffer is then cut.
std::vector<unsigned char> compress(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The entries take pointers into the three vectors, and the table is built from entries and
// hashes. Members are initialised in declaration order, so this order must be kept.
struct Table {
    std::vector<unsigned char> page = compress("<!doctype html><p>page</p>");
    std::vector<unsigned char> script = compress("export default {};");
    std::vector<unsigned char> style = compress("body{}");
    std::array<AssetEntry, 3> entries{{{"/index.html", page.data(), page.size()},
                                       {"/assets/index-AbCd1234.js", script.data(), script.size()},
                                       {"/assets/index-EfGh5678.css", style.data(), style.size()}}};
    // The same hash twice: the policy test expects both copies, so repeats are passed on as given.
    std::array<std::string_view, 2> hashes{"'sha256-one='", "'sha256-one='"};
    AssetTable table{entries, hashes, {}};
};

TEST(Assets, ServesWithFallbacksToThePage) {
    Table t;
    struct Case {
        const char* name;
        const char* path;
        const char* key;
        const char* type;
    };
    // A path that matches no asset gets the page, so a route such as /settings still loads it. An
    // encoded hyphen (%2D) or a trailing slash must not hide an existing file.
    const Case cases[] = {
        {"root", "/", "/index.html", "text/html; charset=utf-8"},
        {"empty path", "", "/index.html", "text/html; charset=utf-8"},
        {"unknown route", "/settings", "/index.html", "text/html; charset=utf-8"},
        {"percent-encoded", "/assets/index%2DAbCd1234.js", "/assets/index-AbCd1234.js",
         "text/javascript; charset=utf-8"},
        {"trailing slash", "/assets/index-EfGh5678.css/", "/assets/index-EfGh5678.css", "text/css; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = t.table.serve(c.path, "default-src 'self'");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->content_type, c.type);
        // Only pages carry a policy: the script and style answers must leave it empty.
        EXPECT_EQ(served->content_security_policy.has_value(), std::string_view(c.key).ends_with(".html"));
    }
    EXPECT_EQ(t.table.serve("/assets/index-EfGh5678.css", "p")->body, "body{}");
}

TEST(Assets, PagesCarryThePolicyWithTheScriptHashes) {
    Table t;
    // The base policy has no script-src; serving a page appends one, with 'self' first and then
    // the table's hashes in order.
    auto served = t.table.serve("/index.html", content_security_policy());
    ASSERT_TRUE(served);
    EXPECT_EQ(*served->content_security_policy,
              content_security_policy() + "; script-src 'self' 'sha256-one=' 'sha256-one='");
}

TEST(Assets, ACorruptBodyFailsInsteadOfServingGarbage) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    // The key exists, so the lookup succeeds and the failure has to come from decompressing the
    // body.
    const AssetEntry entries[] = {{"/index.html", junk, sizeof junk}};
    AssetTable table(entries, {}, {});
    EXPECT_FALSE(table.serve("/", "p"));
}

TEST(Assets, TheEmbeddedTableHoldsAPageThatLoadsItsScripts) {
    auto page = embedded_assets().serve("/", content_security_policy());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script"), std::string::npos);
    EXPECT_NE(page->content_security_policy->find("script-src 'self' 'sha256-"), std::string::npos);
    // Reads every embedded entry, so one that cannot be read fails here under its own key.
    for (const auto& entry : embedded_assets().entries()) {
        SCOPED_TRACE(std::string(entry.key));
        EXPECT_TRUE(embedded_assets().read(entry.key).has_value());
    }
}

TEST(Policy, HasItsSixDirectivesInOrder) {
    const std::string& p = content_security_policy();
    std::vector<std::string> names;
    // Takes one directive per turn: it runs up to the next "; " and its name ends at the first
    // space. Adding 2 skips the separator; after the last directive, at becomes npos and the loop
    // ends.
    for (std::size_t at = 0; at != std::string::npos;) {
        const auto end = p.find("; ", at);
        const std::string directive = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
        names.push_back(directive.substr(0, directive.find(' ')));
        at = end == std::string::npos ? end : end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "font-src", "connect-src",
                                               "frame-src"}));
    EXPECT_NE(p.find("connect-src 'self' ipc: http://ipc.localhost https://"), std::string::npos);
}

TEST(Policy, RemoteImagesComeOnlyThroughTheProgram) {
    const std::string& p = content_security_policy();
    const auto start = p.find("img-src ");
    ASSERT_NE(start, std::string::npos);
    const std::string images = p.substr(start, p.find(';', start) - start);
    // Compared whole, so adding any further image source, such as a plain https: one, fails the
    // test.
    EXPECT_EQ(images, "img-src 'self' tolvan-image: data: blob: asset: http://asset.localhost");
}

TEST(Permissions, GrantsTheCatalogueSetsPlusWindowFocusToTheLocalMainWindowOnly) {
    // Pins the total, so a grant added or lost shows up even when no case below names it.
    EXPECT_EQ(granted_command_count(), 152u);
    struct Case {
        const char* name;
        const char* key;
        const char* window;
        Origin origin;
        bool granted;
    };
    // A grant needs a listed key in its exact case, the main window and a local origin. Each
    // refused case breaks just one of these.
    const Case cases[] = {
        {"window show", "plugin:window|show", "main", Origin::Local, true},
        {"window focus", "plugin:window|set_focus", "main", Origin::Local, true},
        {"autostart", "plugin:autostart|enable", "main", Origin::Local, true},
        {"unminimize is not granted", "plugin:window|unminimize", "main", Origin::Local, false},
        {"shell open is not granted", "plugin:shell|open", "main", Origin::Local, false},
        {"another window", "plugin:window|show", "other", Origin::Local, false},
        {"a remote page", "plugin:window|show", "main", Origin::Remote, false},
        {"case matters", "plugin:Window|show", "main", Origin::Local, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plugin_command_granted(c.key, c.window, c.origin), c.granted);
    }
}

TEST(Identity, MatchesTheConfiguration) {
    EXPECT_EQ(version(), "0.1.197");
    EXPECT_EQ(main_window().width, 720);
    EXPECT_EQ(main_window().height, 500);
    EXPECT_FALSE(main_window().visible);
    EXPECT_FALSE(main_window().decorations);
    // At four bytes per pixel, 4096 bytes make 1024 pixels, with the alpha value in the fourth
    // byte.
    EXPECT_EQ(default_window_icon().size(), 4096u);
    bool opaque = false, transparent = false, partial = false;
    for (std::size_t i = 0; i < default_window_icon().size(); i += 4) {
        // The OR is 0 only if all three colour bytes are 0, so every pixel must be black and the
        // shape lies in the alpha alone.
        EXPECT_EQ(default_window_icon()[i] | default_window_icon()[i + 1] | default_window_icon()[i + 2], 0);
        const auto a = default_window_icon()[i + 3];
        opaque |= a == 255;
        transparent |= a == 0;
        partial |= a > 0 && a < 255;
    }
    // Solid, clear and in-between pixels must all occur, which rules out a blank or fully filled
    // icon.
    EXPECT_TRUE(opaque && transparent && partial);
    // Compares from the path on, leaving the host out. The double-brace placeholders must still be
    // unfilled here. If the path were missing, substr would throw and fail the test.
    EXPECT_EQ(updater_endpoint().substr(updater_endpoint().find("/api/v1")),
              "/api/v1/launcher/releases/latest?platform={{target}}&arch={{arch}}&current_version={{current_version}}");
}

}  // namespace
}  // namespace tolvan::app_config
