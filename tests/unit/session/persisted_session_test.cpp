/*
 * Checks how a session record becomes JSON text and a file name, and how a folder of records is
 * read back. Loading also tidies up: a record that cannot be used is deleted, while files that are
 * not records stay. The last two tests put folders and symbolic links where a record or the
 * sessions folder should be, and check that links are not followed and that the log names the
 * cause.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "runtime/session/persisted_session.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::session {
namespace {

using testing::write_file;

namespace fs = std::filesystem;

// A slug is made into a plain file name by replacing characters with underscores, so a slash
// cannot lead into another folder. The accented letter takes several bytes in UTF-8 yet yields one
// underscore, so replacement goes by character and not by byte.
TEST(PersistedSession, FileNames) {
    struct Case {
        const char* slug;
        const char* file;
    };
    const Case cases[] = {{"vellmoor", "vellmoor.json"}, {"a b/c", "a_b_c.json"}, {"é-x", "_-x.json"}};
    for (const auto& c : cases) EXPECT_EQ(session_path("/d", c.slug).filename(), c.file);
}

TEST(PersistedSession, GoldenFormAndRoundTrip) {
    PersistedSession s;
    s.game_slug = "vellmoor";
    s.channel = "stable";
    s.pid = 4242;
    s.process_start_time = 1700000000;
    s.session_id = "sess";
    s.runtime_kind = "jvm-classic";
    s.launched_at = 1700000001;
    // The whole text is compared, which fixes key order, indentation and the missing final
    // newline. The unset game_version and join leave no key at all.
    EXPECT_EQ(to_text(s),
              "{\n  \"schema_version\": 1,\n  \"game_slug\": \"vellmoor\",\n  \"channel\": \"stable\",\n"
              "  \"pid\": 4242,\n  \"process_start_time\": 1700000000,\n  \"session_id\": \"sess\",\n"
              "  \"runtime_kind\": \"jvm-classic\",\n  \"launched_at\": 1700000001\n}");
    s.join = PersistedJoin{"srv", std::nullopt, true};
    auto back = parse_record(to_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->join->server_name, "srv");
    EXPECT_FALSE(back->game_version);
    // An explicit null must read the same as an absent key for the optional fields.
    auto nulls = parse_record(R"({"schema_version":1,"game_slug":"v","channel":"s","game_version":null,"pid":1,
        "process_start_time":0,"session_id":"","runtime_kind":"k","launched_at":1,"join":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->game_version);
    EXPECT_FALSE(nulls->join);
    // The optional keys may be absent, as the round trip shows, so the negative pid is what gets
    // this record refused.
    EXPECT_FALSE(parse_record(R"({"schema_version":1,"game_slug":"v","channel":"s","pid":-1,
        "process_start_time":0,"session_id":"","runtime_kind":"k","launched_at":1})"));
}

TEST(PersistedSession, LoadAllKeepsGoodRecordsAndDeletesBadOnes) {
    const testing::TempDir temp;
    const auto& dir = temp.path();
    PersistedSession good;
    good.game_slug = "vellmoor";
    good.channel = "stable";
    good.runtime_kind = "jvm-classic";
    ASSERT_TRUE(write_record(dir, good));
    const auto folder = dir / "active-sessions";
    // The extension is matched without regard to case, and the file name need not agree with the
    // slug inside, so this one counts as a good record.
    write_file(folder / "BIG.JSON", to_text(PersistedSession{1, "quorral", "stable"}));
    // Valid JSON, but launched_at is missing, and that field is required.
    write_file(folder / "nolaunch.json", R"({"schema_version":1,"game_slug":"x","channel":"s","pid":1,
        "process_start_time":0,"session_id":"","runtime_kind":"k"})");
    // A copy of the good record that differs only in its schema version, so the version alone
    // decides its removal.
    auto v2 = good;
    v2.schema_version = 2;
    write_file(folder / "v2.json", to_text(v2));
    write_file(folder / "x.json.tmp", "partial");
    write_file(folder / "notes.txt", "x");

    auto records = load_all(dir);
    // The two are vellmoor.json and BIG.JSON; the .tmp and .txt files are neither read nor
    // deleted.
    EXPECT_EQ(records.size(), 2u);
    EXPECT_FALSE(fs::exists(folder / "nolaunch.json"));
    EXPECT_FALSE(fs::exists(folder / "v2.json"));
    EXPECT_TRUE(fs::exists(folder / "x.json.tmp"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    delete_record(dir, "vellmoor");
    // Deleting a record that does not exist must pass quietly.
    delete_record(dir, "absent");
    EXPECT_FALSE(fs::exists(folder / "vellmoor.json"));
}

// The warning names what kept the record from being read, not a fixed text.
TEST(PersistedSession, AnUnreadableRecordIsLoggedWithItsCause) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* cause;
    };
    // Neither link has an existing target, so following one would report a missing file. Error 40
    // is ELOOP on Linux, which shows that the link itself was refused at opening.
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
        {"a link", [](const fs::path& p) { fs::create_symlink("elsewhere.json", p); }, "os error 40"},
        {"a dangling name", [](const fs::path& p) { fs::create_symlink(p.filename().string() + ".gone", p); },
         "os error 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir temp;
        const auto record = temp.path() / "active-sessions" / "vellmoor.json";
        fs::create_directories(record.parent_path());
        c.make(record);
        // Capturing starts after the setup, so the single warning expected below can only come
        // from load_all.
        const testing::LogCapture logs;
        EXPECT_TRUE(load_all(temp.path()).empty());
        const auto lines = logs.with_message("persisted_session: unreadable, discarding");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(lines[0].fields.at("path"), record.string());
        const auto& error = lines[0].fields.at("error");
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        // The record's path must stand in the error text itself, not only in the separate path
        // field.
        EXPECT_NE(error.find(record.string()), std::string::npos) << error;
    }
}

TEST(PersistedSession, ALinkedSessionsFolderIsNeitherReadNorEmptied) {
    const testing::TempDir temp;
    const auto& dir = temp.path();
    const auto elsewhere = dir / "elsewhere";
    // Named .json but not a valid record, so a loader that followed the link would delete it as a
    // bad one.
    write_file(elsewhere / "notes.json", "not a session record");
    // Written only so that the data folder exists before the link is placed in it.
    write_file(dir / "data" / "placeholder", "");
    fs::create_directory_symlink(elsewhere, dir / "data" / "active-sessions");
    EXPECT_TRUE(load_all(dir / "data").empty());
    EXPECT_TRUE(fs::exists(elsewhere / "notes.json")) << "deleted through the linked folder";
}

}  // namespace
}  // namespace tolvan::runtime::session
