/*
 * Checks how a failed Java start is turned into a refusal that the player can act on. The system
 * error number selects one of three codes, while the technical detail keeps the path and the
 * system's own wording. The refusals are Coded errors that still report the "runtime" kind, so a
 * test reads them through that type.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "runtime/launch/launch_refusal.hpp"

namespace tolvan::runtime::launch {
namespace {

TEST(SpawnFailureNotice, ErrnoChoosesTheCode) {
    struct Case {
        const char* name;
        int err;
        const char* code;
    };
    // ENOENT and ENOTDIR both mean the path no longer leads to a file, and EACCES and EPERM both
    // mean the system refused. The other three errors share the general code.
    const Case cases[] = {
        {"deleted executable", ENOENT, "java_missing"},
        {"folder on the way gone", ENOTDIR, "java_missing"},
        {"permission refused", EACCES, "java_blocked"},
        {"operation not permitted", EPERM, "java_blocked"},
        {"not an executable format", ENOEXEC, "java_spawn_failed"},
        {"out of memory", ENOMEM, "java_spawn_failed"},
        {"invalid parameter", EINVAL, "java_spawn_failed"},
    };
    const fs::path java = "/opt/tolvan/jvms/temurin-17-x64/bin/java";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = spawn_failure_notice(java, error::io("spawn", c.err));
        const auto* coded = e.as<errors::Coded>();
        ASSERT_NE(coded, nullptr);
        EXPECT_STREQ(coded->code, c.code);
        EXPECT_FALSE(coded->network);
        EXPECT_STREQ(e.kind(), "runtime");
        EXPECT_TRUE(coded->detail.starts_with("spawn java (/opt/tolvan/jvms/temurin-17-x64/bin/java): "));
        EXPECT_TRUE(coded->detail.ends_with(std::error_code(c.err, std::generic_category()).message()));
    }
}

// An error of another type gives an empty text, in which the searches below find nothing and fail.
std::string message_of(const LauncherError& e) {
    const auto* coded = e.as<errors::Coded>();
    return coded ? coded->message : std::string();
}

TEST(SpawnFailureNotice, BlockedNamesTheExecutable) {
    EXPECT_NE(message_of(spawn_failure_notice("/x/bin/java", error::io("spawn", EACCES)))
                  .find("Autorise « java » (dossier Tolvan)"),
              std::string::npos);
    // The path "/" has no file name, so the message falls back to "java".
    EXPECT_NE(message_of(spawn_failure_notice("/", error::io("spawn", EACCES))).find("« java »"), std::string::npos);
}

TEST(LaunchRefusal, CodedRuntimeError) {
    const auto e = launch_refusal("game_files_missing", "m", "d");
    EXPECT_STREQ(e.kind(), "runtime");
    const auto* coded = e.as<errors::Coded>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->detail, "d");
}

}  // namespace
}  // namespace tolvan::runtime::launch
