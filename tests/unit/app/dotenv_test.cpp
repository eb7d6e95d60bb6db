/*
 * Writes small .env texts and checks what apply_dotenv leaves in the process environment and which
 * entries parse_dotenv returns. The first test goes through a real file in a temporary folder; the
 * second parses strings in memory. Both expect reading to stop at the first unusable line while
 * the entries before it still count.
 */
#include "app/dotenv.hpp"
#include "support/files/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tolvan::app {
namespace {

TEST(Dotenv, AppliesEntriesUntilTheFirstBadLineAndKeepsSetVariables) {
    const testing::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    // A variable that is already set wins over the file, so values inherited from the shell would
    // spoil the checks below.
    for (const char* name : {"TOLVAN_T_A", "TOLVAN_T_B", "TOLVAN_T_C", "TOLVAN_T_D", "TOLVAN_T_E"}) ::unsetenv(name);
    ::setenv("TOLVAN_T_C", "kept", 1);
    ::setenv("TOLVAN_T_E", "not \xff UTF-8", 1);  // reads as absent: replaced
    std::ofstream(dir / ".env") << "\xEF\xBB\xBF# comment\n"
                                   "TOLVAN_T_A=plain value # note\n"
                                   "export TOLVAN_T_B=\"two\nlines\"\n"
                                   "TOLVAN_T_C=replaced\n"
                                   "TOLVAN_T_E='single'\n"
                                   "this line is not an entry\n"
                                   "TOLVAN_T_D=never\n";
    apply_dotenv(dir / ".env");
    EXPECT_STREQ(std::getenv("TOLVAN_T_A"), "plain value");
    EXPECT_STREQ(std::getenv("TOLVAN_T_B"), "two\nlines");
    EXPECT_STREQ(std::getenv("TOLVAN_T_C"), "kept");
    EXPECT_STREQ(std::getenv("TOLVAN_T_E"), "single");
    EXPECT_EQ(std::getenv("TOLVAN_T_D"), nullptr);
    apply_dotenv(dir / "missing.env");  // silently nothing
}

// The environment cuts a value at a NUL: such a line ends the reading rather
// than apply another value than the one written.
TEST(Dotenv, AValueHoldingANulEndsTheReading) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
    };
    // The s suffix keeps each literal's full length: made from a plain const char*, the text would
    // end at the \0 and C=3 would never reach the parser.
    const Case cases[] = {
        {"plain value", "A=1\nB=x\0y\nC=3\n"s},
        {"double quotes", "A=1\nB=\"x\0y\"\nC=3\n"s},
        {"escaped in double quotes", "A=1\nB=\"x\\\0\"\nC=3\n"s},
        {"single quotes", "A=1\nB='x\0y'\nC=3\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = parse_dotenv(c.text);
        // One entry means that B is dropped whole, not cut to x, and that C is not read.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "A");
        EXPECT_EQ(entries[0].value, "1");
    }
}

}  // namespace
}  // namespace tolvan::app
