/*
 * Writes one game launch's output to disk under a byte cap, and reads the last such file back as
 * records. session_log_open first rotates the old file, then opens a new one and gives the
 * descriptor to a SessionLogWriter, which closes it when destroyed. Threads share the writer:
 * m_mutex orders their lines, m_bytes_written counts them, and m_truncated, once set, stays set
 * for the life of the writer. Reading back goes from read_last_session_log through the newest file
 * and its tail to one record per line.
 */
#include "logs/session_log.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tolvan::logs {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::logs";

// Writes every byte of the pieces, retrying short writes and interruptions.
void write_all(int fd, std::initializer_list<std::string_view> pieces) {
    // Three slots fit the longest call here: prefix, line and newline. Empty pieces take no slot,
    // and a non-empty piece beyond the third would be left out.
    iovec iov[3];
    int count = 0;
    for (auto piece : pieces) {
        if (piece.empty() || count == 3) continue;
        iov[count].iov_base = const_cast<char*>(piece.data());
        iov[count].iov_len = piece.size();
        ++count;
    }
    int first = 0;
    while (first < count) {
        const ssize_t n = ::writev(fd, iov + first, count - first);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same pieces are sent again. Other errors
            // give up on what is left without a report.
            if (errno == EINTR) continue;
            return;
        }
        // After a short write, finished pieces are skipped and the current one is advanced. With
        // pieces of 9, 20 and 1 bytes and 15 written, the first is done, 6 bytes remain to deduct,
        // and the next call starts 6 bytes into the second, with 14 of its bytes to go.
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

SessionLogWriter::SessionLogWriter(int fd, std::uint64_t max_bytes) : m_fd(fd), m_max_bytes(max_bytes) {}

SessionLogWriter::~SessionLogWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

// The cap is shown in whole MiB, rounded down: 67,108,864 bytes print as 64, and a cap below
// 1,048,576 bytes prints as 0.
std::string session_log_cap_notice(std::uint64_t max_bytes) {
    return fmt::format(
        "[launcher] Journal de session tronqué : le plafond de {} Mio est atteint. La suite n'est plus écrite sur "
        "disque (elle reste visible dans la fenêtre de journaux).\n",
        max_bytes / 1'048'576);
}

// Adds n to the running total and returns the new total, n included. It is atomic because write()
// and write_lines() also call it without the lock once the cap is passed.
std::uint64_t SessionLogWriter::account(std::uint64_t n) {
    std::uint64_t old_total = m_bytes_written.load();
    std::uint64_t new_total = 0;
    do {
        // Comparing with max - n avoids the overflow that old_total + n could cause; the total
        // stops at the largest value instead of wrapping back below the cap. A failed exchange
        // reloads old_total, so the sum is worked out again on each pass.
        new_total = old_total > std::numeric_limits<std::uint64_t>::max() - n
                        ? std::numeric_limits<std::uint64_t>::max()
                        : old_total + n;
    } while (!m_bytes_written.compare_exchange_weak(old_total, new_total));
    return new_total;
}

void SessionLogWriter::write(std::string_view prefix, std::string_view line) {
    // The extra 1 is the newline, so the count matches the bytes sent to the file.
    const std::uint64_t n = prefix.size() + line.size() + 1;
    // Past the cap a line costs two atomic operations and no lock.
    if (m_truncated.load()) {
        account(n);
        return;
    }
    // Counting and writing under one lock: a line counted below the cap can
    // never land in the file after the notice written by the other stream.
    std::unique_lock lock(m_mutex);
    // A line that lands exactly on the cap is still written. With a cap of 100 and 90 counted, a
    // 10-byte line goes in, and whatever follows passes the cap.
    if (account(n) <= m_max_bytes) {
        write_all(m_fd, {prefix, line, "\n"});
        return;
    }
    // Another thread may have passed the first check and waited for the lock while the cap was
    // being crossed. The exchange lets just one of them write the notice.
    if (m_truncated.exchange(true)) return;
    write_all(m_fd, {session_log_cap_notice(m_max_bytes)});
    // The warning goes through the logging pipeline, which need not run while the other stream
    // waits for this lock.
    lock.unlock();
    log::warn(kTarget, "journal de session : plafond atteint, écriture disque arrêtée", {{"max_bytes", m_max_bytes}});
}

// Counts the whole block first and writes it in one go when it fits. Otherwise it falls back to
// write() for each line, which finds the exact line that passes the cap.
void SessionLogWriter::write_lines(std::string_view prefix, std::span<const std::string> lines) {
    std::uint64_t n = 0;
    for (const auto& line : lines) n += prefix.size() + line.size() + 1;
    if (m_truncated.load()) {
        account(n);
        return;
    }
    {
        // The inner scope releases the lock before the fallback loop, since write() takes the same
        // non-recursive mutex.
        std::lock_guard lock(m_mutex);
        // The flag is read again because it may have changed before the lock was taken. While it
        // is false and the lock is held, no other thread can change the total, so the sum tested
        // is the one account() stores. With a cap of 100, 80 counted and three 10-byte lines, 110
        // is too much: the loop then writes two lines and replaces the third by the notice.
        if (!m_truncated.load() && m_bytes_written.load() + n <= m_max_bytes) {
            account(n);
            m_block.clear();
            for (const auto& line : lines) {
                m_block += prefix;
                m_block += line;
                m_block += '\n';
            }
            write_all(m_fd, {m_block});
            return;
        }
    }
    // Near the cap, line by line: the notice lands exactly where it would.
    for (const auto& line : lines) write(prefix, line);
}

// Taking the lock makes the caller wait for a line another thread is still writing.
void SessionLogWriter::flush() {
    std::lock_guard lock(m_mutex);
    // Lines go straight to the file system with writev; nothing is buffered here.
}

void rotate_session_log(const fs::path& channel_dir) {
    const auto current = channel_dir / kSessionLogName;
    const auto previous = channel_dir / kPreviousSessionLogName;
    struct stat st {};
    // lstat examines the name itself, so a link is not mistaken for the file it points to. With no
    // current log, the older one is left where it is.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    struct stat old {};
    // A failed removal is not fatal: rename can replace an existing file by itself, so it is tried
    // anyway.
    if (::lstat(previous.c_str(), &old) == 0 && ::unlink(previous.c_str()) != 0) {
        log::debug(kTarget, "rotation du journal de session : ancienne session non retirée",
                   {{"error", errno_text(errno)}, {"path", log::escape_control(previous.string())}});
    }
    if (::rename(current.c_str(), previous.c_str()) != 0) {
        log::warn(kTarget,
                  "rotation du journal de session impossible — le fichier va être tronqué sans conserver la session "
                  "précédente",
                  {{"error", errno_text(errno)}, {"path", log::escape_control(current.string())}});
    }
}

std::shared_ptr<SessionLogWriter> session_log_open(const fs::path& channel_dir, std::uint64_t max_bytes) {
    // Must come before the open, whose O_TRUNC would otherwise erase the last session's text.
    rotate_session_log(channel_dir);
    const auto path = channel_dir / kSessionLogName;
    // O_NOFOLLOW: a link planted under this name is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        log::warn(kTarget, "jvm-output.log open failed (in-memory only)",
                  {{"error", errno_text(errno)}, {"path", log::escape_control(path.string())}});
        return nullptr;
    }
    return std::make_shared<SessionLogWriter>(fd, max_bytes);
}

namespace {

// symlink_status does not follow links, so a link to a folder gives false, as does a missing path
// or an error.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The channel folder's session log modified last, or an empty path.
fs::path newest_session_log(const fs::path& tenant_dir) {
    fs::path newest;
    fs::file_time_type newest_time{};
    std::error_code ec;
    // An error while listing ends the loop, and the newest log found so far is still returned.
    for (fs::directory_iterator it(tenant_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
        const auto candidate = it->path() / kSessionLogName;
        if (fs::symlink_status(candidate, entry_ec).type() != fs::file_type::regular) continue;
        const auto time = fs::last_write_time(candidate, entry_ec);
        if (entry_ec) continue;
        // The first candidate is taken without comparing times: newest_time starts at the file
        // clock's epoch, which may lie later than real file times. On equal times the one found
        // first stays.
        if (newest.empty() || time > newest_time) {
            newest = candidate;
            newest_time = time;
        }
    }
    return newest;
}

// The last `limit` bytes of a regular file opened without following a link,
// from the start of the first whole line when the file was longer.
std::string read_tail(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK: a pipe put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    // The type is checked on the open descriptor, so it holds for the file that is read, whatever
    // happens to the name.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // One byte before the tail tells whether it starts a line.
        const std::uint64_t start = size > limit ? size - limit - 1 : 0;
        // With a limit of 100 and a file of 250 bytes, start is 149 and 101 bytes are read. If
        // byte 149 is a newline, just that byte is cut and the 100 after it stay; otherwise the
        // partial line goes too. A tail without a newline gives an empty text.
        text.resize(static_cast<std::size_t>(size - start));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shrunk meanwhile, or unreadable: keep what came
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (size > limit) {
            const auto first = text.find('\n');
            text.erase(0, first == std::string::npos ? text.size() : first + 1);
        }
    }
    ::close(fd);
    return text;
}

// Undoes the stream prefix: "[stderr] boom" becomes stream "stderr" with line "boom". A line
// without a known prefix counts as stdout, and just one prefix is removed, so a second one stays
// as part of the game's text.
GameOutputRecord session_line(std::string_view line) {
    std::string stream = "stdout";
    for (std::string_view name : {"stdout", "stderr"}) {
        const std::string prefix = "[" + std::string(name) + "] ";
        if (line.starts_with(prefix)) {
            stream = std::string(name);
            line.remove_prefix(prefix.size());
            break;
        }
    }
    std::string text(line);
    // The records are meant for JSON, which needs valid UTF-8, while the game may print any bytes.
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
    return {"", std::move(stream), std::move(text)};
}

}  // namespace

std::vector<GameOutputRecord> read_last_session_log(const fs::path& games_dir, std::string_view tenant) {
    // The name is checked before it is used to build a path.
    if (!check_component("tenant", tenant)) return {};
    const auto tenant_dir = safe_join(games_dir, tenant);
    if (!tenant_dir || !is_real_folder(*tenant_dir)) return {};
    const auto path = newest_session_log(*tenant_dir);
    if (path.empty()) return {};
    const std::string text = read_tail(path, kGameBufferBytes);

    // These views point into text, which must stay alive and unchanged until the records are made.
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    // "a\n\nb" gives "a", an empty line and "b". A newline at the very end adds no empty last
    // line.
    while (!rest.empty()) {
        const auto cut = rest.find('\n');
        lines.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    // Drops from the front, so the latest lines survive: of 12,000 lines the first 2,000 are
    // skipped.
    const std::size_t skip = lines.size() > kGameBufferCapacity ? lines.size() - kGameBufferCapacity : 0;
    std::vector<GameOutputRecord> records;
    records.reserve(lines.size() - skip);
    for (std::size_t i = skip; i < lines.size(); ++i) records.push_back(session_line(lines[i]));
    return records;
}

}  // namespace tolvan::logs
