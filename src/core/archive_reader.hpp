#pragma once

// The one reader of downloaded archives (the first-install pack, natives
// jars, Java runtimes, update packages). Each entry comes with its name
// checked as a path below the folder it is unpacked into, its type, the size
// it declares and its data read no further than that size. What an unpacker
// does with a refused name or with a link is its own policy; every one of
// them writes only below its folder.
//
// Not thread-safe: one reader per thread. The reader never writes anything.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace tolvan {

enum class ArchiveFormat {
    TarGz,        // tar, gzip-compressed (a raw tar reads too; see gzip())
    Zip,          // zip read as a stream, local headers only
    SeekableZip,  // zip read through its central directory
};

// Why reading failed: the library's text and, when it set one, errno; or an
// entry whose data passed its bound.
struct ArchiveFailure {
    enum class Cause { Library, PastDeclaredSize, PastLimit };
    std::string text;
    int os_error = 0;
    Cause cause = Cause::Library;
};

// Why a name cannot be a path below the folder.
enum class NameProblem {
    None,
    Empty,     // no name at all
    NotUtf8,   // bytes that are not UTF-8, read back differently elsewhere
    Absolute,  // a leading separator
    Drive,     // "C:" or a UNC prefix
    Climbs,    // a ".." (or, where inner steps are allowed, one above the top)
};

// How lenient a caller is with names that stay inside once read.
struct NamePolicy {
    // A leading separator or drive is dropped instead of refused (tar's habit).
    bool drop_root = false;
    // "a/../b" reads as "b" while it stays inside; otherwise any ".." refuses.
    bool inner_parent_steps = false;
};

// A name as plain folder and file names below the folder. Both "/" and "\"
// separate; "." and empty names are dropped, so "./" gives no part at all.
struct CheckedName {
    std::vector<std::string> parts;
    NameProblem problem = NameProblem::None;

    bool ok() const { return problem == NameProblem::None; }
    // The parts joined with "/".
    std::string relative() const;
};

[[nodiscard]] CheckedName check_entry_name(std::string_view name, NamePolicy policy = {});

// A text for a NameProblem, for messages and logs.
const char* name_problem_text(NameProblem problem);

enum class EntryType { File, Folder, Link, HardLink, Other };

struct ArchiveEntry {
    std::string name;  // as stored: UTF-8 when the archive says so, else its raw bytes
    CheckedName path;  // `name` checked under the reader's policy
    EntryType type = EntryType::Other;
    mode_t file_type = 0;               // the S_IF* bits of its mode, for messages
    std::string link_target;            // what a Link or a HardLink names, as stored
    std::optional<std::uint64_t> size;  // the size the entry declares
    unsigned permissions = 0;           // the mode's 0777 bits
    bool sparse = false;                // a map of holes: bytes that are never stored
};

// Whether a Link's target, read from the link's own folder, stays below the
// folder: relative, climbing ("..") only at its start and no higher than the
// link's depth, then plain names. With nothing ever written through a link,
// every link so checked resolves inside.
[[nodiscard]] bool link_stays_inside(const ArchiveEntry& link);

// One block of an entry's data, at its offset in the file (a sparse entry
// has holes between blocks).
struct DataBlock {
    std::span<const char> bytes;
    std::uint64_t offset = 0;
};

class ArchiveReader {
public:
    [[nodiscard]] static std::expected<ArchiveReader, ArchiveFailure> open_file(const std::filesystem::path& path,
                                                                                ArchiveFormat format,
                                                                                NamePolicy policy = {});
    // `fd` stays the caller's and must outlive the reader.
    [[nodiscard]] static std::expected<ArchiveReader, ArchiveFailure> open_fd(int fd, ArchiveFormat format,
                                                                              NamePolicy policy = {});
    // `bytes` must outlive the reader.
    [[nodiscard]] static std::expected<ArchiveReader, ArchiveFailure> open_memory(std::string_view bytes,
                                                                                  ArchiveFormat format,
                                                                                  NamePolicy policy = {});

    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ~ArchiveReader();

    // The next entry; none after the last. A header the library only warns
    // about is read.
    [[nodiscard]] std::expected<std::optional<ArchiveEntry>, ArchiveFailure> next();

    // Reads the current entry's data into `buffer`; 0 at its end. Fails once
    // the entry gives more than its declared size or than `limit`.
    [[nodiscard]] std::expected<std::size_t, ArchiveFailure> read(std::span<char> buffer,
                                                                  std::uint64_t limit = UINT64_MAX);
    // The same block by block, with offsets; none at the entry's end.
    [[nodiscard]] std::expected<std::optional<DataBlock>, ArchiveFailure> read_block(std::uint64_t limit = UINT64_MAX);

    // Whether the stream was gzip-compressed (known after the first header).
    bool gzip() const;
    // Whether the library recognised a format (known after the first header).
    bool format_known() const;

private:
    struct Closer {
        void operator()(archive* a) const;
    };
    ArchiveReader(archive* a, NamePolicy policy) : m_archive(a), m_policy(policy) {}
    [[nodiscard]] std::expected<void, ArchiveFailure> count(std::size_t bytes, std::uint64_t limit);

    std::unique_ptr<archive, Closer> m_archive;
    NamePolicy m_policy;
    std::optional<std::uint64_t> m_declared;
    std::uint64_t m_read = 0;
};

}  // namespace tolvan
