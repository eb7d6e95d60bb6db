/*
 * Reads an archive through libarchive one entry at a time, checking names and counting bytes on
 * the way. An open function builds a reader for one format; next() moves to an entry, checks its
 * name under the reader's NamePolicy and restarts the byte count; read() and read_block() then
 * deliver its data, and both go through count(). A bad name does not make next() fail: the problem
 * is in the entry's `path`, which the caller must look at before using it. Link targets are handed
 * over as stored, for link_stays_inside to judge.
 */
#include "core/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/text.hpp"

namespace tolvan {
namespace {

// The backslash counts so that "..\x" is split and its ".." is seen, rather than passing as one
// plain name.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Empty parts are dropped: "a//b\c/" gives a, b, c. A leading separator leaves no trace either, so
// callers test the first character themselves.
std::vector<std::string> split_names(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the end so that a last part without a separator after it is taken too.
    for (std::size_t k = 0; k <= path.size(); ++k) {
        if (k == path.size() || is_separator(path[k])) {
            if (k > start) parts.emplace_back(path.substr(start, k - start));
            start = k + 1;
        }
    }
    return parts;
}

// "C:" and the like; `starts_with_drive` also takes "C:name".
bool starts_with_drive(std::string_view part) {
    return part.size() >= 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}
bool is_drive(std::string_view part) { return part.size() == 2 && starts_with_drive(part); }

ArchiveFailure failure_of(archive* a, const char* otherwise) {
    const char* text = archive_error_string(a);
    // libarchive may have no text, and its code may be negative, as for its miscellaneous errors;
    // that becomes 0 so that callers see an errno value or nothing.
    return ArchiveFailure{text ? text : otherwise, archive_errno(a) > 0 ? archive_errno(a) : 0};
}

// The name libarchive can give as UTF-8, else the bytes as stored.
std::string stored_name(const char* utf8, const char* raw) {
    if (utf8) return utf8;
    // These bytes may not be UTF-8; check_entry_name then answers NotUtf8.
    return raw ? raw : "";
}

EntryType type_of(archive_entry* entry) {
    // Tested before the file type, because a hard link entry can carry the type of a regular file
    // and would pass for one.
    if (archive_entry_hardlink(entry) != nullptr) return EntryType::HardLink;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return EntryType::File;
        case AE_IFDIR: return EntryType::Folder;
        case AE_IFLNK: return EntryType::Link;
        // A zip entry written without a mode: read as a file, as the zip readers do.
        case 0: return EntryType::File;
        default: return EntryType::Other;
    }
}

}  // namespace

std::string CheckedName::relative() const {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Builds the path part by part. A refusal returns no parts, so a half-checked path never gets out.
CheckedName check_entry_name(std::string_view name, NamePolicy policy) {
    CheckedName out;
    if (name.empty()) return {{}, NameProblem::Empty};
    if (!is_valid_utf8(name)) return {{}, NameProblem::NotUtf8};
    auto parts = split_names(name);
    const bool rooted = is_separator(name.front());
    const bool drive = !parts.empty() && is_drive(parts.front());
    if (!policy.drop_root && rooted) return {{}, NameProblem::Absolute};
    if (!policy.drop_root && drive) return {{}, NameProblem::Drive};
    // Reached with a drive only when the policy drops roots: "C:\a\.\b" becomes a/b. Leading
    // separators are already gone after the split.
    if (drive) parts.erase(parts.begin());
    for (auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // With inner steps allowed, "a/../b" gives b, but in "a/../../b" the second ".." finds
            // nothing left to remove and is refused.
            if (!policy.inner_parent_steps || out.parts.empty()) return {{}, NameProblem::Climbs};
            out.parts.pop_back();
            continue;
        }
        // A drive anywhere ("C:x", "a/C:/b") is refused where the root is.
        if (starts_with_drive(part) && !policy.drop_root) return {{}, NameProblem::Drive};
        out.parts.push_back(std::move(part));
    }
    // A name such as "./" ends here with no parts, and relative() is then empty.
    return out;
}

const char* name_problem_text(NameProblem problem) {
    switch (problem) {
        case NameProblem::None: return "ok";
        case NameProblem::Empty: return "empty name";
        case NameProblem::NotUtf8: return "name not UTF-8";
        case NameProblem::Absolute: return "absolute path";
        case NameProblem::Drive: return "drive in path";
        case NameProblem::Climbs: return "path leaves the folder";
    }
    return "unknown";
}

// Counts from the folder holding the link, as the system reads a symbolic link. A hard link's
// target is a path from the archive's root, which this count does not describe.
bool link_stays_inside(const ArchiveEntry& link) {
    const std::string_view target = link.link_target;
    if (target.empty() || is_separator(target.front()) || link.path.parts.empty()) return false;
    const auto parts = split_names(target);
    if (!parts.empty() && is_drive(parts.front())) return false;
    std::size_t climbs = 0;
    bool named = false;
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // After a name, ".." is refused even in "a/../b": if "a" is itself a link, the step up
            // starts from wherever it leads.
            if (named) return false;
            ++climbs;
            continue;
        }
        named = true;
    }
    // The link's own name is not a level. For "a/b/l" the depth is 2, so "../../x" passes and
    // "../../../x" does not. The test for empty parts above keeps the subtraction from wrapping.
    return climbs <= link.path.parts.size() - 1;
}

void ArchiveReader::Closer::operator()(archive* a) const { archive_read_free(a); }

namespace {

archive* new_reader(ArchiveFormat format) {
    archive* a = archive_read_new();
    if (!a) return nullptr;
    switch (format) {
        case ArchiveFormat::TarGz:
            archive_read_support_filter_gzip(a);
            archive_read_support_format_tar(a);
            break;
        // This lets libarchive read a zip as a stream too, while the seekable reader below relies
        // on the central directory at the end of the file.
        case ArchiveFormat::Zip: archive_read_support_format_zip(a); break;
        case ArchiveFormat::SeekableZip: archive_read_support_format_zip_seekable(a); break;
    }
    return a;
}

constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

std::expected<ArchiveReader, ArchiveFailure> ArchiveReader::open_file(const std::filesystem::path& path,
                                                                      ArchiveFormat format, NamePolicy policy) {
    archive* a = new_reader(format);
    if (!a) return std::unexpected(ArchiveFailure{"out of memory", ENOMEM});
    // The reader owns `a` from here, so the failure return below frees it as well.
    ArchiveReader reader(a, policy);
    if (archive_read_open_filename(a, path.c_str(), kBlock) != ARCHIVE_OK)
        return std::unexpected(failure_of(a, "cannot open"));
    return reader;
}

std::expected<ArchiveReader, ArchiveFailure> ArchiveReader::open_fd(int fd, ArchiveFormat format, NamePolicy policy) {
    archive* a = new_reader(format);
    if (!a) return std::unexpected(ArchiveFailure{"out of memory", ENOMEM});
    ArchiveReader reader(a, policy);
    // libarchive does not close this descriptor: the caller keeps it, and must leave it open while
    // the reader is in use.
    if (archive_read_open_fd(a, fd, kBlock) != ARCHIVE_OK) return std::unexpected(failure_of(a, "cannot open"));
    return reader;
}

std::expected<ArchiveReader, ArchiveFailure> ArchiveReader::open_memory(std::string_view bytes, ArchiveFormat format,
                                                                        NamePolicy policy) {
    archive* a = new_reader(format);
    if (!a) return std::unexpected(ArchiveFailure{"out of memory", ENOMEM});
    ArchiveReader reader(a, policy);
    // The bytes are not copied by libarchive and must outlive the reader.
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(failure_of(a, "cannot open"));
    return reader;
}

std::expected<std::optional<ArchiveEntry>, ArchiveFailure> ArchiveReader::next() {
    archive_entry* entry = nullptr;
    // Whatever the caller left unread of the previous entry is skipped here.
    const int rc = archive_read_next_header(m_archive.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::optional<ArchiveEntry>();
    // A header that comes with a warning is still used; only codes worse than ARCHIVE_WARN fail.
    // read_block is stricter about data.
    if (rc < ARCHIVE_WARN) return std::unexpected(failure_of(m_archive.get(), "unknown archive error"));
    ArchiveEntry out;
    out.name = stored_name(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    out.path = check_entry_name(out.name, m_policy);
    out.type = type_of(entry);
    out.file_type = archive_entry_filetype(entry);
    if (out.type == EntryType::HardLink)
        out.link_target = stored_name(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    else if (out.type == EntryType::Link)
        out.link_target = stored_name(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
    // Some entries state no size, such as zip entries written as a stream. The size then stays
    // unset and count() has the caller's limit alone.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
        out.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    out.permissions = static_cast<unsigned>(archive_entry_perm(entry) & 0777);
    out.sparse = archive_entry_sparse_count(entry) > 0;
    m_declared = out.size;
    m_read = 0;
    return out;
}

// `limit` is for the whole entry, not for one call. With 10 bytes declared, reads of 8 and 4 make
// 12 and fail, while exactly 10 passes. The declared size is tested first, so an entry past both
// reports PastDeclaredSize.
std::expected<void, ArchiveFailure> ArchiveReader::count(std::size_t bytes, std::uint64_t limit) {
    m_read += bytes;
    if (m_declared && m_read > *m_declared)
        return std::unexpected(
            ArchiveFailure{"entry larger than it declares", EFBIG, ArchiveFailure::Cause::PastDeclaredSize});
    if (m_read > limit)
        return std::unexpected(ArchiveFailure{"entry larger than allowed", EFBIG, ArchiveFailure::Cause::PastLimit});
    return {};
}

std::expected<std::size_t, ArchiveFailure> ArchiveReader::read(std::span<char> buffer, std::uint64_t limit) {
    // libarchive fills the holes of a sparse entry with zeros here, so they count toward the
    // limit; read_block counts the stored data alone. The bytes are in the buffer before they are
    // counted, so on failure the caller must discard them.
    const la_ssize_t n = archive_read_data(m_archive.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(failure_of(m_archive.get(), "unknown archive error"));
    if (auto counted = count(static_cast<std::size_t>(n), limit); !counted) return std::unexpected(counted.error());
    return static_cast<std::size_t>(n);
}

std::expected<std::optional<DataBlock>, ArchiveFailure> ArchiveReader::read_block(std::uint64_t limit) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // `block` points into libarchive's own memory, valid until the next read from the archive.
    const int rc = archive_read_data_block(m_archive.get(), &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return std::optional<DataBlock>();
    // Data the library only warns about is not trusted to be whole.
    if (rc != ARCHIVE_OK) return std::unexpected(failure_of(m_archive.get(), "unknown archive error"));
    if (auto counted = count(size, limit); !counted) return std::unexpected(counted.error());
    return DataBlock{{static_cast<const char*>(block), size}, static_cast<std::uint64_t>(offset < 0 ? 0 : offset)};
}

// libarchive reads an uncompressed tar even with the gzip filter enabled, so opening as TarGz does
// not prove compression; this does.
bool ArchiveReader::gzip() const { return archive_filter_code(m_archive.get(), 0) == ARCHIVE_FILTER_GZIP; }

// The format code is set as headers are read, so this is to be asked after next(), not right after
// opening.
bool ArchiveReader::format_known() const { return archive_format(m_archive.get()) != 0; }

}  // namespace tolvan
