#pragma once

// Small archives built in memory for tests: tar.gz and zip with files,
// folders and links, entries named exactly as given (unsafe names included).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::fake {

struct ArchiveItem {
    enum class Type { File, Dir, Symlink, Hardlink };
    Type type = Type::File;
    std::string path;  // written as is: "../evil.dll" stays "../evil.dll"
    std::string data;  // File
    std::string link;  // Symlink target or Hardlink source
    unsigned mode = 0644;

    static ArchiveItem file(std::string path, std::string data, unsigned mode = 0644) {
        return {Type::File, std::move(path), std::move(data), {}, mode};
    }
    static ArchiveItem dir(std::string path) { return {Type::Dir, std::move(path), {}, {}, 0755}; }
    static ArchiveItem symlink(std::string path, std::string target) {
        return {Type::Symlink, std::move(path), {}, std::move(target), 0777};
    }
    static ArchiveItem hardlink(std::string path, std::string source) {
        return {Type::Hardlink, std::move(path), {}, std::move(source), 0644};
    }
};

// A pax tar compressed with gzip.
std::string build_tar_gz(const std::vector<ArchiveItem>& items);
// A zip (deflate) with Unix modes.
std::string build_zip(const std::vector<ArchiveItem>& items);

// The machine's own Java 17 (Debian's openjdk-17), found at run time; nothing
// when none is installed.
std::optional<std::filesystem::path> find_system_java17();

// A runtime archive whose single root folder `root` holds bin/java: a shell
// launcher running `java` (so a "downloaded" runtime really runs), plus a
// "release" file.
std::string build_runtime_tar_gz(const std::string& root, const std::filesystem::path& java);

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tolvan::fake
