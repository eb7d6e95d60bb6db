#pragma once

// Folders and files a test sets up and reads back: one temporary folder type,
// one whole-file reader and one writer for every suite.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_read.hpp"

namespace tolvan::testing {

// A fresh folder of its own (mkdtemp: mode 0700, a name nobody else holds)
// under the temporary folder, or under another base such as /dev/shm for a
// second file system; removed with its content at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "tolvan-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder in " + base.string());
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

// Writes `content` over the file in place (through a link, into the same
// inode, as a player or a disk would), creating its parent folders. A fixture
// that could not be written throws, so the test fails instead of going on.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole content of a file (links followed). A file that cannot be read
// gives a text no fixture holds, so a comparison with expected content fails.
inline std::string read_file(const std::filesystem::path& path) {
    auto content = read_whole_file(path, std::uint64_t{1} << 32, Links::Follow);
    if (!content) return "<unreadable: " + path.string() + ">";
    return std::move(*content);
}

}  // namespace tolvan::testing
