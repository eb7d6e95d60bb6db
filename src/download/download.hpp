#pragma once

// Game-file downloads: SHA-256 helpers, the hash cache, the progress tick, the
// shared download context with its renewable download token, the resumable
// single attempt and the retry loop around it. Delta patches are in
// download/delta.hpp.
//
// Threads: a Downloader is shared by every per-file task of one disk
// preparation; all its members may be called from any thread at once. Two
// attempts for the same destination must not run at the same time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/result.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/file_links.hpp"

namespace tolvan::download {

namespace fs = std::filesystem;

// ---- Hash cache ------------------------------------------------------------

// What a file held when it was last verified. Also the record of the install
// checkpoint's `files` map.
struct FileHashEntry {
    std::string sha256;  // 64 lowercase hex characters
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;  // Unix milliseconds of the last write
    bool operator==(const FileHashEntry&) const = default;
};

// Relative download path -> entry; shared by every transfer of one Downloader.
// Searched and filled by every file of an install on up to 24 threads: a
// hash table, where a sorted map compared long shared path prefixes.
struct HashCache {
    std::mutex mutex;
    std::unordered_map<std::string, FileHashEntry, TextHash, std::equal_to<>> entries;
};

std::optional<FileHashEntry> hash_cache_lookup(HashCache& cache, std::string_view rel_path);
// Room for `more` entries besides those held: a table that grows while two
// dozen threads record into it rehashes all of it under their one lock.
void reserve_hash_cache(HashCache& cache, std::size_t more);
// Stores {hash, size, mtime} of `file` under `rel_path`. A metadata failure or
// a write time before 1970 leaves the cache unchanged; never fails.
void record_hash_cache(HashCache& cache, std::string_view rel_path, const fs::path& file, std::string_view sha256);
// The same with the file's size and write time known already (a file this
// process just wrote, or a hard link of it): no look at the disk.
void record_hash_cache(HashCache& cache, std::string_view rel_path, std::string_view sha256,
                       const platform::FileStamp& stamp);

// A Windows FILETIME (100 ns intervals since 1601) in Unix milliseconds; none
// before 1970. The sub-millisecond rest is dropped.
std::optional<std::int64_t> filetime_to_unix_ms(std::uint32_t low, std::uint32_t high);
// The last write time of a file in Unix milliseconds (none before 1970 or when
// the metadata cannot be read).
std::optional<std::int64_t> mtime_unix_ms(const fs::path& path);

// ---- Progress --------------------------------------------------------------

// The payload of `game-install-progress`.
struct InstallProgress {
    std::string stage;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current_file;
    std::optional<std::uint32_t> retry_attempt;
    std::optional<std::uint32_t> retry_max;
};

// The bytes received so far by one file, written by its reports without a
// lock; `kRetired` once the file is done.
struct InFlightSlot {
    static constexpr std::uint64_t kRetired = UINT64_MAX;
    std::atomic<std::uint64_t> bytes{0};
};

// One file's bytes in flight, held by the task that places the file: its
// ticks write them and its end takes them out of the sum without looking its
// name up. It outlives every report into it (the file's transfers run within
// its task); `label` (the name its ticks report under) outlives it.
struct FileInFlight {
    explicit FileInFlight(std::string_view name) : label(name) {}
    FileInFlight(const FileInFlight&) = delete;
    FileInFlight& operator=(const FileInFlight&) = delete;
    std::string_view label;
    std::atomic<std::uint64_t> bytes{0};
    // Network transfers under `label` that its ticks report now (see FileTicker).
    std::atomic<std::uint32_t> transfers{0};
};

// The progress state of one installation: what the download ticks read and
// write. The installation owns it (shared_ptr) and adds its own reports on top
// (file announced, file done, retries, extraction).
class ProgressState {
public:
    using Sink = std::function<void(const InstallProgress&)>;
    ProgressState(Clock& clock, Sink sink, std::uint64_t total);

    Clock& clock() const { return m_clock; }
    const Sink& sink() const { return m_sink; }
    // Milliseconds since the state was created.
    std::uint64_t elapsed_ms() const;

    std::atomic<std::uint64_t> total;
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> highest_current{0};
    std::atomic<std::uint64_t> last_emit_ms{0};

    // Raises highest_current to `candidate` (never lowers it); returns the result.
    std::uint64_t raise_current(std::uint64_t candidate);
    // Makes `bytes` the bytes in flight of `label`. `slot` caches the label's
    // slot between calls (start with none): with it, a chunk's report takes
    // no lock.
    void set_in_flight(std::shared_ptr<InFlightSlot>& slot, std::string_view label, std::uint64_t bytes);
    // The label's bytes leave the in-flight sum (its file is done).
    void retire_in_flight(std::string_view label);
    // The same for a file whose task holds its bytes: no look-up, no lock. A
    // report after its retirement counts anew.
    void set_in_flight(FileInFlight& file, std::uint64_t bytes);
    void retire_in_flight(FileInFlight& file);
    // The sum of the bytes in flight, without waiting.
    std::uint64_t in_flight_bytes() const;
    // "preparing" without a label, "downloading" while its transfer runs, else "verifying".
    std::string_view stage_for_file(const std::optional<std::string_view>& label);
    // The same for the file a task holds: its own transfers are counted in
    // it, the others of its label by name.
    std::string_view stage_for_file(const FileInFlight& file);
    void mark_downloading(std::string_view label, bool active);

private:
    Clock& m_clock;
    Sink m_sink;
    Clock::Instant m_start;
    // Files whose network transfer is running, in shards by name: each file
    // is marked and looked at a few times, by two dozen threads at once. A
    // shard holds the few transfers running at one time: its first `live`
    // names, looked at one by one; the rest keep their room for the next.
    struct DownloadingShard {
        std::mutex mutex;
        std::vector<std::string> labels;
        std::size_t live = 0;
    };
    std::array<DownloadingShard, 16> m_downloading;
    DownloadingShard& downloading_shard(std::string_view label);
    // Of all shards' names, how many are live: none while every transfer
    // is counted in its file, and then no shard is looked at.
    std::atomic<std::size_t> m_downloading_live{0};
    bool downloading_by_name(std::string_view label);
    // Reports by name, for a file whose task holds no FileInFlight: only a
    // label's first report and its retirement take its shard's lock; the sum
    // moves by each report's difference. A report and a retirement that
    // cross can leave the sum below zero for a moment: it reads as 0.
    struct SlotShard {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<InFlightSlot>, TextHash, std::equal_to<>> slots;
    };
    std::array<SlotShard, 16> m_slots;
    SlotShard& slot_shard(std::string_view label) { return m_slots[TextHash{}(label) % m_slots.size()]; }
    std::atomic<std::int64_t> m_in_flight_sum{0};
};

// The per-chunk report: at most one event per 100 ms for the whole state.
void progress_tick(ProgressState& state, std::string_view label, std::uint64_t bytes);
void progress_tick(ProgressState& state, std::shared_ptr<InFlightSlot>& slot, std::string_view label,
                   std::uint64_t bytes);
// The same under `file.label`, into the bytes its task holds.
void progress_tick(ProgressState& state, FileInFlight& file, std::uint64_t bytes);

// Called with the bytes of one file that count as done.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// The ticks into the bytes a file's task holds, as tick_progress(state,
// file) makes them. A fetch whose progress is one, under the file's label,
// counts its transfer in the file instead of telling the activity observer:
// the file's stage is then read without a look-up by name.
struct FileTicker {
    ProgressState* state;
    FileInFlight* file;
    void operator()(std::uint64_t bytes) const { progress_tick(*state, *file, bytes); }
};
// The progress callback of the per-file and pack forms of a fetch.
ProgressFn tick_progress(std::shared_ptr<ProgressState> state, std::string label);
// The same for a file whose task holds its bytes; `state` and `file` outlive
// the callback, which then allocates nothing.
ProgressFn tick_progress(ProgressState& state, FileInFlight& file);
inline constexpr std::string_view kPackLabel = "game-pack.tar.gz";

// Told when a file's network transfer starts (true) and ends (false),
// unless the transfer is counted in its file (FileTicker).
using ActivityObserver = std::function<void(std::string_view name, bool active)>;

// `name` outlives the guard.
class ActivityGuard {
public:
    ActivityGuard(std::shared_ptr<const ActivityObserver> observer, std::string_view name);
    // A transfer counted in `file`, which outlives the guard.
    explicit ActivityGuard(FileInFlight& file);
    ~ActivityGuard();
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;

private:
    std::shared_ptr<const ActivityObserver> m_observer;
    std::string_view m_name;
    FileInFlight* m_file = nullptr;
};

// ---- Download context ------------------------------------------------------

struct DownloadToken {
    std::string token;
    std::int64_t expires_at_ms = 0;
};

struct RenewResponse {
    std::string download_token;
    std::string expires_at;
};
[[nodiscard]] Result<RenewResponse> parse_renew_response(std::string_view body);

// Sends the authenticated POST that renews the download token to `path` on the
// service's base URL (api::request with one refresh on 401) and returns the
// answer's body. Fails with the request's error.
using RenewRequest = std::function<Result<std::string>(std::string_view path)>;

struct DownloaderSettings {
    // Hosts (as in URLs, without port) that may receive the download token;
    // only over https. Every other URL is fetched without it.
    std::vector<std::string> token_hosts;
    // No response head within this time, and no data between two chunks for
    // this long, end an attempt as "stalled".
    std::chrono::milliseconds head_timeout{180'000};
    std::chrono::milliseconds chunk_timeout{60'000};
    // Fewer bytes than this over a minute end an attempt as "stalled" too: a
    // host that trickles a byte now and then would hold the install for
    // ever. 16 KiB a minute is far below a slow line shared by 24 transfers.
    net::SpeedFloor speed_floor{16 * 1024, std::chrono::milliseconds(60'000)};
    // An existing file hashed for this long logs a warning (and again each time).
    std::chrono::milliseconds slow_hash_warning{30'000};
    // Received bytes gather in memory into writes of up to this many bytes:
    // a body that fits is written once, whole, and needs no partial-file
    // marker; a killed launcher loses at most this much of a longer one.
    std::size_t partial_gather_bytes = 256 * 1024;
};

// The part of `url` from the first "/api/v1/" on, or the whole text.
std::string renew_path(std::string_view url);
// `path` when it starts with "http://" or "https://"; else base without its
// trailing "/", one "/", path without its leading "/".
std::string join_url(std::string_view base, std::string_view path);
// Whether join_url takes `path` as it is (it starts with "http://" or "https://").
bool is_absolute_url(std::string_view path);
// The authority's host of an https URL, lower-cased; none for any other scheme
// or for an authority with user information.
std::optional<std::string> https_host(std::string_view url);
// Adds "Authorization: Bearer <token>".
void bearer_header(net::Request& request, std::string_view token);

// Where a fetch puts its file. `File`: any file, which may already be there
// (its hash is then checked) and whose hash the fetch records. `AbsentBlob`:
// a blob of the store the caller found missing while it holds the blob's
// claim, and records itself once the blob is linked where it belongs; the
// blob arrives with a time no older than the fetch (a partial file completed
// by an earlier run gets the clock's time). A blob's partial file is created
// read-only (0444), which the blob keeps: its hard links in game folders
// share its mode, so a write through a game file's name fails instead of
// changing the blob under its hash. `NewBlob`: an absent blob whose caller
// also found no partial file of it (a listing of the blob's folder): its
// first attempt does not look for one.
enum class FetchInto { File, AbsentBlob, NewBlob };

// The most bytes a file may have (the size its manifest signed, or the
// build's total for a file given without one). A transfer that goes past it
// stops at once with file_too_large (below) and its partial file is removed;
// a partial file already longer is removed, not continued. None: the digest
// alone decides, once the body has ended.
using SizeBound = std::optional<std::uint64_t>;

// A host that sends more than a file may have: a Coded error (kind
// "runtime", code "file_too_large") that says so in the player's words.
inline constexpr const char* kFileTooLargeCode = "file_too_large";
LauncherError file_too_large(std::string_view rel_path, std::uint64_t bound);
bool is_file_too_large(const LauncherError& error);

// Copies share everything: the HTTP client, the token and its renewal, the
// hash cache and the activity observer slot.
class Downloader {
public:
    // `expires_at` is RFC 3339; when it does not parse, the expiry is the epoch
    // so a non-empty token is renewed at its first use. Never fails.
    Downloader(std::shared_ptr<net::HttpClient> http, RenewRequest renew, std::string base_url, std::string token,
               std::string_view expires_at, std::string renew_url, Clock& clock, DownloaderSettings settings = {});

    // The token to present: the current one while it has at least 60 s left,
    // else a renewed one (one renewal at a time for all callers). An empty
    // token is never renewed. A failed renewal keeps the old token.
    [[nodiscard]] Result<std::string> current_token();

    // One attempt to put the file with SHA-256 `expected` at `dest` (see
    // fetch.cpp). `cancel` stops the transfer promptly with Cancelled.
    // `written`, when given, receives the size and write time of the file a
    // transfer wrote and moved to `dest` (as its descriptor saw them before
    // it was closed); it is left alone when `dest` came another way.
    [[nodiscard]] Result<void> fetch(std::string_view rel_path, const fs::path& dest, std::string_view expected,
                                     std::stop_token cancel = {}, const ProgressFn& progress = {},
                                     FetchInto into = FetchInto::File, SizeBound bound = {},
                                     std::optional<platform::FileStamp>* written = nullptr);

    HashCache& hash_cache() { return *m_hash_cache; }
    void set_activity_observer(std::optional<ActivityObserver> observer);
    std::shared_ptr<const ActivityObserver> activity_observer() const;

    const std::string& base_url() const { return m_base_url; }
    const std::string& renew_url() const { return m_renew_url; }
    // The token as it is now (for masking in crash reports); never renews.
    std::string token_snapshot() const;
    std::uint64_t contentions() const { return m_contentions->load(); }
    // Whether a request to `url` may carry the download token.
    bool token_allowed_for(std::string_view url) const;
    // The same for `url`, made by join_url of the base URL and `path`,
    // without a look at a path's URL under the base (decided once).
    bool token_allowed_for_joined(std::string_view path, std::string_view url) const;
    Clock& clock() const { return m_clock; }
    const DownloaderSettings& settings() const { return m_settings; }
    net::HttpClient& http() const { return *m_http; }

private:
    std::shared_ptr<net::HttpClient> m_http;
    RenewRequest m_renew;
    std::string m_base_url;
    std::string m_renew_url;
    Clock& m_clock;
    DownloaderSettings m_settings;
    // Whether the URLs of paths under m_base_url may carry the token.
    bool m_relative_token_allowed = false;
    // The current token behind a mutex rather than std::atomic<std::shared_ptr>:
    // libstdc++ 12 builds that on a lock bit inside the pointer, which
    // ThreadSanitizer cannot see, and a token read is nowhere near a hot path.
    class TokenCell {
    public:
        std::shared_ptr<const DownloadToken> load() const {
            std::lock_guard lock(m_mutex);
            return m_value;
        }
        void store(std::shared_ptr<const DownloadToken> value) {
            std::lock_guard lock(m_mutex);
            m_value = std::move(value);
        }

    private:
        mutable std::mutex m_mutex;
        std::shared_ptr<const DownloadToken> m_value;
    };
    std::shared_ptr<TokenCell> m_token;
    std::shared_ptr<std::mutex> m_renewal_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> m_contentions;
    std::shared_ptr<HashCache> m_hash_cache;
    struct ObserverSlot {
        std::mutex mutex;
        std::shared_ptr<const ActivityObserver> observer;
    };
    std::shared_ptr<ObserverSlot> m_observer;
    // Gathering buffers kept from one transfer to the next for as long as the
    // downloader lives (one install): a buffer kept by its thread went with
    // it, and each pass of an install starts threads of its own, whose new
    // buffers then paid their page faults again.
    struct SpareBuffers {
        std::mutex mutex;
        // Each with the thread that gave it back.
        std::vector<std::pair<std::thread::id, std::string>> free;
    };
    std::shared_ptr<SpareBuffers> m_spare_buffers;
    // The writeback of the files this downloader completes (one install's).
    std::shared_ptr<platform::CompletedWriteback> m_writeback;
    std::string take_spare_buffer();
    void keep_spare_buffer(std::string buffer);
};

// ---- Attempt helpers -------------------------------------------------------

// Moves a verified partial file to `dest` (retrying a vanished file three
// times), deletes the marker (`has_marker`: known to exist; otherwise only
// when present) and records the hash when the fetch goes `into` a file.
[[nodiscard]] Result<void> promote_part(Downloader& downloader, std::string_view rel_path, const fs::path& part,
                                        const fs::path& dest, const fs::path& marker, std::string_view sha256,
                                        bool has_marker = true, FetchInto into = FetchInto::File);
// The excerpt of a refused answer's body for the log line.
std::string describe_error_body(std::string_view body);

// ---- Retries ---------------------------------------------------------------

// Whether a failed attempt is worth another one.
bool is_retryable(const LauncherError& error);
// The wait before attempt n+1 after attempt n failed: 500 ms << min(n-1, 6).
std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt);

// Told before each wait with the attempt about to be made and the maximum.
using RetryReport = std::function<void(std::uint32_t next_attempt, std::uint32_t max)>;

// Up to `attempts` attempts (0 counts as 1), resuming from what each failed
// attempt left. The same wrong hash served twice ends with ContentOutOfSync;
// a body past the file's size twice, with file_too_large.
[[nodiscard]] Result<void> fetch_to_file(Downloader& downloader, std::string_view rel_path, const fs::path& dest,
                                         std::string_view expected, std::stop_token cancel, std::uint32_t attempts,
                                         const ProgressFn& progress = {}, const RetryReport& report_retry = {},
                                         FetchInto into = FetchInto::File, SizeBound bound = {},
                                         std::optional<platform::FileStamp>* written = nullptr);

}  // namespace tolvan::download
