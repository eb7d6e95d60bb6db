#include "runtime/java/runtime_archive.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";

enum class Kind : std::uint8_t { Zip, TarGz };

// What to do with an entry that would leave the folder: a zip stops, a tar
// skips it and goes on.
struct Refusal {
    std::string reason;
};

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= path.size(); ++k) {
        if (k == path.size() || is_sep(path[k])) {
            if (k > start) parts.emplace_back(path.substr(start, k - start));
            start = k + 1;
        }
    }
    return parts;
}

bool is_drive(std::string_view part) {
    return part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}

// The entry's path as plain names relative to the staging folder.
std::variant<std::vector<std::string>, Refusal> entry_components(std::string_view raw, Kind kind) {
    auto parts = split_components(raw);
    const bool rooted = !raw.empty() && is_sep(raw[0]);
    const bool drive = !parts.empty() && is_drive(parts.front());
    if (kind == Kind::Zip && (rooted || drive)) return Refusal{"absolute path"};
    if (drive) parts.erase(parts.begin());

    std::vector<std::string> out;
    for (auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // A zip may step back inside its own tree; a tar entry with ".." is never unpacked.
            if (kind == Kind::TarGz || out.empty()) return Refusal{"path leaves the folder"};
            out.pop_back();
            continue;
        }
        if (part.find(':') != std::string::npos && is_drive(part.substr(0, 2)) && kind == Kind::Zip)
            return Refusal{"drive in path"};
        out.push_back(std::move(part));
    }
    return out;
}

// A link target stays inside when it is relative, climbs ("..") only at its
// start and no higher than the link's own folder, then names plain folders.
// With no entry written through a link, every link then resolves inside.
bool link_target_stays_inside(std::string_view target, std::size_t link_depth) {
    if (target.empty() || is_sep(target[0])) return false;
    auto parts = split_components(target);
    if (!parts.empty() && is_drive(parts.front())) return false;
    std::size_t climbs = 0;
    bool named = false;
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (named) return false;
            ++climbs;
            continue;
        }
        named = true;
    }
    return climbs <= link_depth;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
    fs::path p = base;
    for (std::size_t k = 0; k < count; ++k) p /= parts[k];
    return p;
}

class Unpacker {
public:
    Unpacker(archive* a, Kind kind, fs::path staging) : m_archive(a), m_kind(kind), m_staging(std::move(staging)) {}

    Result<void> run(std::stop_token stop) {
        archive_entry* entry = nullptr;
        bool first = true;
        while (true) {
            if (stop.stop_requested()) return fail(error::cancelled());
            const int rc = archive_read_next_header(m_archive, &entry);
            if (rc == ARCHIVE_EOF) return {};
            if (rc < ARCHIVE_WARN) return fail(reader_error(first ? "zip open: " : "zip extract: "));
            // Only gzip-compressed tar is accepted: a raw tar is refused.
            if (first && m_kind == Kind::TarGz && archive_filter_code(m_archive, 0) != ARCHIVE_FILTER_GZIP)
                return fail(error::io_other("runtime archive: not a gzip stream"));
            first = false;
            TRY(unpack_entry(entry));
        }
    }

private:
    LauncherError reader_error(const char* zip_prefix) const {
        const char* text = archive_error_string(m_archive);
        const std::string what = text ? text : "unknown archive error";
        if (m_kind == Kind::Zip) return error::runtime(zip_prefix + what);
        const int err = archive_errno(m_archive);
        if (err > 0) return error::io("runtime archive: " + what, err);
        return error::io_other("runtime archive: " + what);
    }

    LauncherError write_error(const std::string& what, int err) const {
        if (m_kind == Kind::Zip) return error::runtime("zip extract: " + what + ": " + std::strerror(err));
        return error::io(what, err);
    }

    // A zip stops at a refused entry; a tar skips it.
    Result<void> refuse(std::string_view raw, const std::string& reason) {
        if (m_kind == Kind::Zip)
            return fail(error::runtime("zip extract: unsafe entry " + std::string(raw) + ": " + reason));
        log::warn(log_target, "runtime archive: entrée ignorée",
                  {{"entry", log::escape_control(raw)}, {"reason", reason}});
        return {};
    }

    Result<void> unpack_entry(archive_entry* entry) {
        const char* raw_c = archive_entry_pathname_utf8(entry);
        if (!raw_c) raw_c = archive_entry_pathname(entry);
        const std::string raw = raw_c ? raw_c : "";
        auto parsed = entry_components(raw, m_kind);
        if (auto* r = std::get_if<Refusal>(&parsed)) return refuse(raw, r->reason);
        auto parts = std::get<std::vector<std::string>>(std::move(parsed));
        if (parts.empty()) return {};  // "./" and the like

        // No folder an entry goes through may be a link or a file: writing
        // through a link is how an inside path ends up outside.
        for (std::size_t k = 1; k < parts.size(); ++k) {
            const fs::path dir = join(m_staging, parts, k);
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return refuse(raw, "path goes through a link or a file");
                continue;
            }
            if (errno != ENOENT) return fail(write_error("stat " + dir.string(), errno));
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                return fail(write_error("create " + dir.string(), errno));
        }
        const fs::path target = join(m_staging, parts, parts.size());

        if (const char* hard = archive_entry_hardlink(entry)) return hard_link(raw, hard, target);
        const auto type = archive_entry_filetype(entry);
        const auto perm = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
        switch (type) {
            case AE_IFDIR: return make_dir(raw, target, perm | 0700);
            case AE_IFREG: return write_file(target, perm | 0600);
            case AE_IFLNK: {
                const char* link = archive_entry_symlink_utf8(entry);
                if (!link) link = archive_entry_symlink(entry);
                const std::string link_target = link ? link : "";
                if (!link_target_stays_inside(link_target, parts.size() - 1))
                    return refuse(raw, "link points outside the folder");
                TRY(clear_for_write(raw, target));
                if (::symlink(link_target.c_str(), target.c_str()) != 0)
                    return fail(write_error("link " + target.string(), errno));
                return {};
            }
            default: return refuse(raw, "unsupported entry type");
        }
    }

    Result<void> make_dir(std::string_view raw, const fs::path& target, mode_t mode) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            return refuse(raw, "folder replaces a link or a file");
        }
        if (::mkdir(target.c_str(), mode) != 0 && errno != EEXIST)
            return fail(write_error("create " + target.string(), errno));
        return {};
    }

    // A later entry replaces an earlier file or link of the same name, never a folder.
    Result<void> clear_for_write(std::string_view raw, const fs::path& target) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return {};
        if (S_ISDIR(st.st_mode)) return refuse_hard(raw, "entry replaces a folder");
        if (::unlink(target.c_str()) != 0) return fail(write_error("remove " + target.string(), errno));
        return {};
    }

    Result<void> refuse_hard(std::string_view raw, const std::string& reason) {
        if (m_kind == Kind::Zip)
            return fail(error::runtime("zip extract: unsafe entry " + std::string(raw) + ": " + reason));
        return fail(error::io_other("runtime archive: " + std::string(raw) + ": " + reason));
    }

    Result<void> write_file(const fs::path& target, mode_t mode) {
        TRY(clear_for_write(target.string(), target));
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return fail(write_error("create " + target.string(), errno));
        auto result = copy_data(fd, target);
        if (::close(fd) != 0 && result) return fail(write_error("close " + target.string(), errno));
        return result;
    }

    Result<void> copy_data(int fd, const fs::path& target) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int rc = archive_read_data_block(m_archive, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) return {};
            if (rc < ARCHIVE_WARN) return fail(reader_error("zip extract: "));
            const char* data = static_cast<const char*>(block);
            std::size_t done = 0;
            while (done < size) {
                const ssize_t n =
                    ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(write_error("write " + target.string(), errno));
                }
                done += static_cast<std::size_t>(n);
            }
        }
    }

    Result<void> hard_link(std::string_view raw, const char* hard, const fs::path& target) {
        auto parsed = entry_components(hard, m_kind);
        if (std::holds_alternative<Refusal>(parsed)) return refuse(raw, "link points outside the folder");
        const auto& parts = std::get<std::vector<std::string>>(parsed);
        if (parts.empty()) return refuse(raw, "link points outside the folder");
        // The source must be a file already unpacked, reached through real folders only.
        for (std::size_t k = 1; k <= parts.size(); ++k) {
            struct stat st {};
            const fs::path p = join(m_staging, parts, k);
            if (::lstat(p.c_str(), &st) != 0) return refuse(raw, "link to a missing entry");
            const bool last = k == parts.size();
            if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return refuse(raw, "link to a link or a folder");
        }
        TRY(clear_for_write(raw, target));
        const fs::path source = join(m_staging, parts, parts.size());
        if (::link(source.c_str(), target.c_str()) != 0) return fail(write_error("link " + target.string(), errno));
        return {};
    }

    archive* m_archive;
    Kind m_kind;
    fs::path m_staging;
};

Result<Kind> sniff(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return fail(error::io("open " + path.string(), errno));
    std::array<unsigned char, 4> magic{};
    const std::size_t n = std::fread(magic.data(), 1, magic.size(), f);
    std::fclose(f);
    if (n < magic.size()) return fail(error::io_other("runtime archive shorter than four bytes: " + path.string()));
    return magic == std::array<unsigned char, 4>{0x50, 0x4B, 0x03, 0x04} ? Kind::Zip : Kind::TarGz;
}

}  // namespace

Result<void> extract_archive(const fs::path& archive_path, const fs::path& staging, std::stop_token stop) {
    const Kind kind = TRY(sniff(archive_path));
    ArchivePtr a(archive_read_new());
    if (!a) return fail(error::io_other("runtime archive: out of memory"));
    if (kind == Kind::Zip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        const std::string what = text ? text : "cannot open";
        if (kind == Kind::Zip) return fail(error::runtime("zip open: " + what));
        const int err = archive_errno(a.get());
        if (err > 0) return fail(error::io("open " + archive_path.string() + ": " + what, err));
        return fail(error::io_other("runtime archive: " + what));
    }
    Unpacker unpacker(a.get(), kind, staging);
    return unpacker.run(stop);
}

}  // namespace tolvan::runtime::java
