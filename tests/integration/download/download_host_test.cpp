// The downloader against the fake file host over real HTTPS on loopback.
// Transfers run on the real clock; the head and chunk deadlines are tested on
// a clock the test moves once the transfer is seen stuck, so a slow machine
// (or a sanitizer build) cannot make them fire early.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "download/download.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/fake_file_host.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/files/files.hpp"

namespace tolvan::download {
namespace {

using testing::read_file;
using testing::write_file;

using namespace std::chrono_literals;
using Kind = fake::FileFault::Kind;

// The generator's output is fixed by the C++ standard, so the same size and seed give the same
// bytes on every run. Each character keeps the low 8 bits of one output, which makes a shifted or
// doubled stretch of the file show up in its hash.
std::string content(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// SetUp serves one file, libs/a.jar, from the host through the backend's HTTPS server and builds a
// client for it. Each test then calls make() for a Downloader, sets a fault on the host if it
// needs one, fetches into dest, and checks the result, the files left in dir and the requests the
// host recorded. Members are destroyed in reverse order of declaration, so their order here
// matters.
struct HostFixture : ::testing::Test {
    // The host outlives the server that calls it.
    fake::FakeFileHost host;
    fake::FakeBackend backend;
    SystemClock real;
    std::shared_ptr<net::HttpClient> http;
    fs::path dir;
    // At 300000 bytes the file is longer than every cut, stall and resume point used below, so a
    // partial file is a true prefix of it.
    const std::string body = content(300000, 1);
    // Must stay below body: members are initialized in declaration order and this one reads it.
    const std::string hash = sha256_hex(body);
    fs::path dest;

    // The host's routes are mounted before the server starts, so no request can arrive ahead of
    // them. The token allowed here is the default token of make(), so a downloader made without
    // arguments is accepted.
    void SetUp() override {
        host.mount(backend.server());
        ASSERT_TRUE(backend.start());
        host.allow_token("tok");
        host.add_file("libs/a.jar", body);
        auto client = net::make_curl_client(backend.client_config(), real);
        ASSERT_TRUE(client);
        http = *client;
        // The process id and a random number keep test processes that run side by side out of each
        // other's files. Only the name is chosen here; the directory is not created.
        dir = fs::temp_directory_path() /
              ("tolvan-dlhost-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        dest = dir / "libs" / "a.jar";
    }
    // Held requests are let go first, so that no handler is still waiting when the server is
    // destroyed after this. remove_all accepts a directory that was never created.
    void TearDown() override {
        host.release_stalls();
        fs::remove_all(dir);
    }

    // The returned function reads http when it is called, so renewals go through whatever client
    // the test has put there by then. It captures this and must not outlive the fixture. Only a
    // failed send becomes an error here; any answer is handed on as its body for the downloader to
    // read.
    RenewRequest renewer() {
        return [this](std::string_view path) -> Result<std::string> {
            net::Request request;
            request.method = "POST";
            request.url = backend.url(path, test_pki::kApiHost);
            auto response = http->send(request);
            if (!response) return fail(std::move(response.error()));
            return response->body;
        };
    }
    // The downloader is given the client that http holds at this moment, so a test that wants
    // another client must assign http before calling this. The clock is passed by reference and
    // has to outlive the downloader. The default expiry lies far enough ahead that no test renews
    // its token unless it passes an expiry of its own.
    std::unique_ptr<Downloader> make(Clock& clock, std::string token = "tok",
                                     std::string expiry = "2100-01-01T00:00:00Z", std::string base = "") {
        DownloaderSettings settings;
        // Both names count as hosts that may receive the token. The redirect test depends on this:
        // the host it is sent on to is in the list, so the list alone cannot explain a dropped
        // bearer.
        settings.token_hosts = {std::string(test_pki::kDownloadHost), std::string(test_pki::kApiHost)};
        if (base.empty()) base = backend.url("/files/", test_pki::kDownloadHost);
        return std::make_unique<Downloader>(http, renewer(), base, std::move(token), expiry,
                                            backend.url("/api/v1/games/t/branches/c/download-token"), clock, settings);
    }
    // The bytes received so far, kept beside dest. Their count is the offset at which the next
    // attempt resumes.
    fs::path part() const { return dir / "libs" / "a.jar.part"; }
    // Holds the hash the partial file was started for. Tests that plant a partial file write this
    // too, so that the downloader takes the bytes as belonging to the file it is asked for.
    fs::path marker() const { return dir / "libs" / "a.jar.part.expected_sha256"; }
};

// Two separate fetch calls share nothing but the files on disk and the downloader. The first
// leaves 100000 of 300000 bytes and the marker; the second has to pick them up from there.
TEST_F(HostFixture, ResumesACutTransferWithARange) {
    auto d = make(real);
    host.set_fault("libs/a.jar", {.kind = Kind::CutAfter, .bytes = 100000, .times = 1});
    const auto first = d->fetch("libs/a.jar", dest, hash);
    ASSERT_FALSE(first);
    // A cut connection is a transport error, not a checksum mismatch, so the bytes are kept rather
    // than thrown away.
    EXPECT_TRUE(first.error().is<errors::Transport>()) << first.error().display();
    EXPECT_EQ(fs::file_size(part()), 100000u);
    EXPECT_EQ(read_file(marker()), hash);
    ASSERT_TRUE(d->fetch("libs/a.jar", dest, hash));
    EXPECT_EQ(read_file(dest), body);
    const auto requests = host.requests("libs/a.jar");
    ASSERT_EQ(requests.size(), 2u);
    // The kept bytes are offsets 0 to 99999, so the first one still wanted is 100000.
    EXPECT_EQ(requests[1].range, "bytes=100000-");
    // 206 shows that the host sent only the rest. A 200 would also end in a correct file, but with
    // the whole body sent again.
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[0].authorization, "Bearer tok");
}

// The same resume as above, driven by the retry loop inside one fetch_to_file call. The instant
// clock lets the waits between attempts pass without real time.
TEST_F(HostFixture, RetryLoopResumesInOneCall) {
    fake::InstantClock waits;
    auto d = make(waits);
    // The cut counts the bytes of each answer, not the offset in the file: 70000 arrive, then
    // 70000 more from offset 70000, and the third answer brings the last 160000 from offset
    // 140000.
    host.set_fault("libs/a.jar", {.kind = Kind::CutAfter, .bytes = 70000, .times = 2});
    ASSERT_TRUE(fetch_to_file(*d, "libs/a.jar", dest, hash, {}, 3));
    EXPECT_EQ(read_file(dest), body);
    const auto requests = host.requests("libs/a.jar");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].range, "bytes=70000-");
    EXPECT_EQ(requests[2].range, "bytes=140000-");
}

// An earlier run may have received everything and ended before the rename. With the server
// stopped, any request would fail, so success means the partial file was checked and promoted from
// disk alone.
TEST_F(HostFixture, CompletePartIsPromotedWithTheServerDown) {
    write_file(part(), body);
    write_file(marker(), hash);
    backend.stop();
    auto d = make(real);
    ASSERT_TRUE(d->fetch("libs/a.jar", dest, hash));
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(host.request_count(), 0u);
}

// A server may answer a range request with 200 and the full file. Appending that to the 5000 bytes
// already kept would give 305000 bytes and a wrong hash, so the partial file has to be started
// over.
TEST_F(HostFixture, WholeFileAnswerToARangeRestarts) {
    write_file(part(), body.substr(0, 5000));
    write_file(marker(), hash);
    host.set_fault("libs/a.jar", {.kind = Kind::IgnoreRange});
    auto d = make(real);
    ASSERT_TRUE(d->fetch("libs/a.jar", dest, hash));
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(host.requests("libs/a.jar").at(0).status, 200);
}

// The host answers the range from another offset than the one asked for, so the joined file has
// the wrong content and only the hash can tell.
TEST_F(HostFixture, WrongOffsetEndsInAChecksumMismatch) {
    write_file(part(), body.substr(0, 5000));
    write_file(marker(), hash);
    host.set_fault("libs/a.jar", {.kind = Kind::WrongOffset, .bytes = 10});
    auto d = make(real);
    const auto result = d->fetch("libs/a.jar", dest, hash);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<errors::ChecksumMismatch>()) << result.error().display();
    // Both files go after a mismatch. If they stayed, the next attempt would resume on top of the
    // same bad bytes and fail again.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(marker()));
}

// Each case brings the transfer to a standstill, moves the clock to one second before the deadline
// and expects it still running, then adds the last second and expects it to end. That pins the
// limit from both sides: 59 s + 1 s for a chunk, 179 s + 1 s for the head.
TEST_F(HostFixture, StallAndSlowHeadDeadlines) {
    struct Case {
        const char* name;
        fake::FileFault fault;
        std::chrono::seconds short_of_deadline;
        std::string message;
        // Bytes that reach the downloader before the host holds the request. It is both the point
        // the test waits for and the size expected of the partial file.
        std::uint64_t kept;
    };
    const Case cases[] = {
        {"stall after 1000 bytes",
         {.kind = Kind::Stall, .bytes = 1000},
         59s,
         "chunk read timeout libs/a.jar (60s)",
         1000},
        {"head never comes", {.kind = Kind::SlowHead}, 179s, "timeout send libs/a.jar (180s)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client and the downloader share this clock, since both are built from it below. Each
        // case has its own, so time moved in one does not count in the next.
        ManualClock clock;
        auto client = net::make_curl_client(backend.client_config(), clock);
        ASSERT_TRUE(client);
        http = *client;
        auto d = make(clock);
        host.set_fault("libs/a.jar", c.fault);
        std::atomic<std::uint64_t> received{0};
        auto running = std::async(std::launch::async, [&] {
            // The callback runs on another thread than the loop that polls the count, hence the
            // atomic.
            return d->fetch("libs/a.jar", dest, hash, {}, [&](std::uint64_t n) { received = n; });
        });
        // Held by the host with every byte it sends taken in: only the deadline can end it.
        for (int k = 0; k < 20000 && (host.held() < 1 || received.load() < c.kept); ++k)
            std::this_thread::sleep_for(1ms);
        // The loop above gives up after 20000 rounds of 1 ms, so this tells a transfer that really
        // is held from one that never got there.
        ASSERT_EQ(host.held(), 1);
        // Taken before the clock moves, so that the wait below asks for reads beyond this count.
        const auto read = clock.reads();
        clock.advance(c.short_of_deadline);
        // Read twice since: the transfer has checked its deadlines at the new time and gone on.
        EXPECT_TRUE(clock.wait_for_reads(read + 2)) << "the transfer stopped reading the clock";
        EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "ended before its deadline";
        clock.advance(1s);
        // These 60 s are real time and only a cap for a slow machine. The deadline itself has
        // already passed on the manual clock.
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the deadline did not end the transfer";
        const auto result = running.get();
        // Lets the host's handler finish, so that the next case does not count this request among
        // the held ones.
        host.release_stalls();
        ASSERT_FALSE(result);
        const auto* transport = result.error().as<errors::Transport>();
        ASSERT_NE(transport, nullptr) << result.error().display();
        EXPECT_EQ(transport->failure.klass, TransportClass::Stalled);
        EXPECT_EQ(transport->failure.target, TransportTarget::DownloadServer);
        EXPECT_EQ(transport->failure.message, c.message);
        // The head case receives no body, and file_size throws for a file that does not exist, so
        // the size is checked only where bytes were kept.
        if (c.kept) {
            EXPECT_EQ(fs::file_size(part()), c.kept);
        }
        // Clears the partial file and its marker. Left in place, they would turn the next case's
        // request into a resume from offset 1000.
        fs::remove_all(dir);
    }
}

// A host that trickles a byte every 20 s keeps the chunk deadline from ever
// passing; under the speed floor the attempt is given up once a window has
// passed, and the partial file keeps what came for the next attempt.
TEST_F(HostFixture, ATrickleBelowTheSpeedFloorIsGivenUpAfterOneWindow) {
    ManualClock clock;
    auto client = net::make_curl_client(backend.client_config(), clock);
    ASSERT_TRUE(client);
    http = *client;
    auto d = make(clock);
    const auto floor = d->settings().speed_floor;
    // The host sends 1000 bytes and then holds the request; each release_stalls below lets one
    // more byte through.
    host.set_fault("libs/a.jar", {.kind = Kind::Trickle, .bytes = 1000});
    std::atomic<std::uint64_t> received{0};
    auto running = std::async(std::launch::async, [&] {
        return d->fetch("libs/a.jar", dest, hash, {}, [&](std::uint64_t n) { received = n; });
    });
    // Every byte taken in, then 20 s more.
    const auto after_byte = [&](std::uint64_t expected) {
        // Waits on the byte count as well as on the hold, because the count is what tells the hold
        // after one byte from the hold after the next. The read count is taken before the clock
        // moves and returned for wait_for_reads.
        for (int k = 0; k < 20000 && (host.held() < 1 || received.load() < expected); ++k)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(received.load(), expected);
        const auto read = clock.reads();
        clock.advance(20s);
        return read;
    };
    // The steps below are worked out for this window: three advances of 20 s reach it exactly, two
    // do not.
    ASSERT_EQ(floor.window, 60s);
    std::uint64_t expected = 1000;
    // At 20 s and at 40 s the transfer must still be running. The byte released after each advance
    // also restarts the 60 s chunk deadline, so only the speed floor can end the transfer at 60 s.
    for (int step = 0; step < 2; ++step) {
        const auto read = after_byte(expected);
        // Read twice since: the transfer has checked its deadlines at the new time and gone on.
        EXPECT_TRUE(clock.wait_for_reads(read + 2)) << "the transfer stopped reading the clock";
        EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "ended before a window had passed";
        host.release_stalls();
        ++expected;
    }
    after_byte(expected);  // 60 s since the head: a window with fewer bytes than the floor
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the trickle held the transfer past its window";
    const auto result = running.get();
    host.release_stalls();
    ASSERT_FALSE(result);
    const auto* transport = result.error().as<errors::Transport>();
    ASSERT_NE(transport, nullptr) << result.error().display();
    EXPECT_EQ(transport->failure.klass, TransportClass::Stalled);
    EXPECT_EQ(transport->failure.message, "transfer too slow libs/a.jar (under 16384 bytes in 60s)");
    // 1000 bytes and two single ones make 1002, far under the floor of 16384, and all of them stay
    // for a resume.
    EXPECT_EQ(fs::file_size(part()), expected);
}

// The host answers an empty token with 401 and an unknown one with 403. Both must come out as the
// same kind of error while the status stays readable.
TEST_F(HostFixture, RefusedTokensAreDownloadRefused) {
    for (const char* token : {"", "wrong"}) {
        SCOPED_TRACE(token);
        auto d = make(real, token);
        const auto result = d->fetch("libs/a.jar", dest, hash);
        ASSERT_FALSE(result);
        const auto* refused = result.error().as<errors::Http>();
        ASSERT_NE(refused, nullptr) << result.error().display();
        EXPECT_EQ(refused->status, std::string(token).empty() ? 401 : 403);
        EXPECT_STREQ(result.error().kind(), "download_refused");
    }
}

// The base URL names the server by its IP address, which is not in token_hosts. The request is
// still sent, as the recorded one shows, but without the bearer, and the host then refuses it.
TEST_F(HostFixture, TokenNeverGoesToAnUnconfiguredHost) {
    auto d = make(real, "tok", "2100-01-01T00:00:00Z", backend.ip_url("/files/"));
    EXPECT_FALSE(d->fetch("libs/a.jar", dest, hash));
    EXPECT_EQ(host.requests("libs/a.jar").at(0).authorization, "");
}

// A host that answers a file with an endless body fills no disk: the
// transfer stops once past the file's size, saying so (file_too_large), and
// no partial file stays. A part longer than the file, left by an earlier run,
// is dropped rather than continued.
TEST_F(HostFixture, AnEndlessBodyStopsPastTheFilesSize) {
    // 512 << 20 is 536870912 bytes, so a transfer that ran to the end would stand out clearly
    // against a file of 300000.
    host.set_fault("libs/a.jar", {.kind = Kind::Endless, .bytes = std::size_t{512} << 20});
    auto d = make(real);
    std::uint64_t most_written = 0;
    // Keeps the highest count reported, so a later, lower report cannot hide that too much was
    // written.
    const ProgressFn progress = [&](std::uint64_t bytes) { most_written = std::max(most_written, bytes); };
    // The last argument is the file's expected size, and it is what gives the transfer a point to
    // stop at.
    const auto result = d->fetch("libs/a.jar", dest, hash, {}, progress, FetchInto::File, body.size());
    ASSERT_FALSE(result);
    EXPECT_TRUE(download::is_file_too_large(result.error())) << result.error().display();
    EXPECT_NE(result.error().display().find("libs/a.jar"), std::string::npos) << result.error().display();
    EXPECT_LE(most_written, body.size());
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(dest));
    std::cout << "[ endless body ] file of " << body.size() << " bytes: " << most_written
              << " bytes written, the host had handed " << host.endless_sent()
              << " bytes to the connection when the transfer stopped\n";
    // The host may have handed over more than was written, since bytes wait in buffers along the
    // connection. 16 MiB is allowed for that: 300000 + 16777216 = 17077216 bytes, a small part of
    // the 512 MiB on offer.
    EXPECT_LT(host.endless_sent(), body.size() + (std::size_t{16} << 20));

    host.clear_fault("libs/a.jar");
    // 300100 bytes for a file of 300000, with a matching marker. Only the length shows that this
    // part cannot be continued.
    write_file(part(), std::string(body.size() + 100, 'x'));
    write_file(marker(), hash);
    ASSERT_TRUE(d->fetch("libs/a.jar", dest, hash, {}, {}, FetchInto::File, body.size()));
    EXPECT_EQ(read_file(dest), body);
    // An empty range means the file was asked for from its start, not from offset 300100.
    EXPECT_EQ(host.requests("libs/a.jar").back().range, "");
}

// Files moved elsewhere: "/moved/<how>/<path>" answers 302 to the file on
// the same origin ("same"), on another host ("other"), or on a plain-http
// host that serves it to anyone ("plain").
struct RedirectFixture : HostFixture {
    // It asks for no token, so a redirect that was followed would succeed. The refusal in the test
    // can then only come from the client's side. Declared before the server that calls it, as in
    // the base fixture.
    fake::FakeFileHost plain_host{{.require_token = false}};
    fake::FakeBackend plain{{.chain = nullptr}};

    // The redirect route and the plain server are set up first, because the base SetUp starts the
    // backend.
    void SetUp() override {
        plain_host.mount(plain.server());
        plain_host.allow_token("tok");
        plain_host.add_file("libs/a.jar", body);
        ASSERT_TRUE(plain.start());
        backend.server().Get("/moved/([a-z]+)/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string how = req.matches[1];
            const std::string file = "/files/" + std::string(req.matches[2]);
            res.status = 302;
            // A Location without scheme and host is resolved against the request's own URL, so
            // this one stays on the same origin.
            if (how == "same") res.set_header("Location", file);
            else if (how == "other") res.set_header("Location", backend.url(file, test_pki::kApiHost));
            else res.set_header("Location", plain.url(file, test_pki::kDownloadHost));
        });
        HostFixture::SetUp();
        // The plain host is reachable under the download host's name too.
        auto config = backend.client_config();
        for (auto& entry : plain.resolve()) config.resolve.push_back(std::move(entry));
        // Replaces the client made by the base SetUp. The tests call make() after this, so their
        // downloaders get the one that can reach both servers.
        auto client = net::make_curl_client(config, real);
        ASSERT_TRUE(client);
        http = *client;
    }
};

// Three redirects through one fixture: to plain http it must fail before any request is made, on
// the same origin it keeps the bearer, and on another host it goes on without it.
TEST_F(RedirectFixture, RedirectsStayOnHttpsAndTheBearerOnItsOrigin) {
    {
        SCOPED_TRACE("to plain http");
        auto d = make(real, "tok", "2100-01-01T00:00:00Z", backend.url("/moved/plain/", test_pki::kDownloadHost));
        const auto result = d->fetch("libs/a.jar", dest, hash);
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<errors::Runtime>()) << result.error().display();
        EXPECT_NE(result.error().display().find("https"), std::string::npos) << result.error().display();
        // Checked at the plain host itself: the redirect was turned down before a request was
        // sent, not after the answer came back.
        EXPECT_TRUE(plain_host.requests("libs/a.jar").empty());
        EXPECT_FALSE(fs::exists(dest));
    }
    {
        SCOPED_TRACE("same origin");
        auto d = make(real, "tok", "2100-01-01T00:00:00Z", backend.url("/moved/same/", test_pki::kDownloadHost));
        ASSERT_TRUE(d->fetch("libs/a.jar", dest, hash));
        EXPECT_EQ(read_file(dest), body);
        // The redirect route belongs to the backend and is not among the host's records, so the
        // last request here is the one made after the redirect.
        EXPECT_EQ(host.requests("libs/a.jar").back().authorization, "Bearer tok");
        // The next block must not find a finished file in its place.
        fs::remove(dest);
    }
    {
        SCOPED_TRACE("another host");
        // This host is in token_hosts too, so the bearer is dropped because the origin changed.
        // The file host wants a token, hence the failed fetch.
        auto d = make(real, "tok", "2100-01-01T00:00:00Z", backend.url("/moved/other/", test_pki::kDownloadHost));
        EXPECT_FALSE(d->fetch("libs/a.jar", dest, hash));
        EXPECT_EQ(host.requests("libs/a.jar").back().authorization, "");
    }
}

// Which answers are worth another attempt, and how long the loop waits in between. The waits come
// from the instant clock's record, so the table checks the exact backoff without spending it: 500
// ms, then 1000 ms. The 503 case also sends a Retry-After of 5, and the expected waits stay the
// same.
TEST_F(HostFixture, RetryTable) {
    struct Case {
        const char* name;
        fake::FileFault fault;
        bool ok;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {"404 once", {.kind = Kind::Status, .status = 404}, false, 1, {}},
        {"429 once", {.kind = Kind::Status, .status = 429, .retry_after = "30"}, false, 1, {}},
        {"408 retried", {.kind = Kind::Status, .status = 408, .times = 1}, true, 2, {500ms}},
        {"503 retried with waits",
         {.kind = Kind::Status, .status = 503, .retry_after = "5", .times = 2},
         true,
         3,
         {500ms, 1000ms}},
        {"HTML page from a proxy", {.kind = Kind::HtmlError, .times = 1}, true, 2, {500ms}},
        {"no Content-Length", {.kind = Kind::NoContentLength}, true, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock collects its waits, so each case needs a fresh one.
        fake::InstantClock waits;
        auto d = make(waits);
        // A path for each case keeps the request counts and partial files of the cases apart.
        const std::string path = std::string("retry/") + c.name;
        host.add_file(path, body);
        host.set_fault(path, c.fault);
        const auto result = fetch_to_file(*d, path, dir / "out" / c.name, hash, {}, 3);
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().display());
        EXPECT_EQ(host.requests(path).size(), c.requests);
        EXPECT_EQ(waits.waits(), c.waits);
    }
}

// Two attempts that bring the same wrong bytes mean the server really holds other content, so a
// third is pointless. Bytes that differ each time look like damage on the way and use up all three
// attempts.
TEST_F(HostFixture, SameWrongContentTwiceIsOutOfSync) {
    fake::InstantClock waits;
    auto d = make(waits);
    host.set_fault("libs/a.jar", {.kind = Kind::WrongBytesFixed});
    const auto fixed = fetch_to_file(*d, "libs/a.jar", dest, hash, {}, 3);
    ASSERT_FALSE(fixed);
    EXPECT_TRUE(fixed.error().is<errors::ContentOutOfSync>()) << fixed.error().display();
    EXPECT_EQ(host.requests("libs/a.jar").size(), 2u);

    host.set_fault("libs/a.jar", {.kind = Kind::WrongBytesVarying});
    const auto varying = fetch_to_file(*d, "libs/a.jar", dest, hash, {}, 3);
    ASSERT_FALSE(varying);
    EXPECT_TRUE(varying.error().is<errors::ChecksumMismatch>()) << varying.error().display();
    // The host's record goes on across both halves: 2 requests from the first and 3 from the
    // second.
    EXPECT_EQ(host.requests("libs/a.jar").size(), 5u);
}

TEST_F(HostFixture, CancelStopsAStalledTransferPromptly) {
    auto d = make(real);  // real 180 s / 60 s deadlines: only the cancel can end this
    host.set_fault("libs/a.jar", {.kind = Kind::Stall, .bytes = 1000});
    std::stop_source cancel;
    std::atomic<std::uint64_t> received{0};
    auto running = std::async(std::launch::async, [&] {
        return d->fetch("libs/a.jar", dest, hash, cancel.get_token(), [&](std::uint64_t n) { received = n; });
    });
    // Cancels only once the stalled bytes are in, so that the partial file has a known size.
    for (int k = 0; k < 2000 && received.load() < 1000; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(received.load(), 1000u);
    cancel.request_stop();
    // Well short of the 60 s chunk deadline, so an end within this time comes from the cancel.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "cancel did not stop the transfer";
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<errors::Cancelled>()) << result.error().display();
    // A cancel keeps the part and its marker, unlike a checksum mismatch: the bytes are good and a
    // later fetch can resume from them.
    EXPECT_EQ(fs::file_size(part()), 1000u);
    EXPECT_EQ(read_file(marker()), hash);
}

// Six requests are held before their heads, so all of them are open at the same moment and the
// gauge has an exact value to show.
TEST_F(HostFixture, GaugeCountsRequestsInFlight) {
    auto d = make(real);
    std::vector<std::future<Result<void>>> downloads;
    for (int k = 0; k < 6; ++k) {
        const std::string path = "held/" + std::to_string(k);
        host.add_file(path, body);
        host.set_fault(path, {.kind = Kind::SlowHead, .times = 1});
        // The path is captured by copy because the loop variable is gone before the task is done.
        // The rest is captured by reference and outlives the futures, which are all waited for
        // below.
        downloads.push_back(std::async(std::launch::async, [&, path] { return d->fetch(path, dir / path, hash); }));
    }
    for (int k = 0; k < 4000 && host.held() < 6; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(host.in_flight(), 6);
    host.release_stalls();
    for (auto& f : downloads) EXPECT_TRUE(f.get());
    // The peak has to stay readable after the requests have ended.
    EXPECT_EQ(host.max_in_flight(), 6);
    // The server ends a request just after its last byte left.
    for (int k = 0; k < 2000 && host.in_flight() > 0; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(host.in_flight(), 0);
}

// The token runs out in 30 s, close enough for the downloader to renew it before use. Ten fetches
// find this out at about the same time and must share one renewal instead of asking for one each.
TEST_F(HostFixture, TenDownloadsNearExpiryCauseOneRenewal) {
    auto d = make(real, "tok", fake::rfc3339(std::chrono::system_clock::now() + 30s));
    std::vector<std::future<Result<void>>> downloads;
    for (int k = 0; k < 10; ++k) {
        const std::string path = "many/" + std::to_string(k);
        host.add_file(path, body);
        downloads.push_back(std::async(std::launch::async, [&, path] { return d->fetch(path, dir / path, hash); }));
    }
    for (auto& f : downloads) {
        const auto result = f.get();
        EXPECT_TRUE(result) << result.error().display();
    }
    EXPECT_EQ(host.renewals(), 1);
    // The first request for each file already carries the new token, so the renewal came before
    // the downloads and not as an answer to a refusal.
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(host.requests("many/" + std::to_string(k)).at(0).authorization, "Bearer renewed-1");
}

}  // namespace
}  // namespace tolvan::download
