// The store's blob-folder listing on a disk whose listing gives no entry
// types: fuse2fs (as other FUSE drivers, and XFS without ftype) answers
// DT_UNKNOWN for every name, so what a name is must be looked up.

#include <dirent.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/files/files.hpp"
#include "support/files/mounted_disk.hpp"

namespace tolvan::store {
namespace {

namespace fs = std::filesystem;

// The entry types the folder's listing gives, by name.
std::map<std::string, unsigned char> listed_types(const fs::path& folder) {
    std::map<std::string, unsigned char> types;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return types;
    while (const dirent* entry = ::readdir(dir)) types[entry->d_name] = entry->d_type;
    ::closedir(dir);
    return types;
}

TEST(UntypedListing, AFolderOrALinkOfABlobsNameIsNoBlob) {
    testing::MountedDisk disk({{"mkfs.ext4", "-q", "-F", "-E", "root_owner={uid}:{gid}", "{img}"},
                               testing::Driver::Fuse,
                               {"fuse2fs", "{dev}", "{mp}"}},
                              64ull << 20);
    if (!disk.refused().empty())
        GTEST_SKIP() << "an ext4 image cannot be mounted through fuse2fs here: " << disk.refused();
    testing::TempDir typed;
    const std::string blob = "ab" + std::string(62, '1');
    const std::string partial = "ab" + std::string(62, '2');
    const std::string folder = "ab" + std::string(62, '3');
    const std::string link = "ab" + std::string(62, '4');
    const std::string folder_part = "ab" + std::string(62, '5');
    // The same answers on a disk that gives types (the test's own folder) and
    // on one that does not.
    struct Disk {
        const char* name;
        fs::path root;
        bool untyped;
    };
    for (const auto& [name, root, untyped] :
         {Disk{"a listing with types", typed.path() / "store", false}, Disk{"fuse2fs", disk.point() / "store", true}}) {
        SCOPED_TRACE(name);
        const fs::path blobs = root / "blobs" / "ab";
        testing::write_file(blobs / blob, "x");
        testing::write_file(blobs / (partial + ".part"), "half");
        fs::create_directories(blobs / folder);
        fs::create_symlink(blob, blobs / link);
        fs::create_directories(blobs / (folder_part + ".part"));
        if (untyped) {
            ASSERT_EQ(listed_types(blobs)[blob], DT_UNKNOWN) << "fuse2fs gives entry types now: this row shows nothing";
        }
        fake::InstantClock clock;
        BlobStore store(root, clock);
        struct Case {
            const char* name;
            const std::string& hash;
            bool blob;
            bool part;
        };
        for (const Case& c :
             {Case{"blob", blob, true, false}, Case{"partial download", partial, false, true},
              Case{"folder of a blob's name", folder, false, false}, Case{"link of a blob's name", link, false, false},
              Case{"folder of a partial download's name", folder_part, false, false}}) {
            SCOPED_TRACE(c.name);
            const auto found = store.presence(c.hash);
            EXPECT_EQ(found.blob, c.blob);
            EXPECT_EQ(found.part, c.part);
        }
    }
}

}  // namespace
}  // namespace tolvan::store
