#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>

#include <sys/stat.h>

#include "download/download.hpp"
#include "store/store.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/fake_file_ops/unprivileged.hpp"
#include "support/files/files.hpp"

namespace tolvan::store {
namespace {

using testing::read_file;
using testing::write_file;

using namespace std::chrono_literals;

ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}
std::optional<std::errc> io_kind(const Result<void>& r) {
    if (r) return std::nullopt;
    const auto* io = r.error().as<errors::Io>();
    if (!io) return std::nullopt;
    return io->failure.kind;
}

// Fails chosen operations with chosen errors; the rest go to the system.
struct ScriptedOps final : StoreFileOps {
    SystemStoreFileOps real;
    std::error_code link_error, rename_error, remove_error;
    int link_calls = 0, rename_calls = 0, copy_calls = 0;
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        ++rename_calls;
        return rename_error ? rename_error : real.rename(from, to);
    }
    std::error_code hard_link(const fs::path& target, const fs::path& link) override {
        ++link_calls;
        return link_error ? link_error : real.hard_link(target, link);
    }
    std::error_code remove(const fs::path& path) override { return remove_error ? remove_error : real.remove(path); }
    std::error_code copy_new(const fs::path& from, const fs::path& to) override {
        ++copy_calls;
        return real.copy_new(from, to);
    }
};

struct StoreFixture : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    fake::InstantClock clock;
    const std::string bytes = "library bytes";
    const std::string hash = tolvan::sha256_hex(bytes);
};

TEST_F(StoreFixture, IngestAndLinkShareAnInode) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "dl" / "a.jar", bytes);
    ASSERT_TRUE(store.ingest(hash, dir / "dl" / "a.jar"));
    EXPECT_FALSE(fs::exists(dir / "dl" / "a.jar"));
    const auto blob = dir / "store" / "blobs" / hash.substr(0, 2) / hash;
    ASSERT_TRUE(fs::is_regular_file(blob));
    const auto dest = dir / "games" / "t" / "c" / "libs" / "a.jar";
    ASSERT_TRUE(store.link(hash, dest));
    EXPECT_EQ(inode(dest), inode(blob));
    EXPECT_EQ(*store::hard_link_count(blob), 2u);
    // Linking again touches nothing: no copy, no rename, the same file.
    ScriptedOps ops;
    BlobStore watched(dir / "store", clock, ops);
    ASSERT_TRUE(watched.link(hash, dest));
    EXPECT_EQ(ops.copy_calls, 0);
    EXPECT_EQ(ops.rename_calls, 0);
    EXPECT_EQ(inode(dest), inode(blob));
    EXPECT_EQ(*store::hard_link_count(blob), 2u);
}

TEST_F(StoreFixture, UpperCaseHashIsStoredUnderItsLowerCaseName) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "a", bytes);
    std::string upper = hash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(store.ingest(upper, dir / "a"));
    EXPECT_TRUE(store.blob_exists(hash));
    ASSERT_TRUE(store.link(upper, dir / "b"));
    EXPECT_EQ(read_file(dir / "b"), bytes);
}

TEST_F(StoreFixture, CopyFallbackBetweenFileSystems) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const testing::TempDir shm_dir("/dev/shm");
    const auto shm = shm_dir.path();
    BlobStore store(shm / "store", clock);
    write_file(dir / "dl" / "a.jar", bytes);
    ASSERT_TRUE(store.ingest(hash, dir / "dl" / "a.jar"));
    EXPECT_FALSE(fs::exists(dir / "dl" / "a.jar")) << "the source is removed after the copy";
    const auto blob = shm / "store" / "blobs" / hash.substr(0, 2) / hash;
    EXPECT_EQ(read_file(blob), bytes);
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(blob.parent_path())) leftovers += e.path() != blob;
    EXPECT_EQ(leftovers, 0u);

    const auto dest = dir / "games" / "a.jar";
    write_file(dest, "old version");
    ASSERT_TRUE(store.link(hash, dest));
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_NE(inode(dest), inode(blob));
    EXPECT_EQ(*store::hard_link_count(blob), 1u);
}

TEST_F(StoreFixture, NoHardLinksHereMeansOneTryThenACopy) {
    struct Case {
        const char* name;
        std::errc error;
        int link_calls;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const Case cases[] = {
        {"EPERM: file system without links", std::errc::operation_not_permitted, 1, {}},
        {"EXDEV: another volume", std::errc::cross_device_link, 1, {}},
        {"EACCES: locked, five tries", std::errc::permission_denied, 5, {150ms, 300ms, 450ms, 600ms, 750ms}},
    };
    BlobStore plain(dir / "store", clock);
    write_file(dir / "in", bytes);
    ASSERT_TRUE(plain.ingest(hash, dir / "in"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::InstantClock pauses;
        ScriptedOps ops;
        ops.link_error = std::make_error_code(c.error);
        BlobStore store(dir / "store", pauses, ops);
        const auto dest = dir / "games" / c.name;
        ASSERT_TRUE(store.link(hash, dest));
        EXPECT_EQ(ops.link_calls, c.link_calls);
        EXPECT_EQ(ops.copy_calls, 1);
        EXPECT_EQ(read_file(dest), bytes);
        EXPECT_EQ(pauses.waits(), c.pauses);
    }
}

TEST_F(StoreFixture, CopyNeverWritesIntoAFileLinkedToAnotherBlob) {
    BlobStore plain(dir / "store", clock);
    const std::string other = "other blob";
    const auto other_hash = tolvan::sha256_hex(other);
    write_file(dir / "in1", other);
    write_file(dir / "in2", bytes);
    ASSERT_TRUE(plain.ingest(other_hash, dir / "in1"));
    ASSERT_TRUE(plain.ingest(hash, dir / "in2"));
    const auto dest = dir / "games" / "x";
    ASSERT_TRUE(plain.link(other_hash, dest));
    // dest cannot be removed nor re-linked: the copy must still leave the other blob intact.
    fake::InstantClock pauses;
    ScriptedOps ops;
    ops.link_error = std::make_error_code(std::errc::operation_not_permitted);
    ops.remove_error = std::make_error_code(std::errc::permission_denied);
    BlobStore store(dir / "store", pauses, ops);
    const auto result = store.link(hash, dest);
    EXPECT_EQ(read_file(plain.blob_path(other_hash)), other);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(read_file(dest), bytes);
}

TEST_F(StoreFixture, LockedIngestGivesTheFrenchMessageAfterFiveTries) {
    ScriptedOps ops;
    ops.rename_error = std::make_error_code(std::errc::permission_denied);
    BlobStore store(dir / "store", clock, ops);
    write_file(dir / "in", bytes);
    const auto result = store.ingest(hash, dir / "in");
    ASSERT_FALSE(result);
    EXPECT_EQ(ops.rename_calls, 5);
    EXPECT_NE(result.error().display().find("fichier verrouille par un autre programme"), std::string::npos);
    EXPECT_EQ(io_kind(result), std::errc::permission_denied);
}

TEST_F(StoreFixture, EnsureAdoptsAMatchingLocalFile) {
    BlobStore store(dir / "store", clock);
    const auto dest = dir / "games" / "libs" / "a.jar";
    write_file(dest, bytes);
    ASSERT_TRUE(store.ensure_from_store(hash, dest));
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_EQ(inode(dest), inode(store.blob_path(hash)));
    EXPECT_FALSE(fs::exists(dir / "games" / "libs" / "a.cas-migrate"));

    // With the blob present, any destination content is replaced by a link.
    const auto other = dir / "games" / "libs" / "b.jar";
    write_file(other, "stale");
    ASSERT_TRUE(store.ensure_from_store(hash, other));
    EXPECT_EQ(inode(other), inode(store.blob_path(hash)));
}

TEST_F(StoreFixture, EnsureWithoutBlobOrMatchingFileIsNotFound) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "a.jar", "wrong");
    for (const auto& dest : {dir / "a.jar", dir / "missing.jar"}) {
        SCOPED_TRACE(dest.string());
        const auto result = store.ensure_from_store(hash, dest);
        EXPECT_EQ(io_kind(result), std::errc::no_such_file_or_directory);
        EXPECT_NE(result.error().display().find("ni blob store ni fichier local valide pour " + hash),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(dir / "a.jar"), "wrong");
}

// The link is made without a look beforehand: its failure tells a missing
// folder (made, then linked), a missing blob (named as such, nothing made)
// or a folder that cannot be made.
TEST_F(StoreFixture, LinkMakesAMissingFolderAndNamesAMissingBlob) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "in", bytes);
    ASSERT_TRUE(store.ingest(hash, dir / "in"));
    const auto deep = dir / "games" / "libs" / "extra" / "a.jar";
    ASSERT_TRUE(store.link(hash, deep));
    EXPECT_EQ(inode(deep), inode(store.blob_path(hash)));

    const std::string absent = tolvan::sha256_hex("never stored");
    const auto missing = store.link(absent, dir / "games" / "other" / "b.jar");
    EXPECT_EQ(io_kind(missing), std::errc::no_such_file_or_directory);
    EXPECT_NE(missing.error().display().find("blob absent du store: " + absent), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "games" / "other"));

    write_file(dir / "taken", "a file");
    EXPECT_FALSE(store.link(hash, dir / "taken" / "c.jar"));
    EXPECT_EQ(read_file(dir / "taken"), "a file");
}

TEST_F(StoreFixture, HashesAreCheckedBeforeAnyPathIsBuilt) {
    BlobStore store(dir / "store", clock);
    for (const char* bad : {"", "a", "../../etc/passwd", "ab/cd", "ab.cd", "zz"}) {
        SCOPED_TRACE(bad);
        write_file(dir / "in", bytes);
        EXPECT_EQ(io_kind(store.ingest(bad, dir / "in")), std::errc::invalid_argument);
        EXPECT_TRUE(fs::exists(dir / "in"));
        EXPECT_EQ(io_kind(store.link(bad, dir / "out")), std::errc::invalid_argument);
        EXPECT_FALSE(store.ensure_from_store(bad, dir / "in"));
        EXPECT_FALSE(store.evict_blob(bad));
    }
    EXPECT_FALSE(fs::exists(dir / "store"));
    EXPECT_EQ(blob_path("/s", "ab"), fs::path("/s/blobs/ab/ab"));
    EXPECT_EQ(blob_path("/s", "a"), fs::path("/s/blobs/00/a"));
}

TEST_F(StoreFixture, IngestRefusesContentThatDiffersFromItsName) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "in", "something else");
    EXPECT_EQ(io_kind(store.ingest(hash, dir / "in")), std::errc::bad_message);
    EXPECT_TRUE(fs::exists(dir / "in"));
    EXPECT_FALSE(store.blob_exists(hash));
}

TEST_F(StoreFixture, IngestOfAKnownBlobDropsTheFileAndEvictRemovesTheBlob) {
    BlobStore store(dir / "store", clock);
    write_file(dir / "a", bytes);
    ASSERT_TRUE(store.ingest(hash, dir / "a"));
    write_file(dir / "b", "not even the same bytes");
    ASSERT_TRUE(store.ingest(hash, dir / "b")) << "an existing blob is kept without reading the file";
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(read_file(store.blob_path(hash)), bytes);
    EXPECT_TRUE(store.evict_blob(hash));
    EXPECT_FALSE(store.evict_blob(hash));
}

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

// Game files are hard links of their blob: a write through a game file's
// name would change the blob under its hash for every game that links it.
// However the blob arrived and was placed, the write fails and the blob
// keeps its content; a re-link over the file and its removal still work.
TEST_F(StoreFixture, AnInPlaceWriteThroughAPlacedFileFailsAndTheBlobKeepsItsHash) {
    struct Case {
        const char* name;
        bool other_volume;   // the store on /dev/shm: the ingest copies
        bool no_hard_links;  // the link falls back to a copy
    };
    const Case cases[] = {
        {"ingested and linked", false, false},
        {"copied in from another volume", true, false},
        {"placed as a copy", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_volume && !fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
        const testing::TempDir root_dir(c.other_volume ? fs::path("/dev/shm") : dir);
        const auto root = root_dir.path();
        ScriptedOps ops;
        if (c.no_hard_links) ops.link_error = std::make_error_code(std::errc::operation_not_permitted);
        BlobStore store(root / "store", clock, ops);
        write_file(dir / "dl" / "a.jar", bytes);
        ASSERT_TRUE(store.ingest(hash, dir / "dl" / "a.jar"));
        const auto dest = dir / "games" / c.name / "libs" / "a.jar";
        ASSERT_TRUE(store.link(hash, dest));
        EXPECT_EQ(mode_of(store.blob_path(hash)), kBlobPermissions);
        EXPECT_EQ(mode_of(dest), kBlobPermissions);

        const auto written = testing::write_in_place_unprivileged(dest, "XX");
        if (!written) GTEST_SKIP() << "this thread cannot give up the capabilities that write through a mode";
        EXPECT_EQ(*written, EACCES);
        EXPECT_EQ(read_file(dest), bytes);
        EXPECT_EQ(tolvan::sha256_hex(read_file(store.blob_path(hash))), hash);

        // The player's own operations on a read-only file still work.
        const std::string other = std::string("other ") + c.name;
        const auto other_hash = tolvan::sha256_hex(other);
        write_file(dir / "dl" / "b.jar", other);
        ASSERT_TRUE(store.ingest(other_hash, dir / "dl" / "b.jar"));
        Result<void> relinked = fail(error::internal("not run"));
        std::error_code removed;
        ASSERT_TRUE(testing::run_unprivileged([&] {
            relinked = store.link(other_hash, dest);
            if (relinked) fs::remove(dest, removed);
        }));
        EXPECT_TRUE(relinked) << relinked.error().display();
        EXPECT_FALSE(removed) << removed.message();
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(read_file(store.blob_path(hash)), bytes);
        if (c.other_volume) fs::remove_all(root);
    }
}

// The repair reads each blob: one whose bytes no longer match its name
// (changed in place by a program that made its file writable first, or by
// root) is evicted, so the install fetches it again; an intact one is made
// read-only again.
TEST_F(StoreFixture, VerifyBlobEvictsAContradictedBlobAndSealsAnIntactOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& blob)> change;
        bool verified;
    };
    const Case cases[] = {
        {"intact", [](const fs::path&) {}, true},
        {"made writable by a tool",
         [](const fs::path& blob) { fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add); }, true},
        {"written in place",
         [](const fs::path& blob) {
             fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
             std::fstream(blob, std::ios::binary | std::ios::in | std::ios::out).write("X", 1);
         },
         false},
        {"absent", [](const fs::path& blob) { fs::remove(blob); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlobStore store(dir / c.name, clock);
        write_file(dir / "in", bytes);
        ASSERT_TRUE(store.ingest(hash, dir / "in"));
        const auto dest = dir / "games" / c.name;
        ASSERT_TRUE(store.link(hash, dest));
        c.change(store.blob_path(hash));
        EXPECT_EQ(store.verify_blob(hash), c.verified);
        EXPECT_EQ(store.blob_exists(hash), c.verified);
        if (c.verified) {
            EXPECT_EQ(mode_of(store.blob_path(hash)), kBlobPermissions);
        }
        EXPECT_TRUE(fs::exists(dest)) << "the game's file is the install's to replace";
    }
}

// One listing per blob folder stands for a look at each blob: it must
// see what a look would (a blob, a partial download of it, nothing for a
// marker alone or a folder of a blob's name) and follow what this store
// object does itself afterwards.
TEST_F(StoreFixture, ThePresenceListingSeesWhatALookWouldAndFollowsTheStoresOwnChanges) {
    const std::string listed = "ab" + std::string(62, '1');
    const std::string partial = "ab" + std::string(62, '2');
    const std::string marked = "ab" + std::string(62, '3');
    const std::string folder_named = "ab" + std::string(62, '4');
    const std::string absent = "ab" + std::string(62, '5');
    const fs::path blobs = dir / "store" / "blobs" / "ab";
    write_file(blobs / listed, "x");
    write_file(blobs / (partial + ".part"), "half");
    write_file(blobs / (marked + ".part.expected_sha256"), marked);
    fs::create_directories(blobs / folder_named);
    BlobStore store(dir / "store", clock);
    struct Case {
        const char* name;
        const std::string& hash;
        bool blob;
        bool part;
    };
    for (const Case& c :
         {Case{"blob", listed, true, false}, Case{"partial download", partial, false, true},
          Case{"marker alone", marked, false, false}, Case{"folder of a blob's name", folder_named, false, false},
          Case{"nothing", absent, false, false}}) {
        SCOPED_TRACE(c.name);
        const auto found = store.presence(c.hash);
        EXPECT_EQ(found.blob, c.blob);
        EXPECT_EQ(found.part, c.part);
    }

    // A missing folder is made for the download that follows.
    const fs::path new_folder = blob_path(dir / "store", hash).parent_path();
    ASSERT_FALSE(fs::exists(new_folder));
    EXPECT_FALSE(store.presence(hash).blob);
    EXPECT_TRUE(fs::is_directory(new_folder));
    // What this object takes in or evicts after the listing.
    write_file(dir / "dl" / "a.jar", bytes);
    ASSERT_TRUE(store.ingest(hash, dir / "dl" / "a.jar"));
    EXPECT_TRUE(store.presence(hash).blob);
    ASSERT_TRUE(store.evict_blob(hash));
    EXPECT_FALSE(store.presence(hash).blob);
    store.note_arrived(partial);
    EXPECT_TRUE(store.presence(partial).blob);
    EXPECT_FALSE(store.presence(partial).part);
    // Not a blob's name: looked at alone, a partial download never ruled out.
    EXPECT_TRUE(store.presence("AB" + std::string(62, '1')).part);
}

// The listing keeps names by the value of their digits: a name one digit
// away from a listed blob, anywhere in its 64, is another blob.
TEST_F(StoreFixture, ThePresenceListingTellsNamesOneDigitApart) {
    const std::string digits = "0123456789abcdef";
    std::string listed = "ab";
    for (std::size_t k = 2; k < 64; ++k) listed += digits[(k * 7) % 16];
    write_file(dir / "store" / "blobs" / "ab" / listed, "x");
    BlobStore store(dir / "store", clock);
    EXPECT_TRUE(store.presence(listed).blob);
    for (const std::size_t at : {2u, 15u, 16u, 17u, 31u, 32u, 47u, 48u, 62u, 63u}) {
        for (const char digit : digits) {
            if (digit == listed[at]) continue;
            std::string other = listed;
            other[at] = digit;
            SCOPED_TRACE(other);
            const auto found = store.presence(other);
            EXPECT_FALSE(found.blob);
            EXPECT_FALSE(found.part);
        }
    }
}

// One holder per text until it gives the claim back, whatever the text: a
// digest, an empty text, a text too long to be one. A try with its stop
// already requested answers at once: nothing when the text is held.
TEST(StagingClaim, OneHolderPerTextUntilGivenBack) {
    const std::string digest(64, 'c');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"digest", digest},
        {"empty text", ""},
        {"longer than a digest", std::string(200, 'd')},
        {"a digest's prefix", digest.substr(0, 63)},
    };
    std::stop_source stopped;
    stopped.request_stop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto held = StagingClaim::acquire(c.text, {});
            ASSERT_TRUE(held);
            EXPECT_FALSE(StagingClaim::acquire(c.text, stopped.get_token()));
            // Another text is free meanwhile, the digest's longer or shorter
            // neighbours included.
            const std::string other = c.text == digest ? digest.substr(0, 63) : digest;
            EXPECT_TRUE(StagingClaim::acquire(other, stopped.get_token()));
            // A moved claim is given back once, by its last holder.
            std::optional<StagingClaim> moved(std::move(*held));
            held.reset();
            EXPECT_FALSE(StagingClaim::acquire(c.text, stopped.get_token()));
        }
        EXPECT_TRUE(StagingClaim::acquire(c.text, stopped.get_token()));
    }
}

// A thread waiting for a held text gets it once the holder gives it back.
TEST(StagingClaim, WaiterTakesTheClaimGivenBack) {
    const std::string digest(64, 'e');
    auto held = StagingClaim::acquire(digest, {});
    ASSERT_TRUE(held);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        auto claim = StagingClaim::acquire(digest, {});
        taken = claim.has_value();
    });
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace tolvan::store
