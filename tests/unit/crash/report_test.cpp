/*
 * Checks how a crash is explained and packed into a JSON report. The reason is picked from the
 * output, the exit code and the running time, crash files are accepted by their age against the
 * launch, and build_report brings both together. Tests that need files write them to a temporary
 * folder first, since build_report looks for them there, and those whose age matters are dated
 * around one fixed launch instant.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "crash/report.hpp"
#include "support/files/files.hpp"

namespace tolvan::crash {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time is set last, once the temporary stream is destroyed and its file closed, because a
// later write would change it again. last_write_time works in the file clock, hence the
// conversion.
void put(const fs::path& p, const std::string& text, Instant modified) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::last_write_time(p, std::chrono::file_clock::from_sys(modified));
}

const Instant kLaunch = Instant(1'800'000'000s);

TEST(CrashReason, Table) {
    struct Case {
        const char* name;
        const char* tail;
        std::optional<std::int32_t> code;
        std::optional<std::uint64_t> elapsed;
        CrashReason expected;
    };
    // The first tail matches both the exception and the out-of-memory text, and the latter must
    // win. Without telling text the exit code decides: 137 is 128 + 9, an end by SIGKILL, while 6
    // means a failed load at 12,000 ms but no longer at 45,000.
    const Case cases[] = {
        {"oom wins", "Exception in thread x java.lang.OutOfMemoryError: Java heap space", 1, 1, CrashReason::JvmOom},
        {"panic", "# A fatal error has been detected by the Java Runtime Environment", 1, 1, CrashReason::JvmPanic},
        {"exception", "Exception in thread \"main\"", 1, 1, CrashReason::JavaException},
        {"mods", "Mod foo could not be found", 1, 1, CrashReason::ModLoadingError},
        {"killed", "", 137, 1, CrashReason::UserKilled},
        {"load failed", "", 6, 12'000, CrashReason::JvmLoadFailed},
        {"exit 6 late", "", 6, 45'000, CrashReason::Unknown},
        {"nothing", "", 1, std::nullopt, CrashReason::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_reason(c.tail, c.code, c.elapsed), c.expected) << c.name;
}

TEST(CrashArtefacts, NewestReportAfterLaunchAndHsErrTolerance) {
    TempDir dir;
    const auto reports = dir.path() / "crash-reports";
    // Dated exactly at the launch, this one does not count: a report has to be later.
    put(reports / "at-launch.txt", "x", kLaunch);
    EXPECT_FALSE(newest_crash_report(reports, kLaunch));
    put(reports / "a.txt", "x", kLaunch + 2s);
    put(reports / "b.TXT", "x", kLaunch + 3s);
    put(reports / "c.log", "x", kLaunch + 9s);
    // The extension is matched whatever its case, so b.TXT wins by a second over a.txt; c.log is
    // newer still but has the wrong extension.
    EXPECT_EQ(newest_crash_report(reports, kLaunch)->path.filename(), "b.TXT");
    EXPECT_TRUE(crash_report_present(dir.path(), kLaunch));
    EXPECT_FALSE(crash_report_present(dir.path(), std::nullopt));

    // Unlike reports, these files may be slightly older than the launch: 4 seconds is accepted, 6
    // is not.
    put(hs_err_path(dir.path(), 41), "x", kLaunch - 4s);
    put(hs_err_path(dir.path(), 42), "x", kLaunch - 6s);
    EXPECT_TRUE(hs_err_present(dir.path(), 41, kLaunch));
    EXPECT_FALSE(hs_err_present(dir.path(), 42, kLaunch));
    EXPECT_FALSE(read_capped(dir.path(), 10));  // a folder is not a regular file
}

TEST(CrashArtefacts, LaunchInstantFloor) {
    EXPECT_FALSE(launch_instant(1'577'836'799'999));
    EXPECT_TRUE(launch_instant(1'577'836'800'000));
    EXPECT_FALSE(launch_instant(std::nullopt));
}

TEST(CrashReport, BuildsSortedRedactedReportWithCause) {
    TempDir dir;
    // Each filler line has 42 bytes, so 1,429 of them make 60,018, enough for the report to be
    // cut. The lines naming the cause are then put in front, out of reach of a cut at the end.
    std::string big;
    while (big.size() < 60'000) big += "line with secret-token-1234 and more text\n";
    big = "Description: boom\njava.lang.IllegalStateException: x\n" + big;
    put(dir.path() / "crash-reports" / "r.txt", big, kLaunch + 5s);
    put(hs_err_path(dir.path(), 7), "#  SIGSEGV at /home/jean/x\n", kLaunch + 1s);

    CrashReportInput in;
    in.tenant_slug = in.game_slug = "vellmoor";
    in.channel = "stable";
    in.runtime_kind = "jvm-classic";
    in.game_version = "1.2.3";
    in.exit_code = 1;
    in.launch_instant = kLaunch;
    in.pid = 7;
    in.output_tail = "--accessToken secret-token-1234\nException in thread \"main\"";
    // The empty entry has to be passed over: an empty string is found at every position of a text.
    in.secrets = {"secret-token-1234", ""};
    in.game_dir = dir.path();
    const auto report = build_report(in);
    const auto text = report.dump();
    EXPECT_EQ(text.find("secret-token-1234"), std::string::npos);
    EXPECT_EQ(report["crash_reason"], "java_exception");
    // report is const, so reading a member cannot create it: session_id, never set above, must be
    // present as null.
    EXPECT_EQ(report["session_id"], nullptr);
    EXPECT_EQ(report["platform_os"], "linux");
    // The running program's version, not a fixed one: a self-updated launcher reports its new number.
    EXPECT_EQ(report["launcher_version"], std::string(app_config::version()));
    const std::string stack = report["stack_trace"];
    // rfind from position 0 tries that position alone, so this asks whether the trace starts with
    // the cause.
    EXPECT_EQ(
        stack.rfind("[tolvan-cause] Erreur Java (IllegalStateException).\n[tolvan-cause-source] crash-report\n", 0),
        0u);
    const std::string marker = "\n\xE2\x80\xA6 (crash-report tronqué)";
    EXPECT_EQ(stack.substr(stack.size() - marker.size()), marker);
    EXPECT_EQ(report["hs_err_log"], "#  SIGSEGV at ~/x\n");
    // The empty string sorts before any key, and the strict comparison also refuses a repeated
    // one.
    std::string previous;
    for (const auto& [key, value] : report.items()) {
        EXPECT_LT(previous, key);
        previous = key;
    }
}

TEST(CrashReport, LoadFailureCarriesContext) {
    CrashReportInput in;
    in.exit_code = 6;
    in.elapsed_ms = 12'000;
    in.java_path = "/nowhere/jre/bin/java";
    const auto report = build_report(in);
    EXPECT_EQ(report["crash_reason"], "jvm_load_failed");
    EXPECT_EQ(report["context"]["jvm_dll_exists"], false);
    EXPECT_EQ(report["context"]["spawn_to_exit_ms"], 12'000);
    EXPECT_EQ(report["stderr_tail"], nullptr);
}

TEST(CrashReport, LoadFailureFindsTheJvmLibraryWhereEachJavaKeepsIt) {
    struct Case {
        const char* name;
        const char* java;     // the executable, under the runtime folder
        const char* library;  // where the runtime keeps libjvm.so
        const char* arch;
    };
    // The folder under lib follows the architecture in Java 8: amd64 for x86_64, aarch64 for
    // aarch64.
    const Case cases[] = {
        {"Java 17", "bin/java", "lib/server/libjvm.so", "x86_64"},
        {"Java 8 JDK", "bin/java", "jre/lib/amd64/server/libjvm.so", "x86_64"},
        {"Java 8 JDK started from its jre", "jre/bin/java", "jre/lib/amd64/server/libjvm.so", "x86_64"},
        {"Java 8 JRE", "bin/java", "lib/amd64/server/libjvm.so", "x86_64"},
        {"Java 8 JRE on arm64", "bin/java", "lib/aarch64/server/libjvm.so", "aarch64"},
        {"Java 8 JDK client VM", "bin/java", "jre/lib/amd64/client/libjvm.so", "x86_64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const auto library = temp.path() / "jdk" / c.library;
        fs::create_directories(library.parent_path());
        // Only the library is created, not the java executable, so the search has to work from the
        // path alone.
        std::ofstream(library, std::ios::binary) << std::string(1234, 'j');
        CrashReportInput in;
        in.exit_code = 6;
        in.elapsed_ms = 900;
        in.platform_arch = c.arch;
        in.java_path = temp.path() / "jdk" / c.java;
        const auto report = build_report(in);
        EXPECT_EQ(report["context"], nlohmann::json({{"expected_jvm_dll", library.string()},
                                                     {"jvm_dll_exists", true},
                                                     {"jvm_dll_size", 1234},
                                                     {"spawn_to_exit_ms", 900}}));
    }
}

}  // namespace
}  // namespace tolvan::crash
