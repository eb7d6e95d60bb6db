// The games folder moved onto the disks players move it to, mounted for real:
// NTFS through ntfs-3g on a loop device (as a desktop mounts it), exFAT
// through exfat-fuse, FAT32 through fusefat, ext4 with 128-byte inodes (whole
// seconds) through fuse2fs, and the kernel's own vfat, exfat and ntfs3 drivers
// where the kernel has them. A row whose file system cannot be mounted here
// says why and is skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content_root/content_root.hpp"
#include "game_commands/content_root_commands.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/mounted_disk.hpp"
#include "tree.hpp"

namespace tolvan::content_root {
namespace {

using testing::groups_of;
using testing::manifest_of;
using testing::TempDir;

struct Disk {
    const char* name;
    testing::DiskMount how;
    bool links;  // keeps hard links
    bool folds_case;
    int blobs = 600;  // store blobs, each with two game names, and half as many worlds
};

const Disk kDisks[] = {
    // As an ordinary user ntfs-3g mounts the image file as a plain "fuse" mount
    // that names no driver, its folders open to all (0777): the move rightly
    // refuses such a folder, so the user's mount gives them the modes of a
    // private folder.
    {"ntfs_3g",
     {{"mkfs.ntfs", "-F", "-f", "-q", "{img}"},
      testing::Driver::FuseOnLoop,
      {"ntfs-3g", "{dev}", "{mp}"},
      {"ntfs-3g", "-o", "umask=022", "{dev}", "{mp}"}},
     true,
     false},
    {"exfat_fuse", testing::exfat_through_fuse(), false, true},
    // The FUSE FAT driver rescans a folder at each name: a smaller games folder
    // keeps its row within a minute. Mounted in a player's zone, it reads every
    // time back an hour off the time it was given.
    {"fusefat",
     {{"mkfs.vfat", "-F", "32", "{img}"},
      testing::Driver::Fuse,
      {"env", "TZ=Europe/Paris", "fusefat", "-o", "rw+,uid={uid},gid={gid}", "{dev}", "{mp}"}},
     false,
     true,
     150},
    // The root folder belongs to whoever runs the test, as a player's own disk.
    {"fuse2fs_ext4_128",
     {{"mkfs.ext4", "-q", "-F", "-I", "128", "-E", "root_owner={uid}:{gid}", "{img}"},
      testing::Driver::Fuse,
      {"fuse2fs", "{dev}", "{mp}"}},
     true,
     false},
    {"kernel_vfat",
     {{"mkfs.vfat", "-F", "32", "{img}"},
      testing::Driver::Kernel,
      {"mount", "-t", "vfat", "-o", "loop", "{dev}", "{mp}"}},
     false,
     true},
    {"kernel_exfat",
     {{"mkfs.exfat", "{img}"}, testing::Driver::Kernel, {"mount", "-t", "exfat", "-o", "loop", "{dev}", "{mp}"}},
     false,
     true},
    {"kernel_ntfs3",
     {{"mkfs.ntfs", "-F", "-f", "-q", "{img}"},
      testing::Driver::Kernel,
      {"mount", "-t", "ntfs3", "-o", "loop", "{dev}", "{mp}"}},
     true,
     false},
};

// Counts the copies the engine writes, by the names of their temporaries.
struct CountingIo : RelocationIo {
    std::set<std::string> copied;  // destination file names
    int stop_at = -1;              // the Nth copy (from 0) finds the disk full
    IoResult<int> create(const fs::path& path) override {
        const std::string name = path.filename().string();
        if (name.ends_with(".part-tolvan")) {
            if (static_cast<int>(copied.size()) == stop_at) return std::unexpected(ENOSPC);
            copied.insert((path.parent_path() / name.substr(0, name.size() - 12)).string());
        }
        return RelocationIo::create(path);
    }
};

std::string name_of(const ::testing::TestParamInfo<Disk>& info) { return info.param.name; }

// Whether the driver shows two names of one file with one inode number: a
// FUSE driver that leaves the numbering to libfuse 3 (fuse2fs 1.47) numbers
// each name apart, though the disk shares the file and counts its links.
bool numbers_names_as_one(const fs::path& dir) {
    const fs::path a = dir / "inode-probe-a";
    const fs::path b = dir / "inode-probe-b";
    testing::write_file(a, "probe");
    fs::create_hard_link(a, b);
    struct stat sa {};
    struct stat sb {};
    const bool one = ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino;
    fs::remove(a);
    fs::remove(b);
    return one;
}

// The first byte of `path` as the disk holds it: a FUSE driver that lets the
// kernel keep each name's pages (ntfs-3g) shows a name the bytes it read
// before, whatever was written through another name since.
char first_byte_on_disk(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a file system without direct reads
    if (fd < 0) return '\0';
    constexpr std::size_t kBlock = 4096;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(kBlock, kBlock)),
                                                       &std::free);
    const ssize_t n = buffer ? ::pread(fd, buffer.get(), kBlock, 0) : -1;
    ::close(fd);
    return n > 0 ? buffer.get()[0] : '\0';
}

// The names of each group that are not one file with the group's first,
// told by the disk itself whatever inode numbers its driver shows: a byte
// written through the first name is read back through each other one.
std::vector<std::string> names_not_shared(const fs::path& root, const std::set<std::set<std::string>>& groups) {
    std::vector<std::string> out;
    for (const auto& names : groups) {
        if (names.size() < 2) continue;
        const fs::path first = root / *names.begin();
        const char mark = first_byte_on_disk(first) == '#' ? '%' : '#';
        const int fd = ::open(first.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::pwrite(fd, &mark, 1, 0) == 1 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        for (const auto& name : names)
            if (!written || first_byte_on_disk(root / name) != mark) out.push_back(name);
    }
    return out;
}

class RealDisk : public ::testing::TestWithParam<Disk> {};

// A player's games folder: 600 store blobs linked into two games (1,800
// names) and 300 world files, 2,100 files in all (525 on the slow FUSE FAT).
TEST_P(RealDisk, TheMoveCarriesEveryFileEmptiesTheOldFolderAndAResumeCopiesNothingTwice) {
    const Disk& disk = GetParam();
    // Room for the move's margin of 512 MiB.
    testing::MountedDisk mounted(disk.how, 768ull << 20);
    if (!mounted.refused().empty()) GTEST_SKIP() << disk.name << " cannot be mounted here: " << mounted.refused();

    TempDir temp;
    const fs::path app_data = temp / "data";
    const fs::path source = temp / "src";
    const fs::path target = mounted.point() / "Jeux";
    fs::create_directories(app_data);
    fs::create_directories(target);
    testing::write_linked_tree(source, disk.blobs, disk.blobs / 2);
    const auto before = manifest_of(source);
    const std::string du_before = testing::du_k(source);
    const auto inodes_before = testing::inodes_of(source);
    const auto keeping = time_keeping(target);
    const auto grain = keeping.grain;
    EXPECT_EQ(folds_case(target), disk.folds_case);

    auto content = std::make_shared<ContentRoot>(app_data);
    content->set_override(source);
    game_commands::ContentRootDeps deps;
    deps.app_data = app_data;
    deps.content = content;
    deps.running = [] { return std::optional<std::string>(); };
    auto counting = std::make_shared<CountingIo>();
    counting->stop_at = disk.blobs * 5 / 6;  // of 1.5 x blobs inodes: the first run is cut short on every disk
    deps.io = counting;
    testing::LogCapture logs;

    // The preflight accepts the player's folder on this disk.
    const auto reply = game_commands::content_root_preflight(deps, target.string());
    ASSERT_TRUE(reply);
    ASSERT_TRUE((*reply)["blocked_reason"].is_null()) << (*reply)["blocked_reason"];

    // The disk fills up part way; the player frees room and resumes.
    const auto stopped = game_commands::content_root_relocate(deps, target.string());
    ASSERT_FALSE(stopped);
    ASSERT_NE(stopped.error().display().find("No space left on device"), std::string::npos)
        << stopped.error().display();
    const auto verified = load_journal(fs::canonical(target), source).verified;
    const auto first_run = counting->copied;
    counting->copied.clear();
    counting->stop_at = -1;
    const auto moved = game_commands::content_root_relocate(deps, target.string());
    ASSERT_TRUE(moved) << moved.error().display();

    std::size_t recopied = 0;
    for (const auto& rel : verified)
        if (counting->copied.contains(join_rel(fs::canonical(target), rel).string())) ++recopied;
    const auto inodes_after = testing::inodes_of(target);
    const auto purge_failures =
        logs.with_message("content-root: purge d'un fichier \u00e9chou\u00e9e (ignor\u00e9)").size();
    const auto purge_recopies =
        logs.with_message("content-root: fichier modifi\u00e9 depuis sa copie \u2014 recopi\u00e9").size();
    std::size_t links_kept = 0;
    for (const auto& [rel, links] : inodes_before.links)
        links_kept += inodes_after.links.contains(rel) && inodes_after.links.at(rel) == links;
    std::cout << "[ " << disk.name << " ] times shifted by " << keeping.shift.count() << " ns\n";
    std::cout << "[ " << disk.name << " ] time grain " << grain.count() << " ns; files " << (*moved)["files"] << " of "
              << before.size() << "; copies: first run " << first_run.size() << ", resume " << counting->copied.size()
              << " (" << recopied << " of the " << verified.size() << " verified copied again); purge re-copies "
              << purge_recopies << ", purge failures " << purge_failures << "; old folder "
              << (manifest_of(source).empty() ? "emptied" : "NOT emptied") << "; inodes " << inodes_before.names.size()
              << " -> " << inodes_after.names.size() << ", link counts kept " << links_kept << " of "
              << inodes_before.links.size() << "; bytes of each inode once " << inodes_before.bytes << " -> "
              << inodes_after.bytes << "\n[ du -sk before ]\n"
              << du_before << "[ du -sk after ]\n"
              << testing::du_k(target);

    EXPECT_EQ((*moved)["files"], before.size());
    EXPECT_EQ(manifest_of(target), before);
    EXPECT_TRUE(manifest_of(source).empty()) << "the old folder keeps files";
    EXPECT_FALSE(fs::exists(source / "games"));
    EXPECT_EQ(recopied, 0u);
    EXPECT_EQ(purge_recopies, 0u);
    EXPECT_EQ(purge_failures, 0u);
    EXPECT_TRUE(testing::leftovers(target).empty()) << testing::leftovers(target).front();
    EXPECT_EQ(content->current_root(), fs::canonical(target));
    if (disk.links) {
        EXPECT_EQ(links_kept, inodes_before.links.size());
        if (numbers_names_as_one(target)) {
            EXPECT_EQ(groups_of(inodes_after), groups_of(inodes_before));
            EXPECT_EQ(inodes_after.bytes, inodes_before.bytes);
        } else {
            std::cout << "[ " << disk.name
                      << " ] the driver numbers each name of a file apart: links told by writing\n";
        }
        // Last: it writes into the moved files.
        const auto unshared = names_not_shared(target, groups_of(inodes_before));
        EXPECT_TRUE(unshared.empty()) << unshared.size() << " names are copies of their own, as " << unshared.front();
    }
}

// Which characters each disk refuses in a name; none where it depends on how
// the kernel was built or the disk mounted.
struct NameRules {
    const char* disk;
    std::optional<bool> punctuation;  // : ? * " < > | backslash
    std::optional<bool> accents;
    // A driver whose version text (`-V`) names this keeps accents: the FUSE
    // FAT driver built on FatFS, with its default code page 850, where the
    // older fusefat refuses them.
    const char* accents_kept_by = nullptr;
};
const NameRules kNameRules[] = {
    {"ntfs_3g", false, false},
    {"exfat_fuse", true, false},
    {"fusefat", true, true, "FatFS"},
    {"fuse2fs_ext4_128", false, false},
    {"kernel_vfat", true, std::nullopt},
    {"kernel_exfat", true, false},
    {"kernel_ntfs3", std::nullopt, false},
};

// A world named "Château" and one named "Monde : 2", as a player names them.
TEST_P(RealDisk, NamesTheDiskRefusesAreToldBeforeAnyCopy) {
    const Disk& disk = GetParam();
    const auto* rules = std::find_if(std::begin(kNameRules), std::end(kNameRules),
                                     [&](const NameRules& r) { return std::string_view(r.disk) == disk.name; });
    ASSERT_NE(rules, std::end(kNameRules));
    testing::MountedDisk mounted(disk.how, 768ull << 20);
    if (!mounted.refused().empty()) GTEST_SKIP() << disk.name << " cannot be mounted here: " << mounted.refused();
    std::optional<bool> accents = rules->accents;
    if (rules->accents_kept_by) {
        TempDir version_log;
        std::string version;
        testing::run_program({disk.name, "-V"}, version_log / "version.log", &version);
        if (version.find(rules->accents_kept_by) != std::string::npos) accents = false;
        std::cout << "[ " << disk.name << " ] " << version.substr(0, version.find('\n')) << "\n";
    }

    TempDir temp;
    const fs::path app_data = temp / "data";
    const fs::path source = temp / "src";
    const fs::path target = mounted.point() / "Jeux";
    fs::create_directories(app_data);
    fs::create_directories(target);
    testing::write_source_tree(source, 5);
    const std::string accented = "games/vellmoor/stable/saves/Ch\u00e2teau/level.dat";
    const std::string punctuated = "games/vellmoor/stable/saves/Monde : 2/level.dat";
    testing::write_file(join_rel(source, accented), "level");
    testing::write_file(join_rel(source, punctuated), "level");
    const auto before = manifest_of(source);

    auto content = std::make_shared<ContentRoot>(app_data);
    content->set_override(source);
    game_commands::ContentRootDeps deps;
    deps.app_data = app_data;
    deps.content = content;
    deps.running = [] { return std::optional<std::string>(); };
    deps.io = std::make_shared<RelocationIo>();
    const auto refusal = [](const std::string& character, const std::string& path) {
        return "le disque du dossier choisi refuse le caract\u00e8re \u00ab " + character + " \u00bb dans un nom (" +
               path + ") \u2014 renomme ce fichier ou son dossier, ou choisis un dossier sur un autre disque";
    };

    const auto reply = game_commands::content_root_preflight(deps, target.string());
    ASSERT_TRUE(reply);
    const auto& blocked = (*reply)["blocked_reason"];
    std::cout << "[ " << disk.name << " ] " << (blocked.is_null() ? "no name refused" : blocked.get<std::string>())
              << "\n";
    // The château comes first: what an unknown rule may answer.
    std::vector<nlohmann::ordered_json> expected;
    if (accents != false) expected.emplace_back(refusal("\u00e2", accented));
    if (accents != true && rules->punctuation != false) expected.emplace_back(refusal(":", punctuated));
    if (accents != true && rules->punctuation != true) expected.emplace_back(nullptr);
    EXPECT_NE(std::find(expected.begin(), expected.end(), blocked), expected.end()) << blocked;

    const auto moved = game_commands::content_root_relocate(deps, target.string());
    if (blocked.is_null()) {
        ASSERT_TRUE(moved) << moved.error().display();
        EXPECT_EQ(manifest_of(target), before);
        return;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "runtime error: " + blocked.get<std::string>());
    // Refused before anything was written: no copy, no probe, no record.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(target)) entries.push_back(entry.path().filename().string());
    EXPECT_TRUE(entries.empty()) << entries.front();
    EXPECT_FALSE(fs::exists(app_data / "content-root-pending.json"));
    EXPECT_EQ(manifest_of(source), before);
    EXPECT_EQ(content->current_root(), source);
}

INSTANTIATE_TEST_SUITE_P(Disks, RealDisk, ::testing::ValuesIn(kDisks), name_of);

}  // namespace
}  // namespace tolvan::content_root
