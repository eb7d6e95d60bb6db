// The demo backend as a program: it starts, refuses what the real backend
// refuses, offers its controls and ends on SIGTERM.

#include "devserver_fixture.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using devserver_testing::Devserver;

// Runs the demo backend in two ways: as a short-lived child for each command line, with exit
// status and output collected in Ended, and as the suite's shared server, addressed over HTTP. The
// command line cases start in an empty folder of their own and look at what is left in it. The
// server tests share one process, so a change to its clock has to be undone before the next test.
// EndsOnSigterm stops that process and has to stay the last Devserver test.
struct Ended {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out, err;
};

// Runs the demo backend with `args` in `folder` and waits for its end; one
// that starts serving instead is killed after 20 s.
Ended run_devserver(const fs::path& folder, const std::vector<std::string>& args) {
    // The child changes its folder before it opens the output files and starts the program, so
    // these paths must not depend on the caller's current folder.
    const fs::path program = tolvan::testing::build_dir() / "tools/devserver/tolvan-devserver";
    // Appending to the folder's name puts the files beside it: cwd gives cwd.out and cwd.err.
    // Inside the folder they would break the caller's check that it stayed empty.
    const fs::path out = folder.native() + ".out", err = folder.native() + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 126 for a failed folder change and 127 for a failed start differ from the 0 and 2 the
        // cases expect, so neither passes for an answer of the program. _exit leaves without
        // running the exit handlers and stream flushes copied from the test process.
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execv takes pointers to non-const characters but does not modify them. The strings
        // belong to program and args, which outlive the call; the first entry is the program's own
        // name.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Ended ended;
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. 400 rounds of 50 ms make the 20
    // s limit, and a child that ends early ends the loop at its next round.
    for (int i = 0; i < 400 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the kill, a blocking wait collects the child so that no zombie remains. The status
    // stays -1 here, and also when the child died from a signal by itself.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
    // Read only after the child has ended, when its output is complete.
    ended.out = tolvan::testing::read_file(out);
    ended.err = tolvan::testing::read_file(err);
    return ended;
}

// What a person tries first gets the usage text, and no option is ever
// taken for the data folder or skipped: nothing is written for them.
TEST(DevserverCommandLine, HelpAndUnknownOptionsWriteNothing) {
    // Usage that was asked for goes to standard output with status 0; usage shown because of a
    // mistake goes to the error output with status 2.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, true},
        {"-h", {"-h"}, 0, true},
        {"help after the folder", {"data", "--help"}, 0, true},
        {"no folder", {}, 2, false},
        {"an option first", {"--port", "0"}, 2, false},
        {"an unknown option", {"data", "--verbose"}, 2, false},
        {"a missing value", {"data", "--port"}, 2, false},
        {"a value that is not a number", {"data", "--extra-files", "many"}, 2, false},
        {"a port out of range", {"data", "--port", "70000"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tolvan::testing::TempDir temp;
        // A subfolder rather than the temporary folder itself, so that the output files beside it
        // also stay inside that temporary folder.
        const auto folder = temp.path() / "cwd";
        fs::create_directories(folder);
        const auto ended = run_devserver(folder, c.args);
        EXPECT_EQ(ended.status, c.status) << ended.err;
        // Both choices are const strings inside ended, so this binds to the member itself without
        // a copy.
        const std::string& usage = c.usage_on_stdout ? ended.out : ended.err;
        EXPECT_NE(usage.find("usage: tolvan-devserver <data-dir>"), std::string::npos) << usage;
        if (c.usage_on_stdout) {
            EXPECT_NE(usage.find("--launcher-release DIR"), std::string::npos) << usage;
        }
        // The cases name a relative data folder, so a program that began its work before judging
        // its options would leave a folder data here, and one that took an option for the folder
        // might leave one called --help.
        EXPECT_TRUE(fs::is_empty(folder)) << "the demo wrote into the current folder";
    }
}

// The player's bearer opens the release, its manifest and the account routes, while the download
// token opens the build files. Each is tried in the other's place, and the same addresses are then
// read with the right one.
TEST_F(Devserver, ReleasesManifestsAndBuildFilesNeedTheirTokens) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    const auto latest = get("/api/v1/games/vellmoor/branches/stable/latest", bearer);
    ASSERT_EQ(latest.status, 200) << latest.body;
    const auto record = nlohmann::json::parse(latest.body)["data"];
    const std::string download_token = record["download_token"];
    const std::string files = record["download_base_url"];
    const std::string pack = record["pack_url"];

    struct Case {
        const char* name;
        std::string url;
        std::string token;
    };
    // The addresses taken from the record are used as they came, since get accepts a full address
    // as well as a path. The stale bearer is the real one without its last character.
    const Case refused[] = {
        {"release without bearer", "/api/v1/games/vellmoor/branches/stable/latest", ""},
        {"release with a download token", "/api/v1/games/vellmoor/branches/stable/latest", download_token},
        {"manifest without bearer", record["manifest_url"], ""},
        {"signature without bearer", record["manifest_sig_url"], ""},
        {"manifest with a stale bearer", record["manifest_url"], bearer.substr(0, bearer.size() - 1)},
        {"profiles without bearer", "/api/v1/me/profiles", ""},
        {"launcher channels without bearer", "/api/v1/me/launcher-channels", ""},
        {"me without bearer", "/api/v1/me", ""},
        {"build file without token", pack, ""},
        {"build file with the player's bearer", pack, bearer},
        {"build file with a made-up token", pack, "dl-token-1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.url, c.token).status, 401);
    }
    // The accepted requests give the refusals above their meaning: a mistyped route could not
    // answer 200 here. The explicit strings are needed because a braced list in a loop must have a
    // single element type.
    for (const std::string& url :
         {record["manifest_url"].get<std::string>(), record["manifest_sig_url"].get<std::string>(),
          std::string("/api/v1/me"), std::string("/api/v1/me/profiles")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(url, bearer).status, 200);
    }
    EXPECT_EQ(get(pack, download_token).status, 200);
    // The signing keys and the terms are public.
    EXPECT_EQ(get("/.well-known/tolvan-keys.json").status, 200);
    EXPECT_EQ(get("/api/v1/license/current").status, 200);

    // Renewal needs the bearer and hands out a fresh token that works beside the old one.
    EXPECT_EQ(post("/api/v1/games/vellmoor/branches/stable/download-token").status, 401);
    const auto renewed = post("/api/v1/games/vellmoor/branches/stable/download-token", bearer);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    // The renewal answer has its token at the top level, not under data as in the release record.
    const std::string fresh = nlohmann::json::parse(renewed.body)["download_token"];
    EXPECT_NE(fresh, download_token);
    EXPECT_EQ(get(files + "/client.jar", fresh).status, 200);
    // A renewal must not cut off a download that is still running with the earlier token.
    EXPECT_EQ(get(files + "/client.jar", download_token).status, 200);
}

TEST_F(Devserver, RecordsSessionsAndOffersItsControls) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    const auto created = post("/api/v1/sessions", bearer, R"({"profile_id":"usr_0001-vellmoor"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["data"]["id"];
    EXPECT_EQ(post("/api/v1/sessions/" + id + "/event", bearer, R"({"kind":"heartbeat","props":{}})").status, 200);
    EXPECT_EQ(post("/api/v1/sessions/" + id + "/invalidate", bearer).status, 200);
    const auto sessions = nlohmann::json::parse(get("/dev/sessions").body)["sessions"];
    // Looked up by id, because the list belongs to the whole process and may hold other sessions.
    const auto mine = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s["id"] == id; });
    ASSERT_NE(mine, sessions.end()) << sessions.dump();
    EXPECT_EQ((*mine)["heartbeats"], 1);
    EXPECT_EQ((*mine)["invalidated"], true);

    // One 401 on a named route, then the route again.
    EXPECT_EQ(post("/dev/unauthorized-once?method=GET&path=/api/v1/me").status, 200);
    // The bearer is valid, so this 401 comes from the control alone; the following request shows
    // that it was used up.
    EXPECT_EQ(get("/api/v1/me", bearer).status, 401);
    EXPECT_EQ(get("/api/v1/me", bearer).status, 200);
    EXPECT_EQ(post("/dev/unauthorized-once?method=GET&path=api/v1/me").status, 400);

    // A Date two hours behind.
    EXPECT_EQ(post("/dev/date-offset?seconds=-7200").status, 200);
    EXPECT_EQ(post("/dev/date-offset?seconds=soon").status, 400);
    // Sent after the refused value soon, so it also shows that the refusal left the offset of
    // -7200 in place.
    const auto dated = get("/api/v1/games");
    // Zeroed because strptime fills in only the fields its format names.
    std::tm tm{};
    const auto date = dated.header("Date").value_or("");
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
    // timegm reads the fields as UTC, as the header means them; mktime would add the local time
    // zone to the difference.
    const auto behind = std::time(nullptr) - ::timegm(&tm);
    // The expected difference is 7200 s. The limits leave 200 s on either side for slow runs and
    // rounding to seconds.
    EXPECT_GT(behind, 7000) << date;
    EXPECT_LT(behind, 7400) << date;
    // The offset lives in the shared process and would otherwise reach the tests that follow.
    EXPECT_EQ(post("/dev/date-offset?seconds=0").status, 200);
}

TEST_F(Devserver, SocialRoutesNeedTheBearerAndCheckTheirBodies) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    const net::Headers json_type = {{"Content-Type", "application/json"}};
    // An empty token leaves the Authorization header out altogether instead of sending an empty
    // one.
    auto with_bearer = [&](std::string token) {
        auto headers = json_type;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return headers;
    };
    struct Refused {
        const char* method;
        const char* path;
        const char* body;
    };
    // The two bodies are ones the routes accept further down in the same form, so only the bearer
    // can explain the 401.
    const Refused without_bearer[] = {
        {"GET", "/api/v1/me/privacy", ""},
        {"PATCH", "/api/v1/me/privacy", R"({"discord_rich_presence":false})"},
        {"POST", "/api/v1/launcher/mod-token", R"({"runtime_id":"r","tenant":"vellmoor"})"},
    };
    for (const auto& c : without_bearer) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(send(c.method, api + c.path, with_bearer(""), c.body).status, 401);
        EXPECT_EQ(send(c.method, api + c.path, with_bearer(bearer + "x"), c.body).status, 401);
    }

    // Privacy: one setting per change; the stored value is what the next read answers.
    const auto patched =
        send("PATCH", api + "/api/v1/me/privacy", with_bearer(bearer), R"({"discord_rich_presence":false})");
    EXPECT_EQ(patched.status, 200);
    const auto privacy = nlohmann::json::parse(get("/api/v1/me/privacy", bearer).body, nullptr, false);
    EXPECT_EQ(privacy["data"]["discord_rich_presence"], false);
    // Not part of the change, so it must still have its earlier value: a change touches only the
    // setting it names.
    EXPECT_EQ(privacy["data"]["joinable_by"], "friends");
    // In turn: a wrong type, an unknown choice, two settings in one change, a list instead of an
    // object, and text that is no JSON.
    for (const char* body : {R"({"discord_rich_presence":"no"})", R"({"joinable_by":"strangers"})",
                             R"({"joinable_by":"everyone","discord_rich_presence":true})", "[]", "not json"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(send("PATCH", api + "/api/v1/me/privacy", with_bearer(bearer), body).status, 422);
    }

    const auto minted = send("POST", api + "/api/v1/launcher/mod-token", with_bearer(bearer),
                             R"({"runtime_id":"0b8f0c3e","tenant":"vellmoor"})");
    EXPECT_EQ(minted.status, 200);
    const auto mod = nlohmann::json::parse(minted.body, nullptr, false);
    ASSERT_TRUE(mod.is_object()) << minted.body;
    // The empty default turns a missing key into a failed expectation instead of an exception.
    EXPECT_FALSE(mod["data"].value("token", "").empty());
    EXPECT_FALSE(mod["data"].value("user_id", "").empty());
    EXPECT_TRUE(mod["data"]["expires_at"].is_string());
    EXPECT_EQ(send("POST", api + "/api/v1/launcher/mod-token", with_bearer(bearer), R"({"tenant":"vellmoor"})").status,
              422);
}

TEST_F(Devserver, EndsOnSigterm) {
    ASSERT_GT(s_pid, 0);
    ASSERT_EQ(::kill(s_pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(s_pid, &status, 0), s_pid);
    // The child is already collected, so its number may be given to another process. Resetting it
    // keeps TearDownTestSuite from signalling or waiting for that number.
    s_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The data folder survives the program's own exit; the suite's teardown removes it afterwards.
    EXPECT_TRUE(fs::exists(s_data / "ca.pem"));
}

}  // namespace
}  // namespace tolvan
