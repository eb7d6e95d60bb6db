// Writing on a disk that keeps no Unix modes: FAT through fusefat answers
// every chmod with ENOSYS and refuses hard links. A private record, a blob
// taken in and laid in a game folder, and a file made read-only are written
// there all the same.

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/durable.hpp"
#include "core/file_modes.hpp"
#include "core/sha256.hpp"
#include "platform/file_ops.hpp"
#include "store/store.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/files/files.hpp"
#include "support/files/mounted_disk.hpp"

namespace tolvan::store {
namespace {

namespace fs = std::filesystem;

TEST(ModelessDisk, RecordsBlobsAndModesAreWrittenWithoutChmod) {
    testing::MountedDisk disk({{"mkfs.vfat", "-F", "32", "{img}"},
                               testing::Driver::Fuse,
                               {"fusefat", "-o", "rw+,uid={uid},gid={gid}", "{dev}", "{mp}"}},
                              64ull << 20);
    if (!disk.refused().empty())
        GTEST_SKIP() << "a FAT image cannot be mounted through fusefat here: " << disk.refused();
    const fs::path root = disk.point();
    ASSERT_EQ(::chmod(root.c_str(), 0700), -1) << "this fusefat keeps modes: the test shows nothing";
    ASSERT_EQ(errno, ENOSYS);

    // The social mod's session, private where the disk allows it.
    const fs::path session = root / "config" / "session.json";
    fs::create_directories(session.parent_path());
    auto written =
        write_file_atomically(session, "{\"token\":\"t\"}", FileAccess::OwnerOnly, Durability::ContentAndName);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(testing::read_file(session), "{\"token\":\"t\"}");

    // A blob taken in, then laid in a game folder: no hard links here, so a copy.
    fake::InstantClock clock;
    BlobStore store(root / "store", clock);
    const std::string bytes = "core library bytes";
    const std::string hash = sha256_hex(bytes);
    const fs::path downloaded = root / "core.jar.tmp";
    testing::write_file(downloaded, bytes);
    auto ingested = store.ingest(hash, downloaded);
    ASSERT_TRUE(ingested) << ingested.error().display();
    const fs::path laid = root / "game" / "libs" / "core.jar";
    auto linked = store.link(hash, laid);
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(testing::read_file(laid), bytes);

    platform::SystemFileOps files;
    auto read_only = files.set_read_only(laid, true);
    EXPECT_TRUE(read_only) << read_only.error().display();

    const DurableTree tree{root / "game", {"libs/core.jar"}, {}, {}};
    EXPECT_EQ(durable_way(tree.top), DurableWay::EachFile);
    auto durable = make_durable({&tree, 1}, 4);
    EXPECT_TRUE(durable) << durable.error().display();
}

// Where the disk keeps modes, a refused chmod stays a failure.
TEST(ModelessDisk, AModeKeepingDiskStillReportsARefusedChmod) {
    testing::TempDir temp;
    const fs::path file = temp.path() / "f";
    testing::write_file(file, "x");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(keeps_no_modes(fd, EPERM));
    EXPECT_FALSE(keeps_no_modes(fd, EACCES));
    EXPECT_TRUE(keeps_no_modes(fd, ENOSYS));
    EXPECT_EQ(set_mode_where_kept(fd, 0600), 0);
    ::close(fd);
}

}  // namespace
}  // namespace tolvan::store
