// The former launcher's folder as another program left it, described by the
// input, one entry a line:
//   <kind> <side> <path> [<size> [<offset>]]
// kind: f a file of <size> bytes (at most 64 KiB), h a sparse file of <size>
// bytes (up to 1 TiB) holding 4 KiB at <offset>, d a folder, l a symbolic
// link to the scratch's outside file, p a FIFO; side: o below the former
// folder (".Vellmoor"), t below the channel folder the import writes to.
// "select <key>..." chooses categories, "replace" answers yes for options.txt.
// Detection, the plan, the import, the start-up sweep and the removal rule
// run on it. Nothing outside the two folders changes, no file of the former
// folder changes, and the former folder goes only when each of its files is
// whole in the channel folder.

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "fuzz/scratch.hpp"
#include "migration/file_moves.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"

namespace {

using namespace tolvan;
using namespace tolvan::migration::legacy;
namespace fs = std::filesystem;

struct Entry {
    char kind = 'f';
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// A relative path of plain components only.
bool plain(const std::string& rel) {
    if (rel.empty() || rel.size() > 200 || rel.front() == '/') return false;
    std::size_t start = 0;
    int depth = 0;
    for (;;) {
        const auto slash = rel.find('/', start);
        const auto part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos || ++depth > 12)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string bytes_of(const std::string& rel, std::uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::size_t>(static_cast<unsigned char>(rel[i % rel.size()])) + i);
    return out;
}

void lay(const fs::path& path, const std::string& rel, const Entry& e, const fs::path& outside) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    switch (e.kind) {
        case 'f': fuzz::write(path, bytes_of(rel, e.size)); break;
        case 'h': {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
            if (fd < 0) return;
            const std::string data(4096, 'h');
            (void)!::pwrite(fd, data.data(), data.size(), static_cast<off_t>(e.offset));
            (void)!::ftruncate(fd, static_cast<off_t>(e.size));
            ::close(fd);
            break;
        }
        case 'd': fs::create_directories(path, ec); break;
        case 'l': fs::create_symlink(outside, path, ec); break;
        case 'p': (void)::mkfifo(path.c_str(), 0600); break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch s("former-launcher");
    s.reset();
    const fs::path app_data = s.root / "data" / "app.tolvan.launcher";
    const ContentRoot content{app_data};
    const auto paths = legacy_paths(app_data, content);
    FUZZ_CHECK(paths.has_value(), "no former paths");

    std::vector<std::string> selection;
    auto replace = ReplaceOptions::No;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    int count = 0;
    while (std::getline(lines, line) && ++count <= 64) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "select") {
            for (std::string key; words >> key;) selection.push_back(key);
            continue;
        }
        if (kind == "replace") {
            replace = ReplaceOptions::Yes;
            continue;
        }
        std::string side;
        std::string rel;
        Entry e;
        if (kind.size() != 1 || !(words >> side >> rel) || (side != "o" && side != "t") || !plain(rel)) continue;
        e.kind = kind[0];
        words >> e.size >> e.offset;
        e.size = std::min<std::uint64_t>(e.size, e.kind == 'h' ? 1ull << 40 : 65536);
        e.offset = std::min<std::uint64_t>(e.offset, e.size);
        const fs::path base = side == "o" ? paths->legacy_root : paths->target;
        lay(base / rel, rel, e, s.outside);
    }
    // What was really laid (a later entry may have failed where a file stood):
    // kind, and a file's bytes or, when large, its size.
    std::map<std::string, std::pair<char, std::string>> before;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths->legacy_root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        const std::string rel = it->path().lexically_relative(paths->legacy_root).string();
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            before[rel] = {'x', ""};
            continue;
        }
        const auto length = fs::file_size(it->path(), ec);
        before[rel] =
            length <= 65536 ? std::pair{'f', *fuzz::read(it->path())} : std::pair{'h', std::to_string(length)};
    }
    const auto same = [&](const fs::path& path, const std::pair<char, std::string>& was) {
        if (was.first == 'f') return fuzz::read(path) == was.second;
        std::error_code size_ec;
        return fs::is_regular_file(fs::symlink_status(path, size_ec)) &&
               std::to_string(fs::file_size(path, size_ec)) == was.second;
    };

    (void)detect(*paths);
    (void)plan_import(*paths, selection, replace);
    platform::SystemFileOps files;
    const auto report = run_migration(*paths, selection, replace, files);
    (void)sweep_killed_imports(*paths);
    (void)to_json(report);

    FUZZ_CHECK(fuzz::read(s.outside) == "outside", "a file outside the two folders changed");
    if (!report.legacy_removed) {
        for (const auto& [rel, was] : before)
            if (was.first != 'x')
                FUZZ_CHECK(same(paths->legacy_root / rel, was), "a file of the former folder changed");
        return 0;
    }
    // Removed: every file it held is whole in the channel folder (options.txt
    // may be the player's own, kept on purpose).
    const std::string prefix = "versions/stable/";
    for (const auto& [rel, was] : before) {
        FUZZ_CHECK(was.first != 'x', "a link or a FIFO went with the former folder");
        FUZZ_CHECK(rel.starts_with(prefix), "a file outside versions/stable went with the former folder");
        const std::string copy = rel.substr(prefix.size());
        if (copy == "options.txt") continue;
        FUZZ_CHECK(same(paths->target / copy, was), "a file went without a whole copy");
    }
    return 0;
}
