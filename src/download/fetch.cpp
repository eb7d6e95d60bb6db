// One attempt to put one game file at its place with exactly the expected
// content: trust the hash cache, else an existing file with the right hash,
// else a complete partial file, else continue the partial file with a range
// request. Every byte is hashed as it arrives; only a full match is promoted.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_modes.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/staging_names.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "net/redirects.hpp"
#include "platform/file_links.hpp"

namespace tolvan::download {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::download";

// The partial file of a destination and its marker. Most transfers never
// touch either by name (a small new blob is written unnamed, a body that
// fits needs no marker), and every path made costs a split into
// components: the names are kept as text and made paths when first used.
class PartFiles {
public:
    explicit PartFiles(const fs::path& dest) {
        // The usual destination, a named file in a folder, gets its suffix as text.
        const std::string& text = dest.native();
        const auto slash = text.rfind('/');
        if (slash != std::string::npos && slash + 1 < text.size() &&
            is_valid_utf8(std::string_view(text).substr(slash + 1))) {
            m_stem = text;
            return;
        }
        auto name = dest.filename().string();
        if (name.empty() || !is_valid_utf8(name)) name = "download";
        const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
        m_stem = (folder / name).native();
    }
    const std::string& part_text() const {
        if (m_part_text.empty()) m_part_text = m_stem + std::string(staging::kPartSuffix);
        return m_part_text;
    }
    const fs::path& part() const {
        if (!m_part) m_part.emplace(part_text());
        return *m_part;
    }
    const fs::path& marker() const {
        if (!m_marker) m_marker.emplace(m_stem + std::string(staging::kPartMarkerSuffix));
        return *m_marker;
    }

private:
    std::string m_stem;
    mutable std::string m_part_text;
    mutable std::optional<fs::path> m_part;
    mutable std::optional<fs::path> m_marker;
};

// The folder part of a path's text ("" for a bare name), as parent_path()
// would give it, without splitting the whole path into components.
std::string folder_text(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    auto end = path.find_last_not_of('/', slash);
    return std::string(end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1));
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The scheme, host and port of an absolute URL, in lower case.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    return ascii_lower(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

std::string encode_unsafe(std::string_view url);

// What a file request sends besides its URL; a redirect sends it again.
struct FileRequestHeads {
    std::string_view url;  // before any redirect, not yet encoded
    std::string_view token;
    bool has_bearer = false;
    std::uint64_t resume = 0;
};

void add_file_headers(net::Request& request, const FileRequestHeads& heads, bool with_bearer) {
    request.headers.reserve(4);
    request.headers.emplace_back("Accept", "*/*");
    if (with_bearer) bearer_header(request, heads.token);
    if (heads.resume > 0) {
        request.headers.emplace_back("Range", fmt::format("bytes={}-", heads.resume));
        request.headers.emplace_back("Accept-Encoding", "identity");
    }
}

// Redirects of a file download stay on https, as the updater's do: a
// plain-http hop would let anyone on the way swap what follows, and the
// bearer would travel in the clear. The range and the other headers go on;
// the bearer only to the origin it was sent to. `heads` outlives the
// policy's use; nothing is copied for a transfer that is not redirected.
net::RedirectPolicy file_redirects(const FileRequestHeads& heads) {
    net::RedirectPolicy policy;
    policy.max_redirects = 10;
    policy.allow = [](const std::string& target) -> Result<void> {
        if (https_host(target)) return {};
        return fail(error::runtime("redirection refusée : les fichiers du jeu ne se téléchargent qu'en https"));
    };
    policy.refused = [] { return error::network("trop de redirections ou redirection sans destination"); };
    policy.headers_for = [&heads](const std::string& target) {
        net::Request next;
        add_file_headers(next, heads, heads.has_bearer && origin_of(target) == origin_of(encode_unsafe(heads.url)));
        return std::move(next.headers);
    };
    return policy;
}

void drop_partial(const PartFiles& files) {
    remove_quietly(files.part());
    remove_quietly(files.marker());
}

// Files are opened close-on-exec ("e"): a game started meanwhile inherits none.
std::optional<std::string> read_text(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) return std::nullopt;
    std::string text;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 4096) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

void write_text(const fs::path& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void report(const ProgressFn& progress, std::uint64_t bytes) {
    if (progress) progress(bytes);
}

std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The partial file being written by one transfer. Pieces gather in memory
// into writes of up to `gather` bytes, the first piece too: a body that fits
// reaches the file in one write once it is complete, and needs no marker (a
// kill before then costs that body again). Before the first write that
// leaves the file incomplete, `mark` writes the marker, so any part a later
// attempt could continue has one. Every orderly stop (cancel, stall, cut)
// writes what was gathered first; a kill loses at most `gather` bytes.
class PartWriter {
public:
    // `buffer`: a spare one to gather in, given back by `keep` at the end.
    // `mark` and `keep` are the caller's and outlive the writer.
    PartWriter(std::size_t gather, const std::function<void()>& mark, std::string buffer,
               const std::function<void(std::string)>& keep, platform::CompletedWriteback& writeback)
        : m_gather(std::max<std::size_t>(gather, 1)),
          m_mark(mark),
          m_keep(keep),
          m_gathered(std::move(buffer)),
          m_writeback(writeback) {
        m_gathered.clear();
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;
    ~PartWriter() {
        close();
        if (m_keep && m_gathered.capacity() > 0) m_keep(std::move(m_gathered));
    }
    // Opens (creating or truncating, or appending to) the partial file and
    // forgets what was gathered for an earlier opening. A file it creates
    // gets `mode`; the descriptor writes whatever the mode.
    [[nodiscard]] Result<void> open(const std::string& path, bool append, mode_t mode) {
        start(path, mode);
        std::error_code made;
        const std::string folder = folder_text(path);
        m_fd = in_folder(folder, made, [&] { return open_part(path, append, mode); });
        if (made) return fail(error::io("create folder " + folder, made));
        if (m_fd < 0 && errno == EACCES) {
            // A read-only part left by an earlier run, to continue or start over.
            ::chmod(path.c_str(), mode | S_IWUSR);
            m_fd = open_part(path, append, mode);
            m_reseal = m_fd >= 0 && (mode & S_IWUSR) == 0;
        }
        if (m_fd < 0) return fail(error::io("open " + path, errno));
        return {};
    }
    bool is_open() const { return m_fd >= 0; }
    // Whether finish() looks at the complete file, and what it saw.
    void take_stamp() { m_take_stamp = true; }
    const std::optional<platform::FileStamp>& stamp() const { return m_stamp; }
    [[nodiscard]] Result<void> write(std::string_view bytes) {
        if (m_gathered.size() + bytes.size() > m_gather) TRY(drain_incomplete());
        if (bytes.size() >= m_gather) {
            mark();
            return put(bytes);
        }
        if (m_gathered.capacity() < m_gather) m_gathered.reserve(std::min(m_gather, kMaxReserve));
        m_gathered.append(bytes);
        return {};
    }
    // The body stopped short (cancel, stall): what was received is written
    // for a resume.
    [[nodiscard]] Result<void> flush() {
        if (m_fd < 0) return {};
        if (m_unnamed) TRY(to_part());
        return drain_incomplete();
    }
    // Opens a file without a name in the folder of `dest`, for a body that
    // the gathering holds whole: publish() names it `dest` once complete, so
    // no partial file of it is seen. Its bytes are flushed only with the
    // install's: a power cut before can leave the name over an empty or
    // short file, which the store never takes for the blob (its size, or
    // its content where none is stated). A transfer that stops short writes
    // what it received into `part`, as open() would have. False where the
    // file system has no such files (FAT, exFAT, NTFS, most FUSE ones).
    bool open_unnamed(const fs::path& dest, const std::string& part, mode_t mode) {
        start(part, mode);
        const std::string folder = folder_text(dest.native());
        std::error_code made;
        m_fd = in_folder(folder, made, [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
        m_unnamed = m_fd >= 0;
        return m_unnamed;
    }
    bool unnamed() const { return m_unnamed; }
    // Names the complete unnamed file `dest`. Where that fails (no /proc, a
    // name taken), the body goes into the partial file, complete, for the
    // caller's rename.
    [[nodiscard]] Result<bool> publish(const fs::path& dest) {
        // The descriptor's name in /proc, without a format parsed per file.
        static constexpr std::string_view kFdFolder = "/proc/self/fd/";
        char self[48];
        std::memcpy(self, kFdFolder.data(), kFdFolder.size());
        *std::to_chars(self + kFdFolder.size(), self + sizeof self - 1, m_fd).ptr = '\0';
        if (::linkat(AT_FDCWD, self, AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_gathered.clear();
            close();
            return true;
        }
        TRY(to_part());
        TRY(finish());
        return false;
    }
    // The body is complete: the last write needs no marker.
    [[nodiscard]] Result<void> finish() {
        if (m_fd < 0) return {};
        auto drained = drain();
        const int refused = !drained || !m_reseal ? 0 : set_mode_where_kept(m_fd, S_IRUSR | S_IRGRP | S_IROTH);
        const bool sealed = refused == 0;
        const int err = refused;
        // The file's size and write time as the descriptor sees them: a
        // rename or a link keeps both, so the file's record needs no stat.
        struct stat st {};
        if (m_take_stamp && drained && sealed && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_mtim.tv_sec >= 0)
            m_stamp = platform::FileStamp{
                static_cast<std::uint64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
        // A complete file is made durable before anything vouches for it:
        // its writeback starts while the next files arrive, instead of all
        // at once in the flush at the end.
        if (drained && sealed) m_writeback.completed(m_fd, m_put_bytes);
        if (m_unnamed) return drained;  // closed by publish(), once the digest is checked
        const bool closed = ::close(m_fd) == 0;
        m_fd = -1;
        if (!drained) return drained;
        if (!sealed || !closed) return fail(error::io("flush " + m_path, sealed ? errno : err));
        return {};
    }
    void close() {
        if (m_fd < 0) return;
        // What was received stays for a resume, an unnamed file's in the partial file.
        if (m_unnamed && !m_gathered.empty() && !to_part()) return;
        if (!m_unnamed) (void)drain_incomplete();
        ::close(m_fd);
        m_fd = -1;
        m_unnamed = false;
    }
    // The body is refused: what was gathered is not written.
    void discard() {
        m_gathered.clear();
        close();
    }

private:
    // Forgets an earlier opening and what it gathered; `path` is the
    // partial file.
    void start(const std::string& path, mode_t mode) {
        close();
        m_gathered.clear();
        m_reseal = false;
        m_stamp.reset();
        m_put_bytes = 0;
        m_path = path;
        m_mode = mode;
    }
    // Runs `opening`, and again once the folder is made where it was
    // missing: most files go into one that exists, and a look beforehand
    // would cost each of them. `made` tells a folder that could not be made.
    template <class Opening>
    static int in_folder(const std::string& folder, std::error_code& made, Opening opening) {
        int fd = opening();
        if (fd >= 0 || errno != ENOENT || folder.empty()) return fd;
        fs::create_directories(fs::path(folder), made);
        return made ? -1 : opening();
    }
    // The unnamed file given up for the partial file, holding what was received.
    [[nodiscard]] Result<void> to_part() {
        std::string received = std::move(m_gathered);
        ::close(m_fd);
        m_fd = -1;
        m_unnamed = false;
        TRY(open(m_path, false, m_mode));
        m_gathered = std::move(received);
        return {};
    }
    // A first reservation beyond this grows with the body instead.
    static constexpr std::size_t kMaxReserve = 1 << 20;

    // A plain descriptor: the gathering below decides when bytes go out.
    static int open_part(const std::string& path, bool append, mode_t mode) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), mode);
    }
    void mark() {
        if (m_marked) return;
        m_marked = true;
        if (m_mark) m_mark();
    }
    [[nodiscard]] Result<void> put(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail(error::io("write " + m_path, written < 0 ? errno : EIO));
            bytes.remove_prefix(static_cast<std::size_t>(written));
            m_put_bytes += static_cast<std::uint64_t>(written);
        }
        return {};
    }
    [[nodiscard]] Result<void> drain_incomplete() {
        if (m_gathered.empty()) return {};
        mark();
        return drain();
    }
    [[nodiscard]] Result<void> drain() {
        if (m_gathered.empty()) return {};
        auto written = put(m_gathered);
        if (!m_unnamed) m_gathered.clear();  // an unnamed file's bytes stay until it is named
        return written;
    }

    std::size_t m_gather;
    const std::function<void()>& m_mark;
    const std::function<void(std::string)>& m_keep;
    bool m_marked = false;
    // The part was made writable to be continued: read-only again once complete.
    bool m_reseal = false;
    std::string m_path;
    int m_fd = -1;
    bool m_unnamed = false;
    mode_t m_mode = 0;
    std::string m_gathered;
    bool m_take_stamp = false;
    std::optional<platform::FileStamp> m_stamp;
    platform::CompletedWriteback& m_writeback;
    // What this opening wrote: the file's bytes still to be written back.
    std::uint64_t m_put_bytes = 0;
};

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// A URL as logged: without its query, which may carry a signature.
log::Field::Escaped url_for_log(std::string_view url) {
    const auto query = url.find('?');
    return log::escaped(query == std::string_view::npos ? url : url.substr(0, query));
}

// Percent-encodes what may not stand in a URL as it is (spaces, quotes,
// angle brackets, controls, non-ASCII), as a URL parser would; a path taken
// from a manifest may hold them.
std::string encode_unsafe(std::string_view url) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // One look per byte: the test of seven characters and two ranges per
    // byte cost more than the rest of the copy.
    static constexpr auto kUnsafe = [] {
        std::array<bool, 256> table{};
        for (std::size_t u = 0; u < table.size(); ++u)
            table[u] = u <= 0x20 || u >= 0x7f || u == '"' || u == '<' || u == '>' || u == '`' || u == '{' || u == '}';
        return table;
    }();
    const auto unsafe = [](char c) { return kUnsafe[static_cast<unsigned char>(c)]; };
    // The runs between the bytes to encode go in whole: most URLs are one run.
    std::string out;
    out.reserve(url.size());
    for (auto run = url.begin(); run != url.end();) {
        const auto stop = std::find_if(run, url.end(), unsafe);
        out.append(run, stop);
        if (stop == url.end()) break;
        const auto u = static_cast<unsigned char>(*stop);
        out += '%';
        out += digits[u >> 4];
        out += digits[u & 0x0f];
        run = stop + 1;
    }
    return out;
}

// Runs of ASCII white space replaced by one space, none at the ends.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (const char c : text) {
        if (is_ascii_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out += c;
    }
    return out;
}
}  // namespace

std::string describe_error_body(std::string_view body) {
    const auto trimmed = trim_ascii(body);
    if (trimmed.empty()) return "réponse vide";
    const auto head = ascii_lower(utf8_prefix(trimmed, 200));
    if (head.starts_with("<") || head.find("<!doctype") != std::string::npos || head.find("<html") != std::string::npos)
        return "le serveur a renvoyé une page HTML au lieu du fichier (erreur d'un intermédiaire réseau, pas un "
               "contenu de jeu)";
    return std::string(utf8_prefix(collapse_spaces(trimmed), 160));
}

Result<void> promote_part(Downloader& downloader, std::string_view rel_path, const fs::path& part, const fs::path& dest,
                          const fs::path& marker, std::string_view sha256, bool has_marker, FetchInto into) {
    // The marker goes first: a kill between the two steps then leaves a
    // complete part (dropped or resumed by the next attempt), never a marker
    // that no part will ever consume. A transfer that wrote none does not
    // look for one: a marker without its part is left only by a kill between
    // two removals, names no part a later attempt would trust, and the
    // install's sweeps of its folders remove it.
    if (has_marker) remove_quietly(marker);
    for (int retry = 0;; ++retry) {
        std::error_code ec;
        fs::rename(part, dest, ec);
        if (!ec) break;
        if (ec != std::errc::no_such_file_or_directory) {
            // Complete but unable to take its name (a folder there, a refusing
            // disk): nothing will resume it, and it would only fill the disk.
            remove_quietly(part);
            return fail(error::io("rename " + part.string(), ec));
        }
        if (retry >= 3) {
            log::error(kTarget, "rename .part → dest échoué 3× avec NotFound — antivirus suspect",
                       {{"tmp", part.string()}, {"dest", dest.string()}});
            return fail(error::runtime("Antivirus suspect : le fichier .part de " + std::string(rel_path) +
                                       " a été supprimé pendant l'écriture (probablement par un antivirus). Ajoute "
                                       "~/.local/share/app.tolvan.launcher aux exclusions antivirus puis réessaye."));
        }
        const auto delay = std::chrono::milliseconds(200 << retry);
        log::warn(
            kTarget, "rename .part → dest NotFound — retry (AV quarantine ?)",
            {{"attempt", retry + 1}, {"delay_ms", delay.count()}, {"tmp", part.string()}, {"dest", dest.string()}});
        downloader.clock().sleep_for(delay);
    }
    if (into == FetchInto::File) record_hash_cache(downloader.hash_cache(), rel_path, dest, sha256);
    return {};
}

std::string Downloader::take_spare_buffer() {
    // A thread's own last buffer first: it is likely still in that core's
    // cache, where one another thread gave back is read from memory again.
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(m_spare_buffers->mutex);
    auto& free = m_spare_buffers->free;
    if (free.empty()) return {};
    auto own = std::find_if(free.rbegin(), free.rend(), [&](const auto& spare) { return spare.first == self; });
    auto taken = own == free.rend() ? std::prev(free.end()) : std::prev(own.base());
    std::string buffer = std::move(taken->second);
    free.erase(taken);
    return buffer;
}

void Downloader::keep_spare_buffer(std::string buffer) {
    // Enough for the transfers an install runs at once (24), with room.
    constexpr std::size_t kKept = 64;
    buffer.clear();
    std::lock_guard lock(m_spare_buffers->mutex);
    if (m_spare_buffers->free.size() < kKept)
        m_spare_buffers->free.emplace_back(std::this_thread::get_id(), std::move(buffer));
}

Result<void> Downloader::fetch(std::string_view rel_path, const fs::path& dest, std::string_view expected,
                               std::stop_token cancel, const ProgressFn& progress, FetchInto into, SizeBound bound,
                               std::optional<platform::FileStamp>* written) {
    const std::string want = ascii_lower(expected);
    const std::string rel(rel_path);
    std::error_code ec;

    // Existing destination: the hash cache, else its hash. An absent blob was
    // looked for by the caller under its claim.
    if (into == FetchInto::File && fs::exists(fs::status(dest, ec)) && !ec) {
        if (const auto entry = hash_cache_lookup(hash_cache(), rel); entry && entry->sha256 == want) {
            std::error_code size_ec;
            const auto size = fs::file_size(dest, size_ec);
            const auto mtime = mtime_unix_ms(dest);
            if (!size_ec && size == entry->size && mtime && *mtime == entry->mtime_ms) {
                log::debug(kTarget, "fetch_to_file: hash-cache hit (size+mtime) — skip without read",
                           {{"rel_path", rel}});
                report(progress, size);
                return {};
            }
        }
        std::error_code size_ec;
        auto existing_size = fs::file_size(dest, size_ec);
        if (size_ec) existing_size = 0;
        if (existing_size > 0) report(progress, 0);
        auto deadline = m_clock.now() + m_settings.slow_hash_warning;
        auto digest = sha256_file_hex(dest, [&](std::uint64_t) {
            if (m_clock.now() < deadline) return;
            log::warn(kTarget, "fetch_to_file: existing file hash > 30s — disk thrash or AV scan?",
                      {{"path", dest.string()}});
            if (existing_size > 0) report(progress, existing_size / 2);
            deadline = m_clock.now() + m_settings.slow_hash_warning;
        });
        if (!digest) return fail(std::move(digest.error()));
        if (*digest == want) {
            record_hash_cache(hash_cache(), rel, dest, want);
            const auto size = fs::file_size(dest, size_ec);
            if (size_ec) return fail(error::io("metadata " + dest.string(), size_ec));
            report(progress, size);
            return {};
        }
        if (!fs::remove(dest, ec) && ec) return fail(error::io("remove " + dest.string(), ec));
    }

    const PartFiles files(dest);
    Sha256 state;
    std::uint64_t resume = 0;

    // A partial file left by an earlier attempt.
    const auto part_size = into == FetchInto::NewBlob ? 0 : fs::file_size(files.part(), ec);
    if (!ec && part_size > 0) {
        const auto marker = read_text(files.marker());
        if (bound && part_size > *bound) {
            // Left by a host that sent more than the file can hold.
            log::warn(kTarget, "downloader: .part plus grande que la taille attendue — supprimée",
                      {{"rel_path", rel}, {"size", part_size}, {"bound", *bound}});
            drop_partial(files);
        } else if (!marker || ascii_lower(trim_ascii(*marker)) != want) {
            log::warn(kTarget, "downloader: .part from prior publish (marker mismatch) — dropping",
                      {{"rel_path", rel}});
            drop_partial(files);
        } else if (auto fed = sha256_file_digest(files.part(), state); !fed) {
            log::warn(kTarget, "downloader: could not re-hash .part, restarting", {{"error", fed.error().display()}});
            drop_partial(files);
            state = Sha256();
        } else if (Sha256 copy = state; copy.finish_hex() == want) {
            log::info(kTarget, "downloader: .part déjà complète — promotion sans requête réseau",
                      {{"rel_path", rel}, {"size", part_size}});
            // A blob's time tells the store's collection how long ago it
            // arrived; a part completed by an earlier run may be old. A part
            // written by this fetch has the time of its last write already.
            if (into != FetchInto::File) {
                std::error_code touch_ec;
                fs::last_write_time(files.part(), std::chrono::file_clock::from_sys(m_clock.system_now()), touch_ec);
                if (touch_ec)  // a failed touch only shortens the blob's grace period
                    log::debug(kTarget, "downloader: date de la .part non rafraîchie (best-effort)",
                               {{"rel_path", rel}, {"error", touch_ec.message()}});
                // A part continued by an earlier run was made writable for it.
                ::chmod(files.part_text().c_str(), S_IRUSR | S_IRGRP | S_IROTH);
            }
            TRY(promote_part(*this, rel, files.part(), dest, files.marker(), want, true, into));
            report(progress, part_size);
            return {};
        } else {
            resume = part_size;
            log::info(kTarget, "downloader: resuming", {{"rel_path", rel}, {"resume_from", resume}});
        }
    }

    // The marker is written before the first write that leaves the part
    // incomplete, the only part a later attempt could continue: a body that
    // fits in the gathering buffer needs none. A resumed part has its marker
    // already.
    bool has_marker = resume > 0;
    // A new blob that the gathering holds whole is written unnamed and named
    // once checked: the link that names it is one directory change where a
    // partial file and its rename were three.
    const bool small_new_blob =
        into == FetchInto::NewBlob && resume == 0 && bound && *bound < m_settings.partial_gather_bytes;

    const std::string url = join_url(m_base_url, rel);
    const std::string token = TRY(current_token());
    net::Request request;
    request.method = "GET";
    request.url = encode_unsafe(url);
    request.target = TransportTarget::DownloadServer;
    request.timeout = std::chrono::milliseconds(0);
    request.head_timeout = m_settings.head_timeout;
    request.stall_timeout = m_settings.chunk_timeout;
    request.speed_floor = m_settings.speed_floor;
    request.max_body = UINT64_MAX;
    const bool has_bearer = !token.empty() && token_allowed_for_joined(rel, url);
    const std::uint64_t requested_from = resume;
    const FileRequestHeads heads{url, token, has_bearer, resume};
    add_file_headers(request, heads, has_bearer);
    log::info(kTarget, "downloader fetch",
              {{"url", url_for_log(url)}, {"has_dl_token", !token.empty()}, {"has_bearer", has_bearer}});

    // A transfer under the label of the file whose ticks it reports is
    // counted in that file; any other is told to the observer by name.
    const auto* ticker = progress.target<FileTicker>();
    ActivityGuard active = ticker && ticker->file->label == rel_path ? ActivityGuard(*ticker->file)
                                                                     : ActivityGuard(activity_observer(), rel);

    // The callbacks of this transfer live in this frame: a std::function of
    // a reference holds it in place, where one of a closure with several
    // captures would be allocated for every file.
    auto write_marker = [&] {
        if (has_marker) return;
        write_text(files.marker(), want);  // a marker that cannot be written only costs a later resume
        has_marker = true;
    };
    const std::function<void()> mark = std::ref(write_marker);
    const std::function<void(std::string)> keep = [this](std::string buffer) { keep_spare_buffer(std::move(buffer)); };
    PartWriter writer(m_settings.partial_gather_bytes, mark, take_spare_buffer(), keep, *m_writeback);
    if (written) writer.take_stamp();
    bool head_seen = false;
    bool accepted = false;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
    std::string error_body;
    std::optional<LauncherError> local_error;

    auto on_head = [&](std::uint16_t answer_status, const net::Headers& headers) -> Result<void> {
        head_seen = true;
        status = answer_status;
        if (status < 200 || status > 299) {
            retry_after = net::retry_after(headers);
            return {};
        }
        accepted = true;
        bool append = resume > 0 && status == 206;
        if (resume > 0 && status != 206) {
            log::info(kTarget, "server didn't honor Range, restarting from 0", {{"rel_path", rel}});
            state = Sha256();
            resume = 0;
        }
        const mode_t mode = into != FetchInto::File ? S_IRUSR | S_IRGRP | S_IROTH : 0666;
        if (small_new_blob && writer.open_unnamed(dest, files.part_text(), mode)) return {};
        if (auto opened = writer.open(files.part_text(), append, mode); !opened) {
            local_error = opened.error();
            return opened;
        }
        return {};
    };
    auto on_data = [&](std::string_view chunk) -> Result<void> {
        if (!accepted) {
            if (error_body.size() < kErrorBodyLimit)
                error_body.append(chunk.substr(0, kErrorBodyLimit - error_body.size()));
            return {};
        }
        if (cancel.stop_requested()) {
            auto flushed = writer.flush();
            local_error = flushed ? LauncherError(error::cancelled()) : flushed.error();
            return fail(*local_error);
        }
        if (bound && chunk.size() > *bound - std::min(resume, *bound)) {
            // Past the size the file can have: nothing more of it is written.
            writer.discard();
            drop_partial(files);
            local_error = file_too_large(rel, *bound);
            log::warn(kTarget, "downloader: le serveur envoie plus que la taille attendue — transfert arrêté",
                      {{"rel_path", rel}, {"bound", *bound}});
            return fail(*local_error);
        }
        state.update(chunk);
        if (auto put = writer.write(chunk); !put) {
            local_error = put.error();
            return put;
        }
        resume += chunk.size();
        report(progress, resume);
        kill_point::reached_file("download.chunk", dest);
        return {};
    };
    net::BodySink sink;
    sink.on_head = std::ref(on_head);
    sink.on_data = std::ref(on_data);

    const auto sent_at = m_clock.now();
    const auto redirects = file_redirects(heads);
    auto response = net::send_following(*m_http, std::move(request), sink, redirects, cancel);
    if (!response) {
        if (local_error) return fail(std::move(*local_error));
        auto failure = std::move(response.error());
        if (failure.is<errors::Cancelled>() || cancel.stop_requested()) {
            TRY(writer.flush());
            return fail(error::cancelled());
        }
        if (const auto* t = failure.as<errors::Transport>()) {
            // The HTTP client enforces both deadlines; name them as the download's own.
            if (t->failure.klass == TransportClass::Stalled) {
                TRY(writer.flush());
                const std::string what =
                    t->failure.message.starts_with(net::kBelowSpeedFloor)
                        ? "transfer too slow " + rel + " (under " + std::to_string(m_settings.speed_floor.bytes) +
                              " bytes in " + seconds_text(m_settings.speed_floor.window) + "s)"
                        : "chunk read timeout " + rel + " (" + seconds_text(m_settings.chunk_timeout) + "s)";
                return fail(errors::Transport{
                    TransportFailure{what, TransportTarget::DownloadServer, TransportClass::Stalled}});
            }
            if (!head_seen && t->failure.klass == TransportClass::Slow &&
                m_clock.now() - sent_at >= m_settings.head_timeout) {
                return fail(errors::Transport{
                    TransportFailure{"timeout send " + rel + " (" + seconds_text(m_settings.head_timeout) + "s)",
                                     TransportTarget::DownloadServer, TransportClass::Stalled}});
            }
        }
        return fail(std::move(failure));
    }

    if (!accepted) {
        errors::Http http;
        http.status = status ? status : response->status;
        http.retry_after = retry_after;
        http.support_code = error::support_code();
        if (http.status == 401 || http.status == 403) http.reason = HttpReason::DownloadRefused;
        log::warn(kTarget, "downloader fetch failed",
                  {{"trace", http.support_code},
                   {"url", url_for_log(url)},
                   {"status", http.status},
                   {"body", log::escape_control(describe_error_body(lossy_utf8(error_body)))},
                   {"resumed_from", requested_from}});
        if (requested_from > 0) {
            log::warn(kTarget, "downloader: reprise refusée par le serveur — .part purgée, prochain essai depuis 0",
                      {{"rel_path", rel}, {"status", http.status}, {"resumed_from", requested_from}});
            writer.close();
            drop_partial(files);
        }
        return fail(std::move(http));
    }

    TRY(writer.finish());
    const auto got = state.finish_hex();
    if (got != want) {
        writer.discard();
        drop_partial(files);
        return fail(errors::ChecksumMismatch{rel, std::string(expected), got});
    }
    const bool published = writer.unnamed() && TRY(writer.publish(dest));
    // Without a marker, promote_part does not look at its name.
    static const fs::path no_marker;
    if (!published)
        TRY(promote_part(*this, rel, files.part(), dest, has_marker ? files.marker() : no_marker, got, has_marker,
                         into));
    if (written && writer.stamp()) *written = writer.stamp();
    return {};
}

}  // namespace tolvan::download
