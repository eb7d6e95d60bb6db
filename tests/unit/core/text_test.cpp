/*
 * Table tests for helpers that trim, split, repair, cut, escape and change the case of text held
 * as bytes. A rule that runs through the rows is that bytes which are not valid UTF-8 are neither
 * dropped nor taken for white space or letters; lossy_utf8 differs in replacing them. Many inputs
 * are written as escapes, which makes invisible characters and broken sequences visible in the
 * source.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In the row with \xe2\xc2\xa0 the last two bytes would be a no-break space on their own, but
    // trimming stops at the stray \xe2 before them. The closing \xe2\x80 is the cut-off start of
    // spaces such as U+2003, whose bytes are E2 80 83.
    const Case cases[] = {
        {"ASCII", " \t a b \r\n", "a b"},
        {"no-break and ideographic", "\u00a0\u3000alpha\u202f\u2003", "alpha"},
        {"next line and separators", "\u0085\u2028x\u2029", "x"},
        {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
        {"all white", "\u00a0 \u3000", ""},
        {"invalid bytes stay", "\xa0x\xc2", "\xa0x\xc2"},
        {"a space's bytes inside an invalid sequence stay", "\xe2\xc2\xa0x\xe2\x80", "\xe2\xc2\xa0x\xe2\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode(c.text), c.expected);
    }
    // A run of white space counts as one separator, and white space at the ends gives no empty
    // piece, unlike the line splitting tested below.
    EXPECT_EQ(split_unicode_space("\u00a0a  b\u3000\u3000c\u0085"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_unicode_space(" \u2003 ").empty());
}

// Each class cuts only its own white space, and only at the ends asked for.
TEST(Trim, CutsItsClassOfWhiteSpaceAtTheEndsAskedFor) {
    struct Case {
        const char* name;
        std::string text;
        // Three results for each class of white space: both ends, the start alone, the end alone.
        std::string ascii_both, ascii_start, ascii_end, unicode_both, unicode_start, unicode_end;
    };
    // Bytes A0 and 85 are the code points of no-break space and next line, but alone they are not
    // valid UTF-8, so even the Unicode trim keeps them. The controls 1C and 1F belong to neither
    // class.
    const Case cases[] = {
        {"every ASCII space", " \t\n\v\f\ra b\r\f\v\n\t ", "a b", "a b\r\f\v\n\t ", " \t\n\v\f\ra b", "a b",
         "a b\r\f\v\n\t ", " \t\n\v\f\ra b"},
        {"no-break space is not ASCII's", "\u00a0 x \u00a0", "\u00a0 x \u00a0", "\u00a0 x \u00a0", "\u00a0 x \u00a0",
         "x", "x \u00a0", "\u00a0 x"},
        {"file separator is neither", "\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f", "\x1cx\x1f",
         "\x1cx\x1f"},
        {"bytes above ASCII stay", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85",
         "\xa0x\x85"},
        {"all white", " \t ", "", "", "", "", "", ""},
        {"empty", "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no second argument both ends are trimmed.
        EXPECT_EQ(trim_ascii(c.text), c.ascii_both);
        EXPECT_EQ(trim_ascii(c.text, Ends::Start), c.ascii_start);
        EXPECT_EQ(trim_ascii(c.text, Ends::End), c.ascii_end);
        EXPECT_EQ(trim_unicode(c.text), c.unicode_both);
        EXPECT_EQ(trim_unicode(c.text, Ends::Start), c.unicode_start);
        EXPECT_EQ(trim_unicode(c.text, Ends::End), c.unicode_end);
    }
}

TEST(Text, LossyUtf8AndCharacterCut) {
    EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one escape. The bad byte becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    // A lead byte with nothing after it also becomes one replacement character.
    EXPECT_EQ(lossy_utf8("\xc3"), "\xef\xbf\xbd");
    std::string accented;
    for (int i = 0; i < 1000; ++i) accented += "\xc3\xa9";
    // The limit counts characters, not bytes: 500 letters of two bytes each give 1000.
    EXPECT_EQ(utf8_prefix(accented, 500).size(), 1000u);

    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // A valid sequence counts as one whatever its length, and each byte that is part of none
    // counts as one too. So "\xff\xc3\xa9x" cut at 2 keeps three bytes, the stray one and the two
    // of é, while "\xe2\x82x" cut at 2 keeps just the two broken bytes.
    const Case cases[] = {
        {"shorter than asked", "ab", 5, "ab"},
        {"a four-byte character is one", "\xf0\x9f\x98\x80z", 1, "\xf0\x9f\x98\x80"},
        {"a stray byte is one", "\xff\xc3\xa9x", 2, "\xff\xc3\xa9"},
        {"a cut sequence gives its bytes one by one", "\xe2\x82x", 2, "\xe2\x82"},
        {"an overlong form is no character", "\xc0\xafx", 2, "\xc0\xaf"},
        {"none", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_prefix(c.text, c.count), c.expected);
    }
}

// Both rewrite only some bytes of a text, in place of a byte at a time.
TEST(Text, LowersAsciiLettersAndEscapesControlsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string lower;
        std::string escaped;
    };
    // The top-bit row holds A, Z, a and z with 80 added (C1, DA, E1, FA), and NUL and ESC likewise
    // (80, 9B). Code that masks off the top bit would lower or escape them by mistake. Real
    // letters stand among them, and the text is ten bytes long, so it runs past one eight-byte
    // word. The literals are joined with + because the A after \xda would be read as part of the
    // escape.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"a hash in capitals", "0A9F" + std::string(60, 'E'), "0a9f" + std::string(60, 'e'),
         "0A9F" + std::string(60, 'E')},
        {"the bytes around the letters", "@AZ[`az{", "@az[`az{", "@AZ[`az{"},
        {"non-ASCII bytes stay", "\xc3\x89T\xff", "\xc3\x89t\xff", "\xc3\x89T\xff"},
        {"letters with the top bit set, a word at a time", std::string("\xc1\xda") + "AZ\xe1\xfa\x80\x9b@Q",
         std::string("\xc1\xda") + "az\xe1\xfa\x80\x9b@q", std::string("\xc1\xda") + "AZ\xe1\xfa\x80\x9b@Q"},
        {"controls at both ends", "\nA\tB\r", "\na\tb\r", "\\nA\\tB\\r"},
        {"NUL, ESC and DEL", std::string("a\0b\x1b\x7f", 5), std::string("a\0b\x1b\x7f", 5), "a\\x00b\\x1b\\x7f"},
        {"a control after a long plain run", std::string(100, 'x') + "\x01", std::string(100, 'x') + "\x01",
         std::string(100, 'x') + "\\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ascii_lower(c.text), c.lower);
        // Line feed, tab and carriage return get short escapes; the other controls become \x and
        // two hex digits.
        EXPECT_EQ(log::escape_control(c.text), c.escaped);
    }
}

TEST(Text, SplitsLinesKeepingTheLastPiece) {
    struct Case {
        const char* name;
        std::string text;
        // keep is the result with the default argument, drop the one with CarriageReturn::Drop.
        // The expected pieces are views of literals, which outlive the table.
        std::vector<std::string_view> keep, drop;
    };
    // A text with n line feeds gives n + 1 pieces, so even the empty text gives one. Drop also
    // takes the CR that ends the last piece, though no line feed follows: "a\rb\n\r" ends in an
    // empty piece, while the CR between a and b stays.
    const Case cases[] = {
        {"empty", "", {""}, {""}},
        {"no line end", "a", {"a"}, {"a"}},
        {"a final line end gives an empty piece", "a\n", {"a", ""}, {"a", ""}},
        {"CRLF", "a\r\nb\r\n", {"a\r", "b\r", ""}, {"a", "b", ""}},
        {"a lone CR stays inside a line", "a\rb\n\r", {"a\rb", "\r"}, {"a\rb", ""}},
        {"only one CR is dropped", "a\r\r\n", {"a\r\r", ""}, {"a\r", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_lines(c.text), c.keep);
        EXPECT_EQ(split_lines(c.text, CarriageReturn::Drop), c.drop);
    }
}

TEST(UnicodeText, UpperCasesTheFirstCharacterByUnicodesRules) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"alpha", "Alpha"},
        {"\u00e9lan", "\u00c9lan"},
        {"\u00dfeta", "SSeta"},    // one character, two in upper case
        {"\ufb01n", "FIn"},        // a ligature
        {"istanbul", "Istanbul"},  // the same in every locale
        {"\u03c9mega", "\u03a9mega"},
        {"\u01c6a", "\u01c4a"},        // a digraph: its capital, not its title case
        {"\u1f80x", "\u1f08\u0399x"},  // a Greek iota subscript becomes a capital iota
        {"\u2170v", "\u2160v"},        // small Roman numerals have capitals
        {"\u217f", "\u216f"},
        {"\u24d0b", "\u24b6b"},  // and so have circled small letters
        {"\u24e9", "\u24cf"},
        {"\u24b6", "\u24b6"},  // a circled capital stays
        {"\u2180", "\u2180"},  // a Roman numeral without case stays
        {"Already", "Already"},
        {"1st", "1st"},
        {"", ""},
        {std::string_view("\0a", 2), std::string_view("\0a", 2)},
        {"\xff"
         "abc",
         "\xff"
         "abc"},  // not UTF-8: left as it is
    };
    for (const auto& c : cases) EXPECT_EQ(upper_first_unicode(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tolvan
