/*
 * Fills the channel's natives folder from the zip jars that the manifest marks as native for this
 * host. Control runs from the library list to one jar, then to one archive entry, whose name is
 * first reduced to a bare file name and whose bytes are then streamed to disk. The archive reader
 * is the shared state: its current entry has to be consumed before the next one is asked for.
 * Failures travel up as results and end the whole run, while unsuitable entries and absent jars
 * are passed over.
 */
#include "runtime/install/natives.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/archive_reader.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";
// Kept in lower case, because has_native_suffix lowers the name before comparing.
constexpr std::array<std::string_view, 4> kNativeSuffixes = {".dll", ".so", ".dylib", ".jnilib"};

// The parts are views into `name`, which must outlive them. Empty parts are kept, so "a//b" gives
// "a", "" and "b", and an empty name gives one empty part.
std::vector<std::string_view> split(std::string_view name, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= name.size(); ++k) {
        // The extra round at k == name.size() closes the last part, which has no separator after
        // it.
        if (k == name.size() || name[k] == sep) {
            parts.push_back(name.substr(start, k - start));
            start = k + 1;
        }
    }
    return parts;
}

// Versioned names do not pass: "libfoo.so.1" ends with none of the suffixes, while "Foo.DLL"
// matches.
bool has_native_suffix(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (auto suffix : kNativeSuffixes)
        if (lower.ends_with(suffix)) return true;
    return false;
}

// The file name an entry is written under, or none when it is skipped.
std::optional<std::string> flat_name(std::string_view name, const HostPlatform& host) {
    if (name.empty() || name.ends_with('/') || name.ends_with('\\')) return std::nullopt;
    if (name.starts_with("META-INF/")) return std::nullopt;
    if (!has_native_suffix(name)) return std::nullopt;
    // "libx.so" is one part and is taken as it is. On a linux x64 host "linux/x64/org/libx.so" has
    // four parts, its first two match the host, and only "libx.so" is kept. "x64/libx.so" has two
    // parts and is skipped.
    const auto parts = split(name, '/');
    std::string_view flat;
    if (parts.size() == 1) flat = parts[0];
    else if (parts.size() >= 3 && iequals_ascii(parts[0], host.os_folder()) && iequals_ascii(parts[1], host.arch))
        flat = parts.back();
    else return std::nullopt;
    // Only a plain file name may be written: the file must land directly in the folder.
    if (flat.empty() || flat == "." || flat == ".." || flat.find_first_of("\\:") != std::string_view::npos ||
        flat.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The folders are gone from this name, so two entries with the same last part share one target
    // and the later one overwrites the earlier.
    return std::string(flat);
}

// Drains the reader's current entry into `target`, whose folder must already exist. An existing
// file is truncated and rewritten in place, so a failure midway leaves a partial file behind.
Result<void> write_entry(ArchiveReader& reader, const fs::path& target) {
    // O_NOFOLLOW: a link left in the natives folder is replaced, never written through.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(target.c_str(), kFlags, 0644);
    // With O_NOFOLLOW, open reports a link in the last place as ELOOP. unlink then removes the
    // link itself, not what it names, and the second open creates a regular file.
    if (fd < 0 && errno == ELOOP && ::unlink(target.c_str()) == 0) fd = ::open(target.c_str(), kFlags, 0644);
    if (fd < 0) return fail(error::io("create \"" + target.string() + "\"", errno));
    // Takes ownership so that the error returns in the loop close the descriptor; `fd` stays
    // usable for the writes.
    UniqueFd file(fd);
    std::array<char, 65536> buffer{};
    for (;;) {
        const auto n = reader.read(buffer);
        if (!n) return fail(error::runtime("natives zip entry: " + n.error().text));
        if (*n == 0) break;
        // write may accept fewer bytes than offered. If 65536 were read and 40000 accepted, the
        // next round offers the remaining 25536 from offset 40000.
        for (std::size_t done = 0; done < *n;) {
            const ssize_t w = ::write(fd, buffer.data() + done, *n - done);
            if (w < 0) {
                // Interrupted before anything was written: `done` is unchanged, so the same range
                // is offered again.
                if (errno == EINTR) continue;
                return fail(error::io("write \"" + target.string() + "\"", errno));
            }
            done += static_cast<std::size_t>(w);
        }
    }
    // Closed by hand because close can report a late write error, which a destructor could not
    // return. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(file.release()) != 0) return fail(error::io("close \"" + target.string() + "\"", errno));
    return {};
}

}  // namespace

// Creates no folder itself: `natives_dir` must exist before the call. An error partway discards
// the count but leaves the files already written.
Result<std::uint32_t> extract_natives_jar(const fs::path& jar, const fs::path& natives_dir, const HostPlatform& host) {
    // Opened by us so that a missing or unreadable jar is an I/O error, not an archive one.
    const UniqueFd jar_fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC));
    if (!jar_fd.valid()) return fail(error::io("open \"" + jar.string() + "\"", errno));

    // The descriptor stays owned by jar_fd, which is declared before the reader and therefore
    // outlives it.
    auto opened = ArchiveReader::open_fd(jar_fd.get(), ArchiveFormat::Zip);
    if (!opened) return fail(error::runtime("natives zip open: " + opened.error().text));
    auto& reader = *opened;

    std::uint32_t count = 0;
    for (;;) {
        const auto next = reader.next();
        if (!next) {
            // A file that is no zip at all fails on its first header.
            if (count == 0 && !reader.format_known())
                return fail(error::runtime("natives zip open: " + next.error().text));
            return fail(error::runtime("natives zip entry: " + next.error().text));
        }
        // An empty answer is the normal end of the archive, as opposed to the error handled above.
        if (!*next) break;
        const ArchiveEntry& entry = **next;
        // Only files with a name that stays inside; links and the rest are not natives.
        if (entry.type != EntryType::File || !entry.path.ok()) continue;
        auto name = flat_name(entry.name, host);
        if (!name) continue;
        TRY(write_entry(reader, natives_dir / *name));
        // Counts writes, not distinct files: two entries flattened to the same name add 2.
        ++count;
    }
    return count;
}

Result<void> extract_natives(const fs::path& channel_dir, const std::vector<manifest::Library>& libraries,
                             const HostPlatform& host) {
    const fs::path natives_dir = channel_dir / "natives";
    bool any = false;
    // A first pass over the list, so that a build without natives for this host returns before the
    // folder is created.
    for (const auto& lib : libraries)
        if (lib.natives && !is_foreign_native(lib.path, lib.natives, host)) any = true;
    if (!any) return {};

    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(natives_dir, ec);
    if (ec) return fail(error::io("create \"" + natives_dir.string() + "\"", ec));

    std::uint32_t total = 0;
    for (const auto& lib : libraries) {
        if (!lib.natives) continue;
        // The first pass only proved that one library qualifies, so each is tested again here.
        if (is_foreign_native(lib.path, lib.natives, host)) {
            log::debug(kTarget, "natives: jar d'une autre plateforme — non extrait",
                       {{"jar", lib.path}, {"classifier", *lib.natives}});
            continue;
        }
        auto jar = safe_join(channel_dir, lib.path);
        if (!jar) {
            log::warn(kTarget, "natives: unsafe jar path — skipping",
                      {{"path", lib.path}, {"error", jar.error().display()}});
            continue;
        }
        std::error_code meta;
        (void)fs::status(*jar, meta);
        // A path whose status cannot be read is treated like a missing jar and skipped. A jar that
        // is there but cannot be opened gets past this test and fails in extract_natives_jar,
        // which stops the run.
        if (meta || !fs::exists(*jar, meta)) {
            log::warn(kTarget, "natives jar missing — skipping extraction", {{"path", jar->string()}});
            continue;
        }
        // On failure TRY returns at once, so later jars are not extracted. Because jars are taken
        // in list order, a later jar's file replaces a same-named one from an earlier jar.
        const auto extracted = TRY(extract_natives_jar(*jar, natives_dir, host));
        total += extracted;
        log::info(kTarget, "natives extracted",
                  {{"jar", lib.path}, {"extracted", extracted}, {"classifier", *lib.natives}});
    }
    log::info(kTarget, "natives extraction complete", {{"total", total}});
    return {};
}

}  // namespace tolvan::runtime::install
