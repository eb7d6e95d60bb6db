/*
 * Checks how a message logged by the page is read: its key, level and text must have the expected
 * form, or nothing is returned. What is accepted comes back as one line of bounded length with a
 * short list of kinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/page_log.hpp"

namespace tolvan::shell {
namespace {

// The JSON texts below spell this key out, so a change here must be made there too.
constexpr std::string_view kKey = "k3y-of-this-page";

TEST(PageLog, TakesOnlyLinesOfTheOwnPageInTheirForm) {
    struct Case {
        const char* name;
        std::string message;
        bool taken;
    };
    const Case cases[] = {
        {"warning", R"({"key":"k3y-of-this-page","level":"warn","text":"[friends] createDm failed"})", true},
        {"error", R"({"key":"k3y-of-this-page","level":"error","text":"[bridge] x"})", true},
        {"another key (a frame)", R"({"key":"other","level":"warn","text":"x"})", false},
        {"no key", R"({"level":"warn","text":"x"})", false},
        {"info level", R"({"key":"k3y-of-this-page","level":"info","text":"x"})", false},
        {"text not a string", R"({"key":"k3y-of-this-page","level":"warn","text":{"a":1}})", false},
        {"not JSON", "warn: x", false},
        {"an array", R"(["k3y-of-this-page","warn","x"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_page_log(c.message, kKey).has_value(), c.taken) << c.message;
    }
    EXPECT_FALSE(read_page_log(R"({"key":"","level":"warn","text":"x"})", "").has_value())
        << "a page without a key yet takes nothing";
}

TEST(PageLog, KeepsTheTextShortAndOnOneLineAndOnlyPlainKinds) {
    // In the raw string \n is a JSON escape, which parsing turns into a real line break; left in,
    // it would let the page start a second log line.
    const auto line =
        read_page_log(R"({"key":"k3y-of-this-page","level":"warn","text":"[chat] a\nforged line","kinds":)"
                      R"(["not_found","has space","Error","x\ny","network","TypeError","fifth"]})",
                      kKey);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log::Level::Warn);
    EXPECT_EQ(line->text.find('\n'), std::string::npos) << line->text;
    // The entries with a space or a line break are left out, then the list stops at four, so
    // "fifth" goes although it is plain.
    EXPECT_EQ(line->kinds, (std::vector<std::string>{"not_found", "Error", "network", "TypeError"}));

    // A long text is cut, on a character boundary.
    std::string long_text = "[x] ";
    while (long_text.size() < 2 * kPageLogTextLimit) long_text += "é";
    const auto cut = read_page_log(R"({"key":"k3y-of-this-page","level":"error","text":")" + long_text + "\"}", kKey);
    ASSERT_TRUE(cut.has_value());
    EXPECT_LE(cut->text.size(), kPageLogTextLimit);
    // "é" is the two bytes C3 A9, so a text ending in C3 has lost the second half of its last
    // character.
    EXPECT_NE(static_cast<unsigned char>(cut->text.back()), 0xC3) << "cut inside a character";
}

}  // namespace
}  // namespace tolvan::shell
