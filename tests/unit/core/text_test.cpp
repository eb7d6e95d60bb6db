#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tolvan {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII", " \t a b \r\n", "a b"},
        {"no-break and ideographic", "\u00a0\u3000alpha\u202f\u2003", "alpha"},
        {"next line and separators", "\u0085\u2028x\u2029", "x"},
        {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
        {"all white", "\u00a0 \u3000", ""},
        {"invalid bytes stay", "\xa0x\xc2", "\xa0x\xc2"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode(c.text), c.expected);
    }
    EXPECT_EQ(split_unicode_space("\u00a0a  b\u3000\u3000c\u0085"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_unicode_space(" \u2003 ").empty());
}

TEST(UnicodeText, UpperCasesTheFirstCharacterByUnicodesRules) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"alpha", "Alpha"},
        {"\u00e9lan", "\u00c9lan"},
        {"\u00dfeta", "SSeta"},            // one character, two in upper case
        {"\ufb01n", "FIn"},                // a ligature
        {"istanbul", "Istanbul"},          // the same in every locale
        {"\u03c9mega", "\u03a9mega"},
        {"Already", "Already"},
        {"1st", "1st"},
        {"", ""},
        {"\xff" "abc", "\xff" "abc"},      // not UTF-8: left as it is
    };
    for (const auto& c : cases) EXPECT_EQ(upper_first_unicode(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tolvan
