/*
 * Unpacks a downloaded Java archive, zip or gzip-compressed tar, into a staging folder.
 * extract_archive() tells the two apart by their first bytes, opens the reader with the matching
 * name policy and lets an Unpacker go through the entries in archive order. Each entry has its
 * name and parent folders checked before anything is created at its target. The kind also decides
 * how failures are reported and whether a refused entry ends the run. The staging folder must
 * already exist, since only folders below it are created here.
 */
#include "runtime/java/runtime_archive.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive_reader.hpp"
#include "core/log.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";

enum class Kind : std::uint8_t { Zip, TarGz };

// Joins the first `count` parts: with "a", "b", "c" and a count of 2 the result is base/a/b.
fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
    fs::path p = base;
    for (std::size_t k = 0; k < count; ++k) p /= parts[k];
    return p;
}

// A zip may step back inside its own tree; a tar entry with ".." is never
// unpacked, and a tar's leading "/" or drive is dropped.
NamePolicy policy_of(Kind kind) {
    return kind == Kind::Zip ? NamePolicy{.drop_root = false, .inner_parent_steps = true}
                             : NamePolicy{.drop_root = true, .inner_parent_steps = false};
}

class Unpacker {
public:
    // The reader is held by reference and must outlive this object.
    Unpacker(ArchiveReader& reader, Kind kind, fs::path staging)
        : m_reader(reader), m_kind(kind), m_staging(std::move(staging)) {}

    Result<void> run(std::stop_token stop) {
        bool first = true;
        while (true) {
            // Cancellation is looked at between entries, so a file being written is finished
            // first.
            if (stop.stop_requested()) return fail(error::cancelled());
            auto next = m_reader.next();
            // `first` separates a zip that cannot be read at all from one that fails part of the
            // way through.
            if (!next) return fail(reader_error(next.error(), first ? "zip open: " : "zip extract: "));
            if (!*next) return {};
            // Only gzip-compressed tar is accepted: a raw tar is refused.
            if (first && m_kind == Kind::TarGz && !m_reader.gzip())
                return fail(error::io_other("runtime archive: not a gzip stream"));
            first = false;
            TRY(unpack_entry(**next));
        }
    }

private:
    // Zip failures become Runtime errors. Tar failures become Io errors, carrying the system's
    // error number when the reader supplies one.
    LauncherError reader_error(const ArchiveFailure& failure, const char* zip_prefix) const {
        if (m_kind == Kind::Zip) return error::runtime(zip_prefix + failure.text);
        if (failure.os_error > 0) return error::io("runtime archive: " + failure.text, failure.os_error);
        return error::io_other("runtime archive: " + failure.text);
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

    Result<void> unpack_entry(const ArchiveEntry& entry) {
        const std::string& raw = entry.name;
        if (entry.path.problem == NameProblem::Empty) return {};
        if (!entry.path.ok()) return refuse(raw, name_problem_text(entry.path.problem));
        const auto& parts = entry.path.parts;
        if (parts.empty()) return {};  // "./" and the like

        // No folder an entry goes through may be a link or a file: writing
        // through a link is how an inside path ends up outside.
        for (std::size_t k = 1; k < parts.size(); ++k) {
            const fs::path dir = join(m_staging, parts, k);
            struct stat st {};
            // lstat() reports a link as a link; stat() would follow it and show the folder behind
            // it.
            if (::lstat(dir.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return refuse(raw, "path goes through a link or a file");
                continue;
            }
            if (errno != ENOENT) return fail(write_error("stat " + dir.string(), errno));
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                return fail(write_error("create " + dir.string(), errno));
        }
        const fs::path target = join(m_staging, parts, parts.size());

        // The owner bits added below let the launcher put files into each new folder and read or
        // replace each file, whatever mode the archive gives. Execute bits from the archive are
        // kept, subject to the process umask, and bin/java needs them to run.
        const auto perm = static_cast<mode_t>(entry.permissions);
        switch (entry.type) {
            case EntryType::HardLink: return hard_link(raw, entry.link_target, target);
            case EntryType::Folder: return make_dir(raw, target, perm | 0700);
            case EntryType::File: return write_file(target, perm | 0600);
            case EntryType::Link: {
                // Tested before the old entry is cleared, so a refused link leaves what was
                // already unpacked under that name.
                if (!link_stays_inside(entry)) return refuse(raw, "link points outside the folder");
                TRY(clear_for_write(raw, target));
                if (::symlink(entry.link_target.c_str(), target.c_str()) != 0)
                    return fail(write_error("link " + target.string(), errno));
                return {};
            }
            case EntryType::Other: break;
        }
        return refuse(raw, "unsupported entry type");
    }

    Result<void> make_dir(std::string_view raw, const fs::path& target, mode_t mode) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            // A folder that is already there keeps its mode, including one created with 0755 as
            // the parent of an earlier entry.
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
        // Nothing to clear in the usual case, a new name. Any other lstat() failure is left for
        // the call that creates the target to report.
        if (::lstat(target.c_str(), &st) != 0) return {};
        // Here refuse() would not do: for a tar it returns success, and the caller would go on to
        // create its entry over the folder.
        if (S_ISDIR(st.st_mode)) return refuse_hard(raw, "entry replaces a folder");
        // unlink() removes a link itself and not what it points to, and it detaches a hard-linked
        // name without touching the data seen through the other name.
        if (::unlink(target.c_str()) != 0) return fail(write_error("remove " + target.string(), errno));
        return {};
    }

    // Ends the run for both kinds, unlike refuse().
    Result<void> refuse_hard(std::string_view raw, const std::string& reason) {
        if (m_kind == Kind::Zip)
            return fail(error::runtime("zip extract: unsafe entry " + std::string(raw) + ": " + reason));
        return fail(error::io_other("runtime archive: " + std::string(raw) + ": " + reason));
    }

    Result<void> write_file(const fs::path& target, mode_t mode) {
        TRY(clear_for_write(target.string(), target));
        // O_EXCL makes the open fail if anything, even a dangling link, exists under the name
        // after the clearing above, so data goes only into a newly created file.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return fail(write_error("create " + target.string(), errno));
        auto result = copy_data(fd, target);
        // close() stands first in the condition so that it runs even after a failed copy; its own
        // error is reported only when the copy succeeded, which keeps the first cause.
        if (::close(fd) != 0 && result) return fail(write_error("close " + target.string(), errno));
        return result;
    }

    Result<void> copy_data(int fd, const fs::path& target) {
        while (true) {
            const auto block = m_reader.read_block();
            if (!block) return fail(reader_error(block.error(), "zip extract: "));
            // An absent block marks the end of this entry's data.
            if (!*block) return {};
            const auto bytes = (*block)->bytes;
            // Each block says where it belongs in the file, so it is written at that offset and
            // not after the previous one. A gap between two blocks is left as a hole that reads as
            // zeros.
            const auto offset = static_cast<off_t>((*block)->offset);
            std::size_t done = 0;
            // pwrite() may take fewer bytes than asked. If 40000 of 65536 are written, the next
            // turn writes the remaining 25536 at offset + 40000.
            while (done < bytes.size()) {
                const ssize_t n =
                    ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
                if (n < 0) {
                    // Interrupted by a signal before anything was written: the same range is tried
                    // again.
                    if (errno == EINTR) continue;
                    return fail(write_error("write " + target.string(), errno));
                }
                done += static_cast<std::size_t>(n);
            }
        }
    }

    Result<void> hard_link(std::string_view raw, const std::string& hard, const fs::path& target) {
        // The link's source is a name from the archive too, so it goes through the same policy as
        // entry names.
        const auto source_name = check_entry_name(hard, policy_of(m_kind));
        const auto& parts = source_name.parts;
        if (!source_name.ok() || parts.empty()) return refuse(raw, "link points outside the folder");
        // The source must be a file already unpacked, reached through real folders only.
        for (std::size_t k = 1; k <= parts.size(); ++k) {
            struct stat st {};
            const fs::path p = join(m_staging, parts, k);
            if (::lstat(p.c_str(), &st) != 0) return refuse(raw, "link to a missing entry");
            const bool last = k == parts.size();
            if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return refuse(raw, "link to a link or a folder");
        }
        // Cleared only once the source has passed, because link() fails when the target name
        // exists.
        TRY(clear_for_write(raw, target));
        const fs::path source = join(m_staging, parts, parts.size());
        if (::link(source.c_str(), target.c_str()) != 0) return fail(write_error("link " + target.string(), errno));
        return {};
    }

    ArchiveReader& m_reader;
    Kind m_kind;
    fs::path m_staging;
};

Result<Kind> sniff(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return fail(error::io("open " + path.string(), errno));
    std::array<unsigned char, 4> magic{};
    const std::size_t n = std::fread(magic.data(), 1, magic.size(), f);
    std::fclose(f);
    // A short read is refused here, before the comparison, as the unread bytes would still be
    // zero.
    if (n < magic.size()) return fail(error::io_other("runtime archive shorter than four bytes: " + path.string()));
    // Anything that does not start with these four bytes is taken for a compressed tar; one that
    // is not gzip is turned away when it is opened or in run().
    return magic == std::array<unsigned char, 4>{0x50, 0x4B, 0x03, 0x04} ? Kind::Zip : Kind::TarGz;
}

}  // namespace

Result<void> extract_archive(const fs::path& archive_path, const fs::path& staging, std::stop_token stop) {
    const Kind kind = TRY(sniff(archive_path));
    auto opened = ArchiveReader::open_file(
        archive_path, kind == Kind::Zip ? ArchiveFormat::SeekableZip : ArchiveFormat::TarGz, policy_of(kind));
    // These failures follow the same split by kind as reader_error(), which cannot be used yet
    // because the Unpacker needs an open reader.
    if (!opened) {
        const auto& failure = opened.error();
        if (kind == Kind::Zip) return fail(error::runtime("zip open: " + failure.text));
        if (failure.os_error > 0)
            return fail(error::io("open " + archive_path.string() + ": " + failure.text, failure.os_error));
        return fail(error::io_other("runtime archive: " + failure.text));
    }
    Unpacker unpacker(*opened, kind, staging);
    // On failure the entries already unpacked stay in the staging folder; install() empties it
    // before the next attempt.
    return unpacker.run(stop);
}

}  // namespace tolvan::runtime::java
