/*
 * Packs lists of items into tar.gz or zip bytes in memory with libarchive, finds a Java binary on
 * the machine, and can join the two into a small runtime archive whose bin/java hands over to that
 * binary. Both public builders go through build(), which configures the writer, opens it on a
 * string, adds the entries in list order and closes it.
 */
#include "fake_adoptium/archive_builder.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

namespace tolvan::fake {
namespace {

namespace fs = std::filesystem;

// Format and filter have to be chosen before the writer is opened, and each header has to precede
// its data. Any result other than ARCHIVE_OK from opening or from a header, warnings included,
// throws with libarchive's own message.
std::string build(const std::vector<ArchiveItem>& items, bool zip) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    if (zip) {
        archive_write_set_format_zip(a.get());
    } else {
        archive_write_set_format_pax_restricted(a.get());
        archive_write_add_filter_gzip(a.get());
    }
    std::string buffer;
    // No captures, so the lambda converts to the C callback libarchive expects; the string arrives
    // through the client data pointer. The return value reports how many bytes were taken.
    auto append = [](archive*, void* out, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    // Unpadded last block, so the archive ends where its data ends.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &buffer, nullptr, append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const auto& item : items) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), item.path.c_str());
        archive_entry_set_perm(e.get(), item.mode);
        archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
        switch (item.type) {
            case ArchiveItem::Type::File:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::Type::Dir: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
            case ArchiveItem::Type::Symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), item.link.c_str());
                break;
            case ArchiveItem::Type::Hardlink:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_hardlink(e.get(), item.link.c_str());
                break;
        }
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a.get()));
        if (item.type == ArchiveItem::Type::File && !item.data.empty())
            archive_write_data(a.get(), item.data.data(), item.data.size());
    }
    // Closing flushes the compressor and writes the archive's trailer into buffer, so it has to
    // happen before the return.
    archive_write_close(a.get());
    return buffer;
}

}  // namespace

std::string build_tar_gz(const std::vector<ArchiveItem>& items) { return build(items, false); }
std::string build_zip(const std::vector<ArchiveItem>& items) { return build(items, true); }

std::optional<fs::path> find_system_java17() {
    std::error_code ec;
    // With an error code, a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/usr/lib/jvm", ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("java-17-openjdk")) continue;
        const auto java = entry.path() / "bin" / "java";
        if (fs::exists(java, ec)) return fs::canonical(java, ec);
    }
    // Else whatever `java` on the PATH resolves to.
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "java";
            if (fs::exists(candidate, ec)) return fs::canonical(candidate, ec);
            // The last entry has no colon. Without this break npos + 1 would wrap to 0, nothing
            // would be removed and the loop would never end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

std::string build_runtime_tar_gz(const std::string& root, const fs::path& java) {
    // exec replaces the shell, so signals and the exit status are those of java itself; "$@"
    // passes arguments on unchanged, spaces included.
    const std::string script = "#!/bin/sh\nexec '" + java.string() + "' \"$@\"\n";
    // Incompressible filler, so the archive spans several chunks on the wire.
    std::mt19937 rng(0x7017);
    std::string modules(192 * 1024, '\0');
    // The fixed seed gives the same filler in every run. Its 192 KiB hardly shrink, so they need
    // about 12 of the 16 KiB pieces FakeAdoptium sends.
    for (char& c : modules) c = static_cast<char>(rng());
    return build_tar_gz({
        ArchiveItem::dir(root + "/"),
        ArchiveItem::dir(root + "/bin/"),
        ArchiveItem::file(root + "/bin/java", script, 0755),
        ArchiveItem::file(root + "/release", "JAVA_VERSION=\"17\"\n"),
        ArchiveItem::dir(root + "/lib/"),
        ArchiveItem::file(root + "/lib/modules", modules),
        ArchiveItem::dir(root + "/legal/"),
        ArchiveItem::dir(root + "/legal/java.base/"),
        ArchiveItem::file(root + "/legal/java.base/LICENSE", "licence\n"),
        ArchiveItem::dir(root + "/legal/java.desktop/"),
        ArchiveItem::symlink(root + "/legal/java.desktop/LICENSE", "../java.base/LICENSE"),
    });
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The parent folder must exist. A failed open is caught here too: writing to a failed stream
    // leaves it failed, so the check below throws.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tolvan::fake
