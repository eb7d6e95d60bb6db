#include <gtest/gtest.h>

#include <algorithm>

#include "crash/redact.hpp"

namespace tolvan::crash {
namespace {

std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

TEST(Redact, Table) {
    struct Case { const char* name; std::string input; std::vector<std::string> known; std::string expected; };
    const Case cases[] = {
        {"known 7 bytes kept", "abc1234 x", {"abc1234"}, "abc1234 x"},
        {"known 8 bytes masked", "abc12345 x", {"abc12345"}, "<masque> x"},
        {"longest first", "AAAAAAAABBBBBBBB", {"AAAAAAAA", "AAAAAAAABBBBBBBB"}, "<masque>"},
        {"token pieces", "see piece111 and piece222 there", {"token:piece111:piece222:piece333"},
         "see <masque> and <masque> there"},
        {"flag with blank", "--AccessToken abc --x", {}, "--AccessToken <masque> --x"},
        {"flag quoted", "--session \"abc def\" next", {}, "--session \"<masque>\" next"},
        {"flag equals", "--clientid=abc other", {}, "--clientid=<masque> other"},
        {"flag then flag", "--token --session x", {}, "--token <masque> x"},
        {"unclosed quote", "--token \"abc\nmore text", {}, "--token \"<masque>"},
        {"flag in json list", "[\"--accessToken\", \"abc\", \"--width\"]", {},
         "[\"--accessToken\", \"<masque>\", \"--width\"]"},
        {"flag then comma word", "--accessToken, abc", {}, "--accessToken, <masque>"},
        {"crlf", "a\r\nb\rc", {}, "a\nb\nc"},
        {"environment", "x\nEnvironment Variables:\nA=1\nB=2\nC=3\n\nrest=1", {},
         "x\nEnvironment Variables: <masque>\n\n\n\n\nrest=1"},
        {"authorization", "Authorization: Bearer abc.def", {}, "Authorization: <masque>"},
        {"bearer", "use bearer tok123; then", {}, "use bearer <masque>; then"},
        {"bearer two blanks", "bearer  x", {}, "bearer  x"},
        {"property secret", "-Dauth.key=v1 -Dfile.encoding=UTF-8 -Dtoken=", {},
         "-Dauth.key=<masque> -Dfile.encoding=UTF-8 -Dtoken="},
        {"json member", "{\"apiToken\": \"abc\", \"name\": \"x\"}", {}, "{\"apiToken\": \"<masque>\", \"name\": \"x\"}"},
        {"query string", "a?token=abc&user=bob", {}, "a?token=<masque>&user=bob"},
        {"blank before equals", "token =abc", {}, "token =abc"},
        {"session word", "session abcdefghij123456 ok", {}, "session <masque> ok"},
        {"session id", "Session ID: abcdefghij123456", {}, "Session ID: <masque>"},
        {"session short", "session abcde", {}, "session abcde"},
        {"jwt 24", "xeyJhbGciOi.eyJzdWIi.sig12345", {}, "x<masque>"},
        {"jwt 23", "eyJhbGciO.eyJzdWIi.sig1", {}, "eyJhbGciO.eyJzdWIi.sig1"},
        {"jwt four segments", "eyJhbGciOiJI.eyJzdWIi.sig12345.x", {}, "eyJhbGciOiJI.eyJzdWIi.sig12345.x"},
        {"setting user no comma", "Setting user: Jean", {}, "Setting user: Jean"},
        {"setting user comma", "Setting user: Jean, id abc", {}, "Setting user: Jean, <masque>"},
        {"prefix short", "tvs_abcd", {}, "tvs_abcd"},
        {"prefix long", "tvs_abcde,x", {}, "<masque>,x"},
        {"windows profile", "C:\\Users\\Jean Dupont\\AppData\\x", {}, "%USERPROFILE%\\AppData\\x"},
        {"lower users", "d:/users/jean/x", {}, "%USERPROFILE%/x"},
        {"profile only", "D:/USERS/jean", {}, "%USERPROFILE%"},
        {"home", "/home/jean/.game", {}, "~/.game"},
        {"home at end", "x /home/", {}, "x ~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.input, c.known), c.expected);
    }
}

TEST(Redact, RealHomeFolderAnonymised) {
    EXPECT_EQ(redact("at /root/.local/share/x and /rootless", {}, "/root"), "at ~/.local/share/x and /rootless");
    EXPECT_EQ(redact("/srv/users/jean/game", {}, "/srv/users/jean/"), "~/game");
}

// No planted secret survives and the number of lines is kept.
TEST(Redact, PlantedSecretsNeverSurvive) {
    const std::vector<std::string> secrets = {"s3cr3tAccessT0ken", "dl-T0ken-Value-99", "ZZsessionZZ12345"};
    const char* templates[] = {
        "--accessToken {}", "--session=\"{}\"", "Authorization: Bearer {}", "-Dtolvan.token={}",
        "{{\"token\": \"{}\"}}", "x?auth={}&b=1", "session {}", "[\"--accessToken\", \"{}\"]", "{} in a line",
    };
    std::uint32_t seed = 99;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int line = 0; line < 6; ++line) {
            seed = seed * 1664525u + 1013904223u;
            std::string t = templates[(seed >> 8) % std::size(templates)];
            const auto& secret = secrets[(seed >> 20) % secrets.size()];
            const auto at = t.find("{}");
            t.replace(at, 2, secret);
            for (std::size_t p; (p = t.find("{{")) != std::string::npos;) t.replace(p, 2, "{");
            for (std::size_t p; (p = t.find("}}")) != std::string::npos;) t.replace(p, 2, "}");
            text += t + ((seed & 1) ? "\r\n" : "\n");
        }
        const auto out = redact(text, secrets);
        for (const auto& s : secrets) ASSERT_EQ(out.find(s), std::string::npos) << text << "\n->\n" << out;
        std::string normalized = text;
        for (std::size_t p; (p = normalized.find("\r\n")) != std::string::npos;) normalized.replace(p, 2, "\n");
        EXPECT_EQ(line_count(out), line_count(normalized));
    }
}

}  // namespace
}  // namespace tolvan::crash
