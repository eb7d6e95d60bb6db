/*
 * Drives the curl-based HTTP client against real TLS servers on loopback and checks what a caller
 * gets back and what the server saw. Most tests script a reply on the fake backend, send a
 * request, then compare the result with the backend's request record, where the remote port tells
 * connections apart. Two small OpenSSL servers cover what needs control of the socket: a handshake
 * broken off midway, and connections dropped partway through an exchange. Deadlines are tested by
 * scaling or moving the injected clock, with replies held on the server until the test releases
 * them. The pinning tests vary the certificate chain, the trusted roots and the pins one against
 * another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/log.hpp"
#include "fake_backend/fake_backend.hpp"
#include "net/http_client.hpp"

namespace tolvan::net {
namespace {

using namespace std::chrono_literals;

// Collects log lines so that a test can count them. Both methods take the mutex, so a line may be
// written on another thread while a test is counting.
struct CapturedLog final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    }
    int count(std::string_view needle) {
        std::lock_guard lock(mutex);
        int n = 0;
        // Adds 1 for a line that contains the needle, however often it occurs there: this counts
        // lines, not occurrences.
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
};

// A failed creation is recorded with its error text here, so the tests can build their client in
// one line.
std::shared_ptr<HttpClient> client_for(const ClientConfig& config, Clock& clock) {
    auto client = make_curl_client(config, clock);
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return client ? *client : nullptr;
}

// The reference points into the error held by `r`, so callers keep the result in a named variable
// for as long as they use it. When `r` is no transport failure, the test is marked as failed and a
// static empty value is returned, which lets the caller's remaining checks run without a dangling
// reference.
const TransportFailure& transport_of(const Result<Response>& r) {
    static const TransportFailure none;
    if (r || !r.error().as<errors::Transport>()) {
        ADD_FAILURE() << "expected a transport failure, got "
                      << (r ? "status " + std::to_string(r->status) : r.error().display());
        return none;
    }
    return r.error().as<errors::Transport>()->failure;
}

// A reply the server holds until the test lets it go: however loaded the
// machine, it cannot reach the client before the client has given up on it.
class HeldReply {
public:
    // The returned function runs on a server thread and blocks there until release(). It captures
    // `this`, so the HeldReply must outlive each reply that uses it. The 60 s cap keeps a server
    // thread from staying blocked for good if no release comes.
    std::function<void()> hold() {
        return [this] {
            std::unique_lock lock(m_mutex);
            // The predicate covers a release that came before the wait began: the flag is already
            // set, so the reply goes straight through.
            m_released.wait_for(lock, 60s, [this] { return m_free; });
        };
    }
    // May be called more than once; TearDown calls it even after a test has done so. The flag is
    // not reset, so after the first release later holds on the same object no longer block.
    void release() {
        {
            // The flag changes under the lock, so a waiter cannot test it, miss the change and
            // then sleep through the notification.
            std::lock_guard lock(m_mutex);
            m_free = true;
        }
        m_released.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_free = false;
};

// The routes send back what they received (agent, credentials, content type, body), so a test can
// read from the answer what the client really sent.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
            res.set_content("bonjour", "text/plain");
        });
        // Answers with the Authorization header it was given. An empty body therefore means that
        // no credentials arrived, which the redirect tests rely on.
        backend.server().Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Authorization"), "text/plain");
        });
        // Redirects to /auth on the host named in the query, so one route serves both the
        // same-host and the other-host redirect.
        backend.server().Get("/away", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", backend.url("/auth", req.get_param_value("host")));
        });
        backend.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
            res.set_content(req.body, "application/octet-stream");
        });
        ASSERT_TRUE(backend.start());
    }
    // The server's threads finish a held reply before the server goes.
    void TearDown() override { held.release(); }

    HeldReply held;  // outlives the backend, whose threads may wait on it
    fake::FakeBackend backend;
    SystemClock clock;
};

TEST_F(HttpClientTest, SendsOverPinnedHttpsAndReusesTheClient) {
    auto client = client_for(backend.client_config(), clock);
    for (int i = 0; i < 3; ++i) {
        auto r = client->send({.url = backend.url("/hello")});
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "bonjour");
        // The server set this header as X-Echo-Agent; finding it in lower case shows that lookup
        // ignores case.
        EXPECT_EQ(r->header("x-echo-agent"), "TolvanLauncher/test");
        EXPECT_FALSE(r->header("Date").value_or("").empty());
    }
    auto posted = client->send({.method = "POST",
                                .url = backend.url("/echo"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = "{\"a\":1}"});
    ASSERT_TRUE(posted.has_value()) << posted.error().display();
    EXPECT_EQ(posted->body, "{\"a\":1}");
    EXPECT_EQ(posted->header("X-Content-Type"), "application/json");

    // For a POST, libcurl adds a form Content-Type of its own unless told otherwise. This request
    // names none, so none may reach the server.
    auto empty = client->send({.method = "POST", .url = backend.url("/echo")});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->header("X-Content-Type"), "");
    // The echo route cannot tell a missing header from an empty one, so the recorded request is
    // checked as well.
    EXPECT_FALSE(backend.requests("POST", "/echo").back().has_header("Content-Type"));
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    auto client = client_for(backend.client_config(), clock);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send({.url = backend.url("/hello")}).has_value());
    const auto requests = backend.requests("GET", "/hello");
    ASSERT_EQ(requests.size(), 5u);
    // The remote port is the client's end of the TCP connection: the same port in all five
    // requests means that one connection carried them.
    for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

// What the end of an install asks of the client: the connections kept for
// later requests go, so the next request opens one of its own, and a
// transfer running meanwhile ends on its connection as if nothing happened.
TEST_F(HttpClientTest, ClosingTheIdleConnectionsLeavesTheRunningTransfers) {
    auto client = client_for(backend.client_config(), clock);
    // Scripted once and held on the server, so this transfer is certain to be under way when the
    // idle connections are closed.
    backend.script_once("GET", "/auth", {.body = "late", .before = held.hold()});
    std::optional<Result<Response>> running;
    // From here to join() no ASSERT may be used: it would return with the thread still joinable,
    // and its destructor would end the whole process.
    std::thread runner([&] { running = client->send({.url = backend.url("/auth")}); });
    bool arrived = false;
    // Waits up to 1000 * 10 ms = 10 s for the request to reach the server. The assignment inside
    // the condition keeps the outcome for the checks after the join.
    for (int i = 0; i < 1000 && !(arrived = backend.count("GET", "/auth") == 1); ++i) std::this_thread::sleep_for(10ms);
    // A connection of its own beside the running one, idle once answered.
    if (arrived && client->send({.url = backend.url("/hello")})) {
        // Reached only once the second request has been answered, so there is one idle connection
        // to close beside the busy one.
        client->close_idle_connections();
        client->close_idle_connections();  // nothing left to close
    }
    // Must come before the join, because the runner's send() returns only after the held reply has
    // gone out.
    held.release();
    runner.join();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(running && running->has_value()) << (running ? running->error().display() : "no answer");
    EXPECT_EQ((*running)->body, "late");
    ASSERT_TRUE(client->send({.url = backend.url("/hello")}).has_value());
    const auto hellos = backend.requests("GET", "/hello");
    ASSERT_EQ(hellos.size(), 2u);
    // A different client port proves that the second request opened a new connection and that the
    // first one was really closed.
    EXPECT_NE(hellos[1].remote_port, hellos[0].remote_port) << "the idle connection was kept";
}

// One thread's requests run on one pooled handle, one after the other: what
// a request set (its verb, body, headers, redirects) never reaches the next.
TEST_F(HttpClientTest, AReusedHandleCarriesNothingToTheNextRequest) {
    // Answers differently if a body arrives, so a body left over from the earlier POST would show
    // in the text.
    backend.server().Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body.empty() ? "deleted" : "deleted with a body", "text/plain");
    });
    auto client = client_for(backend.client_config(), clock);
    // One request with the status and body it must produce. The steps run in order on one thread,
    // and the order matters: each plain GET follows a request that set something else.
    struct Step {
        const char* name;
        Request request;
        std::uint16_t status;
        std::string body;
    };
    // 71,680 bytes: large enough that any part of it carried over into a later request would stand
    // out.
    const std::string posted(70 * 1024, 'p');
    // The followed redirect ends at /auth, which echoes credentials. Its empty body shows that the
    // bearer of the first step is gone. The unfollowed redirect after it expects 302, so the wish
    // to follow must not carry over either.
    const Step steps[] = {
        {"post with a body and headers",
         {.method = "POST",
          .url = backend.url("/echo"),
          .headers = {{"Authorization", "Bearer s3cr3t"}},
          .body = posted},
         200,
         posted},
        {"get after the post", {.url = backend.url("/hello")}, 200, "bonjour"},
        {"head", {.method = "HEAD", .url = backend.url("/hello")}, 200, ""},
        {"get after the head", {.url = backend.url("/hello")}, 200, "bonjour"},
        {"delete", {.method = "DELETE", .url = backend.url("/echo")}, 200, "deleted"},
        {"followed redirect",
         {.url = backend.url("/away?host=" + std::string(test_pki::kApiHost)), .follow_redirects = true},
         200,
         ""},
        {"unfollowed redirect", {.url = backend.url("/away?host=" + std::string(test_pki::kApiHost))}, 302, ""},
        {"get after them all", {.url = backend.url("/hello")}, 200, "bonjour"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto r = client->send(step.request);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, step.status);
        EXPECT_EQ(r->body, step.body);
    }
    const auto gets = backend.requests("GET", "/hello");
    // Three, not four: the backend records the HEAD on the same path under its own verb.
    ASSERT_EQ(gets.size(), 3u);
    for (const auto& get : gets) {
        EXPECT_EQ(get.body, "");
        EXPECT_FALSE(get.has_header("Authorization"));
        // A Content-Length on a GET would mean that the size of the earlier POST body was still
        // set on the handle.
        EXPECT_FALSE(get.has_header("Content-Length"));
    }
    EXPECT_EQ(backend.requests("HEAD", "/hello").size(), 1u);
    // Only the followed redirect gets as far as /auth. A second request there would mean that the
    // last redirect was followed too.
    EXPECT_EQ(backend.requests("GET", "/auth").size(), 1u);
    EXPECT_EQ(backend.requests("POST", "/echo").size(), 1u);
    // The first ones on one connection, hence one handle (the server closes
    // the connection after the DELETE).
    EXPECT_EQ(gets[0].remote_port, backend.requests("POST", "/echo")[0].remote_port);
    EXPECT_EQ(gets[1].remote_port, gets[0].remote_port);
}

// Servers close the connections they keep without a word (a TLS
// close_notify, then the socket): after each answer, or once one has been
// idle for a second. A long series of requests from one thread, hence on one
// pooled handle, lands whatever it finds of its connection; what may change
// something on the server reaches it once.
TEST(KeptConnections, EveryRequestLandsOnServersThatCloseThemSilently) {
    using Closing = fake::FakeBackend::Options::Closing;
    // A way of closing connections together with a rhythm of requests that runs into it.
    struct Case {
        const char* name;
        Closing closing;
        int rounds;
        // Real time between rounds: the server's idle close runs on its clock.
        std::chrono::milliseconds gap;
    };
    // 60 rounds of one step make 300 requests, and 4 rounds of 12 steps make 240. The gap of the
    // second case has to stay above the server's limit of 1 s, or no connection would be found
    // closed.
    const Case cases[] = {
        {"closes after each answer", Closing::AfterEachAnswer, 60, 0ms},
        {"closes connections idle for 1 s", Closing::WhenIdle, 4, 1300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeBackend backend({.closing = c.closing});
        backend.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("bonjour", "text/plain");
        });
        backend.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        backend.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        ASSERT_TRUE(backend.start());
        SystemClock clock;
        auto client = client_for(backend.client_config(), clock);
        int sent = 0;
        int failed = 0;
        int posts = 0;
        // Records a failure without leaving the test, so the whole series runs and the printed
        // totals cover it.
        const auto check = [&](const Result<Response>& r, const char* what) {
            ++sent;
            if (!r) {
                ++failed;
                ADD_FAILURE() << what << " #" << sent << ": " << r.error().display();
            }
        };
        for (int round = 0; round < c.rounds; ++round) {
            if (round > 0) std::this_thread::sleep_for(c.gap);
            // With a gap, 12 steps run back to back so that the connection is in use before it
            // goes idle. Without one, each answer closes the connection anyway and one step per
            // round is enough.
            const int burst = c.gap.count() > 0 ? 12 : 1;
            for (int k = 0; k < burst; ++k) {
                check(client->send({.url = backend.url("/hello")}), "GET");
                check(client->send({.method = "HEAD", .url = backend.url("/hello")}), "HEAD");
                // A new sink and string for each step: a streamed answer delivered twice would
                // read "bonjourbonjour" and fail the comparison below.
                BodySink sink;
                std::string streamed;
                sink.on_data = [&](std::string_view chunk) -> Result<void> {
                    streamed.append(chunk);
                    return {};
                };
                check(client->send_streaming({.url = backend.url("/hello"), .target = TransportTarget::DownloadServer},
                                             sink),
                      "streamed GET");
                EXPECT_EQ(streamed, "bonjour");
                // Each POST gets its own number, so the server's record can show a repeat, a loss
                // or a change of order.
                const std::string body = "post " + std::to_string(posts++);
                check(client->send({.method = "POST", .url = backend.url("/echo"), .body = body}), "POST");
                check(client->send({.method = "PUT", .url = backend.url("/echo"), .body = "put"}), "PUT");
            }
        }
        std::cout << "[ keep-alive ] " << c.name << ": " << sent << " requests, " << failed << " failed\n";
        const auto received = backend.requests("POST", "/echo");
        // Equal counts rule out a POST that was lost or sent twice; the loop below then checks
        // that they arrived in the order sent.
        ASSERT_EQ(received.size(), static_cast<std::size_t>(posts));
        for (std::size_t k = 0; k < received.size(); ++k) EXPECT_EQ(received[k].body, "post " + std::to_string(k));
    }
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnTheSameHostOnly) {
    auto client = client_for(backend.client_config(), clock);
    // `expected` is the Authorization value that /auth should see after the redirect, empty if it
    // must have been dropped.
    struct Case {
        const char* name;
        std::string_view host;
        std::string expected;
    };
    const Case cases[] = {{"same host", test_pki::kApiHost, "Bearer t0k3n"}, {"other host", test_pki::kJavaHost, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first request goes out with the bearer in both cases; only the host in the Location
        // header differs.
        auto r = client->send({.url = backend.url("/away?host=" + std::string(c.host)),
                               .headers = {{"Authorization", "Bearer t0k3n"}},
                               .follow_redirects = true});
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.expected);
        // The final URL names the redirect's host, which shows that the empty body of the
        // other-host case came from that host and not from a redirect that was never followed.
        EXPECT_NE(r->final_url.find(std::string(c.host)), std::string::npos);
    }
    // follow_redirects is off unless asked for: the 302 itself is the answer.
    auto unfollowed = client->send({.url = backend.url("/away?host=java.tolvan.test")});
    ASSERT_TRUE(unfollowed.has_value());
    EXPECT_EQ(unfollowed->status, 302);
}

// Transport errors are kept for exchanges that gave no complete answer. A 503 is a result with its
// headers intact, so the caller can still read Retry-After.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
    backend.script("GET", "/hello", {.status = 503, .body = "down", .headers = {{"Retry-After", "7"}}});
    auto client = client_for(backend.client_config(), clock);
    auto r = client->send({.url = backend.url("/hello")});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("retry-after"), "7");
}

TEST_F(HttpClientTest, ConcurrentRequestsAllSucceed) {
    auto client = client_for(backend.client_config(), clock);
    // The threads only count, and the single check comes after the joins: 12 threads with 4
    // requests each give 48.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 4; ++j)
                if (auto r = client->send({.url = backend.url("/hello")}); r && r->status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 48);
}

TEST_F(HttpClientTest, DeadlinesRunOnTheInjectedClock) {
    // 30 s of the scaled clock pass in 30 ms: a reply held back is "slow".
    SystemClock fast(1000.0);
    auto client = client_for(backend.client_config(), fast);
    backend.script("GET", "/hello", {.body = "late", .before = held.hold()});
    auto r = client->send({.url = backend.url("/hello"), .timeout = 30s});
    EXPECT_EQ(transport_of(r).klass, TransportClass::Slow);

    // At this scale the total timeout lasts 3.6 s of real time and the head timeout 30 ms, so the
    // wait for the head runs out first.
    auto head = client->send({.url = backend.url("/hello"), .timeout = 3600s, .head_timeout = 30s});
    EXPECT_EQ(transport_of(head).klass, TransportClass::Slow);
    // Lets the server threads of the two abandoned requests go before the same path is scripted
    // again.
    held.release();

    // On a clock that does not move, real time spent waiting never counts:
    // a reply 400 ms late arrives within a 30 s deadline however slow the machine.
    ManualClock still;
    auto patient = client_for(backend.client_config(), still);
    // Replaces the held reply. The delay runs in real time on the server, while the client's clock
    // stands still.
    backend.script("GET", "/hello", {.body = "late", .delay = 400ms});
    auto in_time = patient->send({.url = backend.url("/hello"), .timeout = 30s});
    ASSERT_TRUE(in_time.has_value()) << in_time.error().display();
    EXPECT_EQ(in_time->body, "late");
}

TEST_F(HttpClientTest, ManualClockDeadline) {
    ManualClock manual;
    auto client = client_for(backend.client_config(), manual);
    backend.script("GET", "/hello", {.body = "late", .before = held.hold()});
    // The clock may move only once the request has arrived. Moved earlier, it could pass before
    // the deadline was set, and the held reply would then leave the client waiting on a clock that
    // no longer moves.
    std::thread advancer([&] {
        while (backend.count("GET", "/hello") == 0) std::this_thread::sleep_for(1ms);
        // One second past the 30 s timeout, in a single step.
        manual.advance(31s);
    });
    auto r = client->send({.url = backend.url("/hello"), .timeout = 30s});
    advancer.join();
    EXPECT_EQ(transport_of(r).klass, TransportClass::Slow);
}

TEST_F(HttpClientTest, ConnectionCutMidBodyIsCut) {
    // The connection goes after 1000 of the 100,000 bytes, so the client has a valid head and part
    // of the body when it ends.
    backend.script("GET", "/hello", {.body = std::string(100'000, 'x'), .cut_after = 1000});
    auto client = client_for(backend.client_config(), clock);
    auto r = client->send({.url = backend.url("/hello")});
    const auto& failure = transport_of(r);
    EXPECT_EQ(failure.klass, TransportClass::Cut);
    // The request named no target, so this also checks the default one; the refused-connection
    // test sets another.
    EXPECT_EQ(failure.target, TransportTarget::ServiceHost);
}

TEST_F(HttpClientTest, StreamingSinkSeesHeadAndChunksAndCanAbort) {
    backend.script("GET", "/hello", {.body = std::string(300'000, 'y')});
    auto client = client_for(backend.client_config(), clock);
    std::uint16_t seen_status = 0;
    std::size_t bytes = 0;
    // The first function gets the status and headers, the second the body in pieces of whatever
    // size arrives, so only their sum is checked.
    BodySink sink{[&](std::uint16_t status, const Headers&) -> Result<void> {
                      seen_status = status;
                      return {};
                  },
                  [&](std::string_view chunk) -> Result<void> {
                      bytes += chunk.size();
                      return {};
                  }};
    auto r = client->send_streaming({.url = backend.url("/hello")}, sink);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(bytes, 300'000u);
    // What went to the sink is not collected a second time in the response.
    EXPECT_TRUE(r->body.empty());

    // Refuses at the head, so the transfer ends before a body function is needed and null can
    // stand in its place.
    BodySink refusing{[](std::uint16_t, const Headers&) -> Result<void> { return fail(error::runtime("refused")); },
                      nullptr};
    auto refused = client->send_streaming({.url = backend.url("/hello")}, refusing);
    ASSERT_FALSE(refused.has_value());
    // The sink's own error comes back to the caller unchanged, not wrapped as a transport failure.
    EXPECT_EQ(refused.error().as<errors::Runtime>()->text, "refused");

    // The scripted body of 300,000 bytes is far over this limit. The error is a runtime one, since
    // the network did nothing wrong.
    auto too_large = client->send({.url = backend.url("/hello"), .max_body = 1000});
    ASSERT_FALSE(too_large.has_value());
    EXPECT_TRUE(too_large.error().is<errors::Runtime>());
}

// Over TLS the client reads every waiting record at once. The last records
// of a body can then sit in the TLS layer while the socket holds nothing: the
// body must still end without the server closing the connection (it keeps it
// open here), whatever its size against the records, and on a reused
// connection.
TEST_F(HttpClientTest, BodiesEndWithoutWaitingForTheConnectionToClose) {
    // The test sends 2 * 9 = 18 requests, well under 100, and the 300 s outlast it, so the server
    // has no reason of its own to close the connection.
    backend.server().set_keep_alive_timeout(300).set_keep_alive_max_count(100);
    // A TLS record holds at most 16,384 bytes of content, so the sizes sit just below, at and just
    // above that limit, followed by larger bodies that span many records.
    const std::size_t sizes[] = {1, 16383, 16384, 16385, 65536, 100'003, 262'144, 1'048'583, 3'145'735};
    for (const std::size_t size : sizes) {
        std::string body(size, '\0');
        // Gives neighbouring bytes different values and starts each size elsewhere: for 16,384 the
        // body begins 69, 200, 80. The pattern repeats every 251 bytes, which does not divide the
        // record size, so a lost, repeated or swapped record changes the content.
        for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>((k * 131 + size) % 251);
        backend.script("GET", "/body-" + std::to_string(size), {.body = std::move(body)});
    }
    auto client = client_for(backend.client_config(), clock);
    // The second round asks for each size again on the connection that is by then well used.
    for (int round = 0; round < 2; ++round)
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " bytes");
            // The request's deadline (30 s) is far beyond any loaded machine's
            // pause: only a body that never ends meets it.
            auto r = client->send({.url = backend.url("/body-" + std::to_string(size))});
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ASSERT_EQ(r->body.size(), size);
            for (std::size_t k = 0; k < size; ++k)
                ASSERT_EQ(r->body[k], static_cast<char>((k * 131 + size) % 251)) << "byte " << k;
        }
    const auto first = backend.requests("GET", "/body-1");
    const auto last = backend.requests("GET", "/body-3145735");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    // Compares the very first request with the very last one. Equal ports mean that no body had to
    // be ended by closing the connection.
    EXPECT_EQ(first.front().remote_port, last.back().remote_port) << "one connection throughout";
}

TEST_F(HttpClientTest, StopRequestCancels) {
    backend.script("GET", "/hello", {.body = "late", .before = held.hold()});
    auto client = client_for(backend.client_config(), clock);
    std::stop_source stop;
    // Asks for the stop only once the server has the request, so it is a running transfer that
    // gets cancelled and not one that has yet to start.
    std::thread stopper([&] {
        while (backend.count("GET", "/hello") == 0) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    auto r = client->send({.url = backend.url("/hello")}, stop.get_token());
    stopper.join();
    ASSERT_FALSE(r.has_value());
    // Cancellation has an error type of its own, so a caller can tell its own stop from a network
    // failure. The reply is still held at this point; TearDown releases it.
    EXPECT_TRUE(r.error().is<errors::Cancelled>());
}

TEST_F(HttpClientTest, RefusedConnectionIsATransportFailure) {
    // The configuration and the port are read while the backend still runs. After stop() nothing
    // listens on that port, so the connection is refused.
    auto config = backend.client_config();
    const int port = backend.port();
    backend.stop();
    auto client = client_for(config, clock);
    auto r = client->send(
        {.url = "https://127.0.0.1:" + std::to_string(port) + "/hello", .target = TransportTarget::DownloadServer});
    const auto& failure = transport_of(r);
    // The target given in the request must come back in the failure, since it tells the caller
    // which server was out of reach.
    EXPECT_EQ(failure.target, TransportTarget::DownloadServer);
    EXPECT_NE(failure.message.find("tcp connect error"), std::string::npos) << failure.message;
}

// Pinning over real TLS on loopback.
TEST(Pinning, LeafAndIntermediatePinsAreAcceptedOthersRefusedAsIntercepted) {
    fake::FakeBackend backend;
    backend.server().Get("/hello",
                         [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ASSERT_TRUE(backend.start());
    SystemClock clock;
    auto log_sink = std::make_shared<CapturedLog>();
    log::add_sink(log_sink);

    const auto& good = test_pki::trusted();
    const auto& rogue = test_pki::rogue();
    // `api_pin` is the one key pinned for api.tolvan.test, whichever host the URL names.
    struct Case {
        const char* name;
        std::string api_pin;
        std::string url;
        bool accepted;
    };
    // A pin matches if any key on the presented chain has it, so either leaf or intermediate will
    // do. The root is trusted but not sent by the server, so pinning it fails. The last two cases
    // carry a pin that matches nothing and still pass, because their URLs name a host without
    // pins.
    const Case cases[] = {
        {"leaf pin", good.leaf.spki_pin, backend.url("/hello"), true},
        {"intermediate pin", good.intermediate.spki_pin, backend.url("/hello"), true},
        {"no presented key pinned", rogue.leaf.spki_pin, backend.url("/hello"), false},
        {"root key is not presented", good.root.spki_pin, backend.url("/hello"), false},
        {"unpinned host", rogue.leaf.spki_pin, backend.url("/hello", test_pki::kJavaHost), true},
        {"ip address", rogue.leaf.spki_pin, backend.ip_url("/hello"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = backend.client_config();
        // The second entry only begins with the name of the java host. The "unpinned host" case
        // would fail if pins were matched by prefix instead of by the whole name.
        config.pins = {{"api.tolvan.test", {c.api_pin}}, {"java.tolvan.test.invalid", {c.api_pin}}};
        auto client = client_for(config, clock);
        // The sink gathers lines over all the cases, so each case compares with the count from
        // just before its request.
        const int errors_before = log_sink->count("tls.pin_mismatch");
        auto r = client->send({.url = c.url});
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "ok");
        } else {
            const auto& failure = transport_of(r);
            EXPECT_EQ(failure.klass, TransportClass::Intercepted);
            EXPECT_NE(failure.message.find("tls pin mismatch for api.tolvan.test"), std::string::npos)
                << failure.message;
            EXPECT_STREQ(r.error().kind(), "network");
            // Exactly one more line: the mismatch is logged once for the request, not once for
            // each certificate or attempt.
            EXPECT_EQ(log_sink->count("tls.pin_mismatch"), errors_before + 1);
        }
    }
    // The sink was added for the whole program, so it is taken out again before other tests run.
    log::remove_sink(log_sink);
}

TEST(Pinning, UntrustedRootIsRefusedEvenForUnpinnedHosts) {
    // The server presents the rogue chain, while the client's configuration is left as the backend
    // hands it out, without the rogue root added.
    fake::FakeBackend backend({.chain = &test_pki::rogue()});
    ASSERT_TRUE(backend.start());
    SystemClock clock;
    auto client = client_for(backend.client_config(), clock);
    // The pinned host, a host without pins and a bare IP address: ordinary chain validation has to
    // refuse all three, whatever the pins say.
    for (const auto& url : {backend.url("/"), backend.url("/", test_pki::kJavaHost), backend.ip_url("/")}) {
        SCOPED_TRACE(url);
        auto r = client->send({.url = url});
        EXPECT_EQ(transport_of(r).klass, TransportClass::Intercepted);
    }
    // The client gave up during the handshake, so no HTTP request got through.
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST(Pinning, TrustedInterceptorChainFailsOnlyThePinnedHosts) {
    // An interception CA the system trusts: standard validation passes, the pin does not.
    fake::FakeBackend backend({.chain = &test_pki::rogue()});
    ASSERT_TRUE(backend.start());
    SystemClock clock;
    auto config = backend.client_config();
    // Both roots are trusted here, so validation succeeds for the rogue chain and the pins alone
    // decide. Compare the test above, where the root is missing.
    config.extra_ca_pem = test_pki::trusted().root.cert_pem + test_pki::rogue().root.cert_pem;
    auto client = client_for(config, clock);
    auto pinned =
        client->send({.url = backend.url("/", test_pki::kDownloadHost), .target = TransportTarget::DownloadServer});
    const auto& failure = transport_of(pinned);
    EXPECT_EQ(failure.klass, TransportClass::Intercepted);
    EXPECT_EQ(failure.target, TransportTarget::DownloadServer);
    // The same server and the same client, but a host without pins: this request goes through,
    // which shows that the refusal above came from the pin.
    auto other = client->send({.url = backend.url("/", test_pki::kJavaHost)});
    ASSERT_TRUE(other.has_value()) << other.error().display();
    EXPECT_EQ(other->status, 200);
}

TEST(Pinning, GenuineCertificateAppendedToATrustedInterceptorChainIsRefused) {
    // The genuine leaf and intermediate are public: an interceptor whose CA is
    // trusted can send them after its own chain. Only the validated path counts.
    const auto& good = test_pki::trusted();
    const auto& rogue = test_pki::rogue();
    // A certificate of the genuine chain that the server sends although it plays no part in
    // validating its own leaf.
    struct Case {
        const char* name;
        const test_pki::Identity* appended;
    };
    const Case cases[] = {{"genuine leaf appended", &good.leaf}, {"genuine intermediate appended", &good.intermediate}};
    auto log_sink = std::make_shared<CapturedLog>();
    log::add_sink(log_sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rogue chain comes first and is the one that validates; the genuine certificate is
        // merely sent along after it.
        fake::FakeBackend backend({.chain = &rogue, .extra_sent_pem = {c.appended->cert_pem}});
        ASSERT_TRUE(backend.start());
        SystemClock clock;
        auto config = backend.client_config();
        config.extra_ca_pem = good.root.cert_pem + rogue.root.cert_pem;
        // Both genuine keys are pinned, so in each case the appended certificate does carry a
        // pinned key. A check over everything received would accept it.
        config.pins = {{"api.tolvan.test", {good.leaf.spki_pin, good.intermediate.spki_pin}}};
        auto client = client_for(config, clock);
        const int errors_before = log_sink->count("tls.pin_mismatch");
        auto r = client->send({.url = backend.url("/")});
        const auto& failure = transport_of(r);
        EXPECT_EQ(failure.klass, TransportClass::Intercepted);
        EXPECT_NE(failure.message.find("tls pin mismatch for api.tolvan.test"), std::string::npos) << failure.message;
        EXPECT_EQ(log_sink->count("tls.pin_mismatch"), errors_before + 1);
        // No request may reach the server, so the refusal comes before any header or token is
        // sent.
        EXPECT_EQ(backend.requests().size(), 0u);
    }
    log::remove_sink(log_sink);
}

// A TLS server of our own on loopback that presents `chain` to one client and
// tells what the client did: finished the handshake, then sent a request.
class OneHandshakeServer {
public:
    // Sets up the listener and the TLS context completely before the thread starts, since serve()
    // uses both without a lock.
    explicit OneHandshakeServer(const test_pki::Chain& chain) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address carries port 0, so the system picks a free port, and getsockname reads back
        // which one it was.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "loopback listener";
        m_port = ntohs(address.sin_port);
        m_ctx = SSL_CTX_new(TLS_server_method());
        const std::string presented = chain.presented_pem();
        BIO* certs = BIO_new_mem_buf(presented.data(), static_cast<int>(presented.size()));
        // The first certificate in the PEM text is taken as the leaf; the loop below adds those
        // after it as the rest of the chain.
        X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(m_ctx, leaf);
        // SSL_CTX_use_certificate takes a reference of its own, so this one is given back.
        // SSL_CTX_add_extra_chain_cert takes over the object instead, so the loop does not free
        // what it adds.
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr))
            SSL_CTX_add_extra_chain_cert(m_ctx, extra);
        // The loop ends by failing to find another certificate, which leaves an error in OpenSSL's
        // queue. It is cleared so that it is not taken for the result of a later call.
        ERR_clear_error();
        BIO_free(certs);
        BIO* key_bio = BIO_new_mem_buf(chain.leaf.key_pem.data(), static_cast<int>(chain.leaf.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        EVP_PKEY_free(key);
        BIO_free(key_bio);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses the context and the listener until it ends, so it is joined before either is
    // released.
    ~OneHandshakeServer() {
        m_thread.join();
        SSL_CTX_free(m_ctx);
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // Valid once the client's transfer has ended.
    bool handshake_finished() {
        wait_done();
        return m_handshake_finished;
    }
    // Like handshake_finished(), waits for the server thread first: the counter is not atomic and
    // may be read only after m_done was seen under the mutex.
    std::size_t request_bytes() {
        wait_done();
        return m_request_bytes;
    }

private:
    // Gives up after 10 s, so a client that never connects or goes silent cannot keep the thread,
    // and with it the destructor's join, waiting for good.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1;
    }
    // Serves one connection and then ends.
    void serve() {
        if (readable(m_listener)) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            // SSL_accept returns 1 only once the client has completed its side. A client that
            // stops at the certificate leaves this false, and the read loop is skipped.
            m_handshake_finished = SSL_accept(ssl) == 1;
            char buf[512];
            while (m_handshake_finished && readable(fd)) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                m_request_bytes += static_cast<std::size_t>(n);
                // A blank line marks the end of the request's head, which is as much as the tests
                // need to see.
                if (std::string_view(buf, static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos)
                    break;
            }
            SSL_free(ssl);
            ::close(fd);
        }
        // Reached on each way through, also when no client came, so that waiters do not have to
        // sit out their full time.
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }
    // The flag is set under the same mutex, so whoever sees it also sees the final values of the
    // two results written before it.
    void wait_done() {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, 30s, [this] { return m_done; });
    }

    int m_listener = -1;
    int m_port = 0;
    SSL_CTX* m_ctx = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_handshake_finished = false;
    std::size_t m_request_bytes = 0;
    std::thread m_thread;
};

// A TLS server on loopback that keeps its connections: it answers each GET,
// and reads each POST through, counts it as applied, and closes the
// connection without an answer, as a server does that fails just after
// acting on a request. The first GET of "/cut" gets half an answer before
// its connection goes. The first GET of "/hold" waits until the test lets
// it go (`release_hold`), then gets half an answer and its connection goes;
// later ones are held unanswered until the server ends.
class DropsPostsServer {
public:
    // Same order as in OneHandshakeServer: port, certificates, key, and only then the thread that
    // uses them. It always presents the trusted chain, as these tests are about dropped
    // connections and not about trust.
    DropsPostsServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "loopback listener";
        m_port = ntohs(address.sin_port);
        const auto& chain = test_pki::trusted();
        m_ctx = SSL_CTX_new(TLS_server_method());
        const std::string presented = chain.presented_pem();
        BIO* certs = BIO_new_mem_buf(presented.data(), static_cast<int>(presented.size()));
        X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(m_ctx, leaf);
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr))
            SSL_CTX_add_extra_chain_cert(m_ctx, extra);
        ERR_clear_error();
        BIO_free(certs);
        BIO* key_bio = BIO_new_mem_buf(chain.leaf.key_pem.data(), static_cast<int>(chain.leaf.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        EVP_PKEY_free(key);
        BIO_free(key_bio);
        m_thread = std::thread([this] { serve(); });
    }
    ~DropsPostsServer() {
        {
            // The stop flag is set under the hold mutex, so a connection waiting in "/hold" cannot
            // check it, miss the change and sleep on.
            std::lock_guard lock(m_hold_mutex);
            m_stop = true;
            m_hold_cv.notify_all();
        }
        // The accepting thread goes first because it is the one that adds to m_connections. Once
        // it has ended, the list no longer changes and can be walked.
        m_thread.join();
        for (auto& t : m_connections) t.join();
        SSL_CTX_free(m_ctx);
        ::close(m_listener);
    }
    std::string url(std::string_view path) const {
        return "https://" + std::string(test_pki::kApiHost) + ":" + std::to_string(m_port) + std::string(path);
    }
    // Sets no pins and trusts the test root. The resolve entry has curl's form host:port:address
    // and sends the host name to loopback, so the name still fits the certificate.
    ClientConfig client_config() const {
        ClientConfig config;
        config.user_agent = "TolvanLauncher/test";
        config.extra_ca_pem = test_pki::trusted().root.cert_pem;
        config.resolve = {std::string(test_pki::kApiHost) + ":" + std::to_string(m_port) + ":127.0.0.1"};
        return config;
    }
    int posts_applied() const { return m_posts.load(); }
    // Counts each GET of "/cut", also the ones answered in full: 2 means that the client sent it
    // again.
    int cuts() const { return m_cuts.load(); }
    // Waits (really, only long on failure) until `count` GETs of "/hold" came.
    bool wait_for_holds(int count) {
        // The count is tested as "at least", so a GET that came before this call is not missed.
        std::unique_lock lock(m_hold_mutex);
        return m_hold_cv.wait_for(lock, 10s, [&] { return m_holds >= count; });
    }
    // Frees only the first "/hold" request. Later ones look at m_stop alone and wait for the
    // destructor.
    void release_hold() {
        std::lock_guard lock(m_hold_mutex);
        m_hold_released = true;
        m_hold_cv.notify_all();
    }

private:
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // A thread a connection, a bounded number: the test makes a handful.
    void serve() {
        while (m_connections.size() < 16 && !m_stop) {
            // The short wait brings the loop back to its condition every 50 ms, so a stop is
            // noticed even if nobody connects.
            if (!readable(m_listener, 50)) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The connection gets its descriptor by value, and only this thread adds to the list,
            // which therefore needs no lock while the server runs.
            m_connections.emplace_back([this, fd] {
                SSL* ssl = SSL_new(m_ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) serve_connection(ssl, fd);
                // Runs after each way of leaving serve_connection, so the client gets a TLS
                // close_notify before the socket goes.
                SSL_shutdown(ssl);
                SSL_free(ssl);
                ::close(fd);
            });
        }
    }
    // Handles the requests of one connection in turn. Returning is how it drops the connection:
    // the caller shuts it down, whether or not an answer was sent.
    void serve_connection(SSL* ssl, int fd) {
        // Outlives a single request: bytes read beyond the end of one head stay here and begin the
        // next.
        std::string pending;
        char buf[4096];
        while (!m_stop) {
            const auto head_end = pending.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                // Data that OpenSSL has already decrypted does not make the socket readable, so
                // SSL_pending is asked first; poll alone could wait for bytes that are already
                // here. The 200 ms limit lets the loop notice a stop.
                if (SSL_pending(ssl) == 0 && !readable(fd, 200)) {
                    if (m_stop) return;
                    continue;
                }
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (pending.starts_with("POST ")) {
                // Counted as soon as the head is complete. The return then closes the connection
                // with no byte of an answer, so the client cannot know whether the request took
                // effect.
                ++m_posts;
                return;
            }
            // The path is tested first, so other requests leave the counter alone. The second GET
            // of "/cut" finds it at 1 and falls through to the full answer below.
            if (pending.starts_with("GET /cut ") && m_cuts++ == 0) {
                // Promises two bytes and sends one, "o", so the client can tell that the answer is
                // incomplete when the connection closes.
                const std::string_view half = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no";
                SSL_write(ssl, half.data(), static_cast<int>(half.size()));
                return;
            }
            if (pending.starts_with("GET /hold ")) {
                std::unique_lock lock(m_hold_mutex);
                // Decided under the mutex, so exactly one request counts as the first even if two
                // connections ask at the same time.
                const bool first = m_holds++ == 0;
                // Wakes wait_for_holds(), which shares this condition variable with the requests
                // being held; hence notify_all everywhere.
                m_hold_cv.notify_all();
                m_hold_cv.wait(lock, [&] { return m_stop || (first && m_hold_released); });
                // Later requests get here only at the stop and leave without an answer; the first
                // does so too if the server ends before its release.
                if (!first || m_stop) return;
                const std::string_view half = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no";
                SSL_write(ssl, half.data(), static_cast<int>(half.size()));
                return;
            }
            // Removes just the head and its blank line (four characters), since the GETs that come
            // this far have no body.
            pending.erase(0, head_end + 4);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) return;
        }
    }

    int m_listener = -1;
    int m_port = 0;
    SSL_CTX* m_ctx = nullptr;
    // Atomic because the loops read it without the mutex; the waits in "/hold" read it with the
    // mutex held.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_posts{0};
    // GETs of "/cut": the first gets half an answer, then the connection goes.
    std::atomic<int> m_cuts{0};
    std::mutex m_hold_mutex;
    std::condition_variable m_hold_cv;
    // This counter and the flag below are guarded by m_hold_mutex, unlike the atomics above.
    int m_holds = 0;
    bool m_hold_released = false;
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

// A POST the server may have applied before its connection went is never
// sent again, by curl (which resends a request on its own when a kept
// connection dies before any answer) or by the client.
TEST(KeptConnections, APostTheServerMayHaveAppliedIsNotSentTwice) {
    DropsPostsServer server;
    SystemClock clock;
    auto client = client_for(server.client_config(), clock);
    // The GET leaves a kept connection on this thread's handle.
    auto got = client->send({.url = server.url("/hello")});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    auto posted = client->send({.method = "POST", .url = server.url("/api/v1/me/presence"), .body = "{}"});
    // The caller is told of a failure although the server counted the POST. Whether to repeat it
    // is left to the caller, who alone knows if that does harm.
    EXPECT_FALSE(posted.has_value());
    EXPECT_EQ(server.posts_applied(), 1);
    // The next request is unharmed.
    auto again = client->send({.url = server.url("/hello")});
    EXPECT_TRUE(again.has_value()) << again.error().display();
}

// A GET whose kept connection dies under it after a part of the answer
// (curl resends only when nothing came) is sent once more on a new one.
TEST(KeptConnections, AGetCutOnAKeptConnectionIsSentOnceMoreOnANewOne) {
    DropsPostsServer server;
    SystemClock clock;
    auto client = client_for(server.client_config(), clock);
    // Leaves a kept connection for the next request; the case tested is a cut on a reused
    // connection, not on a fresh one.
    ASSERT_TRUE(client->send({.url = server.url("/hello")}).has_value());
    auto cut = client->send({.url = server.url("/cut")});
    ASSERT_TRUE(cut.has_value()) << cut.error().display();
    // The whole body "ok" and not "ook": the byte from the first attempt must be thrown away
    // before the second one is read.
    EXPECT_EQ(cut->body, "ok");
    // One GET that was cut and one that was answered in full.
    EXPECT_EQ(server.cuts(), 2);
}

// The same cut under a caller's sink, which had the head and a part of the
// body: sent again, the sink would get the head and the body twice. The
// transfer fails instead, and the server sees the GET once.
TEST(KeptConnections, AGetCutAfterItsHeadReachedTheSinkIsNotSentAgain) {
    DropsPostsServer server;
    SystemClock clock;
    auto client = client_for(server.client_config(), clock);
    ASSERT_TRUE(client->send({.url = server.url("/hello")}).has_value());
    int heads = 0;
    std::string body;
    // Counts heads and joins the chunks, so a second attempt would show as two heads and as more
    // text than the single "o" that was sent.
    BodySink sink{[&](std::uint16_t, const Headers&) -> Result<void> {
                      ++heads;
                      return {};
                  },
                  [&](std::string_view chunk) -> Result<void> {
                      body += chunk;
                      return {};
                  }};
    auto cut = client->send_streaming({.url = server.url("/cut")}, sink);
    EXPECT_FALSE(cut.has_value()) << "the cut answer passed for whole";
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(body, "o");
    EXPECT_EQ(server.cuts(), 1) << "the GET was sent again";
}

// The GET sent once more after its kept connection died is held to the
// first attempt's deadline: 9 s went on the first, so the second gives up
// 1 s later, not 10 s later.
TEST(KeptConnections, AGetSentOnceMoreKeepsTheFirstAttemptsDeadline) {
    DropsPostsServer server;
    // Stands still unless moved, so the seconds spent on each attempt are exactly those given
    // below, however long the machine takes.
    ManualClock clock;
    auto client = client_for(server.client_config(), clock);
    ASSERT_TRUE(client->send({.url = server.url("/hello"), .timeout = 10s}).has_value());
    // Runs on a thread of its own, because send() blocks while this one moves the clock and
    // releases the server.
    auto held =
        std::async(std::launch::async, [&] { return client->send({.url = server.url("/hold"), .timeout = 10s}); });
    // The first attempt must have begun at 0 s before the clock moves, or the 9 s would not count
    // against its deadline.
    ASSERT_TRUE(server.wait_for_holds(1));
    clock.advance(9s);
    server.release_hold();
    // The second GET arrives at 9 s on the clock, with 1 s left of the first attempt's 10 s.
    ASSERT_TRUE(server.wait_for_holds(2)) << "the cut GET was not sent once more";
    // Brings the clock to 11 s: past the shared deadline at 10 s, but well before 19 s, where a
    // fresh timeout for the second attempt would end.
    clock.advance(2s);
    const bool ended = held.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the second attempt outlived the first one's deadline";
    // If the second attempt was given a deadline of its own, this moves past it too, so get()
    // below returns and the test fails instead of hanging.
    if (!ended) clock.advance(60s);
    const auto result = held.get();
    EXPECT_EQ(transport_of(result).klass, TransportClass::Slow);
}

// An interceptor whose CA the machine trusts presents a certificate of
// another key for the pinned host: the client breaks the handshake off there
// (the interceptor never has a finished session to read a request from) and
// the transfer fails as intercepted.
TEST(Pinning, AnotherKeyOnThePinnedHostBreaksTheHandshakeOffAsIntercepted) {
    const auto& good = test_pki::trusted();
    OneHandshakeServer interceptor(test_pki::rogue());
    SystemClock clock;
    ClientConfig config;
    config.user_agent = "TolvanLauncher/test";
    // The rogue root is trusted as well, so chain validation passes and only the pin stands in the
    // way.
    config.extra_ca_pem = good.root.cert_pem + test_pki::rogue().root.cert_pem;
    config.pins = {{std::string(test_pki::kApiHost), {good.leaf.spki_pin, good.intermediate.spki_pin}}};
    // Sends the pinned name to the interceptor's loopback port. The URL keeps the real host name,
    // by which the pins are looked up.
    config.resolve = {std::string(test_pki::kApiHost) + ":" + std::to_string(interceptor.port()) + ":127.0.0.1"};
    auto client = client_for(config, clock);
    auto r = client->send({.url = "https://" + std::string(test_pki::kApiHost) + ":" +
                                  std::to_string(interceptor.port()) + "/api/v1/me"});
    const auto& failure = transport_of(r);
    EXPECT_EQ(failure.klass, TransportClass::Intercepted);
    EXPECT_NE(failure.message.find("tls pin mismatch for api.tolvan.test"), std::string::npos) << failure.message;
    // The fake backend could only show that no request came. This server also shows that the TLS
    // session itself was never completed, and the call waits until its thread has recorded the
    // outcome.
    EXPECT_FALSE(interceptor.handshake_finished()) << "the client finished a handshake with the interceptor";
    EXPECT_EQ(interceptor.request_bytes(), 0u);
}

}  // namespace
}  // namespace tolvan::net
