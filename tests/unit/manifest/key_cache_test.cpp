/*
 * Checks how a key cache fetches, filters, stores and refreshes a published key set. A lookup goes
 * from find_key through FakeBackend::api_get to the catalog client, and a test sees the result as
 * key bytes, an error kind or text, and the number of requests made. The tests share no state,
 * because each builds its own World. Time moves only through clock.advance, so a new key set put
 * in the catalog after a successful lookup shows up only once the stored set has aged out.
 */
#include <gtest/gtest.h>

#include "fixtures/catalog_http_client.hpp"
#include "manifest/key_cache.hpp"

namespace tolvan::manifest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBase = "https://api.tolvan.test";

// Only api_get does real work here. The other overrides give fixed answers (no token, no skew, no
// session), so nothing but the HTTP reply and the clock can affect a lookup.
class FakeBackend final : public Backend {
public:
    explicit FakeBackend(std::shared_ptr<fixtures::CatalogHttpClient> http) : m_http(std::move(http)) {}
    Result<std::string> api_get(std::string_view path) override {
        net::Request request;
        // The catalog in World is built with the same kBase, so the URL joined here has the base
        // the catalog was given.
        request.url = std::string(kBase) + std::string(path);
        auto response = TRY(m_http->send(request));
        // Integer division groups statuses by their hundreds: 200 to 299 give 2 and pass, while
        // 503 gives 5 and becomes errors::Http.
        if (response.status / 100 != 2)
            return fail(errors::Http{std::nullopt, "AAAAAA", response.status, std::nullopt});
        return response.body;
    }
    net::HttpClient& http() override { return *m_http; }
    std::optional<std::string> access_token_for(std::string_view) override { return std::nullopt; }
    std::optional<ClockSkewInfo> suspended_skew() override { return std::nullopt; }
    void observe_response(const net::Response&) override {}
    bool is_non_token_401(std::string_view) override { return false; }
    Result<Refresh> refresh_session() override { return Refresh::NoSession; }

private:
    std::shared_ptr<fixtures::CatalogHttpClient> m_http;
};

// Members are built in declaration order, so catalog must precede http, http must precede backend,
// and clock must precede cache; reordering them would hand a constructor something not yet built.
struct World {
    std::shared_ptr<fixtures::ManifestCatalog> catalog = std::make_shared<fixtures::ManifestCatalog>(kBase);
    std::shared_ptr<fixtures::CatalogHttpClient> http = std::make_shared<fixtures::CatalogHttpClient>(catalog);
    FakeBackend backend{http};
    ManualClock clock;
    KeyCache cache{clock};

    // Counts requests for the key-set path, so a lookup answered from the stored set leaves the
    // number unchanged.
    int fetches() const { return http->count(std::string(kKeySetPath)); }
};

// Fixes the algorithm and format to the pair the cache keeps. The braces fill use, algorithm, key
// id, key and format in that order.
fixtures::KeyEntry entry(std::string use, std::string kid, const fixtures::SigningKey& key) {
    return {std::move(use), "Ed25519", std::move(kid), key.public_key_base64(), "raw32"};
}

std::string kind_of(const Result<PublicKey>& r) { return r ? "ok" : r.error().kind(); }

TEST(KeyCache, FreshForAnHourThenFetchedAgain) {
    World w;
    const auto first = w.cache.find_key(w.backend, "manifest-signing");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->bytes, fixtures::manifest_signing_key().public_key());
    EXPECT_EQ(w.fetches(), 1);

    // The second lookup asks for a different use, which shows that one fetch stores the whole set
    // and not just the key first asked for.
    w.clock.advance(3600s);
    ASSERT_TRUE(w.cache.find_key(w.backend, "mod-signing"));
    EXPECT_EQ(w.fetches(), 1) << "exactly 3600 s is still fresh";

    // The age is now 3600.001 s, just past the limit, so this lookup has to fetch.
    w.clock.advance(1ms);
    ASSERT_TRUE(w.cache.find_key(w.backend, "mod-signing"));
    EXPECT_EQ(w.fetches(), 2);
}

TEST(KeyCache, KeepsOnlyEd25519Raw32AndMatchesUseAndKid) {
    const auto other = fixtures::SigningKey::from_label("other");
    World w;
    // The set must be in place before the first lookup, since a fresh stored set is not fetched
    // again. The "pem" entry holds text that is not base64, yet the other lookups succeed: entries
    // of another format are dropped before their key is decoded.
    w.catalog->set_key_set(fixtures::key_set_document({
        {"manifest-signing", "ed25519", "lower", other.public_key_base64(), "raw32"},
        {"mod-signing", "Ed25519", "pem", "not even base64", "pem"},
        entry("mod-signing", "first", fixtures::mod_signing_key()),
        entry("mod-signing", "second", other),
    }));
    struct Case {
        const char* name;
        const char* use;
        std::optional<std::string_view> kid;
        std::string outcome;  // "mod", "other" or an error kind
    };
    // Without a key id the first kept entry of that use wins, so "mod-signing" gives "first". With
    // one, both use and id must match exactly.
    const Case cases[] = {
        {"lower-case alg is not kept", "manifest-signing", std::nullopt, "invalid_signature"},
        {"first of the same use", "mod-signing", std::nullopt, "mod"},
        {"by key id", "mod-signing", "second", "other"},
        {"key id case-sensitive", "mod-signing", "Second", "invalid_signature"},
        {"non-raw32 entry never matched", "mod-signing", "pem", "invalid_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = w.cache.find_key(w.backend, c.use, c.kid);
        if (c.outcome == "mod") {
            ASSERT_TRUE(key);
            EXPECT_EQ(key->bytes, fixtures::mod_signing_key().public_key());
        } else if (c.outcome == "other") {
            ASSERT_TRUE(key);
            EXPECT_EQ(key->bytes, other.public_key());
        } else {
            EXPECT_EQ(kind_of(key), c.outcome);
        }
    }
    // Five lookups cost one request, including the two that miss: a miss in a fresh set does not
    // cause a new fetch.
    EXPECT_EQ(w.fetches(), 1);
}

TEST(KeyCache, BadKeptKeyFailsTheRefreshAndKeepsThePreviousSet) {
    // Ed25519 stores the y coordinate in little-endian order, so these bytes mean y = 2. The
    // length is a correct 32, which leaves the curve check as the one that must refuse it.
    std::string not_a_point(32, '\0');
    not_a_point[0] = 2;
    struct Case {
        const char* name;
        std::string public_key;
    };
    // Base64 of 32 bytes is 44 characters ending in one "=", so keeping 43 removes just the
    // padding.
    const Case cases[] = {
        {"31 bytes", encode_base64(std::string(31, 'k'))},
        {"not a point", encode_base64(not_a_point)},
        {"padding missing", fixtures::mod_signing_key().public_key_base64().substr(0, 43)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // Fetch 1 stores a good set. After 3601 s it is stale, and fetches 2 and 3 both meet the
        // bad key; the lookup reports the error and does not fall back on the stale key.
        ASSERT_TRUE(w.cache.find_key(w.backend, "mod-signing"));
        w.catalog->set_key_set(fixtures::key_set_document({{"mod-signing", "Ed25519", "k", c.public_key, "raw32"}}));
        w.clock.advance(3601s);
        EXPECT_EQ(kind_of(w.cache.find_key(w.backend, "mod-signing")), "invalid_signature");
        EXPECT_EQ(kind_of(w.cache.find_key(w.backend, "mod-signing")), "invalid_signature");
        EXPECT_EQ(w.fetches(), 3) << "a stale set is fetched again on every call";
        // Once the published set is mended, the cache recovers.
        w.catalog->set_key_set(fixtures::key_set_document(fixtures::default_key_entries()));
        EXPECT_EQ(kind_of(w.cache.find_key(w.backend, "mod-signing")), "ok");
    }
}

TEST(KeyCache, DocumentShapes) {
    struct Case {
        const char* name;
        std::string body;
        std::string outcome;  // "ok" or error display text
    };
    const auto good = fixtures::key_set_document(fixtures::default_key_entries());
    const auto pk = fixtures::mod_signing_key().public_key_base64();
    // The text before the list, {"keys":, is 8 characters, so substr(8, size - 9) also drops the
    // final brace and leaves the bare list. In the envelope case the 8 characters of {"data": plus
    // the last brace give the column size + 9.
    const Case cases[] = {
        {"object", good, "ok"},
        {"one-element array holding the list", "[" + good.substr(8, good.size() - 9) + "]", "ok"},
        {"key written as an array", R"({"keys":[["mod-signing","Ed25519","k",")" + pk + R"(","raw32"]]})", "ok"},
        {"data envelope", R"({"data":)" + good + "}",
         "json: missing field `keys` at line 1 column " + std::to_string(good.size() + 9)},
        {"key missing kid",
         R"({"keys":[{"use":"mod-signing","alg":"Ed25519","public_key":"x","public_key_format":"raw32"}]})",
         "json: missing field `kid` at line 1 column 91"},
        {"a string", R"("keys")",
         "json: invalid type: string \"keys\", expected struct KeysResponse at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.catalog->set_key_set(c.body);
        const auto key = w.cache.find_key(w.backend, "mod-signing");
        if (c.outcome == "ok") {
            EXPECT_TRUE(key) << key.error().display();
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().display(), c.outcome);
        }
    }
}

TEST(KeyCache, EmptySetIsStoredForAnHour) {
    World w;
    w.catalog->set_key_set(R"({"keys":[]})");
    EXPECT_EQ(kind_of(w.cache.find_key(w.backend, "mod-signing")), "invalid_signature");
    // 1800 s is within the hour. An empty set counts as a successful fetch, so the second miss is
    // answered without a request.
    w.clock.advance(1800s);
    EXPECT_EQ(kind_of(w.cache.find_key(w.backend, "mod-signing")), "invalid_signature");
    EXPECT_EQ(w.fetches(), 1);
}

TEST(KeyCache, RequestFailureIsReturnedUnchanged) {
    World w;
    // The lambda is called on the spot to build the 503 reply. api_get turns it into errors::Http,
    // which find_key must pass on and not replace with invalid_signature.
    w.http->script(std::string(kKeySetPath), [] {
        net::Response r;
        r.status = 503;
        return r;
    }());
    const auto key = w.cache.find_key(w.backend, "mod-signing");
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is<errors::Http>());
}

}  // namespace
}  // namespace tolvan::manifest
