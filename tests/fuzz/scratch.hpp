#pragma once

// A scratch folder for the harnesses that read files back from the disk:
// emptied before each input, with a file beside the folders under test that
// no input may change. Removed when the harness ends.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::fuzz {

// Nothing is written where a file stands in place of a folder, nor through
// a link, a FIFO or anything else that is not a regular file.
inline void write(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A regular file's bytes; none for anything else.
inline std::optional<std::string> read(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` with every `from` of `pairs` replaced by its `to`.
inline std::string substitute(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out(text);
    for (const auto& [from, to] : pairs)
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    return out;
}

struct Scratch {
    std::filesystem::path root;
    std::filesystem::path outside;

    explicit Scratch(const std::string& name)
        : root(std::filesystem::temp_directory_path() / ("tolvan-fuzz-" + name + "-" + std::to_string(::getpid()))),
          outside(root / "outside.txt") {}
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void reset() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(root);
        write(outside, "outside");
    }
};

}  // namespace tolvan::fuzz
