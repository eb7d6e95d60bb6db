// The three unpackers of downloaded archives on any entries: the first-install
// pack (tar.gz), a natives jar (zip) and a Java runtime (zip or tar.gz). They
// unpack into a scratch root beside an empty "outside" folder; whatever the
// entries (climbing names, absolute names, links out and paths through them,
// hard links, devices), nothing appears outside the root.
//
// Input: one byte picks the unpacker (value % 3) and the archive form
// (value / 3 % 3: tar.gz, zip, or the rest of the input taken as the archive's
// raw bytes). The entries are lines "<type> <name>[ -> <target>][ = <content>]",
// type f (file), d (folder), l (symbolic link), h (hard link), c (device),
// p (fifo).

#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "runtime/install/natives.hpp"
#include "runtime/java/runtime_archive.hpp"
#include "runtime/preparation/pack_seeding.hpp"

namespace {

using namespace tolvan;
namespace fs = std::filesystem;

struct Entry {
    char type = 'f';
    std::string name;
    std::string target;
    std::string content;
};

std::vector<Entry> read_entries(std::string_view text) {
    std::vector<Entry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() < 3) continue;
        Entry e;
        e.type = line[0];
        line.remove_prefix(2);
        if (const auto eq = line.find(" = "); eq != std::string_view::npos) {
            e.content = std::string(line.substr(eq + 3));
            line = line.substr(0, eq);
        }
        if (const auto arrow = line.find(" -> "); arrow != std::string_view::npos) {
            e.target = std::string(line.substr(arrow + 4));
            line = line.substr(0, arrow);
        }
        e.name = std::string(line);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string write_archive(const std::vector<Entry>& entries, bool zip) {
    std::string out;
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    archive_write_set_bytes_in_last_block(a, 1);
    const auto append = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    archive_write_open(a, &out, nullptr, append, nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case 'd':
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case 'l':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                break;
            case 'c':
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
            case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
            default:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
        }
        if (archive_write_header(a, entry) == ARCHIVE_OK && e.type == 'f' && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Every name under `dir`, links not followed.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(it->path());
    return names;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct Scratch {
    fs::path dir;
    Scratch() {
        dir = fs::temp_directory_path() / ("tolvan-fuzz-archive-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "outside");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int unpacker = data[0] % 3;
    const int form = data[0] / 3 % 3;

    const auto entries = form == 2 ? std::vector<Entry>{} : read_entries(text);
    const std::string bytes = form == 2 ? std::string(text) : write_archive(entries, form == 1);

    Scratch scratch;
    const fs::path root = scratch.dir / "root";
    const fs::path archive_path = scratch.dir / "archive.bin";
    {
        std::ofstream out(archive_path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Where an absolute entry name would land: it must not appear.
    std::vector<fs::path> absolute_names;
    for (const auto& e : entries)
        if (!e.name.empty() && e.name[0] == '/' && !exists_no_follow(e.name)) absolute_names.emplace_back(e.name);

    switch (unpacker) {
        case 0: {
            // Every entry name is declared: only the pack's own checks keep it out.
            runtime::preparation::PackPlan plan;
            for (const auto& e : entries) plan.declared.insert(e.name);
            plan.max_total = UINT64_MAX;
            ManualClock clock;
            runtime::preparation::InstallProgressState progress(
                clock, [](const runtime::preparation::InstallProgress&) {}, 1);
            const runtime::preparation::PackJob job{archive_path, root, plan, {}, progress, 1};
            (void)runtime::preparation::extract_pack(job);
            break;
        }
        case 1:
            fs::create_directories(root / "natives");
            (void)runtime::install::extract_natives_jar(archive_path, root / "natives");
            break;
        default: (void)runtime::java::extract_archive(archive_path, root); break;
    }

    FUZZ_CHECK(listing(scratch.dir / "outside").empty(), "an entry was written outside the root");
    for (const auto& name : listing(scratch.dir)) {
        const auto rel = name.lexically_relative(scratch.dir);
        const auto top = rel.begin()->string();
        FUZZ_CHECK(top == "root" || top == "outside" || top == "archive.bin", "an entry was written beside the root");
    }
    for (const auto& name : absolute_names)
        FUZZ_CHECK(!exists_no_follow(name), "an absolute entry name was written where it points");
    return 0;
}
