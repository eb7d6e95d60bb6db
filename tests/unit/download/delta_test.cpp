/*
 * Builds zstd patches in memory, applies them to files in a temporary folder and checks the
 * rebuilt bytes, the refusals and the size cap; a last test checks which offered delta is chosen.
 * The fixture keeps the old file on disk as "ref" and the new one in memory. make_patch compresses
 * the new against the old, and apply writes that patch to disk before asking for "out". The
 * picking test applies no patch: it needs just a folder of blobs named by hash.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <zstd.h>

#include "download/delta.hpp"
#include "support/files/files.hpp"

namespace tolvan::download::delta {
namespace {

using testing::read_file;
using testing::write_file;

// A fixed seed gives the same bytes on every run, and random bytes do not shrink by themselves, so
// a small patch can come only from matches in the reference.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A "patch-from" patch: `target` compressed with `reference` as raw prefix,
// with the content checksum a real patch tool writes.
std::string make_patch(std::string_view reference, std::string_view target) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // A window of 2^27 bytes (128 MiB) is far wider than reference and target together, about
    // 602,000 bytes here, so a match can reach back to any part of the reference.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    // zstd keeps a pointer to the prefix instead of a copy and uses it for the next frame alone,
    // so the reference must stay alive until ZSTD_compress2 returns.
    ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size());
    std::string out(ZSTD_compressBound(target.size()), '\0');
    const auto n = ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

struct DeltaFixture : ::testing::Test {
    testing::TempDir temp;
    // Must stay below temp: members are initialised in the order they are declared.
    fs::path dir = temp.path();
    const std::string old_file = random_bytes(300000, 1);
    std::string new_file;

    void SetUp() override {
        // The new version: the old one with a changed middle and a new tail.
        new_file = old_file;
        // Same length in and out, so the bytes after 100,500 keep their offsets; with the tail the
        // new file has 302,000 bytes.
        new_file.replace(100000, 500, random_bytes(500, 2));
        new_file += random_bytes(2000, 3);
        write_file(dir / "ref", old_file);
    }

    // Overwrites "patch" and aims at the same "out" on each call, so a test that applies twice
    // also covers an output that already exists.
    Result<void> apply(std::string_view patch, std::optional<std::uint64_t> size, const char* ref = "ref") {
        write_file(dir / "patch", patch);
        return apply_patch(dir / ref, dir / "patch", dir / "out", size);
    }
};

TEST_F(DeltaFixture, RebuildsTheNewFileExactly) {
    const auto patch = make_patch(old_file, new_file);
    // 2,500 of the 302,000 bytes are new. The limit leaves room for the frame's own data, yet
    // fails if the reference was not used.
    EXPECT_LT(patch.size(), 10000u);
    ASSERT_TRUE(apply(patch, new_file.size()));
    EXPECT_EQ(read_file(dir / "out"), new_file);
    ASSERT_TRUE(apply(patch, std::nullopt));
    EXPECT_EQ(read_file(dir / "out"), new_file);
}

TEST_F(DeltaFixture, OutputOneBytePastTheCapIsRefused) {
    const auto patch = make_patch(old_file, new_file);
    // The cap is 301,999 while the patch yields 302,000 bytes, the smallest possible excess.
    const auto result = apply(patch, new_file.size() - 1);
    ASSERT_FALSE(result);
    const auto text = result.error().display();
    EXPECT_NE(text.find("octets produits, attendu Some(" + std::to_string(new_file.size() - 1) + ")"),
              std::string::npos)
        << text;
    EXPECT_EQ(fs::file_size(dir / "out"), new_file.size()) << "at most cap + 1 bytes written";
}

TEST_F(DeltaFixture, EmptyReference) {
    // With nothing to refer to, the patch is an ordinary zstd frame that holds the whole target.
    write_file(dir / "empty", "");
    const auto patch = make_patch("", new_file);
    ASSERT_TRUE(apply(patch, new_file.size(), "empty"));
    EXPECT_EQ(read_file(dir / "out"), new_file);
}

TEST_F(DeltaFixture, RefusedPatches) {
    const auto patch = make_patch(old_file, new_file);
    // The same size as the right reference, so its length gives nothing away; copies from the
    // wrong bytes are left for the frame's checksum to notice.
    write_file(dir / "other", random_bytes(old_file.size(), 4));
    struct Case {
        const char* name;
        std::string patch;
        const char* ref;
        std::optional<std::uint64_t> size;
    };
    // Losing the last 20 bytes takes the checksum and some data with it, which must be noticed
    // even when no size is given. Three bytes are fewer than the four of zstd's magic number.
    const Case cases[] = {
        {"made from another reference", patch, "other", new_file.size()},
        {"truncated, size known", patch.substr(0, patch.size() - 20), "ref", new_file.size()},
        {"truncated, size unknown", patch.substr(0, patch.size() - 20), "ref", std::nullopt},
        {"truncated inside the header", patch.substr(0, 3), "ref", std::nullopt},
        {"not zstd at all", "hello, world", "ref", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = apply(c.patch, c.size, c.ref);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<errors::Io>());
    }
}

TEST_F(DeltaFixture, SpawnedJobGivesTheResult) {
    // The job reads the patch by path, so the file has to be complete before the job is spawned.
    write_file(dir / "patch", make_patch(old_file, new_file));
    auto job = spawn_apply(dir / "ref", dir / "patch", dir / "out", new_file.size());
    ASSERT_TRUE(job.wait());
    EXPECT_EQ(read_file(dir / "out"), new_file);
}

// The cases fill this by position: hash of the file patched from, algorithm, address, then hash of
// the patch itself.
struct Offer {
    std::string from, algo, url, sha256;
};

TEST(PickDelta, FirstUsableOfferInListOrder) {
    const testing::TempDir temp;
    const fs::path root = temp.path();
    const std::string stored(64, 'a');
    fs::create_directories(root / "blobs" / "aa");
    // The content does not hash to the name, so a pick shows that the blob's presence under
    // blobs/aa is enough.
    write_file(root / "blobs" / "aa" / stored, "x");
    const std::string upper(64, 'A');
    const std::string patch_hash(64, 'b');
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        std::optional<std::string> picked_url;
    };
    // Where no pick is expected, one field of an otherwise usable offer is spoilt, so the refusal
    // can be traced to that field.
    const std::vector<Case> cases = {
        {"other algo first",
         {{stored, "bsdiff", "u1", patch_hash}, {stored, std::string(kAlgo), "u2", patch_hash}},
         "u2"},
        {"63 characters", {{stored.substr(1), std::string(kAlgo), "u", patch_hash}}, std::nullopt},
        {"65 characters", {{stored + "a", std::string(kAlgo), "u", patch_hash}}, std::nullopt},
        {"non-hex", {{std::string(63, 'a') + "g", std::string(kAlgo), "u", patch_hash}}, std::nullopt},
        {"upper case looked up lower-cased", {{upper, std::string(kAlgo), "u", patch_hash}}, "u"},
        {"empty url", {{stored, std::string(kAlgo), "", patch_hash}}, std::nullopt},
        {"blob missing", {{std::string(64, 'c'), std::string(kAlgo), "u", patch_hash}}, std::nullopt},
        {"bad patch hash", {{stored, std::string(kAlgo), "u", "xyz"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picked = pick_delta(c.offers, root);
        EXPECT_EQ(picked ? std::optional<std::string>(picked->url) : std::nullopt, c.picked_url);
    }
}

}  // namespace
}  // namespace tolvan::download::delta
