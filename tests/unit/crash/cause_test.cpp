/*
 * Checks how the cause of a crash is worked out from up to three optional texts: the crash report,
 * Java's hs_err file and the journal. classify returns a French summary with its source, an
 * excerpt and, for some causes, a hint; a crash report that gives no excerpt is passed over in
 * favour of the next text. The other tests cover the rule for recognising an exception line, and
 * stack_excerpt, which keeps the telling lines, masks a token and limits the length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crash/cause.hpp"

namespace tolvan::crash::cause {
namespace {

TEST(CrashCause, CrashReportFocusedThenWhole) {
    // Two causes are given so that the choice shows: the last one, the OutOfMemoryError, decides
    // the summary and enters the excerpt, while the RuntimeException is left out. The CRLF on the
    // exception line must not leave a CR behind.
    const std::string report =
        "---- Minecraft Crash Report ----\n"
        "Description: Unexpected error\n\n"
        "java.lang.IllegalStateException: boom\r\n"
        "\tat a.b.C.d(C.java:1)\n"
        "Caused by: java.lang.RuntimeException: first\n"
        "Caused by: java.lang.OutOfMemoryError: Java heap space\n";
    auto c = classify(report, std::nullopt, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->summary, "Memoire Java insuffisante (tas Java sature).");
    EXPECT_EQ(c->source, CauseSource::CrashReport);
    // The description is written anew with a space before the colon, so it differs from the
    // report's own line.
    EXPECT_EQ(c->excerpt,
              "Description : Unexpected error\njava.lang.IllegalStateException: boom\n"
              "Caused by: java.lang.OutOfMemoryError: Java heap space");

    // The telling words stand in a section heading that the excerpt leaves out, so the summary can
    // only be found by searching the whole report.
    auto whole =
        classify("Description: x\nnet.Foo.BarException: y\n-- Registry Mismatch --\n", std::nullopt, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->summary, "Les mods du client ne correspondent pas a ceux du serveur.");
    EXPECT_EQ(whole->excerpt, "Description : x\nnet.Foo.BarException: y");
}

TEST(CrashCause, EmptyExcerptFallsThroughToHsErr) {
    // The crash report passed with this text holds the words that gave a summary in the test
    // above, but neither a description nor an exception line. Its excerpt would be empty, so the
    // hs_err text is used.
    const std::string hs =
        "#\n# A fatal error has been detected by the Java Runtime Environment:\n#\n"
        "#  EXCEPTION_ACCESS_VIOLATION (0xc0000005) at pc=0x1\n#\n"
        "# Problematic frame:\n# C  [nvoglv64.dll+0xabc]\n";
    auto c = classify("Registry Mismatch only", hs, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, CauseSource::HsErr);
    // Two findings are joined here: the access violation gives the first sentence and the DLL
    // named in the problematic frame gives the second.
    EXPECT_EQ(c->summary, "Plantage natif de Java (acces memoire invalide). Frame dans un pilote NVIDIA.");
    EXPECT_EQ(c->hint, "Mets a jour le pilote de ta carte graphique.");
    // The leading hashes are stripped, and the frame line is put behind a label of its own.
    EXPECT_EQ(c->excerpt, "EXCEPTION_ACCESS_VIOLATION (0xc0000005) at pc=0x1\nFrame : C  [nvoglv64.dll+0xabc]");
}

TEST(CrashCause, InternalErrorLoosesItsHashWhenTrimmed) {
    EXPECT_FALSE(classify(std::nullopt, "# Internal Error (x.cpp:1)\n", std::nullopt));
}

TEST(CrashCause, JournalLastExceptionWins) {
    // The memory error would have a summary of its own, but the later ArithmeticException wins.
    // Its time and [STDERR] tags do not reach the excerpt.
    const std::string journal =
        "[12:00:00] [main/ERROR]: java.lang.NullPointerException: a\n"
        "[12:00:00] [main/ERROR]: Caused by: java.lang.OutOfMemoryError: Metaspace\n"
        "[12:00:01] [STDERR] java.lang.ArithmeticException: / by zero\n";
    auto c = classify(std::nullopt, std::nullopt, journal);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, CauseSource::Journal);
    EXPECT_EQ(c->summary, "Erreur Java (division par zero ou calcul invalide).");
    EXPECT_EQ(c->excerpt, "java.lang.ArithmeticException: / by zero");
}

TEST(CrashCause, ExceptionLineTest) {
    struct Case {
        const char* line;
        bool expected;
    };
    const Case cases[] = {{"java.lang.IllegalStateException: x", true},
                          {"net.minecraft.util.ReportedException: y", true},
                          {"Exception in thread \"main\"", false},
                          {"Caused by: java.lang.Error", false},
                          {"a/b.FooException", false},
                          {"java.lang.Error", true},
                          {"NoDotException: x", false},
                          {"   x.Error", true},
                          // Unicode white space trims and ends the token as ASCII's does.
                          {"\u00a0\u2003x.Error", true},
                          {"java.lang.IllegalStateException\u202fboom", true},
                          {"x.Foo\u3000BarException", false}};
    for (const auto& c : cases) EXPECT_EQ(is_exception_line(c.line), c.expected) << c.line;
}

TEST(CrashCause, UnicodeWhiteSpaceIsTrimmedLikeAscii) {
    // A description and an exception line indented with no-break and ideographic spaces.
    auto c = classify("Description:\u00a0Unexpected error\u2003\n\u3000java.lang.OutOfMemoryError: Java heap space\n",
                      std::nullopt, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->summary, "Memoire Java insuffisante (tas Java sature).");
    // The same text as ASCII spacing would give: none of the wide or no-break spaces is left.
    EXPECT_EQ(c->excerpt, "Description : Unexpected error\njava.lang.OutOfMemoryError: Java heap space");
}

TEST(CrashCause, StackExcerptKeepsTellingLinesAndRedacts) {
    const std::string text =
        "noise\nDescription: boom\n-- Head --\njava.lang.Error: x --accessToken abcdefgh1234\n"
        "\tat a.B.c(B.java:1)\n\t... 5 more\nother\n";
    // Unlike the excerpt from classify, the kept lines retain their tabs and the original form of
    // the description. Only the value after --accessToken is replaced.
    EXPECT_EQ(stack_excerpt(text, TextKind::CrashReport, {}),
              "Description: boom\n-- Head --\njava.lang.Error: x --accessToken <masque>\n\tat a.B.c(B.java:1)\n"
              "\t... 5 more");
    // With no telling line the result is an empty string.
    EXPECT_EQ(stack_excerpt("nothing here", TextKind::Journal, {}), "");
}

TEST(CrashCause, StackExcerptKeepsItsSixtyLinesWhateverTheLineEnds) {
    struct Case {
        const char* name;
        const char* end;
    };
    // A lone CR has to end a line as well; otherwise the hundred frames would count as one line
    // and pass the limit uncut.
    const Case cases[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"lone CR", "\r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The number in each frame shows which lines were kept.
        for (int i = 0; i < 100; ++i) text += "\tat a.B.c(B.java:" + std::to_string(i) + ")" + c.end;
        const std::string excerpt = stack_excerpt(text, TextKind::Journal, {});
        // Sixty lines joined by line feeds hold 59 of them, with none at the end, whatever line
        // end the input used.
        EXPECT_EQ(std::count(excerpt.begin(), excerpt.end(), '\n'), 59) << excerpt;
        // The last frame kept is number 59, so the limit keeps the first sixty lines, not the
        // last.
        EXPECT_TRUE(excerpt.ends_with("(B.java:59)")) << excerpt;
    }
}

}  // namespace
}  // namespace tolvan::crash::cause
