/*
 * Checks redact(), which takes secrets and personal paths out of crash text, from two sides. A
 * table pins the exact output for small inputs, and generated texts full of random values are then
 * searched for one that got through. Values go in as known secrets or are recognised by what
 * stands around them, and the result shows <masque> in their place. The tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crash/redact.hpp"

namespace tolvan::crash {
namespace {

// A final newline counts an empty last line, so "a\nb\n" gives 3. Both texts compared below go
// through here, so that extra line cancels out.
std::size_t line_count(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

TEST(Redact, Table) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> known;
        std::string expected;
    };
    // Many rows sit on the edge of a rule: a known value of 7 characters stays and one of 8 goes.
    // In "longest first" the 16-character value must be tried before its own first half, or
    // <masque>BBBBBBBB would be left. In "flag then flag" the word after --token is taken as its
    // value although it looks like a flag, so x stays. The environment row keeps its 7 lines, the
    // variables becoming empty ones.
    const Case cases[] = {
        {"known 7 bytes kept", "abc1234 x", {"abc1234"}, "abc1234 x"},
        {"known 8 bytes masked", "abc12345 x", {"abc12345"}, "<masque> x"},
        {"longest first", "AAAAAAAABBBBBBBB", {"AAAAAAAA", "AAAAAAAABBBBBBBB"}, "<masque>"},
        {"token pieces",
         "see piece111 and piece222 there",
         {"token:piece111:piece222:piece333"},
         "see <masque> and <masque> there"},
        {"flag with blank", "--AccessToken abc --x", {}, "--AccessToken <masque> --x"},
        {"flag quoted", "--session \"abc def\" next", {}, "--session \"<masque>\" next"},
        {"flag equals", "--clientid=abc other", {}, "--clientid=<masque> other"},
        {"flag then flag", "--token --session x", {}, "--token <masque> x"},
        {"unclosed quote ends with its line", "--token \"abc\nmore text", {}, "--token \"<masque>\nmore text"},
        {"apostrophe before flags",
         "it can't start\n--accessToken abc --session def --token ghi --clientid jkl",
         {},
         "it can't start\n--accessToken <masque> --session <masque> --token <masque> --clientid <masque>"},
        {"apostrophe on the flag's line", "can't --session SECRET1", {}, "can't --session <masque>"},
        {"unclosed quote after a flag",
         "--session \"abc\nnext --token xyz\nlast",
         {},
         "--session \"<masque>\nnext --token <masque>\nlast"},
        {"unclosed quote without a flag", "a \"open\n--token xyz", {}, "a \"open\n--token <masque>"},
        {"flag comma value", "--session,SECRET1 x", {}, "--session,<masque> x"},
        {"semicolon list", "args;--session;SECRET1", {}, "args;--session;<masque>"},
        {"flag list across lines",
         "[\n  \"--accessToken\",\n  \"abc\"\n]",
         {},
         "[\n  \"--accessToken\",\n  \"<masque>\"\n]"},
        {"longer option name", "--tokenizer fast --token-type x", {}, "--tokenizer fast --token-type x"},
        {"flag in json list",
         "[\"--accessToken\", \"abc\", \"--width\"]",
         {},
         "[\"--accessToken\", \"<masque>\", \"--width\"]"},
        {"flag then comma word", "--accessToken, abc", {}, "--accessToken, <masque>"},
        {"crlf", "a\r\nb\rc", {}, "a\nb\nc"},
        {"environment",
         "x\nEnvironment Variables:\nA=1\nB=2\nC=3\n\nrest=1",
         {},
         "x\nEnvironment Variables: <masque>\n\n\n\n\nrest=1"},
        {"authorization", "Authorization: Bearer abc.def", {}, "Authorization: <masque>"},
        {"bearer", "use bearer tok123; then", {}, "use bearer <masque>; then"},
        {"bearer two blanks", "bearer  x", {}, "bearer  x"},
        {"bearer tab", "use Bearer\ttok123; then", {}, "use Bearer\t<masque>; then"},
        {"property secret",
         "-Dauth.key=v1 -Dfile.encoding=UTF-8 -Dtoken=",
         {},
         "-Dauth.key=<masque> -Dfile.encoding=UTF-8 -Dtoken="},
        {"json member",
         "{\"apiToken\": \"abc\", \"name\": \"x\"}",
         {},
         "{\"apiToken\": \"<masque>\", \"name\": \"x\"}"},
        {"password member", "{\"password\": \"hunter2\"}", {}, "{\"password\": \"<masque>\"}"},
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

// The third argument is the home folder, shortened to ~. It matches whole path components, so
// /root leaves /rootless alone, and it may end in a slash without the result losing the one before
// game.
TEST(Redact, RealHomeFolderAnonymised) {
    EXPECT_EQ(redact("at /root/.local/share/x and /rootless", {}, "/root"), "at ~/.local/share/x and /rootless");
    EXPECT_EQ(redact("/srv/users/jean/game", {}, "/srv/users/jean/"), "~/game");
}

// Values the redaction is not told about, in every form a crash text shows
// them: none survives, and the number of lines is kept.
TEST(Redact, PlantedSecretsNeverSurvive) {
    // {} marks the place of the secret, and doubled braces stand for one literal brace, undone
    // after the secret is in. The --clientid form opens a quote it never closes, so a mask that
    // ran on would damage the lines after it.
    const char* templates[] = {
        "--accessToken {}",
        "--session=\"{}\"",
        "Authorization: Bearer {}",
        "-Dtolvan.token={}",
        "{{\"token\": \"{}\"}}",
        "x?auth={}&b=1",
        "session {}",
        "[\"--accessToken\", \"{}\"]",
        "--session,{}",
        "args;--session;{}",
        "I can't --token {}",
        "--clientid \"{} and no closing quote",
        "don't stop: --session={}",
        "\"--token\",\n  \"{}\"",
    };
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint32_t seed = 99;
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed repeats the same texts on every
    // run. The lowest bits of such a generator have short cycles, so letters and templates are
    // picked after shifting 8 bits away.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::vector<std::string> planted;
        for (int line = 0; line < 6; ++line) {
            std::string secret;
            // n is drawn once, before the loop, and gives 12 to 41 characters. The - 1 leaves out
            // the array's closing NUL, so the index runs from 0 to 63.
            for (std::uint32_t k = 0, n = 12 + next() % 30; k < n; ++k)
                secret += alphabet[(next() >> 8) % (sizeof(alphabet) - 1)];
            std::string t = templates[(next() >> 8) % std::size(templates)];
            if (const auto at = t.find("{}"); at != std::string::npos) {
                t.replace(at, 2, secret);
                planted.push_back(secret);
            }
            for (std::size_t p; (p = t.find("{{")) != std::string::npos;) t.replace(p, 2, "{");
            for (std::size_t p; (p = t.find("}}")) != std::string::npos;) t.replace(p, 2, "}");
            text += t + ((next() & 1) ? "\r\n" : "\n");
        }
        // With no known values passed, each secret has to be found by its surroundings. ASSERT
        // stops at the first leak and prints the text with its result.
        const auto out = redact(text, {});
        for (const auto& s : planted) ASSERT_EQ(out.find(s), std::string::npos) << text << "\n->\n" << out;
        std::string normalized = text;
        for (std::size_t p; (p = normalized.find("\r\n")) != std::string::npos;) normalized.replace(p, 2, "\n");
        // A mask that swallowed a line break, for instance after an unclosed quote, would show
        // here as a smaller count.
        EXPECT_EQ(line_count(out), line_count(normalized));
    }
}

// A value the launch knows (its tokens, the download token) is masked
// wherever it stands, even with nothing around it that looks secret.
TEST(Redact, KnownValuesAreMaskedAnywhere) {
    const std::vector<std::string> known = {"s3cr3tAccessT0ken", "dl-T0ken-Value-99"};
    const std::string text = "loaded dl-T0ken-Value-99 from cache\nx=s3cr3tAccessT0ken.";
    // The full stop after the second value stays: the value is replaced, not the whole word around
    // it.
    EXPECT_EQ(redact(text, known), "loaded <masque> from cache\nx=<masque>.");
}

}  // namespace
}  // namespace tolvan::crash
