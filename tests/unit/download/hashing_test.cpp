/*
 * Checks the SHA-256 helpers, the conversion of Windows file times to Unix milliseconds, and the
 * hash cache. The in-memory digest is tied to fixed values, and file hashing is then compared with
 * it, so a fault in reading shows apart from a fault in hashing. The cache test writes a real
 * file, records it and looks it up under its relative name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "download/download.hpp"
#include "support/files/files.hpp"

namespace tolvan::download {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(Sha256, FilesOfEverySizeHashLikeTheirBytes) {
    TempDir dir;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Sizes around the 64 KiB read size catch a lost or doubled last read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        write_file(dir.path() / "f", bytes);
        const auto hex = sha256_file_hex(dir.path() / "f");
        ASSERT_TRUE(hex);
        EXPECT_EQ(*hex, sha256_hex(bytes));
    }
    // The loop above only compares two helpers with each other; these fixed digests would catch
    // both being wrong in the same way.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, CopyFinishesWhileTheOriginalContinues) {
    Sha256 state;
    state.update("ab");
    Sha256 copy = state;
    EXPECT_EQ(copy.finish_hex(), sha256_hex("ab"));
    state.update("c");
    EXPECT_EQ(state.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, MissingFileIsAnIoError) {
    const auto hex = sha256_file_hex("/nonexistent/tolvan/file");
    ASSERT_FALSE(hex);
    EXPECT_TRUE(hex.error().is<errors::Io>());
}

TEST(FiletimeToUnixMs, EpochAndSubMillisecondRest) {
    struct Case {
        const char* name;
        std::int64_t ticks;
        std::optional<std::int64_t> ms;
    };
    // Ticks are 100 ns long, so 10000 make one millisecond. The rest is cut off: 10015000 ticks
    // after the epoch are 1001.5 ms and give 1001.
    constexpr std::int64_t epoch = 116444736000000000;
    const Case cases[] = {
        {"the 1970 epoch", epoch, 0},
        {"one interval before", epoch - 1, std::nullopt},
        {"negative", -5, std::nullopt},
        {"9999 intervals after", epoch + 9999, 0},
        {"10000 intervals after", epoch + 10000, 1},
        {"one second and a half ms", epoch + 10015000, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Going through unsigned keeps the bit pattern, so -5 arrives with its top bit set in the
        // high half.
        const auto u = static_cast<std::uint64_t>(c.ticks);
        EXPECT_EQ(filetime_to_unix_ms(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)), c.ms);
    }
}

TEST(HashCache, RecordsSizeAndWriteTime) {
    TempDir dir;
    write_file(dir.path() / "a.jar", "hello");
    // An hour in the past keeps the recorded time from matching the current time by accident.
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dir.path() / "a.jar", t);
    HashCache cache;
    record_hash_cache(cache, "libs/a.jar", dir.path() / "a.jar", sha256_hex("hello"));
    const auto entry = hash_cache_lookup(cache, "libs/a.jar");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 5u);
    EXPECT_EQ(entry->mtime_ms, mtime_unix_ms(dir.path() / "a.jar"));
    EXPECT_FALSE(hash_cache_lookup(cache, "libs/b.jar"));
    record_hash_cache(cache, "libs/missing.jar", dir.path() / "missing.jar", sha256_hex(""));
    EXPECT_FALSE(hash_cache_lookup(cache, "libs/missing.jar"));
}

}  // namespace
}  // namespace tolvan::download
