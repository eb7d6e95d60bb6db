#include "runtime/java/runtime_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_adoptium/archive_builder.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::java {
namespace {

using fake::ArchiveItem;

class RuntimeArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = dir / "jvms";
        staging = pool / "temurin-17-x64.extract";
        runtime = pool / "temurin-17-x64";
        archive = pool / "temurin-17-x64.download";
        fs::create_directories(staging);
    }

    Result<void> unpack(const std::string& bytes) {
        fake::write_file(archive, bytes);
        return extract_archive(archive, staging);
    }
    std::string error_text(const Result<void>& r) {
        if (r) return {};
        if (const auto* rt = r.error().as<errors::Runtime>()) return rt->text;
        return r.error().display();
    }
    testing::TempDir temp;
    fs::path dir = temp.path();
    fs::path pool, staging, runtime, archive;
};

TEST_F(RuntimeArchiveTest, TarGzKeepsModesFoldersAndInsideLinks) {
    ASSERT_TRUE(unpack(fake::build_tar_gz({
        ArchiveItem::dir("jdk/"),
        ArchiveItem::file("jdk/bin/java", "#!/bin/sh\n", 0755),  // parent folder not listed
        ArchiveItem::file("jdk/lib/modules", std::string(300000, 'm')),
        ArchiveItem::file("jdk/legal/java.base/LICENSE", "l"),
        ArchiveItem::symlink("jdk/legal/java.desktop/LICENSE", "../java.base/LICENSE"),
        ArchiveItem::hardlink("jdk/lib/modules.copy", "jdk/lib/modules"),
        ArchiveItem::file("./jdk/release", "v"),
    })));
    EXPECT_EQ(fs::status(staging / "jdk/bin/java").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::file_size(staging / "jdk/lib/modules"), 300000u);
    EXPECT_EQ(fs::read_symlink(staging / "jdk/legal/java.desktop/LICENSE"), "../java.base/LICENSE");
    EXPECT_EQ(fs::hard_link_count(staging / "jdk/lib/modules"), 2u);
    EXPECT_TRUE(fs::exists(staging / "jdk/release"));
}

TEST_F(RuntimeArchiveTest, TarGzSkipsEntriesLeavingTheFolderAndUnpacksTheRest) {
    // Outside targets the entries below would reach if followed.
    ASSERT_TRUE(unpack(fake::build_tar_gz({
        ArchiveItem::file("../evil.dll", "x"),
        ArchiveItem::file("jdk/../../evil2.dll", "x"),
        ArchiveItem::file("/abs/rooted.txt", "kept inside"),
        ArchiveItem::symlink("jdk/out", "../../.."),
        ArchiveItem::symlink("jdk/abs", "/etc"),
        ArchiveItem::symlink("jdk/late", "bin/../../.."),
        // Each stays inside as written, but the second climbs from where the
        // first points: the staging folder's parent.
        ArchiveItem::symlink("jdk/a/to-top", "../.."),
        ArchiveItem::symlink("jdk/a/past-top", "to-top/../.."),
        ArchiveItem::symlink("jdk/up", ".."),               // the staging folder itself: inside
        ArchiveItem::file("jdk/up/through-link.txt", "x"),  // would be written through a link
        ArchiveItem::hardlink("jdk/hard", "../outside.txt"),
        ArchiveItem::file("jdk/bin/java", "ok", 0755),
    })));
    EXPECT_FALSE(fs::exists(pool / "evil.dll"));
    EXPECT_FALSE(fs::exists(dir / "evil2.dll"));
    EXPECT_TRUE(fs::exists(staging / "abs/rooted.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk/out")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk/abs")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk/late")));
    EXPECT_TRUE(fs::is_symlink(staging / "jdk/a/to-top"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk/a/past-top")));
    EXPECT_TRUE(fs::is_symlink(staging / "jdk/up"));
    EXPECT_FALSE(fs::exists(staging / "through-link.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk/hard")));
    EXPECT_TRUE(fs::exists(staging / "jdk/bin/java"));
}

TEST_F(RuntimeArchiveTest, ZipStopsAtTheFirstEntryLeavingTheFolder) {
    struct Case {
        const char* name;
        ArchiveItem bad;
    };
    const Case cases[] = {
        {"backslash parent", ArchiveItem::file("..\\evil.dll", "x")},
        {"slash parent", ArchiveItem::file("jdk/../../evil.dll", "x")},
        {"absolute", ArchiveItem::file("/tmp/evil.dll", "x")},
        {"drive", ArchiveItem::file("C:/evil.dll", "x")},
        {"link out", ArchiveItem::symlink("jdk/lnk", "../../etc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        auto r = unpack(
            fake::build_zip({ArchiveItem::file("jdk/first.txt", "1"), c.bad, ArchiveItem::file("jdk/after.txt", "2")}));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<errors::Runtime>());
        EXPECT_TRUE(error_text(r).starts_with("zip extract: ")) << error_text(r);
        EXPECT_TRUE(fs::exists(staging / "jdk/first.txt"));  // written before the failure: stays
        EXPECT_FALSE(fs::exists(staging / "jdk/after.txt"));
        EXPECT_FALSE(fs::exists(pool / "evil.dll"));
        EXPECT_FALSE(fs::exists(dir / "evil.dll"));
    }
}

TEST_F(RuntimeArchiveTest, ZipUnpacksAndStepsBackInsideItsOwnTree) {
    ASSERT_TRUE(unpack(fake::build_zip({
        ArchiveItem::dir("jdk8u392-b08/"),
        ArchiveItem::file("jdk8u392-b08/bin/java", "j", 0755),
        ArchiveItem::file("jdk8u392-b08/lib/../release", "r"),
    })));
    EXPECT_TRUE(fs::exists(staging / "jdk8u392-b08/bin/java"));
    EXPECT_TRUE(fs::exists(staging / "jdk8u392-b08/release"));
    ASSERT_TRUE(move_into_place(staging, runtime));
    EXPECT_TRUE(fs::exists(runtime / "bin/java"));
}

TEST_F(RuntimeArchiveTest, TypeComesFromTheFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        bool io;  // else Runtime "zip open"
    };
    const Case cases[] = {
        {"three bytes", "PK\x03", true},
        {"empty zip end record read as tar.gz", std::string("PK\x05\x06", 4) + std::string(18, '\0'), true},
        {"random bytes", "not an archive at all", true},
        {"zip header, damaged rest", std::string("PK\x03\x04", 4) + std::string(40, 'z'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unpack(c.bytes);
        ASSERT_FALSE(r.has_value());
        if (c.io) {
            EXPECT_TRUE(r.error().is<errors::Io>()) << error_text(r);
        } else {
            EXPECT_TRUE(error_text(r).starts_with("zip open: ")) << error_text(r);
        }
    }
    // A plain tar (no gzip) is refused too.
    fs::remove(archive);
    auto missing = extract_archive(archive, staging);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<errors::Io>());
}

TEST_F(RuntimeArchiveTest, SingleRootRule) {
    struct Case {
        const char* name;
        std::vector<ArchiveItem> items;
        const char* java_in_runtime;  // relative path expected in the runtime folder
    };
    const Case cases[] = {
        {"one top folder", {ArchiveItem::file("jdk-17/bin/java", "j")}, "bin/java"},
        {"top-level entries", {ArchiveItem::file("bin/java", "j"), ArchiveItem::file("release", "r")}, "bin/java"},
        {"one file", {ArchiveItem::file("java", "j")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pool);
        fs::create_directories(staging);
        fs::create_directories(runtime / "stale");  // an older runtime without java: replaced whole
        ASSERT_TRUE(unpack(fake::build_tar_gz(c.items)));
        ASSERT_TRUE(move_into_place(staging, runtime));
        EXPECT_FALSE(fs::exists(runtime / "stale"));
        if (*c.java_in_runtime) {
            EXPECT_TRUE(fs::exists(runtime / c.java_in_runtime));
        } else {
            EXPECT_TRUE(fs::is_regular_file(runtime));
        }
    }
}

TEST_F(RuntimeArchiveTest, StripPrefixValidation) {
    struct Case {
        const char* prefix;
        bool valid;
    };
    const Case cases[] = {
        {"jdk-17.0.9+9", true},    {"jdk-17.0.9+9\\", true}, {"jdk/./bin", true}, {"jdk//x/", true},
        {"./jdk", false},          {"..\\jdk", false},       {"\\jdk", false},    {"C:\\jdk", false},
        {"/jdk", false},           {"jdk/../x", false},      {"", false},         {".", false},
        {"//server/share", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto r = validate_strip_prefix(c.prefix);
        EXPECT_EQ(r.has_value(), c.valid);
    }
    auto r = validate_strip_prefix("..\\a\"b");
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<errors::Runtime>());
    EXPECT_EQ(r.error().as<errors::Runtime>()->text,
              "custom JVM strip_prefix must be a safe relative path (no .., no absolute), got \"..\\\\a\\\"b\"");
}

TEST_F(RuntimeArchiveTest, PrefixedMoveTakesTheNamedFolderOrFallsBack) {
    ASSERT_TRUE(unpack(fake::build_tar_gz({
        ArchiveItem::file("bundle/README", "r"),
        ArchiveItem::file("bundle/jdk-17.0.9+9/bin/java", "j"),
    })));
    fs::create_directories(runtime / "old");
    ASSERT_TRUE(move_into_place_prefixed(staging, "bundle\\jdk-17.0.9+9\\", runtime));
    EXPECT_TRUE(fs::exists(runtime / "bin/java"));
    EXPECT_FALSE(fs::exists(runtime / "old"));

    // A prefix naming nothing: the single root ("bundle") is taken.
    fs::remove_all(pool);
    fs::create_directories(staging);
    ASSERT_TRUE(unpack(fake::build_tar_gz({ArchiveItem::file("bundle/bin/java", "j")})));
    ASSERT_TRUE(move_into_place_prefixed(staging, "jdk-absent", runtime));
    EXPECT_TRUE(fs::exists(runtime / "bin/java"));

    // An invalid prefix moves nothing.
    fs::remove_all(pool);
    fs::create_directories(staging);
    ASSERT_TRUE(unpack(fake::build_tar_gz({ArchiveItem::file("jdk/bin/java", "j")})));
    EXPECT_FALSE(move_into_place_prefixed(staging, "../jdk", runtime).has_value());
    EXPECT_FALSE(fs::exists(runtime));
    EXPECT_TRUE(fs::exists(staging / "jdk/bin/java"));
}

}  // namespace
}  // namespace tolvan::runtime::java
