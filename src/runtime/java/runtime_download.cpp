/*
 * Streams a Java archive over HTTP into a file, hashing the bytes as they arrive, and accepts it
 * when the SHA-256 matches the expected one. The sink handed to the client does the work: the head
 * callback checks the status and creates the file, then the data callback hashes, writes and
 * reports progress. Transport failures are reworded to name the deadline that passed. An outer
 * loop downloads again after a checksum mismatch and hands other failures straight back.
 */
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "runtime/java/adoptium_source.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";
constexpr int max_attempts = 3;
constexpr std::chrono::seconds send_timeout{180};
constexpr std::chrono::seconds chunk_timeout{60};
// Fewer bytes than this over a minute end the download as stalled too: a
// host that trickles a byte now and then never lets the chunk deadline pass.
constexpr net::SpeedFloor speed_floor{16 * 1024, std::chrono::milliseconds(60'000)};

// Running digest over the bytes in the order they are passed. It owns its OpenSSL context, and
// copying is off because two owners would free the same context twice.
class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size()); }
    // Finishes the digest, so it is called once per object and no update may follow. Two hex
    // digits per byte give 64 lowercase characters for SHA-256.
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(m_ctx, md.data(), &len);
        std::string out;
        for (unsigned int k = 0; k < len; ++k) out += fmt::format("{:02x}", md[k]);
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// Owns one file descriptor, with -1 standing for none. The destructor closes it on early returns;
// the success path calls close() itself, because only that one reports an error.
class File {
public:
    File() = default;
    ~File() { close_quietly(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Result<void> create(const fs::path& path) {
        close_quietly();
        // O_TRUNC empties whatever an earlier attempt left, so a retry starts again from byte
        // zero.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) return fail(error::io("create " + path.string(), errno));
        m_path = path;
        return {};
    }
    Result<void> write(std::string_view bytes) {
        // A write may take part of the buffer: if 4096 of 10000 bytes go through, the next turn
        // offers the remaining 5904. EINTR means nothing was taken, so the same bytes are offered
        // again.
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(error::io("write " + m_path.string(), errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> close() {
        if (m_fd < 0) return {};
        const int rc = ::close(m_fd);
        // Given up before the result is looked at: Linux releases the descriptor even when close
        // reports an error, and a second close from the destructor could hit a number already
        // reused.
        m_fd = -1;
        if (rc != 0) return fail(error::io("close " + m_path.string(), errno));
        return {};
    }
    bool is_open() const { return m_fd >= 0; }

private:
    void close_quietly() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    fs::path m_path;
};

// Returns 0 for a missing or malformed header, which progress then receives as the total. The
// whole value must be digits: "123" gives 123, while "123 bytes" gives 0 because parsing ends
// early.
std::uint64_t declared_length(const net::Headers& headers) {
    const auto value = net::find_header(headers, "Content-Length");
    if (!value) return 0;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return 0;
    return n;
}

LauncherError stalled(std::string message) {
    return errors::Transport{
        TransportFailure{std::move(message), TransportTarget::JavaProvider, TransportClass::Stalled}};
}

// The client's deadlines come back as its own transport failures; say which
// deadline passed, in the pool's words. (The client's silence deadline also
// runs before the answer head, so a server that never answers is given up
// after 60 s of silence.)
LauncherError name_deadline(LauncherError error, std::string_view url, bool head_seen) {
    const auto* t = error.as<errors::Transport>();
    if (!t) return error;
    const auto klass = t->failure.klass;
    // Before the head, both classes mean that the answer never began, so they share one message.
    if (!head_seen && (klass == TransportClass::Slow || klass == TransportClass::Stalled))
        return stalled(fmt::format("timeout send {} ({}s)", url, send_timeout.count()));
    // Must come before the plain Stalled test below: both cases have the same class, and only the
    // start of the message tells a slow transfer from a silent one.
    if (head_seen && klass == TransportClass::Stalled && t->failure.message.starts_with(net::kBelowSpeedFloor))
        return stalled(fmt::format("transfer too slow {} (under {} bytes in {}s)", url, speed_floor.bytes,
                                   std::chrono::duration_cast<std::chrono::seconds>(speed_floor.window).count()));
    if (head_seen && klass == TransportClass::Stalled)
        return stalled(fmt::format("chunk read timeout {} ({}s)", url, chunk_timeout.count()));
    return error;
}

}  // namespace

Result<void> download_checked(net::HttpClient& client, const JvmProgress& progress, std::string_view url,
                              std::string_view expected_sha256, const fs::path& destination, std::stop_token stop,
                              std::optional<std::uint64_t> size) {
    TRY(check_provider_url(url));
    net::Request request;
    request.url = std::string(url);
    request.target = TransportTarget::JavaProvider;
    request.timeout = std::chrono::milliseconds(0);  // no overall limit while bytes keep coming
    request.head_timeout = send_timeout;
    request.stall_timeout = chunk_timeout;
    request.speed_floor = speed_floor;
    // Adoptium answers with a redirect to the archive's host: each hop must
    // stay on https, and no credentials are set on this request.
    request.max_body = std::numeric_limits<std::uint64_t>::max();

    Sha256 sha;
    File file;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    bool head_seen = false;
    net::BodySink sink;
    sink.on_head = [&](std::uint16_t status, const net::Headers& headers) -> Result<void> {
        // Set before the status check, since name_deadline needs to know that an answer came,
        // whatever its status.
        head_seen = true;
        if (status < 200 || status > 299) {
            const std::string trace = error::support_code();
            log::warn(log_target, "jvm_pool: téléchargement refusé",
                      {{"trace", trace}, {"url", log::escape_control(url)}, {"status", status}});
            return fail(errors::Http{std::nullopt, trace, status, std::nullopt});
        }
        total = declared_length(headers);
        // Created after the status check, so a refused answer leaves an existing file at the
        // destination untouched.
        return file.create(destination);
    };
    std::optional<std::string> too_long;
    sink.on_data = [&](std::string_view chunk) -> Result<void> {
        // The subtraction gives the bytes still allowed, and the min keeps it from wrapping below
        // zero. With a size of 100 and 90 received, a chunk of 15 exceeds the 10 left: 11 of its
        // bytes are hashed, one past the limit, so the reported digest covers 101 bytes. None of
        // that chunk is written.
        if (size && chunk.size() > *size - std::min(received, *size)) {
            sha.update(chunk.substr(0, *size - std::min(received, *size) + 1));
            too_long = sha.hex();
            return fail(errors::ChecksumMismatch{std::string(url), std::string(expected_sha256), *too_long});
        }
        sha.update(chunk);
        TRY(file.write(chunk));
        received += chunk.size();
        if (progress) progress(JvmPhase::Downloading, received, total);
        return {};
    };

    auto sent = net::send_following(client, std::move(request), sink, provider_redirects(), stop);
    // This path has already finished the digest in on_data, so it must return before the second
    // hex() below.
    if (!sent && too_long) {
        (void)file.close();
        std::error_code ec;
        fs::remove(destination, ec);  // nothing of an archive too long is kept
        log::warn(log_target, "jvm_pool: l'archive dépasse la taille annoncée — téléchargement arrêté",
                  {{"url", log::escape_control(url)}, {"size", *size}});
        return fail(std::move(sent.error()));
    }
    if (!sent) return fail(name_deadline(std::move(sent.error()), url, head_seen));
    // Closed before the verdict, because a write error can surface as late as close.
    TRY(file.close());
    log::info(log_target, "jvm_pool: archive Java reçue",
              {{"host", download::https_host(sent->final_url).value_or(log::escape_control(sent->final_url))},
               {"size", received}});

    const std::string got = sha.hex();
    // The computed digest is lowercase, so an expected value in capitals has to be lowered to
    // match. An archive cut short is caught here too, as the size check stops only one that is too
    // long.
    if (got != ascii_lower(expected_sha256)) {
        std::error_code ec;
        fs::remove(destination, ec);  // a stale damaged archive must never be unpacked
        return fail(errors::ChecksumMismatch{std::string(url), std::string(expected_sha256), got});
    }
    return {};
}

// Runs download_checked up to max_attempts times. Only a checksum mismatch is tried again; a
// transport, HTTP or file error is returned after the attempt that met it.
Result<void> download_with_retry(net::HttpClient& client, Clock& clock, const JvmProgress& progress,
                                 std::string_view url, std::string_view expected_sha256, const fs::path& destination,
                                 std::stop_token stop, std::optional<std::uint64_t> size) {
    for (int attempt = 1;; ++attempt) {
        auto result = download_checked(client, progress, url, expected_sha256, destination, stop, size);
        if (result) return {};
        const auto* mismatch = result.error().as<errors::ChecksumMismatch>();
        if (!mismatch) return result;
        log::warn(log_target, "jvm_pool: checksum mismatch — auto-retry",
                  {{"path", log::escape_control(mismatch->path)},
                   {"expected", log::escape_control(mismatch->expected)},
                   {"got", mismatch->got},
                   {"attempt", attempt},
                   {"max", max_attempts}});
        if (attempt >= max_attempts) return result;
        // The pause doubles: 500 ms after the first mismatch, 1000 ms after the second, and the
        // third returns above without waiting. The cap on the shift bounds the pause at 32 s if
        // max_attempts is raised. A stop during the pause ends the loop as cancelled.
        const auto pause = std::chrono::milliseconds(500) * (1 << std::min(attempt - 1, 6));
        if (!clock.sleep_for(pause, stop)) return fail(error::cancelled());
    }
}

}  // namespace tolvan::runtime::java
