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

#include <archive.h>
#include <archive_entry.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace tolvan::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";
constexpr std::array<std::string_view, 4> kNativeSuffixes = {".dll", ".so", ".dylib", ".jnilib"};

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

std::vector<std::string_view> split(std::string_view name, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= name.size(); ++k) {
        if (k == name.size() || name[k] == sep) {
            parts.push_back(name.substr(start, k - start));
            start = k + 1;
        }
    }
    return parts;
}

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
    return std::string(flat);
}

Result<void> write_entry(archive* a, const fs::path& target) {
    // O_NOFOLLOW: a link left in the natives folder is replaced, never written through.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(target.c_str(), kFlags, 0644);
    if (fd < 0 && errno == ELOOP && ::unlink(target.c_str()) == 0) fd = ::open(target.c_str(), kFlags, 0644);
    if (fd < 0) return fail(error::io("create \"" + target.string() + "\"", errno));
    std::array<char, 65536> buffer{};
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0) {
            ::close(fd);
            return fail(error::runtime("natives zip entry: " + archive_error(a)));
        }
        if (n == 0) break;
        for (la_ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                ::close(fd);
                return fail(error::io("write \"" + target.string() + "\"", e));
            }
            done += w;
        }
    }
    if (::close(fd) != 0) return fail(error::io("close \"" + target.string() + "\"", errno));
    return {};
}

}  // namespace

Result<std::uint32_t> extract_natives_jar(const fs::path& jar, const fs::path& natives_dir, const HostPlatform& host) {
    // Opened by us so that a missing or unreadable jar is an I/O error, not an archive one.
    const UniqueFd jar_fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC));
    if (!jar_fd.valid()) return fail(error::io("open \"" + jar.string() + "\"", errno));
    const int fd = jar_fd.get();

    ArchivePtr a(archive_read_new());
    if (!a) return fail(error::runtime("natives zip open: out of memory"));
    archive_read_support_format_zip(a.get());
    if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
        return fail(error::runtime("natives zip open: " + archive_error(a.get())));

    std::uint32_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            // A file that is no zip at all fails on its first header.
            if (count == 0 && archive_format(a.get()) == 0)
                return fail(error::runtime("natives zip open: " + archive_error(a.get())));
            return fail(error::runtime("natives zip entry: " + archive_error(a.get())));
        }
        const char* raw = archive_entry_pathname(entry);
        if (!raw) continue;
        if (archive_entry_filetype(entry) != AE_IFREG && archive_entry_filetype(entry) != 0) continue;
        auto name = flat_name(raw, host);
        if (!name) continue;
        TRY(write_entry(a.get(), natives_dir / *name));
        ++count;
    }
    return count;
}

Result<void> extract_natives(const fs::path& channel_dir, const std::vector<manifest::Library>& libraries,
                             const HostPlatform& host) {
    const fs::path natives_dir = channel_dir / "natives";
    bool any = false;
    for (const auto& lib : libraries)
        if (lib.natives && !is_foreign_native(lib.path, lib.natives, host)) any = true;
    if (!any) return {};

    std::error_code ec;
    fs::create_directories(natives_dir, ec);
    if (ec) return fail(error::io("create \"" + natives_dir.string() + "\"", ec));

    std::uint32_t total = 0;
    for (const auto& lib : libraries) {
        if (!lib.natives) continue;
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
        if (meta || !fs::exists(*jar, meta)) {
            log::warn(kTarget, "natives jar missing — skipping extraction", {{"path", jar->string()}});
            continue;
        }
        const auto extracted = TRY(extract_natives_jar(*jar, natives_dir, host));
        total += extracted;
        log::info(kTarget, "natives extracted",
                  {{"jar", lib.path}, {"extracted", extracted}, {"classifier", *lib.natives}});
    }
    log::info(kTarget, "natives extraction complete", {{"total", total}});
    return {};
}

}  // namespace tolvan::install
