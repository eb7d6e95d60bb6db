/*
 * Runs the fetch of a branch's latest build from the latest record to the parsed manifest, with an
 * in-memory catalog in place of the network. Each world publishes one signed build, then a test
 * scripts replies over chosen paths or changes the fake session before it calls the fetch. The
 * fetch asks the session for the latest record, then sends the manifest and signature requests
 * through the session's HTTP client. Tests judge the outcome by the result or error, and by the
 * request log and counters left in the fakes. Scripting and session changes must therefore come
 * before the fetch, and the counters are read after it.
 */
#include <gtest/gtest.h>

#include "fixtures/catalog_http_client.hpp"
#include "manifest/fetch.hpp"
#include "manifest/fetch_command.hpp"
#include "support/fake_file_ops/log_capture.hpp"

namespace tolvan::manifest {
namespace {

constexpr const char* kBase = "https://api.tolvan.test";
// These three are paths without a host. They serve as keys for scripting and counting requests,
// while the record bodies in the tests need the full URL with kBase in front.
constexpr const char* kLatest = "/api/v1/games/vellmoor/branches/stable/latest";
constexpr const char* kManifest = "/builds/vellmoor/stable/1.0.0/manifest.json";
constexpr const char* kSignature = "/builds/vellmoor/stable/1.0.0/manifest.sig";

// The backend session over the in-memory catalog: API calls fail with Http on
// non-2xx, the token is given only for the service host.
class FakeBackend final : public Backend {
public:
    explicit FakeBackend(std::shared_ptr<fixtures::CatalogHttpClient> http) : m_http(std::move(http)) {}

    // Stands in for the authenticated API call but adds no headers and never touches the observed
    // counter. That is why header checks skip the first request. A transport error leaves through
    // TRY, and the integer division accepts 200 to 299 only.
    Result<std::string> api_get(std::string_view path) override {
        net::Request request;
        request.url = std::string(kBase) + std::string(path);
        auto response = TRY(m_http->send(request));
        if (response.status / 100 != 2)
            return fail(errors::Http{std::nullopt, "AAAAAA", response.status, std::nullopt});
        return response.body;
    }
    net::HttpClient& http() override { return *m_http; }
    std::optional<std::string> access_token_for(std::string_view url) override {
        // Both conditions matter: a reset token models a signed-out session, and the prefix test
        // withholds the token from any URL outside kBase.
        if (!token || !url.starts_with(kBase)) return std::nullopt;
        return token;
    }
    std::optional<ClockSkewInfo> suspended_skew() override { return skew; }
    void observe_response(const net::Response&) override { ++observed; }
    bool is_non_token_401(std::string_view body) override {
        // A plain substring search, so a body such as {"error":"account_banned"} marks the 401 as
        // one that a new token cannot cure.
        return body.find("account_banned") != std::string_view::npos;
    }
    Result<Refresh> refresh_session() override {
        // Counted before the token check, so an attempt without a session still counts as one
        // refresh.
        ++refreshes;
        if (!token) return Refresh::NoSession;
        // The new value differs from the initial access-1, which lets a test tell from a header
        // whether a request was sent before or after the refresh.
        token = "access-2";
        return Refresh::Refreshed;
    }

    std::optional<std::string> token = std::string("access-1");
    std::optional<ClockSkewInfo> skew;
    int observed = 0;
    int refreshes = 0;

private:
    std::shared_ptr<fixtures::CatalogHttpClient> m_http;
};

// Sets no Java runtime and no deltas, and gives the library a natives value. The JSON shape test
// at the end depends on all three.
fixtures::SignedBuild demo_build() {
    return fixtures::BuildBuilder("vellmoor", "stable", "1.0.0")
        .main_class("demo.Main")
        .client_jar("client.jar", fixtures::seeded_bytes("client", 64))
        .library("libs/a.jar", fixtures::seeded_bytes("lib a", 32), std::string("natives-linux"))
        .mod("chat", "mods/chat.jar", fixtures::seeded_bytes("mod chat", 16))
        .build();
}

// Members initialise in declaration order, and each needs the one before it: the client takes the
// catalog and the backend takes the client. The constructor body publishes the build once they all
// exist. A new world per case keeps scripts, request logs and counters from leaking into the next
// case.
struct World {
    std::shared_ptr<fixtures::ManifestCatalog> catalog = std::make_shared<fixtures::ManifestCatalog>(kBase);
    std::shared_ptr<fixtures::CatalogHttpClient> http = std::make_shared<fixtures::CatalogHttpClient>(catalog);
    FakeBackend backend{http};
    fixtures::SignedBuild build = demo_build();

    explicit World(fixtures::PublishOptions options = {}) { catalog->publish("vellmoor", "stable", build, options); }
};

net::Response answer(std::uint16_t status, std::string body, net::Headers headers = {}) {
    net::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

TEST(FetchLatestVerified, ReturnsTheVerifiedBuild) {
    struct Case {
        const char* name;
        fixtures::PublishOptions options;
    };
    fixtures::PublishOptions json_form;
    json_form.signature_form = fixtures::SignatureForm::Json;
    fixtures::PublishOptions bare;
    bare.data_envelope = false;
    const Case cases[] = {
        {"plain signature in a data envelope", {}}, {"json signature", json_form}, {"bare record", bare}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.options);
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        ASSERT_TRUE(verified) << verified.error().display();
        // Compares the raw text with the published bytes, since the signature covers bytes and not
        // the parsed value. The parsed manifest is compared separately below.
        EXPECT_EQ(verified->raw, w.build.manifest_bytes);
        EXPECT_EQ(verified->signature, w.build.signature.text);
        EXPECT_TRUE(values_equal(verified->manifest.to_json_value(), w.build.manifest.to_json_value()));
        const auto requests = w.http->requests();
        // An ASSERT, because the lines below index the first three requests.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(w.http->path_of(requests[0].url), kLatest);
        EXPECT_EQ(w.http->path_of(requests[1].url), kManifest);
        EXPECT_EQ(w.http->path_of(requests[2].url), kSignature);
        // Starts at 1 because request 0 is the latest record, sent by the fake's own api_get
        // without headers or timeout. Only the manifest and signature requests are built by the
        // code under test.
        for (std::size_t k = 1; k < 3; ++k) {
            EXPECT_EQ(requests[k].timeout, std::chrono::seconds(30));
            EXPECT_EQ(net::find_header(requests[k].headers, "authorization"), "Bearer access-1");
            EXPECT_EQ(net::find_header(requests[k].headers, "accept"), "*/*");
        }
        EXPECT_EQ(requests[1].max_body, FetchLimits{}.manifest_max_bytes);
        EXPECT_EQ(requests[2].max_body, FetchLimits{}.signature_max_bytes);
        // One for the manifest and one for the signature; the latest record is not reported
        // because the fake's api_get does not count it.
        EXPECT_EQ(w.backend.observed, 2);
    }
}

TEST(FetchLatestVerified, RefusesWhatIsNotExactlySigned) {
    const auto build = demo_build();
    std::string one_byte = build.manifest_bytes;
    // Flips a single bit in one byte a third of the way in, so the length stays the same and only
    // the content differs.
    one_byte[one_byte.size() / 3] ^= 0x20;
    // Cut off after the first key. Its case signs this very text with the manifest key, so the
    // signature check passes and the failure has to come from parsing.
    const std::string not_json = "{\"schema_version\":";
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        std::optional<std::string> signature;
        std::string kind;
    };
    const Case cases[] = {
        {"one changed byte", one_byte, std::nullopt, "invalid_signature"},
        {"white space appended", build.manifest_bytes + "\n", std::nullopt, "invalid_signature"},
        {"signed by another key", std::nullopt, fixtures::mod_signing_key().sign_text(build.manifest_bytes),
         "invalid_signature"},
        {"signature without padding", std::nullopt, build.signature.text.substr(0, build.signature.text.size() - 2),
         "invalid_signature"},
        {"signed text that is not json", not_json, fixtures::manifest_signing_key().sign_text(not_json), "json"},
        {"signature document json without signature", std::nullopt, R"({"alg":"Ed25519"})", "invalid_signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::PublishOptions options;
        options.served_manifest = c.manifest;
        options.served_signature = c.signature;
        World w(options);
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        ASSERT_FALSE(verified);
        EXPECT_STREQ(verified.error().kind(), c.kind.c_str()) << verified.error().display();
        // The command goes through the same world again and must report the same error kind as the
        // direct call.
        const auto answer_json = manifest_fetch_verify(w.backend, "vellmoor", "stable");
        ASSERT_FALSE(answer_json);
        EXPECT_STREQ(answer_json.error().kind(), c.kind.c_str());
    }
}

TEST(FetchLatestVerified, IncompleteLatestRecord) {
    struct Case {
        const char* name;
        std::string body;
        std::string detail;  // empty: succeeds
    };
    const std::string m = std::string(kBase) + kManifest;
    const std::string s = std::string(kBase) + kSignature;
    // A field of the wrong type counts as missing, and a null data object is reported as a missing
    // manifest_url. The last case has both URLs but no version and must succeed.
    const Case cases[] = {
        {"no manifest_url", R"({"data":{"version":"1.0.0","manifest_sig_url":")" + s + R"("}})",
         "branches/.../latest missing manifest_url"},
        {"manifest_url a number", R"({"manifest_url":5,"manifest_sig_url":")" + s + R"("})",
         "branches/.../latest missing manifest_url"},
        {"data null", R"({"data":null})", "branches/.../latest missing manifest_url"},
        {"no manifest_sig_url", R"({"manifest_url":")" + m + R"("})", "branches/.../latest missing manifest_sig_url"},
        {"no version is fine here", R"({"manifest_url":")" + m + R"(","manifest_sig_url":")" + s + R"("})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // Replaces only the latest record. The manifest and signature still come from the catalog,
        // which is what lets the complete record verify.
        w.http->script(kLatest, answer(200, c.body));
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        if (c.detail.empty()) {
            EXPECT_TRUE(verified) << verified.error().display();
            continue;
        }
        ASSERT_FALSE(verified);
        const auto* coded = verified.error().as<errors::Coded>();
        ASSERT_NE(coded, nullptr) << verified.error().display();
        EXPECT_STREQ(coded->code, "latest_incomplete");
        EXPECT_EQ(coded->detail, c.detail);
        EXPECT_TRUE(coded->network);
        // Searched for inside the message rather than compared whole, so the words in front of
        // this sentence are left open.
        EXPECT_NE(coded->message.find(" a envoyé une réponse incomplète pour cette version, ce n'est pas de ton fait. "
                                      "Réessaie dans quelques minutes."),
                  std::string::npos);
        // Both URLs are checked before either file is requested: even with a usable manifest_url
        // and only the signature URL absent, no manifest request goes out.
        EXPECT_EQ(w.http->count(kManifest), 0);
    }
}

TEST(FetchRaw, UnauthorizedIsRefreshedOnceAndSentAgain) {
    struct Case {
        const char* name;
        std::vector<net::Response> manifest_answers;  // scripted in order; then the catalog
        bool has_session;
        std::string outcome;  // "ok" or the error's display text
        int manifest_gets;
        int refreshes;
    };
    const auto unauthorized = answer(401, R"({"error":"unauthorized"})");
    const auto banned = answer(401, R"({"error":"account_banned"})");
    // The last two numbers are manifest requests and refreshes. With two 401s, the first triggers
    // a refresh and a second request, and the second ends the fetch, giving 2 and 1. A banned
    // account as the first answer skips the refresh, giving 1 and 0. Without a session the refresh
    // is tried but nothing is resent, giving 1 and 1.
    const Case cases[] = {
        {"401 then 200", {unauthorized}, true, "ok", 2, 1},
        {"401 twice", {unauthorized, unauthorized}, true, "auth error: 401 after refresh: token rejected", 2, 1},
        {"401 then a non-token 401",
         {unauthorized, banned},
         true,
         "auth error: 401 after refresh: token rejected",
         2,
         1},
        {"non-token 401", {banned}, true, "http", 1, 0},
        {"no session to refresh", {unauthorized}, false, "auth error: session expirée, reconnexion requise", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (!c.has_session) w.backend.token.reset();
        // The script index counts requests from 1, hence k + 1. Once the scripted answers are used
        // up, the catalog replies, so a single 401 is followed by the real manifest.
        for (std::size_t k = 0; k < c.manifest_answers.size(); ++k)
            w.http->script(kManifest, c.manifest_answers[k], static_cast<int>(k + 1));
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        if (c.outcome == "ok") {
            ASSERT_TRUE(verified) << verified.error().display();
            const auto requests = w.http->requests();
            // The last request is the signature, sent after the manifest was retried, so it must
            // carry the refreshed token.
            EXPECT_EQ(net::find_header(requests.back().headers, "authorization"), "Bearer access-2");
        } else if (c.outcome == "http") {
            ASSERT_FALSE(verified);
            const auto* http = verified.error().as<errors::Http>();
            ASSERT_NE(http, nullptr) << verified.error().display();
            EXPECT_EQ(http->status, 401);
            EXPECT_EQ(http->support_code.size(), 6u);
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().display(), c.outcome);
        }
        EXPECT_EQ(w.http->count(kManifest), c.manifest_gets);
        EXPECT_EQ(w.backend.refreshes, c.refreshes);
    }
}

TEST(FetchRaw, StatusErrors) {
    struct Case {
        const char* name;
        const char* path;
        net::Response response;
        std::uint16_t status;
        std::optional<HttpReason> reason;
        std::optional<std::uint64_t> retry_after;
    };
    // The reason depends on the status and, for a 403, on the message in the body. Retry-After
    // tolerates surrounding spaces and a plus sign, so " +120 " gives 120. The too-large value is
    // 2^64, one more than a 64-bit unsigned integer holds, and it yields no value instead of a
    // wrapped or clamped one.
    const Case cases[] = {
        {"404 on the signature", kSignature, answer(404, "{}"), 404, HttpReason::VersionMissing, std::nullopt},
        {"403 missing launcher permission", kManifest,
         answer(403, R"({"message":"Missing permission 'launcher.beta'"})"), 403, HttpReason::BranchReserved,
         std::nullopt},
        {"403 other", kManifest, answer(403, R"({"message":"Forbidden"})"), 403, std::nullopt, std::nullopt},
        {"503 with retry-after", kManifest, answer(503, "down", {{"Retry-After", " +120 "}}), 503, std::nullopt, 120},
        {"retry-after not a number", kManifest, answer(503, "", {{"Retry-After", "soon"}}), 503, std::nullopt,
         std::nullopt},
        {"retry-after too large", kManifest, answer(429, "", {{"Retry-After", "18446744073709551616"}}), 429,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.http->script(c.path, c.response);
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        ASSERT_FALSE(verified);
        const auto* http = verified.error().as<errors::Http>();
        ASSERT_NE(http, nullptr) << verified.error().display();
        EXPECT_EQ(http->status, c.status);
        EXPECT_EQ(http->reason, c.reason);
        EXPECT_EQ(http->retry_after, c.retry_after);
        // Holds for the 503 and 429 cases too: a failed status is reported at once, without a
        // second try. In the signature case the one manifest request is the successful one before
        // it.
        EXPECT_EQ(w.http->count(kManifest), 1);
    }
}

TEST(FetchRaw, LogsTheBodyDecodedAndCutTo300Characters) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string mark = "\xEF\xBF\xBD";
    const auto repeated = [](std::string_view piece, int times) {
        std::string out;
        for (int k = 0; k < times; ++k) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string body;
        std::string logged;
    };
    // E2 82 is a valid start of a longer sequence and gets one mark, while ED A0 can never start
    // one, so each of the three surrogate bytes gets its own. In the last case 1 + 299 * 4 = 1197
    // bytes make 300 characters, and a cut at 1200 bytes would split the next one. Some literals
    // are split before "b" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"valid text kept", "service en panne", "service en panne"},
        // A sequence cut short is one invalid sequence: one mark, not one per byte.
        {"a sequence cut short", "a\xE2\x82 b", "a" + mark + " b"},
        {"a lone continuation byte and a byte never in UTF-8",
         "a\x80\xFF"
         "b",
         "a" + mark + mark + "b"},
        {"an encoded surrogate",
         "a\xED\xA0\x80"
         "b",
         "a" + mark + mark + mark + "b"},
        {"cut after 300 characters, not bytes", std::string(299, 'x') + "\xC3\xA9\xC3\xA9",
         std::string(299, 'x') + "\xC3\xA9"},
        {"a replaced byte counts as one character", std::string(299, 'x') + "\xFF" + "yz",
         std::string(299, 'x') + mark},
        {"four-byte characters past the first 1200 bytes", "x" + repeated("\xF0\x9F\x8E\xAE", 400),
         "x" + repeated("\xF0\x9F\x8E\xAE", 299)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.http->script(kManifest, answer(500, c.body));
        // Has to exist before the fetch so that it sees the record logged on failure.
        testing::LogCapture logs;
        ASSERT_FALSE(fetch_latest_verified(w.backend, "vellmoor", "stable"));
        const auto failed = logs.with_message("manifest::fetch_raw failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].fields.at("body_short"), c.logged);
    }
}

TEST(FetchRaw, GuardsAndLimits) {
    {
        SCOPED_TRACE("suspended by clock skew: nothing sent");
        World w;
        w.backend.skew = ClockSkewInfo{"ahead", 300, true};
        const auto verified = fetch_latest_verified(w.backend, "vellmoor", "stable");
        ASSERT_FALSE(verified);
        EXPECT_STREQ(verified.error().kind(), "clock_skew");
        // Counts the manifest path only, because the fake's api_get does not look at the skew.
        EXPECT_EQ(w.http->count(kManifest), 0);
    }
    {
        SCOPED_TRACE("no session: no authorization header");
        World w;
        w.backend.token.reset();
        ASSERT_TRUE(fetch_latest_verified(w.backend, "vellmoor", "stable"));
        for (const auto& r : w.http->requests()) EXPECT_FALSE(net::find_header(r.headers, "authorization"));
    }
    {
        SCOPED_TRACE("manifest on another host gets no token");
        World w;
        // Scripted under full URLs because the files live on another host. The fake gives no token
        // for a URL that does not begin with kBase, so the manifest request must go out without
        // the header.
        w.http->script(
            kLatest,
            answer(200,
                   R"({"manifest_url":"https://cdn.example/m.json","manifest_sig_url":"https://cdn.example/m.sig"})"));
        w.http->script("https://cdn.example/m.json", answer(200, w.build.manifest_bytes));
        w.http->script("https://cdn.example/m.sig", answer(200, w.build.signature.plain));
        ASSERT_TRUE(fetch_latest_verified(w.backend, "vellmoor", "stable"));
        const auto requests = w.http->requests();
        EXPECT_FALSE(net::find_header(requests[1].headers, "authorization"));
    }
    {
        SCOPED_TRACE("manifest above the size cap");
        World w;
        FetchLimits limits;
        // One byte below the real size, the smallest excess that must be refused.
        limits.manifest_max_bytes = w.build.manifest_bytes.size() - 1;
        const auto verified = fetch_latest_verified(w.backend, *pinned_signing_key(), "vellmoor", "stable", limits);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().display(), "runtime error: response too large");
    }
    {
        SCOPED_TRACE("tenant that is not one path component");
        World w;
        const auto verified = fetch_latest_verified(w.backend, "..", "stable");
        ASSERT_FALSE(verified);
        // The total is zero, so the name is refused before even the latest record is requested,
        // and ".." never becomes part of a URL path.
        EXPECT_EQ(w.http->requests().size(), 0u);
    }
}

TEST(ManifestFetchVerify, AnswersTheManifestInDeclarationOrder) {
    World w;
    const auto answer_json = manifest_fetch_verify(w.backend, "vellmoor", "stable");
    ASSERT_TRUE(answer_json) << answer_json.error().display();
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer_json->items()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "schema_version", "game",    "version",    "branch",    "released_at",
        "runtime",        "display", "main_class", "jvm_args",  "jvm_args_by_platform",
        "game_args",      "assets",  "client_jar", "libraries", "mods",
        "deletions",      "seeds",   "size_total", "signature"};
    // Vector equality depends on order, so a field that moved fails here just as a missing or
    // additional one does.
    EXPECT_EQ(keys, expected);
    // Two kinds of absence are kept apart: an unset Java runtime appears as an explicit null,
    // while unset deltas leave no key at all.
    EXPECT_TRUE((*answer_json)["runtime"]["java"].is_null());
    EXPECT_FALSE((*answer_json)["client_jar"].contains("deltas"));
    EXPECT_FALSE((*answer_json)["libraries"][0].contains("deltas"));
    EXPECT_EQ((*answer_json)["libraries"][0]["natives"], "natives-linux");
}

}  // namespace
}  // namespace tolvan::manifest
