/*
 * Checks how the startup preferences are read from startup.json, changed and written back. A
 * StartupState is loaded from a folder, the set commands change it through a Dispatcher and save
 * it, and a second load shows what reached the disk. Reading is lenient about absent, null or
 * unknown keys but drops the whole file on other errors.
 */
#include "ipc/startup_state.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "ipc/local_commands.hpp"
#include "support/files/files.hpp"

namespace tolvan::ipc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(StartupPrefs, ReadsStrictlyAndFallsBackToDefaultsAsAWhole) {
    struct Case {
        const char* name;
        const char* text;
        PersistedPrefs expected;
    };
    // The order is close_to_tray, start_minimized, crash_reports_anonymous, auto_clean_logs, the
    // same as in the expected values below.
    const PersistedPrefs defaults{true, false, false, true};
    // An absent or null key takes its own default and leaves the others as read. A wrong type, a
    // repeated key or trailing text discards everything: in the "text value" row close_to_tray is
    // a valid false, yet true comes back. A key repeated with the same value is refused as well.
    const Case cases[] = {
        {"only one key", R"({"close_to_tray":false})", {false, false, false, true}},
        {"null key", R"({"close_to_tray":null,"start_minimized":true})", {true, true, false, true}},
        {"unknown key ignored", R"({"auto_clean_logs":false,"theme":"dark"})", {true, false, false, false}},
        {"all four",
         R"({"close_to_tray":false,"start_minimized":true,"crash_reports_anonymous":true,"auto_clean_logs":false})",
         {false, true, true, false}},
        {"text value", R"({"close_to_tray":false,"start_minimized":"yes"})", defaults},
        {"duplicate key", R"({"close_to_tray":false,"close_to_tray":false})", defaults},
        {"trailing text", R"({"close_to_tray":false} x)", defaults},
        {"empty file", "", defaults},
        {"not an object", "[]", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path() / "startup.json", c.text);
        const auto state = StartupState::load(dir.path());
        const PersistedPrefs p = state->prefs();
        EXPECT_EQ(p.close_to_tray, c.expected.close_to_tray);
        EXPECT_EQ(p.start_minimized, c.expected.start_minimized);
        EXPECT_EQ(p.crash_reports_anonymous, c.expected.crash_reports_anonymous);
        EXPECT_EQ(p.auto_clean_logs, c.expected.auto_clean_logs);
        // The two flags describe the running program and start false; they are not among the
        // stored preferences.
        EXPECT_FALSE(state->exit_in_progress.load());
        EXPECT_FALSE(state->quit_acknowledged.load());
    }
}

TEST(StartupPrefs, RoundTripsThroughTheSetCommands) {
    TempDir dir;
    auto state = StartupState::load(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "startup.json")) << "nothing is written until a preference changes";

    AppStates states;
    states.prefs = state;
    Dispatcher dispatcher(states);
    // The commands share the state loaded above, so each change is saved to the file in this
    // test's folder.
    register_local_commands(dispatcher, {});
    auto run = [&](const char* name, const char* args) {
        dispatcher.handle({name, args}, [](Answer a) { EXPECT_EQ(a.kind, Answer::Kind::Ok); });
    };
    run("set_close_to_tray", R"({"enabled":false})");
    run("set_start_minimized", R"({"enabled":true})");
    // The file holds all four keys, including the two that no command touched, with their
    // defaults.
    EXPECT_EQ(
        read_file(dir.path() / "startup.json"),
        R"({"close_to_tray":false,"start_minimized":true,"crash_reports_anonymous":false,"auto_clean_logs":true})");

    // A fresh load reads from disk, so this cannot pass on values still held in memory.
    const auto again = StartupState::load(dir.path());
    EXPECT_FALSE(again->close_to_tray.load());
    EXPECT_TRUE(again->start_minimized.load());
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "startup.json") << "no temporary file may stay behind";
}

TEST(StartupPrefs, AFailedWriteKeepsTheNewValueAndTheOldFile) {
    TempDir dir;
    // A folder where the temporary file would go makes the write fail even for root.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "startup.json");
    StartupState state(blocked / "startup.json" / "inner.json");
    // Set directly, not through a command, so that persist_prefs is the only step that writes.
    state.start_minimized.store(true);
    persist_prefs(state);  // must neither throw nor report
    EXPECT_TRUE(state.start_minimized.load());
    // The folder must still be a folder, not replaced by a preferences file.
    EXPECT_TRUE(fs::is_directory(blocked / "startup.json"));
}

}  // namespace
}  // namespace tolvan::ipc
