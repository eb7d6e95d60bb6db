/*
 * Uploads images with ipc::chat_upload_image on a signed-in ApiState and checks both what is sent
 * and what is answered. Requests pass through a recording wrapper around the curl client to the
 * scripted fake backend. A test scripts the answer it needs, uploads, then reads the backend's log
 * for headers and counts, or the recorder for the exact body. The cases fix the form of the
 * multipart request, how status and body become a value or an error, and which uploads must not be
 * repeated or sent.
 */
#include <gtest/gtest.h>

#include <regex>

#include "auth_fixture.hpp"
#include "ipc/chat_upload.hpp"

namespace tolvan::auth::testing {
namespace {

constexpr const char* kPath = "/api/v1/me/chat/uploads";

// Forwards to the real client and keeps every request as it was handed over,
// so the body's bytes can be compared exactly (the test server parses
// multipart bodies and keeps only their parts).
struct RecordingClient final : net::HttpClient {
    // Must be filled before the first request: send and send_streaming use it without a check.
    // SetUp does so before it builds the ApiState.
    std::shared_ptr<net::HttpClient> inner;
    std::mutex mutex;
    std::vector<net::Request> sent;
    Result<net::Response> send(const net::Request& request, std::stop_token stop) override {
        {
            // The lock covers the copy alone and is released before the request is forwarded, so a
            // slow answer does not hold up recording on another thread.
            std::lock_guard lock(mutex);
            sent.push_back(request);
        }
        return inner->send(request, stop);
    }
    // Streamed requests are forwarded without being kept, so the size of sent counts plain sends
    // only.
    Result<net::Response> send_streaming(const net::Request& request, net::BodySink& sink,
                                         std::stop_token stop) override {
        return inner->send_streaming(request, sink, stop);
    }
};

class ChatUpload : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        auto curl = net::make_curl_client(backend.client_config(), clock);
        ASSERT_TRUE(curl.has_value()) << curl.error().display();
        recorder->inner = *curl;
        // Takes the place of the ApiState the base fixture made, with a new SessionCell. The
        // session is therefore set after this line; set earlier, it would land in the cell that is
        // dropped here.
        api = std::make_shared<api::ApiState>(config, std::make_shared<api::SessionCell>(), recorder,
                                              api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        api::set_session(api->session(), issued_session(3'600'000));
    }
    std::shared_ptr<RecordingClient> recorder = std::make_shared<RecordingClient>();
    Result<nlohmann::ordered_json> upload(std::string_view content, std::string_view mime = "image/png",
                                          std::string_view filename = "capture d'\u00e9cran.png") {
        // Copied by length, so a NUL inside the content reaches the upload.
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        return ipc::chat_upload_image(*api, bytes, mime, filename);
    }
    // Answers an empty string when the prefix is missing, which then fails the pattern check or
    // the comparison of two boundaries.
    std::string boundary_of(const fake::LoggedRequest& request) {
        const std::string type = request.header("Content-Type");
        const std::string prefix = "multipart/form-data; boundary=";
        if (!type.starts_with(prefix)) return {};
        return type.substr(prefix.size());
    }
};

TEST_F(ChatUpload, PostsOneMultipartPartWithTheBearerAndAnswersData) {
    backend.script("POST", kPath,
                   {.status = 201, .body = R"({"data":{"url":"https://cdn.tolvan.test/a.png","width":3,"height":2}})"});
    // The length keeps the final NUL: built from the pointer alone, the string would stop after
    // four bytes.
    auto r = upload(std::string("\x89PNG\0", 5));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->dump(), R"({"url":"https://cdn.tolvan.test/a.png","width":3,"height":2})");

    const auto sent = backend.requests("POST", kPath);
    ASSERT_EQ(sent.size(), 1u);
    const std::string boundary = boundary_of(sent[0]);
    // regex_match covers the whole value, so quotes or a further parameter after the boundary
    // would fail too. The 26 characters are digits and capitals without I, L, O and U.
    EXPECT_TRUE(std::regex_match(boundary, std::regex("tolvan-[0-9A-HJKMNP-TV-Z]{26}"))) << boundary;
    EXPECT_TRUE(sent[0].header("Authorization").starts_with("Bearer ")) << sent[0].header("Authorization");
    const std::vector<std::uint8_t> content{0x89, 'P', 'N', 'G', 0};
    // The boundary differs from call to call, so the expected body is built from the one in the
    // header. Equality shows that header and body carry the same boundary.
    auto expected = ipc::chat_upload_body(boundary, "image/png", "capture d'\u00e9cran.png", content);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(recorder->sent.size(), 1u);
    EXPECT_EQ(recorder->sent[0].body, *expected);
    EXPECT_EQ(recorder->sent[0].method, "POST");
}

TEST_F(ChatUpload, AnswersAndFailuresByStatusAndBody) {
    // 441 characters: 27 of opening markup, 400 x and 14 of closing markup, so the first 200 end
    // inside the run of x.
    const std::string page = "<!DOCTYPE html><html><body>" + std::string(400, 'x') + "</body></html>";
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* kind;      // nullptr: success
        std::string expected;  // the answer's JSON, or the error's display
    };
    const Case cases[] = {
        {"2xx array answered whole", 200, R"([1,{"data":2}])", nullptr, R"([1,{"data":2}])"},
        {"data of any type", 200, R"({"data":null,"other":1})", nullptr, "null"},
        {"object without data answered whole", 201, R"({"url":"u"})", nullptr, R"({"url":"u"})"},
        {"413 HTML page cut to 200 characters", 413, page, "network",
         "upload: 413 Payload Too Large \u2014 " + page.substr(0, 200)},
        {"invalid UTF-8 replaced", 502, "\xff\xfe ok", "network", "upload: 502 Bad Gateway \u2014 \ufffd\ufffd ok"},
        {"empty 200 is not null", 200, "", "json", ""},
        {"2xx not JSON", 200, "<html>", "json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent as text/html even for the JSON rows: the result depends on the status and the body,
        // not on the declared type.
        backend.script_once("POST", kPath, {.status = c.status, .body = c.body, .content_type = "text/html"});
        auto r = upload("img");
        if (!c.kind) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->dump(), c.expected);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_STREQ(r.error().kind(), c.kind);
        // An empty expectation on a failing row means that the kind of error is all that is
        // checked.
        if (!c.expected.empty()) {
            EXPECT_NE(r.error().display().find(c.expected), std::string::npos) << r.error().display();
        }
    }
}

TEST_F(ChatUpload, A401IsNotRetriedAfterARefresh) {
    backend.unauthorized_once("POST", kPath);
    auto r = upload("img");
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().kind(), "network");
    EXPECT_NE(r.error().display().find("upload: 401 Unauthorized \u2014 "), std::string::npos) << r.error().display();
    // One POST and no token request: the 401 comes back as an ordinary network error.
    EXPECT_EQ(backend.count("POST", kPath), 1u);
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 0u);
}

TEST_F(ChatUpload, CallsInTheSameMillisecondGetDifferentBoundaries) {
    backend.script("POST", kPath, {.status = 200, .body = "{}"});
    // The manual clock does not move: both calls see the same millisecond.
    ASSERT_TRUE(upload("a").has_value());
    ASSERT_TRUE(upload("b").has_value());
    const auto sent = backend.requests("POST", kPath);
    ASSERT_EQ(sent.size(), 2u);
    const auto first = boundary_of(sent[0]), second = boundary_of(sent[1]);
    EXPECT_NE(first, second);
    // 17 is the 7 characters of the prefix and the first 10 of the 26 that follow; the other 16
    // must make the difference.
    EXPECT_EQ(first.substr(0, 17), second.substr(0, 17));  // "tolvan-" and the same time
}

TEST_F(ChatUpload, AMediaTypeWithALineBreakSendsNothing) {
    // The CR LF would end the part's type line and begin another header, so the call has to fail
    // before anything is sent.
    auto r = upload("img", "image/png\r\nX-Evil: 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(backend.count("POST", kPath), 0u);
}

}  // namespace
}  // namespace tolvan::auth::testing
