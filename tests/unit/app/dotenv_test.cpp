#include "app/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvan::app {
namespace {

TEST(Dotenv, AppliesEntriesUntilTheFirstBadLineAndKeepsSetVariables) {
    char tmpl[] = "/tmp/tolvan-env-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    for (const char* name : {"TOLVAN_T_A", "TOLVAN_T_B", "TOLVAN_T_C", "TOLVAN_T_D", "TOLVAN_T_E"}) ::unsetenv(name);
    ::setenv("TOLVAN_T_C", "kept", 1);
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
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvan::app
