/*
 * Checks how JvmPool::ensure_runtime obtains a Java 17 runtime, with real HTTP and real files but
 * fake hosts and a manual clock. The fixture packs the machine's own Java 17 into an archive,
 * serves it from a fake Adoptium mounted on the fake backend, and builds the client and the pool
 * on top. A test sets a fault on a fake host, calls the pool through ensure() or on a thread of
 * its own, then reads the result, the progress reports, the warnings, the hosts' request counters
 * and the folder under jvms. Pauses and time-outs run on the manual clock, so a test that needs
 * time to pass must have someone advance it. Request counters and warning lines add up over a
 * whole test.
 */
#include "runtime/java/jvm_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fake_adoptium/archive_builder.hpp"
#include "fake_adoptium/fake_adoptium.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_file_host/trickle_window.hpp"
#include "fake_file_ops/log_capture.hpp"
#include "runtime/java/java_progress.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::java {
namespace {

// One call of the progress callback. While downloading, current and total are bytes, and a total
// of 0 stands for a length that is not known.
struct Report {
    JvmPhase phase;
    std::uint64_t current, total;
};

// Keeps the pool's progress reports in order of arrival. The pool may report from another thread
// than the one that reads them, hence the mutex. The callback holds a bare pointer to the
// recorder, so the recorder must outlive the call it is given to.
class Recorder {
public:
    JvmProgress callback() {
        return [this](JvmPhase p, std::uint64_t c, std::uint64_t t) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back({p, c, t});
            m_cv.notify_all();
        };
    }
    // Hands out a copy, so a test can walk it without the lock while a download still adds
    // reports.
    std::vector<Report> reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Waits (really, bounded) until `bytes` were reported downloaded.
    bool wait_for_bytes(std::uint64_t bytes) {
        std::unique_lock lock(m_mutex);
        // Looks through the whole history at each wake-up, so bytes reported before the wait began
        // count too. The 20 seconds are real ones, apart from the manual clock, and false means
        // they ran out.
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& r : m_reports)
                if (r.phase == JvmPhase::Downloading && r.current >= bytes) return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Report> m_reports;
};

// A log sink that keeps warnings as one text each, message and fields together, so that a test can
// search for a field such as "attempt=1" as well as for the message.
class WarnLines final : public log::Sink {
public:
    void write(const log::Record& r) override {
        if (r.level != log::Level::Warn) return;
        std::lock_guard lock(m_mutex);
        lines.push_back(log::message_with_fields(r.message, r.fields));
    }
    // Finds lines by substring and keeps their order of arrival, which lets a test tie the k-th
    // line to the k-th attempt. Lines from earlier calls in the same test are still there.
    std::vector<std::string> matching(std::string_view needle) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_mutex;
};

// Stores the emitted events with their payloads. Writes take the lock, but events itself is
// public, so it is to be read once the call that emits has returned.
class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

private:
    std::mutex m_mutex;
};

// The plain requirement: no sources are set, so the pool asks Adoptium. Tests that want a manifest
// source add one to the value returned here.
manifest::JavaRequirement temurin17() {
    manifest::JavaRequirement r;
    r.vendor = "Temurin";
    r.major = 17;
    r.min_version = "17.0.0";
    return r;
}

// Members are destroyed in reverse order of declaration, so the clock outlives the client and the
// pool built on it, and slow_host outlives the server that carries its routes. Keep that order
// when adding a member.
class JvmPoolTest : public ::testing::Test {
protected:
    // The archive is built once and shared by the tests of the suite. Without a Java 17 on the
    // machine it stays empty, and SetUp skips the test before using it.
    static void SetUpTestSuite() {
        system_java = fake::find_system_java17();
        if (system_java) archive = fake::build_runtime_tar_gz("jdk-17.0.99+1", *system_java);
    }

    void SetUp() override {
        // The skip leaves SetUp here, yet TearDown still runs, with adoptium, client and pool
        // null.
        if (!system_java) GTEST_SKIP() << "no Java 17 on this machine";
        adoptium = std::make_unique<fake::FakeAdoptium>(archive);
        adoptium->mount(backend.server());
        slow_host.mount(backend.server());
        ASSERT_TRUE(backend.start());
        // The origins come from the running backend and must be set before api_base() is copied
        // into the pool's settings below. Index and archives get two host names, which lets a test
        // tell which host answered.
        adoptium->set_origins(backend.url("", test_pki::kJavaHost), backend.url("", test_pki::kDownloadHost));
        client = net::make_curl_client(backend.client_config(), clock).value();
        JvmPoolSettings settings{dir / "jvms", adoptium->api_base(), HostPlatform{ArchKind::X64}};
        pool = std::make_unique<JvmPool>(settings, *client, clock);
        log::add_sink(warns);
    }
    void TearDown() override {
        log::remove_sink(warns);
        // An answer still held by a fake host would keep its server thread busy, so held answers
        // are let go before the backend is stopped. The pointer is null after a skip.
        if (adoptium) adoptium->release_stall();
        slow_host.set_stall_bound(std::chrono::milliseconds(0));
        // Releases again at each poll: an answer that starts to hold just after one release is let
        // go by the next.
        fake::poll_until([&] {
            slow_host.release_stalls();
            return slow_host.held() == 0;
        });
        // Closing the client's idle connections first lets the server stop at once.
        pool.reset();
        // The pool was built on *client, so it goes first and the client after it.
        client.reset();
        backend.stop();
    }

    // Runs `fn` on its own thread, moving the manual clock whenever the pool
    // sleeps between attempts, so the back-off passes at once.
    template <typename F>
    auto with_clock(F fn) {
        // The call runs on a second thread because a sleep on the manual clock would block this
        // one, which has to move it. Capturing by reference is fine here, since get() waits for
        // the thread to end.
        auto future = std::async(std::launch::async, fn);
        while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            // Moves the clock in 100 ms steps, and only while someone waits on it: a pause of 500
            // ms takes five steps, about 10 ms of real time. Time spent without a waiter adds
            // nothing, so a test can measure the pauses with clock.now().
            if (clock.waiters() > 0) clock.advance(std::chrono::milliseconds(100));
        }
        return future.get();
    }

    Result<fs::path> ensure(const manifest::JavaRequirement& r, Recorder& rec) {
        return with_clock([&] { return pool->ensure_runtime(r, rec.callback()); });
    }

    // Where an Adoptium runtime goes, named after vendor, major version and architecture. A
    // manifest source gets a folder named after its digest instead.
    fs::path runtime_dir() const { return dir / "jvms" / "temurin-17-x64"; }

    static inline std::optional<fs::path> system_java;
    static inline std::string archive;
    testing::TempDir temp;
    // Initialised from temp, which therefore has to be declared before it.
    fs::path dir = temp.path();
    ManualClock clock;
    // An archive host that misbehaves on demand, on the backend's server
    // (which goes first).
    fake::FakeFileHost slow_host{{.prefix = "/slow/", .require_token = false}};
    fake::FakeBackend backend;
    std::unique_ptr<fake::FakeAdoptium> adoptium;
    std::shared_ptr<net::HttpClient> client;
    std::unique_ptr<JvmPool> pool;
    std::shared_ptr<WarnLines> warns = std::make_shared<WarnLines>();
};

// The whole road on an empty pool: query, download, unpacking, then a second call answered from
// the folder.
TEST_F(JvmPoolTest, EmptyPoolObtainsARuntimeThatRunsThenReusesIt) {
    Recorder rec;
    RecordingEvents events;
    auto reporter = java_progress_reporter(events, "vellmoor", "stable");
    auto java = with_clock([&] {
        return pool->ensure_runtime(temurin17(), [&](JvmPhase p, std::uint64_t c, std::uint64_t t) {
            // Each report goes to the recorder and to the event reporter, so both see the same
            // sequence.
            rec.callback()(p, c, t);
            reporter(p, c, t);
        });
    });
    ASSERT_TRUE(java.has_value()) << java.error().display();
    EXPECT_EQ(*java, runtime_dir() / "bin" / "java");
    EXPECT_EQ(adoptium->last_query(), "architecture=x64&image_type=jdk&os=linux&vendor=eclipse");
    EXPECT_EQ(adoptium->credential_count(), 0);

    const auto reports = rec.reports();
    const std::uint64_t size = archive.size();
    // The shortest sequence is resolving, downloading 0 of size, downloading size of size,
    // extracting. With exactly four reports, index size() - 2 is 2, the last download report. The
    // check has to be fatal, as with fewer than two reports that subtraction would wrap around.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().phase, JvmPhase::Resolving);
    EXPECT_EQ(reports[1].phase, JvmPhase::Downloading);
    EXPECT_EQ(reports[1].current, 0u);
    EXPECT_EQ(reports[1].total, size);
    EXPECT_EQ(reports[reports.size() - 2].current, size);
    EXPECT_EQ(reports[reports.size() - 2].total, size);
    EXPECT_EQ(reports.back().phase, JvmPhase::Extracting);
    EXPECT_EQ(reports.back().total, 1u);

    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.front().first, "game-install-progress");
    // The payload is compared as text, and ordered_json keeps the order of insertion, so this
    // fixes the order of the fields as well as their values.
    EXPECT_EQ(
        events.events.front().second.dump(),
        R"({"current":0,"current_file":"Runtime Java","stage":"resolving","total":1,"tenant":"vellmoor","channel":"stable"})");

    EXPECT_FALSE(fs::exists(dir / "jvms" / "temurin-17-x64.download"));
    EXPECT_FALSE(fs::exists(dir / "jvms" / "temurin-17-x64.extract"));
    // Runs the unpacked binary, which shows that its execute permission and the files it needs
    // came through the archive. The quotes keep a path with spaces in one piece for the shell.
    const std::string command = "'" + java->string() + "' -version >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);

    // Second call: at once, no request, no report.
    Recorder again;
    // Called without with_clock: if the pool slept here, nobody would move the clock and the test
    // would hang.
    auto second = pool->ensure_runtime(temurin17(), again.callback());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *java);
    EXPECT_TRUE(again.reports().empty());
    EXPECT_EQ(adoptium->query_count(), 1);
    EXPECT_EQ(adoptium->archive_count(), 1);
}

// As many damaged downloads as the pool has attempts: the call fails with the mismatch. With one
// fewer, the last attempt installs the runtime.
TEST_F(JvmPoolTest, ThreeDamagedDownloadsGiveThreeWarningsAndLeaveNoFile) {
    adoptium->set_corrupt_downloads(3);
    Recorder rec;
    const auto start = clock.now();
    auto java = ensure(temurin17(), rec);
    ASSERT_FALSE(java.has_value());
    const auto* mismatch = java.error().as<errors::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr) << java.error().display();
    EXPECT_EQ(mismatch->expected, adoptium->sha256());
    // The error's path names the archive by its address, not by the local .download file.
    EXPECT_TRUE(mismatch->path.ends_with("/archives/OpenJDK17U-jdk_x64_linux_hotspot.tar.gz"));
    const auto lines = warns->matching("jvm_pool: checksum mismatch — auto-retry");
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NE(lines[k].find("attempt=" + std::to_string(k + 1) + " max=3"), std::string::npos);
    // Virtual time, moved by with_clock alone, so this measures the pauses between attempts and
    // not the speed of the machine.
    EXPECT_GE(clock.now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(adoptium->archive_count(), 3);
    EXPECT_FALSE(fs::exists(dir / "jvms" / "temurin-17-x64.download"));
    EXPECT_FALSE(fs::exists(runtime_dir()));

    // Two damaged, the third good: the runtime is installed.
    adoptium->set_corrupt_downloads(2);
    Recorder rec2;
    auto ok = ensure(temurin17(), rec2);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    // The counter runs on from the first half: three downloads there and three here.
    EXPECT_EQ(adoptium->archive_count(), 6);
}

// An HTTP refusal ends the call at the first answer, unlike a bad checksum, which is worth another
// download.
TEST_F(JvmPoolTest, RefusedArchiveIsNotRetried) {
    adoptium->set_archive_status(503);
    Recorder rec;
    auto java = ensure(temurin17(), rec);
    ASSERT_FALSE(java.has_value());
    const auto* http = java.error().as<errors::Http>();
    ASSERT_NE(http, nullptr) << java.error().display();
    EXPECT_EQ(http->status, 503);
    EXPECT_EQ(http->support_code.size(), 6u);
    EXPECT_EQ(adoptium->archive_count(), 1);
    EXPECT_EQ(warns->matching("jvm_pool: téléchargement refusé").size(), 1u);
}

// Failures before there is an archive to fetch. The cases share one pool, and since each fails,
// none leaves a runtime that would answer the next.
TEST_F(JvmPoolTest, QueryFailures) {
    struct Case {
        const char* name;
        fake::FakeAdoptium::Query mode;
        const char* runtime_text;  // empty: an Http 404
    };
    const Case cases[] = {
        {"404", fake::FakeAdoptium::Query::NotFound, ""},
        {"empty list", fake::FakeAdoptium::Query::EmptyList, "no Adoptium tar.gz build for major 17 on linux x64"},
        {"only other links", fake::FakeAdoptium::Query::OnlyOtherLinks,
         "no Adoptium tar.gz build for major 17 on linux x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adoptium->set_query(c.mode);
        Recorder rec;
        auto java = ensure(temurin17(), rec);
        ASSERT_FALSE(java.has_value());
        // An empty text picks the branch for the HTTP error, as its first character is the
        // terminator.
        if (*c.runtime_text) {
            ASSERT_TRUE(java.error().is<errors::Runtime>()) << java.error().display();
            EXPECT_EQ(java.error().as<errors::Runtime>()->text, c.runtime_text);
        } else {
            ASSERT_TRUE(java.error().is<errors::Http>()) << java.error().display();
            EXPECT_EQ(java.error().as<errors::Http>()->status, 404);
            // Exactly one line holds because a single case takes this branch. Warnings are not
            // cleared between cases, so a second HTTP case would have to expect more.
            EXPECT_EQ(warns->matching("jvm_pool: adoptium refuse la requête").size(), 1u);
        }
        ASSERT_EQ(rec.reports().size(), 1u);  // resolving only
    }
    EXPECT_EQ(adoptium->archive_count(), 0);
}

TEST_F(JvmPoolTest, ArchiveWithoutLengthAndBehindARedirect) {
    adoptium->set_chunked(true);
    adoptium->set_redirect(true);
    Recorder rec;
    // Has to exist before the call, whose log lines it captures.
    testing::LogCapture logs;
    auto java = ensure(temurin17(), rec);
    ASSERT_TRUE(java.has_value()) << java.error().display();
    EXPECT_EQ(adoptium->redirect_count(), 1);
    // Where the checksum and the archive came from, for the player's logs.
    const auto checksum = logs.with_message("jvm_pool: runtime Adoptium, somme de contrôle fournie par Adoptium");
    ASSERT_EQ(checksum.size(), 1u);
    EXPECT_EQ(checksum[0].fields.at("host"), test_pki::kJavaHost);
    const auto received = logs.with_message("jvm_pool: archive Java reçue");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fields.at("host"), test_pki::kDownloadHost);
    EXPECT_EQ(adoptium->credential_count(), 0);
    const auto reports = rec.reports();
    std::uint64_t last = 0;
    // Starts after the resolving report and the first download report, and stops before the
    // extracting one. Writing k + 1 < size() rather than k < size() - 1 keeps an empty list from
    // wrapping around.
    for (std::size_t k = 2; k + 1 < reports.size(); ++k) {
        EXPECT_EQ(reports[k].total, 0u);
        // Strictly greater: every report must bring new bytes, and the last one must reach the
        // archive's full size although no total was announced.
        EXPECT_GT(reports[k].current, last);
        last = reports[k].current;
    }
    EXPECT_EQ(last, archive.size());
}

// The Adoptium path takes its checksum from the provider's own answer, so
// nothing it names may travel over plain http: a hop to http is refused
// before it is asked (the old road followed it and installed the archive).
TEST_F(JvmPoolTest, AnArchiveRedirectToPlainHttpIsRefused) {
    // A second server without TLS, with its own fake host, so that its counter tells whether the
    // archive was asked for there.
    httplib::Server plain;
    fake::FakeAdoptium plain_host(archive);
    plain_host.mount(plain);
    const int port = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { plain.listen_after_bind(); });
    // Waits up to 5 s (1000 times 5 ms) for the server to listen, so that stop() below finds it
    // running and the thread can be joined.
    for (int i = 0; i < 1000 && !plain.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only the archive origin becomes http. The index stays on the backend, so the query succeeds
    // and the refusal concerns the redirect.
    adoptium->set_origins(backend.url("", test_pki::kJavaHost), "http://127.0.0.1:" + std::to_string(port));
    adoptium->set_redirect(true);
    Recorder rec;
    auto java = ensure(temurin17(), rec);
    // Stopped and joined before the first fatal check: an ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    plain.stop();
    serving.join();
    ASSERT_FALSE(java) << "a runtime came over plain http: " << java.value();
    EXPECT_STREQ(java.error().kind(), "network") << java.error().display();
    EXPECT_NE(java.error().display().find("not https"), std::string::npos) << java.error().display();
    // One redirect answered and no archive request on the plain host: the pool read the new
    // address and stopped there.
    EXPECT_EQ(adoptium->redirect_count(), 1);
    EXPECT_EQ(plain_host.archive_count(), 0);
    EXPECT_FALSE(fs::exists(runtime_dir() / "bin" / "java"));
}

// A download that stops half-way fails on the chunk deadline. The partial file stays, whereas a
// checksum mismatch removes it, and the download is not tried again.
TEST_F(JvmPoolTest, StalledArchiveFailsAndKeepsThePartialFile) {
    const std::size_t sent = archive.size() / 2;
    adoptium->set_stall_after(sent);
    Recorder rec;
    // Started without with_clock, as this test moves the clock itself, at a moment it chooses.
    auto future = std::async(std::launch::async, [&] { return pool->ensure_runtime(temurin17(), rec.callback()); });
    ASSERT_TRUE(rec.wait_for_bytes(sent));
    // Comes after the wait above, so that half the archive has arrived before time jumps. 61 s
    // passes the 60 s deadline named in the error.
    clock.advance(std::chrono::seconds(61));
    auto java = future.get();
    ASSERT_FALSE(java.has_value());
    const auto* transport = java.error().as<errors::Transport>();
    ASSERT_NE(transport, nullptr) << java.error().display();
    EXPECT_EQ(transport->failure.klass, TransportClass::Stalled);
    EXPECT_EQ(transport->failure.target, TransportTarget::JavaProvider);
    EXPECT_TRUE(transport->failure.message.starts_with("chunk read timeout https://")) << transport->failure.message;
    EXPECT_TRUE(transport->failure.message.ends_with(" (60s)"));
    EXPECT_EQ(fs::file_size(dir / "jvms" / "temurin-17-x64.download"), sent);
    EXPECT_EQ(adoptium->archive_count(), 1);
}

// An archive host that trickles a byte now and then, below the speed floor,
// never lets the chunk deadline pass: the download is given up once the
// floor's window has passed, as a stalled Java download, and not retried.
TEST_F(JvmPoolTest, ATricklingArchiveIsGivenUpAsAStalledDownload) {
    const std::string name = "OpenJDK17U-jdk_x64_linux_hotspot.tar.gz";
    const std::string url = backend.url("/slow/" + name, test_pki::kDownloadHost);
    // 1000 bytes at once, then a trickle: far below the 16384 bytes in 60 s that the error message
    // gives as the floor.
    constexpr std::size_t kFirstBytes = 1000;
    // Leaves bytes to trickle after the first 1000. Otherwise the download would simply finish.
    ASSERT_GT(archive.size(), kFirstBytes + 2);
    slow_host.add_file(name, archive);
    slow_host.set_fault(name, {.kind = fake::FileFault::Kind::Trickle, .bytes = kFirstBytes});
    slow_host.set_stall_bound(std::chrono::seconds(120));
    auto requirement = temurin17();
    // A source for this platform sends the pool straight to slow_host, which is why the Adoptium
    // query count stays at 0 at the end.
    requirement.sources = std::map<std::string, manifest::JavaSource>{
        {"linux-x64", {url, adoptium->sha256(), archive.size(), "jdk-17.0.99+1/", "tar.gz"}}};
    // The pool's own pauses never come up on this road: the clock is the transport's.
    auto counted = std::make_shared<fake::CountingHttp>(client);
    // The fixture's pool was built on the bare client. This one goes through the counting wrapper,
    // which the trickle helper is given too.
    JvmPool own_pool(JvmPoolSettings{dir / "jvms", adoptium->api_base(), HostPlatform{ArchKind::X64}}, *counted, clock);
    Recorder rec;
    auto running = std::async(std::launch::async, [&] { return own_pool.ensure_runtime(requirement, rec.callback()); });
    fake::TrickleWindow trickle(slow_host, clock, std::chrono::seconds(60), *counted, name);
    std::uint64_t expected = kFirstBytes;
    // A wait of zero seconds only asks whether the call has ended, without blocking the helper.
    const auto outcome =
        trickle.pass([&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, &expected);
    // A download the floor did not end ends now: the host drops its answer.
    slow_host.set_stall_bound(std::chrono::milliseconds(0));
    // Done before the fatal checks: the destructor of a future from std::async waits for its
    // thread, so leaving the test with the answer still held could block it.
    slow_host.release_stalls();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(outcome, "");
    auto java = running.get();
    ASSERT_FALSE(java.has_value());
    const auto* transport = java.error().as<errors::Transport>();
    ASSERT_NE(transport, nullptr) << java.error().display();
    EXPECT_EQ(transport->failure.klass, TransportClass::Stalled);
    EXPECT_EQ(transport->failure.target, TransportTarget::JavaProvider);
    EXPECT_EQ(transport->failure.message, "transfer too slow " + url + " (under 16384 bytes in 60s)");
    EXPECT_EQ(error::user_message(java.error(), "abcdef"),
              "Le t\u00e9l\u00e9chargement de Java est bloqu\u00e9 : plus rien n'arrive depuis un moment. "
              "V\u00e9rifie ta connexion, puis r\u00e9essaie.");
    EXPECT_EQ(slow_host.requests(name).size(), 1u) << "only a damaged archive is fetched again";
    EXPECT_EQ(adoptium->query_count(), 0);
}

TEST_F(JvmPoolTest, ManifestSourceWinsForThisPlatformOnly) {
    std::string upper = adoptium->sha256();
    // The digest is put in upper case to show that a manifest may write it either way. toupper
    // needs a value in the range of unsigned char, hence the inner cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string url = backend.url("/archives/OpenJDK17U-jdk_x64_linux_hotspot.tar.gz", test_pki::kDownloadHost);

    auto requirement = temurin17();
    // Sources for other platforms, with digests that no archive here matches: using one of them by
    // mistake would fail the call.
    requirement.sources = std::map<std::string, manifest::JavaSource>{
        {"windows-x64", {url, "00", std::nullopt, std::nullopt, std::nullopt}},
        {"linux-arm64", {url, "11", std::nullopt, std::nullopt, std::nullopt}},
    };
    Recorder other;
    ASSERT_TRUE(ensure(requirement, other).has_value());  // no key for this host: Adoptium
    EXPECT_EQ(adoptium->query_count(), 1);

    (*requirement.sources)["linux-x64"] = {url, upper, archive.size(), "jdk-17.0.99+1/", "tar.gz"};
    Recorder rec;
    auto java = ensure(requirement, rec);
    ASSERT_TRUE(java.has_value()) << java.error().display();
    // The folder takes the first 16 characters of the digest in the fake's own spelling, although
    // the manifest gave it in upper case. Both spellings thus lead to one folder.
    EXPECT_EQ(*java, dir / "jvms" / ("custom-" + adoptium->sha256().substr(0, 16) + "-x64") / "bin" / "java");
    EXPECT_EQ(adoptium->query_count(), 1);
    ASSERT_GE(rec.reports().size(), 2u);
    EXPECT_EQ(rec.reports()[1].total, archive.size());

    // An unsafe prefix is reported after the download and the unpacking.
    (*requirement.sources)["linux-x64"] = {url, adoptium->sha256(), std::nullopt, "../jdk", std::nullopt};
    // The next source has the same digest, hence the same folder. Left in place, the installed
    // runtime would be returned and the prefix not looked at.
    fs::remove_all(dir / "jvms");
    Recorder prefix;
    auto refused = ensure(requirement, prefix);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<errors::Runtime>());
    EXPECT_TRUE(refused.error().as<errors::Runtime>()->text.starts_with("custom JVM strip_prefix must be"));
    EXPECT_EQ(prefix.reports().back().phase, JvmPhase::Extracting);

    // A digest that would not stay one folder name is refused before any request.
    const int before = adoptium->archive_count();
    (*requirement.sources)["linux-x64"] = {url, "../../../../tmp/x", std::nullopt, std::nullopt, std::nullopt};
    Recorder unsafe;
    EXPECT_FALSE(ensure(requirement, unsafe).has_value());
    EXPECT_EQ(adoptium->archive_count(), before);
}

// The size a manifest gives its archive bounds the download: a body that
// passes it stops there as a checksum mismatch, and nothing of it stays.
TEST_F(JvmPoolTest, AnArchiveLongerThanItsSignedSizeStopsThere) {
    const std::string url = backend.url("/archives/OpenJDK17U-jdk_x64_linux_hotspot.tar.gz", test_pki::kDownloadHost);
    // Half the real size, with the right digest: it is the length that fails the download, not the
    // content.
    const std::uint64_t signed_size = archive.size() / 2;
    auto requirement = temurin17();
    requirement.sources = std::map<std::string, manifest::JavaSource>{
        {"linux-x64", {url, adoptium->sha256(), signed_size, "jdk-17.0.99+1/", "tar.gz"}}};
    Recorder rec;
    auto java = ensure(requirement, rec);
    ASSERT_FALSE(java.has_value());
    ASSERT_NE(java.error().as<errors::ChecksumMismatch>(), nullptr) << java.error().display();
    for (const auto& report : rec.reports()) {
        if (report.phase == JvmPhase::Downloading) {
            // Progress must not pass the announced size either, even for the piece of the body
            // that crosses it.
            EXPECT_LE(report.current, signed_size);
        }
    }
    const auto folder = dir / "jvms" / ("custom-" + adoptium->sha256().substr(0, 16) + "-x64");
    // The suffix is added to the folder's name as text, since the working file sits beside the
    // folder and not inside it.
    EXPECT_FALSE(fs::exists(fs::path(folder.string() + ".download")));
    EXPECT_FALSE(fs::exists(folder));
}

// Three callers want one folder: the first downloads, the second waits and takes over when the
// first fails, the third is cancelled while waiting.
TEST_F(JvmPoolTest, OneCallerPreparesAFolderTheOthersWait) {
    const std::size_t sent = archive.size() / 2;
    adoptium->set_stall_after(sent);
    Recorder a, b, c;
    auto first = std::async(std::launch::async, [&] { return pool->ensure_runtime(temurin17(), a.callback()); });
    // Makes sure the first caller holds the folder before the others start. Without this, any of
    // the three could be the one that downloads.
    ASSERT_TRUE(a.wait_for_bytes(sent));
    auto second = std::async(std::launch::async, [&] { return pool->ensure_runtime(temurin17(), b.callback()); });
    std::stop_source cancel;
    auto third = std::async(std::launch::async,
                            [&] { return pool->ensure_runtime(temurin17(), c.callback(), cancel.get_token()); });
    // Two waits on the clock show that the later callers are waiting. Nobody moves the clock in
    // this test, so the stop request and the end of the first download must wake them by
    // themselves.
    ASSERT_TRUE(clock.wait_for_waiters(2));
    EXPECT_TRUE(b.reports().empty());  // waiting, not writing the same .download
    cancel.request_stop();
    auto cancelled = third.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().is<errors::Cancelled>());

    // The first download is cut; the waiting caller then prepares the folder itself.
    adoptium->set_stall_after(std::nullopt);
    adoptium->release_stall();
    EXPECT_FALSE(first.get().has_value());
    auto java = second.get();
    ASSERT_TRUE(java.has_value()) << java.error().display();
    EXPECT_EQ(*java, runtime_dir() / "bin" / "java");
    // The cut download and the second caller's complete one. The cancelled caller asked for
    // nothing.
    EXPECT_EQ(adoptium->archive_count(), 2);
}

// An archive with the right checksum but no java inside: it unpacks, then the call fails with the
// path where the binary was expected.
TEST_F(JvmPoolTest, ArchiveWithoutJavaEndsWithTheNamedError) {
    // A single file under a top folder. The source gives no prefix, yet the file is looked for
    // directly in the runtime folder below, so the top folder is dropped by default.
    const std::string bytes = fake::build_tar_gz({fake::ArchiveItem::file("jdk/release", "x")});
    fake::FakeAdoptium empty(bytes);  // for its digest only
    auto requirement = temurin17();
    backend.script("GET", "/empty.tar.gz", {.status = 200, .body = bytes, .content_type = "application/gzip"});
    requirement.sources =
        std::map<std::string, manifest::JavaSource>{{"linux-x64",
                                                     {backend.url("/empty.tar.gz", test_pki::kDownloadHost),
                                                      empty.sha256(), std::nullopt, std::nullopt, std::nullopt}}};
    Recorder rec;
    auto java = ensure(requirement, rec);
    ASSERT_FALSE(java.has_value());
    ASSERT_TRUE(java.error().is<errors::Runtime>()) << java.error().display();
    const auto folder = dir / "jvms" / ("custom-" + empty.sha256().substr(0, 16) + "-x64");
    EXPECT_EQ(java.error().as<errors::Runtime>()->text,
              "custom JVM extracted but `java` binary not found at " + (folder / "bin" / "java").string());
    // What was unpacked stays in the folder after the error, while the .download and .extract
    // working paths are removed.
    EXPECT_TRUE(fs::exists(folder / "release"));
    EXPECT_FALSE(fs::exists(folder.string() + ".download"));
    EXPECT_FALSE(fs::exists(folder.string() + ".extract"));
}

}  // namespace
}  // namespace tolvan::runtime::java
