#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "auth_fixture.hpp"
#include "core/dates.hpp"
#include "ipc/api_proxy.hpp"
#include "ipc/auth_commands.hpp"
#include "ipc/licence_commands.hpp"
#include "ipc/open_url.hpp"
#include "support/files/files.hpp"

namespace tolvan::auth::testing {
namespace {

namespace fs = std::filesystem;

TEST(ApiPathGuard, OnlyServicePathsPass) {
    struct Case {
        const char* name;
        std::string path;
        bool allowed;
    };
    // Dot segments and doubled slashes are refused in the path but pass after the question mark,
    // where they cannot change the route; a control character is refused in both. "/api/v1" fails
    // because it is one character short of the prefix "/api/v1/".
    const Case cases[] = {
        {"me", "/api/v1/me", true},
        {"query", "/api/v1/games?tenant=vellmoor", true},
        {"keys", "/.well-known/tolvan-keys.json", true},
        {"query with // and %2e%2e", "/api/v1/x?next=//a/%2e%2e/b", true},
        {"three dots", "/api/v1/.../x", true},
        {"non-ASCII", "/api/v1/profils/\u00e9lodie", true},
        {"seven bytes", "/api/v1", false},
        {"upper case", "/API/v1/me", false},
        {"other version", "/api/v2/me", false},
        {"well-known without slash", "/.well-known", false},
        {"double slash", "/api/v1//me", false},
        {"parent", "/api/v1/../admin", false},
        {"dot", "/api/v1/./me", false},
        {"encoded parent", "/api/v1/%2E%2e/x", false},
        {"half encoded parent", "/api/v1/.%2E/x", false},
        {"backslash", "/api/v1/a\\b", false},
        {"tab in query", "/api/v1/me?a=\tb", false},
        {"line feed", "/api/v1/me\n", false},
        {"scheme and host", "https://evil.example/api/v1/me", false},
        {"network path", "//evil.example/api/v1/me", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ipc::guard_api_path(c.path);
        EXPECT_EQ(r.has_value(), c.allowed) << c.path;
        if (!r) {
            // The message is the same for each refused row and does not repeat the path, so the
            // caller cannot tell from it which rule applied.
            EXPECT_EQ(r.error().display(), "internal: api_request: chemin d'API refus\u00e9");
        }
    }
}

TEST(OpenUrl, SchemeAllowList) {
    struct Case {
        const char* name;
        std::string url;
        bool allowed;
    };
    // The scheme is matched without regard to case. "http:x" fails for want of its slashes, while
    // mailto: and ms-settings: need none. The NUL row states its length, 12, because the literal
    // read as a C string would end after 10 characters and look like a plain link.
    const Case cases[] = {
        {"https", "https://tolvan.test/", true},
        {"upper case", "HTTPS://tolvan.test/", true},
        {"mailto", "mailto:a@b", true},
        {"settings", "ms-settings:dateandtime", true},
        {"bare http:", "http:x", false},
        {"file", "file:///etc/passwd", false},
        {"ftp", "ftp://x/", false},
        {"script", "javascript:alert(1)", false},
        // A link with white space at an end or a control character is no
        // link the page meant: xdg-open would pass it on to the handler.
        {"leading spaces", "  http://x/", false},
        {"leading tab", "\thttps://x/", false},
        {"leading no-break space", "\u00a0https://x/", false},
        {"trailing space", "https://x/ ", false},
        {"trailing ideographic space", "https://x/\u3000", false},
        {"embedded newline", "https://x/\n--help", false},
        {"embedded carriage return", "https://x/a\rb", false},
        {"embedded NUL", std::string("https://x/\0a", 12), false},
        {"escape", "https://x/\x1b[2J", false},
        {"delete", "https://x/\x7f", false},
        {"C1 control", "https://x/\u0085", false},
        {"inner space kept", "https://x/a b", true},
        {"accented path", "https://x/\u00e9t\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new opener for each row, so the count below covers this link alone.
        fake::FakeUrlOpener opener;
        auto r = ipc::open_url(opener, c.url);
        EXPECT_EQ(r.has_value(), c.allowed);
        if (c.allowed) {
            ASSERT_EQ(opener.opened().size(), 1u);
            EXPECT_EQ(opener.opened()[0], c.url);  // unchanged, spaces included
        } else {
            // An error is not enough: a refused link must not have reached the opener at all.
            EXPECT_TRUE(opener.opened().empty());
            EXPECT_EQ(r.error().display(), "internal: open_url: sch\u00e9ma d'URL refus\u00e9");
        }
    }
}

TEST(OpenUrl, RealOpenerStartsTheHandlerFromPath) {
    // A stand-in xdg-open on PATH records its argument.
    const ::tolvan::testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path script = dir / "xdg-open";
    {
        // The inner scope closes the stream before the script is run. This flushes the text, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script);
        // The argument is written under a temporary name and then renamed, so the waiting loop
        // below cannot find the file half written.
        out << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir / "opened").string() << ".tmp\"\nmv \""
            << (dir / "opened").string() << ".tmp\" \"" << (dir / "opened").string() << "\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // Kept as a string because the pointer from getenv may no longer hold the old value after
    // setenv.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    auto opener = platform::make_system_url_opener();
    // The space, the ampersand and $(x) would be split or expanded if the link passed through a
    // shell command line; the handler must get them unchanged as one argument.
    auto r = ipc::open_url(*opener, "https://tolvan.test/a b?c=1&d=$(x)");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::string seen;
    // The handler may still be running when open_url returns, so its file is awaited for up to 500
    // times 10 ms, about 5 s.
    for (int i = 0; i < 500 && !fs::exists(dir / "opened"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::getline(std::ifstream(dir / "opened"), seen);
    EXPECT_EQ(seen, "https://tolvan.test/a b?c=1&d=$(x)");
}

// The real xdg-open with no desktop: it hands http(s) links to $BROWSER and
// exits 3 when that fails.
// No desktop session for the real xdg-open: it hands http(s) links to
// $BROWSER. Put back as it was at the end of the scope.
class NoDesktop {
public:
    NoDesktop() {
        for (const char* name : {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
            const char* v = std::getenv(name);
            // nullopt stands for a variable that was not set, as distinct from one set to an empty
            // text. The value is copied before unsetenv, after which the pointer may not be used.
            m_saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
            ::unsetenv(name);
        }
    }
    ~NoDesktop() {
        for (const auto& s : m_saved) {
            // Also undoes a BROWSER that the test set after construction: it gets its former value
            // back, or is removed if it had none.
            if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
            else ::unsetenv(s.name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> m_saved;
};

TEST(OpenUrl, RealOpenerReportsTheHandlersFailedExit) {
    struct Case {
        const char* name;
        const char* browser;
        bool opened;
    };
    // The commands true and false serve as browsers: they exit at once with 0 and 1, whatever link
    // they are given.
    const Case cases[] = {
        {"browser starts", "true", true},
        {"browser fails", "false", false},
    };
    // Declared before the loop so that it outlives each setenv of BROWSER below and puts the
    // variable back even when an assertion leaves the test early.
    const NoDesktop no_desktop;
    auto opener = platform::make_system_url_opener();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("BROWSER", c.browser, 1);
        auto r = ipc::open_url_and_wait(*opener, "https://tolvan.test/authorize?state=x", std::chrono::seconds(20));
        EXPECT_EQ(r.has_value(), c.opened) << (r ? "" : r.error().display());
        if (!r) {
            // The 3 is the exit status of xdg-open itself, not the 1 of the browser it tried.
            EXPECT_EQ(r.error().display(), "internal: xdg-open: sortie en \u00e9chec (code 3)");
        }
    }
}

// A browser left open after sign-in, as chromium stays: a child of it keeps
// every descriptor it was given. The launcher's standard output and error are
// a pipe here, as under `make run`; once the launcher lets go of its end, the
// pipe closes though the browser still runs, and the browser saw none of it.
TEST(OpenUrl, TheBrowserGetsItsOwnStreamsAndSession) {
    const ::tolvan::testing::TempDir temp;
    const fs::path dir = temp.path();
    // A descriptor of the launcher's without close-on-exec (a library's).
    const int leak = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leak, 0);
    const fs::path browser = dir / "browser";
    {
        std::ofstream out(browser);
        // The descriptors are listed before the report is opened on one of them.
        out << "#!/bin/sh\nsleep 30 &\nsleeper=$!\n"
            << "fds=$(for fd in /proc/$$/fd/*; do echo \"fd${fd##*/} $(readlink \"$fd\")\"; done)\n"
            << "printf 'sleeper %s\\nsession %s\\n%s\\n' \"$sleeper\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$fds\" > \""
            << (dir / "report.tmp").string() << "\" && mv \"" << (dir / "report.tmp").string() << "\" \""
            << (dir / "report").string() << "\"\n";
    }
    fs::permissions(browser, fs::perms::owner_all);
    const NoDesktop no_desktop;
    ::setenv("BROWSER", browser.c_str(), 1);
    auto opener = platform::make_system_url_opener();

    int ends[2];
    // Close-on-exec on both ends leaves a child just the copies that dup2 puts on 1 and 2, since
    // dup2 does not carry the flag over.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Text still buffered would otherwise be written into the pipe once descriptors 1 and 2 point
    // there.
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicated at 3 or above, so the copy cannot land on a standard descriptor, and with
    // close-on-exec, so that the child does not inherit it.
    const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    const auto opened =
        ipc::open_url_and_wait(*opener, "https://tolvan.test/authorize?state=x", std::chrono::seconds(20));
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(leak);

    // Long enough only to matter when the browser holds the pipe.
    bool closed = false;
    // The test has given up its own write ends by now, so the end of the pipe arrives as soon as
    // no child holds one. The sleep lasts 30 s and the wait 10 s: a browser that kept the pipe
    // makes the loop run out with closed still false.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !closed && std::chrono::steady_clock::now() < until;) {
        pollfd entry{ends[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char byte = 0;
        // Bytes that were written to the pipe are read one by one and dropped; a read of 0 is the
        // end of file, reached when the last writer is gone.
        closed = ::read(ends[0], &byte, 1) == 0;
    }
    ::close(ends[0]);
    std::map<std::string, std::string> report;
    std::ifstream in(dir / "report");
    // The first word is the key and the rest of the line the value, since the target of a
    // descriptor may contain spaces.
    for (std::string key, value; in >> key && std::getline(in >> std::ws, value);) report[key] = value;
    // Done before the assertions, because a failing ASSERT returns and would leave the sleeper
    // running.
    if (report.contains("sleeper")) ::kill(std::stoi(report["sleeper"]), SIGKILL);

    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_TRUE(closed) << "the browser kept the launcher's standard output";
    for (const int fd : {0, 1, 2}) EXPECT_EQ(report["fd" + std::to_string(fd)], "/dev/null") << fd;
    // The number the leaked descriptor would have in the browser is not assumed, so each entry of
    // the report is compared with the file.
    for (const auto& [key, target] : report) EXPECT_NE(target, (dir / "leak").string()) << key;
    ASSERT_TRUE(report.contains("session"));
    // A session of its own keeps the browser clear of the signals that the launcher's terminal
    // sends, such as a hang-up or Ctrl-C.
    EXPECT_NE(std::stoi(report["session"]), ::getsid(0));
}

class Proxy : public AuthFixture {};

TEST_F(Proxy, RawAnswersAnyStatus) {
    backend.script("GET", "/api/v1/nothing", {.status = 404, .body = R"({"error":"not_found"})"});
    auto r = ipc::api_request_raw(*api, "GET", "/api/v1/nothing", std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A 404 is a value here and not an error: ok turns false, and the body is handed over as text,
    // so its quotes appear escaped. The comparison also fixes the order of the keys.
    EXPECT_EQ(r->dump(), R"({"status":404,"ok":false,"body_text":"{\"error\":\"not_found\"}"})");

    // The body is parsed before anything is sent, so broken JSON fails with the kind "json" and
    // not with an answer from the backend.
    auto bad = ipc::api_request_raw(*api, "POST", "/api/v1/x", std::string("{"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_STREQ(bad.error().kind(), "json");
    // Blanks do not count as an absent body; they are parsed too, and fail.
    auto spaces = ipc::api_request_raw(*api, "POST", "/api/v1/x", std::string("  "));
    ASSERT_FALSE(spaces.has_value());
    EXPECT_STREQ(spaces.error().kind(), "json");
    auto refused = ipc::api_request(*api, "GET", "/api/v1/../x", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(backend.count("POST", "/api/v1/x"), 0u);
    // The one request is the first GET: neither the two bad bodies nor the refused path reached
    // the backend.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(Proxy, UploadSendsOnceWithItsHeadersAndRefusesControlCharacters) {
    backend.script("POST", "/api/v1/me/avatar", {.status = 401, .body = R"({"error":"invalid_token"})"});
    api::set_session(api->session(), issued_session(3'600'000));
    // The base64 text is decoded before sending, so the backend receives "hello". The blank type
    // is replaced by application/octet-stream.
    auto r = ipc::api_request_raw_upload(*api, "/api/v1/me/avatar", "aGVsbG8=", "  ", "a.png");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)["status"], 401);
    const auto sent = backend.requests("POST", "/api/v1/me/avatar");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "hello");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent[0].header("X-Tolvan-Upload-Filename"), "a.png");
    // The 401 is returned as the answer's status even though a session is present, with no token
    // request and no second upload.
    EXPECT_EQ(backend.count("POST", "/oauth/token"), 0u);

    struct Case {
        const char* name;
        std::string b64, mime, filename;
    };
    // "aGVsbG8=" is "hello". Without its "=" it has 7 characters, not a multiple of 4. With 9 for
    // 8 the last digit becomes 61 (111101) instead of 60 (111100): its two lowest bits belong to
    // no byte and must be zero, so the text is refused and not rounded.
    const Case refused[] = {
        {"CR LF in the file name", "aGVsbG8=", "image/png", "a.png\r\nX-Evil: 1"},
        {"LF in the type", "aGVsbG8=", "image/png\nX-Evil: 1", "a.png"},
        {"missing padding", "aGVsbG8", "image/png", "a.png"},
        {"stray bits", "aGVsbG9=", "image/png", "a.png"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ipc::api_request_raw_upload(*api, "/api/v1/me/avatar", c.b64, c.mime, c.filename).has_value());
    }
    // Still the one upload from above: the four refused calls sent nothing.
    EXPECT_EQ(backend.count("POST", "/api/v1/me/avatar"), 1u);
}

class Licence : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        // nullopt means that no acceptance was known at the start, so each test begins with the
        // terms still to be accepted.
        state = std::make_shared<ipc::LicenceState>(dir / "licence_acceptee.json", std::nullopt);
        api::set_session(api->session(), issued_session(3'600'000));
    }
    void TearDown() override { AuthFixture::TearDown(); }
    // Called again, it has to take the place of the earlier answer: the cases script this path one
    // after another and each expects its own body.
    void terms(std::string body) {
        backend.script("GET", "/api/v1/license/current", {.status = 200, .body = std::move(body)});
    }

    ::tolvan::testing::TempDir temp;
    // Initialised from temp, so it must stay declared after it: members are built in the order of
    // their declaration.
    fs::path dir = temp.path();
    std::shared_ptr<ipc::LicenceState> state;
};

// Gives 64 lower-case digits, the form in which the command is expected to return the fingerprint.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

TEST_F(Licence, StatesOfTheTermsInForce) {
    const std::string text = "Conditions v2 été";
    const std::string sha = sha256_hex(text);
    auto probe = [&](std::string body) {
        terms(std::move(body));
        return ipc::licence_etat(*api, *state);
    };
    // The fingerprint is a parameter so that a row can pair the right text with a wrong or
    // differently written one.
    auto terms_json = [&](std::string_view fingerprint) {
        return R"({"version":"v2","body":")" + text + R"(","sha256":")" + std::string(fingerprint) + R"("})";
    };

    struct Case {
        const char* name;
        std::string body;
        const char* unavailable;  // null: available
    };
    const char* altered = "Le texte des conditions d'utilisation re\u00e7u est incomplet ou alt\u00e9r\u00e9.";
    const char* not_loaded = "Les conditions d'utilisation n'ont pas pu \u00eatre charg\u00e9es.";
    // A data key counts even when it is null: the last but one row does not fall back to its top
    // level, whose text "x" does not match the fingerprint and would give the altered message. The
    // numeric version also wins over that same mismatch, so the fields' types are judged before
    // the fingerprint.
    const Case cases[] = {
        {"data envelope", R"({"data":)" + terms_json(sha) + "}", nullptr},
        {"top level", terms_json(sha), nullptr},
        {"upper-case fingerprint", terms_json(upper(sha)), nullptr},
        {"trailing space", terms_json(sha + " "), altered},
        {"other text", terms_json(sha256_hex("autre")), altered},
        {"data null", R"({"data":null,"version":"v2","body":"x","sha256":")" + sha + R"("})", not_loaded},
        {"version a number", R"({"version":2,"body":"x","sha256":")" + sha + R"("})", not_loaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto etat = probe(c.body);
        if (!c.unavailable) {
            EXPECT_TRUE(etat["indisponible"].is_null()) << etat.dump();
            // Lower case in the answer even for the row whose fingerprint came in upper case.
            EXPECT_EQ(etat["sha256"], sha);
            EXPECT_EQ(etat["corps"], text);
            EXPECT_TRUE(etat["doit_accepter"]);
        } else {
            EXPECT_EQ(etat["indisponible"],
                      nlohmann::json::parse(std::string("\"") + c.unavailable + "\"").get<std::string>());
            EXPECT_TRUE(etat["version"].is_null());
            // Terms that cannot be shown still have to be accepted as long as nothing was accepted
            // before; the 503 at the end shows the other case.
            EXPECT_TRUE(etat["doit_accepter"]);
        }
    }
    const auto first_body = cases[0].body;

    // Accepted: the same version and fingerprint need no new acceptance.
    backend.script("POST", "/api/v1/me/license/accept", {.status = 200, .body = "{}"});
    ASSERT_TRUE(ipc::licence_accepter(*api, *state, "v2", sha256_hex("ancien")).has_value());
    EXPECT_TRUE(probe(first_body)["doit_accepter"]);  // same version, another fingerprint
    // This acceptance replaces the one with the other fingerprint, so version and fingerprint now
    // both match the terms in force.
    ASSERT_TRUE(ipc::licence_accepter(*api, *state, "v2", sha).has_value());
    auto after = probe(first_body);
    EXPECT_FALSE(after["doit_accepter"]);
    EXPECT_EQ(after["version_acceptee"], "v2");
    // The backend down: an earlier acceptance is enough.
    backend.script("GET", "/api/v1/license/current", {.status = 503, .body = "{}"});
    // With a record present, the failed request no longer asks for acceptance, yet the reason for
    // the missing text is still reported.
    auto down = ipc::licence_etat(*api, *state);
    EXPECT_FALSE(down["doit_accepter"]);
    EXPECT_EQ(down["indisponible"], "Les conditions d'utilisation n'ont pas pu \u00eatre charg\u00e9es.");
}

TEST_F(Licence, AcceptanceIsWrittenAtomicallyAndAFailedWriteIsAnError) {
    backend.script("POST", "/api/v1/me/license/accept", {.status = 200, .body = "{}"});
    ASSERT_TRUE(ipc::licence_accepter(*api, *state, "v2", "abc").has_value());
    const auto sent = backend.requests("POST", "/api/v1/me/license/accept");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the alphabetical order of the keys counts. The platform is plain
    // "linux", without the architecture that the identity carries in other tests here.
    EXPECT_EQ(sent[0].body, R"({"launcher_version":"0.1.197","platform":"linux","sha256":"abc","version":"v2"})");
    // Read back from the disk and parsed, which shows that the file itself is complete and not
    // merely the state in memory.
    std::ifstream in(dir / "licence_acceptee.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = ipc::parse_licence(text);
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_EQ(record->version, "v2");
    // The time is written with a numeric UTC offset, not with a Z.
    EXPECT_TRUE(record->accepte_le->ends_with("+00:00"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "licence_acceptee.json");  // no temporary left behind

    // A folder where the file should be: the write fails and the command says so.
    fs::remove(dir / "licence_acceptee.json");
    // A file cannot be renamed onto a directory, which makes the last step of the write fail
    // whatever rights the test runs with.
    fs::create_directory(dir / "licence_acceptee.json");
    // The backend still answers 200 here, so the error can come from the local write alone, and
    // its kind is "io".
    auto failed = ipc::licence_accepter(*api, *state, "v3", "def");
    ASSERT_FALSE(failed.has_value());
    EXPECT_STREQ(failed.error().kind(), "io");
    EXPECT_TRUE(fs::is_directory(dir / "licence_acceptee.json"));
    // The page was told it failed: the launch gate must not open for v3 either.
    EXPECT_EQ(state->record()->version, "v2");
    // Both this check and the record above depend on the state in memory staying at v2 when the
    // file could not be written.
    EXPECT_TRUE(ipc::licence_must_accept(*state, "v3", "def"));

    // A refusal records nothing.
    backend.script("POST", "/api/v1/me/license/accept", {.status = 500, .body = "{}"});
    const auto before = state->record();
    EXPECT_FALSE(ipc::licence_accepter(*api, *state, "v4", "ghi").has_value());
    EXPECT_EQ(state->record()->version, before->version);
}

TEST(LicenceTime, Rfc3339WithOffsetAndTrimmedFraction) {
    using namespace std::chrono;
    const Clock::SystemTime base{seconds{1'700'000'000}};
    EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120 and
    // not .12, 5 microseconds give .000005, and 7 ns need all nine.
    EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds{5}), "2023-11-14T22:13:20.000005+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds{7}), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
}  // namespace tolvan::auth::testing

namespace tolvan::auth::testing {
namespace {

// The bodies as the front end reaches them: through the dispatcher.
class Dispatched : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        flow = std::make_shared<oauth::PkceFlowState>(pending_box, clock);
        states.api = api;
        states.pending = flow;
        states.licence = std::make_shared<ipc::LicenceState>("", std::nullopt);
        // The deleter does nothing because the opener is a member of the fixture; the pointer
        // shares it without owning it.
        opener_ptr = std::shared_ptr<platform::UrlOpener>(&opener, [](platform::UrlOpener*) {});
        ipc::register_auth_commands(
            dispatcher, {api, flow, nullptr, opener_ptr, events.get(), std::make_shared<ipc::MissingJarBytesCache>()});
    }
    ipc::Answer call(std::string name, std::string args) {
        std::promise<ipc::Answer> answered;
        dispatcher.handle({std::move(name), std::move(args)}, [&](ipc::Answer a) { answered.set_value(std::move(a)); });
        // Blocks until the dispatcher has called back, which also keeps the promise alive for the
        // callback that refers to it. A command that gave no answer would hang the test here.
        return answered.get_future().get();
    }

    // Declared before the dispatcher, which is built from it.
    ipc::AppStates states;
    ipc::Dispatcher dispatcher{states};
    std::shared_ptr<oauth::PkceFlowState> flow;
    std::shared_ptr<platform::UrlOpener> opener_ptr;
};

TEST_F(Dispatched, CommandsAnswerThroughTheDispatcher) {
    auto session = call("auth_get_session", "{}");
    ASSERT_EQ(session.kind, ipc::Answer::Kind::Ok);
    // Having no session is a normal answer, null with the kind Ok, not a failure.
    EXPECT_TRUE(session.value.is_null());

    // A tenant may come as a pair or as an object, here one of each; the unknown key x is ignored.
    auto started = call("auth_start_pkce",
                        R"({"args":{"tenants":[["quorral","beta"],{"tenant":"vellmoor","channel":"stable","x":1}]}})");
    ASSERT_EQ(started.kind, ipc::Answer::Kind::Ok) << started.value.dump();
    ASSERT_EQ(opener.opened().size(), 1u);
    // Each tenant adds launcher.tenant.channel after openid and profile, in the order given. The
    // closing "&" shows that no further scope follows.
    EXPECT_NE(opener.opened()[0].find("scope=openid+profile+launcher.quorral.beta+launcher.vellmoor.stable&"),
              std::string::npos);

    // A pair with one element does not fit the arguments, so the call is Refused and no sign-in
    // page opens. Failed, as below, is the answer of a command that ran and returned an error.
    auto bad_args = call("auth_start_pkce", R"({"args":{"tenants":[["quorral"]]}})");
    EXPECT_EQ(bad_args.kind, ipc::Answer::Kind::Refused) << bad_args.value.dump();
    EXPECT_EQ(opener.opened().size(), 1u);

    auto guarded = call("api_request", R"({"method":"GET","path":"/api/v1/../admin"})");
    ASSERT_EQ(guarded.kind, ipc::Answer::Kind::Failed);
    EXPECT_EQ(guarded.value["kind"], "internal");

    auto link = call("open_external_url", R"({"url":"file:///etc/passwd"})");
    EXPECT_EQ(link.kind, ipc::Answer::Kind::Failed);
    auto time_settings = call("open_time_settings", "{}");
    EXPECT_EQ(time_settings.kind, ipc::Answer::Kind::Failed);
    // The one link is still the sign-in page: neither the file link nor the time settings command
    // opened anything.
    EXPECT_EQ(opener.opened().size(), 1u);
}

}  // namespace
}  // namespace tolvan::auth::testing
