/*
 * Builds small archives in memory and checks what the reader reports for them: the verdict on an
 * entry's name, its type, its link target and how much of its data may be read. A reader is opened
 * on bytes, next() moves to an entry, and read() or read_block() then takes that entry's data, so
 * next() has to come first. The name rules are also tested directly, without an archive, under
 * several policies. Loops over reader results are capped at 100 turns, so a reader that does not
 * reach its end fails a test instead of hanging it.
 */
#include "core/archive_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fake_adoptium/archive_builder.hpp"
#include "fixtures/game_builds.hpp"

namespace tolvan {
namespace {

using fake::ArchiveItem;

// Collects entries until next() yields an empty result, which marks the end, or fails. A failure
// is recorded against the running test but does not stop it, and the entries read so far are
// returned, so callers check the count before indexing.
std::vector<ArchiveEntry> entries_of(const std::string& bytes, ArchiveFormat format, NamePolicy policy = {}) {
    auto reader = ArchiveReader::open_memory(bytes, format, policy);
    EXPECT_TRUE(reader.has_value()) << reader.error().text;
    std::vector<ArchiveEntry> out;
    if (!reader) return out;
    for (int guard = 0; guard < 100; ++guard) {
        auto next = reader->next();
        EXPECT_TRUE(next.has_value()) << next.error().text;
        if (!next || !*next) break;
        out.push_back(std::move(**next));
    }
    return out;
}

// Hostile archives, in both forms: the one entry comes back with its name
// refused (or kept inside as a plain path) and its type, never as a path that
// leaves the folder.
TEST(ArchiveReader, HostileEntriesComeBackRefusedOrInside) {
    struct Case {
        const char* name;
        ArchiveItem item;
        NameProblem problem;
        EntryType type;
        bool link_inside = false;
    };
    const Case cases[] = {
        {"absolute", ArchiveItem::file("/etc/evil", "x"), NameProblem::Absolute, EntryType::File},
        {"backslash absolute", ArchiveItem::file("\\evil", "x"), NameProblem::Absolute, EntryType::File},
        {"parent step", ArchiveItem::file("../evil", "x"), NameProblem::Climbs, EntryType::File},
        {"inner parent step", ArchiveItem::file("a/../../evil", "x"), NameProblem::Climbs, EntryType::File},
        {"backslash parent", ArchiveItem::file("a\\..\\..\\evil", "x"), NameProblem::Climbs, EntryType::File},
        {"drive", ArchiveItem::file("C:/evil", "x"), NameProblem::Drive, EntryType::File},
        {"link climbing out", ArchiveItem::symlink("jdk/out", "../../etc"), NameProblem::None, EntryType::Link},
        {"link absolute", ArchiveItem::symlink("jdk/abs", "/etc"), NameProblem::None, EntryType::Link},
        {"link climbing after a name", ArchiveItem::symlink("jdk/late", "bin/../.."), NameProblem::None,
         EntryType::Link},
        {"link inside", ArchiveItem::symlink("jdk/a/b", "../c"), NameProblem::None, EntryType::Link, true},
        {"hard link", ArchiveItem::hardlink("jdk/hard", "../outside"), NameProblem::None, EntryType::HardLink},
        {"folder", ArchiveItem::dir("./jdk/bin/"), NameProblem::None, EntryType::Folder},
    };
    for (const auto& c : cases) {
        for (const auto format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
            // The hard link row is run as tar.gz only.
            if (format == ArchiveFormat::Zip && c.item.type == ArchiveItem::Type::Hardlink) continue;
            SCOPED_TRACE(std::string(c.name) + (format == ArchiveFormat::Zip ? " (zip)" : " (tar.gz)"));
            const auto bytes = format == ArchiveFormat::Zip ? fake::build_zip({c.item}) : fake::build_tar_gz({c.item});
            const auto entries = entries_of(bytes, format);
            ASSERT_EQ(entries.size(), 1u);
            const auto& entry = entries[0];
            EXPECT_EQ(entry.path.problem, c.problem) << name_problem_text(entry.path.problem);
            EXPECT_EQ(entry.type, c.type);
            // This holds for refused names too: whatever parts come back, none may be empty or a
            // dot step.
            for (const auto& part : entry.path.parts) {
                EXPECT_TRUE(part != ".." && part != "." && !part.empty()) << part;
            }
            if (c.type == EntryType::Link || c.type == EntryType::HardLink) {
                EXPECT_EQ(entry.link_target, c.item.link);
            }
            if (c.type == EntryType::Link) {
                // A target is followed from the folder holding the link. For "jdk/a/b", "../c"
                // starts in jdk/a and gives jdk/c, which is inside. For "jdk/out", "../../etc"
                // starts in jdk and passes the top. "bin/../.." from jdk ends on the top folder
                // itself, and is still expected to be reported as not inside.
                EXPECT_EQ(link_stays_inside(entry), c.link_inside);
            }
        }
    }
    // Names that are not UTF-8 (a stray byte, an overlong "/" hiding a climb)
    // are refused whatever the policy.
    for (const char* name : {"mods/\xff.jar", "a\xc0\xaf..\xc0\xafx"}) {
        SCOPED_TRACE(name);
        // Both lenient options are on, to show that the encoding check does not depend on them.
        // Decoded loosely, the second name would read "a/../x", which inner steps alone would turn
        // into "x".
        const auto entries = entries_of(fixtures::make_tar_gz({{name, "x"}}), ArchiveFormat::TarGz,
                                        NamePolicy{.drop_root = true, .inner_parent_steps = true});
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path.problem, NameProblem::NotUtf8);
        // The refused name is still reported byte for byte as the archive holds it.
        EXPECT_EQ(entries[0].name, name);
    }
}

// The lenient readings one unpacker keeps stay inside the folder all the same.
TEST(ArchiveReader, PoliciesOnlyEverLeaveAPathInside) {
    struct Case {
        const char* name;
        NamePolicy policy;
        NameProblem problem;
        std::string relative;
    };
    const NamePolicy strict{};
    const NamePolicy drop_root{.drop_root = true};
    const NamePolicy inner_steps{.inner_parent_steps = true};
    // Dropping the root strips a leading slash or drive, so "C:/x" becomes "x", but "/../x"
    // becomes "../x" and still climbs. Inner steps let ".." cancel an earlier part:
    // "lib/../release" gives "release", while in "lib/../../x" the second step has nothing left to
    // cancel.
    const std::pair<std::string, std::vector<Case>> names[] = {
        {"./a//b/./c/", {{"strict", strict, NameProblem::None, "a/b/c"}}},
        {"/abs/x",
         {{"strict", strict, NameProblem::Absolute, ""}, {"drop root", drop_root, NameProblem::None, "abs/x"}}},
        {"C:/x", {{"strict", strict, NameProblem::Drive, ""}, {"drop root", drop_root, NameProblem::None, "x"}}},
        {"lib/../release",
         {{"strict", strict, NameProblem::Climbs, ""}, {"inner steps", inner_steps, NameProblem::None, "release"}}},
        {"lib/../../x",
         {{"inner steps", inner_steps, NameProblem::Climbs, ""}, {"drop root", drop_root, NameProblem::Climbs, ""}}},
        {"/../x", {{"drop root", drop_root, NameProblem::Climbs, ""}}},
        {"", {{"strict", strict, NameProblem::Empty, ""}}},
    };
    for (const auto& [name, cases] : names) {
        for (const auto& c : cases) {
            SCOPED_TRACE("\"" + name + "\" " + c.name);
            const auto checked = check_entry_name(name, c.policy);
            EXPECT_EQ(checked.problem, c.problem) << name_problem_text(checked.problem);
            // A refused name has to give an empty relative path, so the expected text is "" in
            // those rows.
            EXPECT_EQ(checked.relative(), c.relative);
        }
    }
}

// An entry's data is read no further than the size it declares nor than the
// caller's limit; the first excess is a failure, not a short file.
TEST(ArchiveReader, DataStopsAtTheDeclaredSizeAndTheLimit) {
    // Large enough that the library hands it over in several blocks.
    const std::string data(4 << 20, 'a');
    std::string zip = fake::build_zip({ArchiveItem::file("big.bin", data)});
    // The patch below counts its offset from the start of the file, so the first entry's local
    // header has to sit at byte 0.
    ASSERT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
    // The local header's uncompressed size (offset 22) now says 5 bytes.
    const std::array<char, 4> five{5, 0, 0, 0};
    // Four bytes replace four, so nothing after them moves. Zip stores numbers low byte first, so
    // 5, 0, 0, 0 reads as 5.
    zip.replace(22, 4, five.data(), five.size());
    struct Case {
        const char* name;
        std::string bytes;
        ArchiveFormat format;
        std::uint64_t limit;
        ArchiveFailure::Cause cause;
    };
    const Case cases[] = {
        {"zip past its declared size", zip, ArchiveFormat::Zip, UINT64_MAX, ArchiveFailure::Cause::PastDeclaredSize},
        {"tar past the limit", fake::build_tar_gz({ArchiveItem::file("big.bin", data)}), ArchiveFormat::TarGz, 1000,
         ArchiveFailure::Cause::PastLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = ArchiveReader::open_memory(c.bytes, c.format);
        ASSERT_TRUE(reader);
        auto entry = reader->next();
        ASSERT_TRUE(entry && *entry);
        std::array<char, 4096> buffer{};
        std::uint64_t total = 0;
        std::optional<ArchiveFailure> failed;
        // A hundred reads of 4096 bytes cover at most 409,600 of the 4,194,304 bytes, so a pass
        // needs the failure to come long before the data runs out. A read of 0 means the entry
        // ended normally, which leaves the failure unset and trips the assertion below.
        for (int guard = 0; guard < 100 && !failed; ++guard) {
            const auto n = reader->read(buffer, c.limit);
            if (!n) failed = n.error();
            else if (*n == 0) break;
            else total += *n;
        }
        ASSERT_TRUE(failed.has_value()) << "read " << total << " bytes";
        EXPECT_EQ(failed->cause, c.cause) << failed->text;
        // Bytes handed out before the failure must fit the limit as well. This matters for the tar
        // row, where the limit of 1000 is smaller than one buffer; the zip row's limit is the
        // largest possible value.
        EXPECT_LE(total, c.limit);
    }
    // Within both bounds the whole entry reads.
    auto reader =
        ArchiveReader::open_memory(fake::build_tar_gz({ArchiveItem::file("big.bin", data)}), ArchiveFormat::TarGz);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next());
    std::uint64_t total = 0;
    for (int guard = 0; guard < 100; ++guard) {
        // The limit equals the entry's exact size, so reaching it is allowed and only going past
        // it fails. An empty result ends the entry. To finish within 100 calls, the blocks must
        // average about 42,000 bytes.
        const auto block = reader->read_block(data.size());
        ASSERT_TRUE(block) << block.error().text;
        if (!*block) break;
        total += (*block)->bytes.size();
    }
    EXPECT_EQ(total, data.size());
}

}  // namespace
}  // namespace tolvan
