/*
 * Runs Downloader::fetch against scripted HTTP replies and real files in a temporary folder. A
 * test queues its replies first, may leave files as an interrupted attempt would, calls fetch, and
 * then inspects the destination, the recorded requests and the partial files. The ".part" file and
 * its marker, which holds the expected hash, carry state from one attempt to the next: a matching
 * marker lets the next fetch ask for the remaining bytes only. Progress callbacks double as
 * probes, since they run while the transfer is under way.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "download/download.hpp"
#include "platform/file_links.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/fake_file_host/scripted_http.hpp"
#include "support/files/files.hpp"

namespace tolvan::download {
namespace {

using testing::read_file;
using testing::write_file;

using fake::ScriptedReply;

// Header names are compared without regard to case, and the first match wins. A missing header
// gives nullopt, so it can be told from an empty one.
std::optional<std::string> header_of(const net::Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_lower(key) == ascii_lower(name)) return value;
    return std::nullopt;
}

std::string upper(std::string text) {
    // The cast matters: toupper is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

std::string content(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Queued after a reply's pieces, it makes a transfer that delivers those pieces and then fails.
LauncherError cut() {
    return errors::Transport{
        TransportFailure{"connection reset", TransportTarget::DownloadServer, TransportClass::Cut}};
}

struct FetchFixture : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    fake::InstantClock clock;
    // Shared with every Downloader a test makes, so queued replies and recorded requests carry on
    // when the downloader is replaced.
    std::shared_ptr<fake::ScriptedHttp> http = std::make_shared<fake::ScriptedHttp>();
    std::unique_ptr<Downloader> downloader;
    const std::string body = content(5000, 1);
    // Computed from body, which therefore has to be declared first.
    const std::string hash = sha256_hex(body);
    fs::path dest;
    fs::path part;
    fs::path marker;

    // The "libs" folder is not created here, so a plain fetch has to make it. The token expires in
    // 2100, so no renewal falls due and a null renewal callback is enough.
    void SetUp() override {
        dest = dir / "libs" / "a.jar";
        part = dir / "libs" / "a.jar.part";
        marker = dir / "libs" / "a.jar.part.expected_sha256";
        DownloaderSettings settings;
        settings.token_hosts = {"dl.example"};
        downloader = std::make_unique<Downloader>(http, nullptr, "https://dl.example/t/c/", "tok",
                                                  "2100-01-01T00:00:00Z", "", clock, settings);
    }

    Result<void> fetch(std::stop_token stop = {}, ProgressFn progress = {}) {
        return downloader->fetch("libs/a.jar", dest, hash, stop, progress);
    }
    // A downloader like the fixture's that writes after `bytes` bytes gathered.
    void use_gathering(std::size_t bytes) {
        // The recorded requests stay in http after the swap, which is why tests that call this
        // find their latest request by size() - 1 and not by a fixed index.
        DownloaderSettings settings;
        settings.token_hosts = {"dl.example"};
        settings.partial_gather_bytes = bytes;
        downloader = std::make_unique<Downloader>(http, nullptr, "https://dl.example/t/c/", "tok",
                                                  "2100-01-01T00:00:00Z", "", clock, settings);
    }
    // Leaves the disk as an interrupted attempt would. The marker text is free, so a test can also
    // leave one that does not match the hash.
    void leave_part(std::string_view bytes, std::string_view marker_text) {
        fs::create_directories(dest.parent_path());
        write_file(part, bytes);
        write_file(marker, marker_text);
    }
    // Gives an empty string when the request had no Range header; a request that was not made
    // throws from at() and fails the test.
    std::string range_of(std::size_t request) const {
        return header_of(http->requests().at(request).headers, "Range").value_or("");
    }
};

TEST_F(FetchFixture, FreshTransferIsVerifiedPromotedAndCached) {
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000)}});
    std::vector<std::uint64_t> ticks;
    ASSERT_TRUE(fetch({}, [&](std::uint64_t n) { ticks.push_back(n); }));
    EXPECT_EQ(read_file(dest), body);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(marker));
    // A tick carries the total so far, not the size of the piece: 1,000, then 1,000 + 4,000.
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1000, 5000}));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://dl.example/t/c/libs/a.jar");
    EXPECT_EQ(header_of(requests[0].headers, "Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].target, TransportTarget::DownloadServer);
    // The cache is keyed by the path given to fetch, not by the destination on disk.
    const auto entry = hash_cache_lookup(downloader->hash_cache(), "libs/a.jar");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sha256, hash);
    EXPECT_EQ(entry->size, body.size());
}

// A new blob: the caller found it absent and records it once linked, so the
// fetch neither looks at the destination nor records it. Its folder is made
// when the partial file cannot be opened without it.
TEST_F(FetchFixture, AbsentBlobIsFetchedWholeIntoAFolderMadeOnDemandAndLeftUnrecorded) {
    const auto blob = dir / "store" / "blobs" / hash.substr(0, 2) / hash;
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000)}});
    ASSERT_TRUE(downloader->fetch("libs/a.jar", blob, hash, {}, {}, FetchInto::AbsentBlob));
    EXPECT_EQ(read_file(blob), body);
    EXPECT_FALSE(fs::exists(blob.string() + ".part"));
    EXPECT_FALSE(hash_cache_lookup(downloader->hash_cache(), "libs/a.jar"));

    // A folder that cannot be made (a file holds its name) fails as such.
    write_file(dir / "taken", "a file");
    http->push({200, {}, {body}});
    const auto refused = downloader->fetch("libs/a.jar", dir / "taken" / "a.jar", hash);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<errors::Io>()) << refused.error().display();
}

// Whether the folder's file system makes files without a name (not FAT,
// nor FUSE, nor an older overlay).
bool makes_unnamed_files(const fs::path& folder) {
    // O_TMPFILE opens a file that has no directory entry and is gone once closed, so the probe
    // leaves nothing behind. It is tried on the very folder because support depends on the file
    // system.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A new blob that the gathering holds whole is written without a name and
// takes the blob's name once its digest is checked; a transfer that stops
// short leaves what it received in the partial file, as the named way does.
// Where the file system has no such files, the named way does it all.
TEST_F(FetchFixture, SmallNewBlobTakesItsNameOnlyWholeAndChecked) {
    const auto blob = dir / "store" / hash.substr(0, 2) / hash;
    // What names() is expected to return during a transfer: nothing for an unnamed file, otherwise
    // the partial file. The trailing space is there because names() adds one after each name.
    const std::string seen_while_arriving = makes_unnamed_files(dir) ? "" : hash + ".part ";
    const fs::path blob_part = blob.string() + ".part";
    const fs::path blob_marker = blob_part.string() + ".expected_sha256";
    // Passes the body's size as well, so the fetch can tell beforehand that the blob fits the
    // gathering; written, when given, receives the stamp of the finished file.
    const auto fetch_new = [&](ProgressFn progress = {}, std::optional<platform::FileStamp>* written = nullptr,
                               std::stop_token stop = {}) {
        return downloader->fetch("libs/a.jar", blob, hash, stop, progress, FetchInto::NewBlob, body.size(), written);
    };

    // FUSE keeps a removed file as ".fuse_hidden…" until its release
    // arrives, after the close: its own, not a file left by the fetch.
    const auto names = [&] {
        // The folder may not exist yet, which gives an empty string. Names come in directory
        // order, unsorted, so the comparisons below expect one name at most.
        std::string out;
        if (fs::exists(blob.parent_path()))
            for (const auto& e : fs::directory_iterator(blob.parent_path()))
                if (!e.path().filename().string().starts_with(".fuse_hidden"))
                    out += e.path().filename().string() + " ";
        return out;
    };

    http->push({200, {}, {body.substr(0, 1000), body.substr(1000)}});
    std::vector<std::string> seen;  // the folder's names at each tick
    std::optional<platform::FileStamp> stamp;
    ASSERT_TRUE(fetch_new([&](std::uint64_t) { seen.push_back(names()); }, &stamp));
    // Two pieces give two ticks, and the blob's own name must show at neither, not even after the
    // last byte has arrived.
    EXPECT_EQ(seen, (std::vector<std::string>{seen_while_arriving, seen_while_arriving}));
    EXPECT_EQ(read_file(blob), body);
    // Read permission for all and write for none: a finished blob is read-only, which is why the
    // later step that overwrites it adds write permission first.
    EXPECT_EQ(fs::status(blob).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(names(), hash + " ");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, body.size());
    // The stamp handed back must equal one read from the named file, so a caller can record it
    // without another look at the disk.
    EXPECT_EQ(platform::regular_file_stamp(blob)->mtime_ms, stamp->mtime_ms);
    fs::remove(blob);

    // Bytes that do not match leave nothing behind.
    std::string wrong = body;
    // One flipped bit keeps the length right, so just the digest can tell.
    wrong[10] ^= 1;
    http->push({200, {}, {wrong}});
    const auto mismatch = fetch_new();
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().is<errors::ChecksumMismatch>());
    EXPECT_EQ(names(), "");

    // Cancelled or cut: what arrived is kept with its marker, and the next
    // attempt continues it.
    std::stop_source cancel;
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)}});
    const auto cancelled = fetch_new(
        [&](std::uint64_t n) {
            // The stop is asked for during the second tick, at 2,000 bytes. The third piece must
            // not be kept, so the partial file ends there.
            if (n >= 2000) cancel.request_stop();
        },
        nullptr, cancel.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<errors::Cancelled>());
    EXPECT_EQ(read_file(blob_part), body.substr(0, 2000));
    EXPECT_EQ(read_file(blob_marker), hash);
    // Without this, the next fetch would resume at 2,000 and not start afresh as the queued 200
    // reply supposes.
    fs::remove(blob_part);
    fs::remove(blob_marker);
    http->push({200, {}, {body.substr(0, 3000)}, cut()});
    ASSERT_FALSE(fetch_new());
    EXPECT_EQ(read_file(blob_part), body.substr(0, 3000));
    EXPECT_EQ(read_file(blob_marker), hash);
    http->push({206, {}, {body.substr(3000)}});
    // Continues in another mode, AbsentBlob: the partial file and marker left by a NewBlob fetch
    // serve both.
    ASSERT_TRUE(downloader->fetch("libs/a.jar", blob, hash, {}, {}, FetchInto::AbsentBlob, body.size()));
    EXPECT_EQ(range_of(http->requests().size() - 1), "bytes=3000-");
    EXPECT_EQ(read_file(blob), body);
    EXPECT_FALSE(fs::exists(blob_part));
    EXPECT_FALSE(fs::exists(blob_marker));

    // A name already taken (a blob the store did not list) is replaced whole
    // the named way.
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    write_file(blob, "stale");
    http->push({200, {}, {body}});
    ASSERT_TRUE(fetch_new());
    EXPECT_EQ(read_file(blob), body);
    EXPECT_FALSE(fs::exists(blob_part));

    // A body the gathering cannot hold is written into the partial file as it comes.
    use_gathering(1500);
    fs::remove(blob);
    bool part_seen = false;
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)}});
    // The flag stays set once the file was seen, because the file need not exist at the first tick
    // and is gone at the end.
    ASSERT_TRUE(fetch_new([&](std::uint64_t) { part_seen = part_seen || fs::exists(blob_part); }));
    EXPECT_TRUE(part_seen);
    EXPECT_EQ(read_file(blob), body);
}

TEST_F(FetchFixture, HashCacheVouchesWithoutReadingOnlyForExactEntries) {
    struct Case {
        const char* name;
        bool upper_case_entry;
        bool touch_after;
        bool trusted;
    };
    // The first entry matches hash, size and write time. The second differs only in the case of
    // its hash, the third only in the time; either difference makes the fetch hash the file, find
    // it wrong and download it.
    const Case cases[] = {
        {"exact entry", false, false, true},
        {"upper-case entry", true, false, false},
        {"rewritten with another write time", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dest.parent_path());
        // Wrong bytes of the right size: a trusted entry keeps them, a hash notices them.
        const std::string wrong = content(body.size(), 9);
        write_file(dest, wrong);
        // Two hours back, so the one hour set further down is certain to be a different time,
        // however coarse the file system's clock.
        fs::last_write_time(dest, fs::file_time_type::clock::now() - std::chrono::hours(2));
        {
            // The entry is written by hand under the cache's mutex, and the block ends before
            // fetch is called so the lock is not held during it.
            auto& cache = downloader->hash_cache();
            std::lock_guard lock(cache.mutex);
            cache.entries["libs/a.jar"] = {c.upper_case_entry ? upper(hash) : hash, body.size(), *mtime_unix_ms(dest)};
        }
        if (c.touch_after) fs::last_write_time(dest, fs::file_time_type::clock::now() - std::chrono::hours(1));
        // The trusted case queues no reply, as it must not send a request.
        if (!c.trusted) http->push({200, {}, {body}});
        const auto before = http->requests().size();
        ASSERT_TRUE(fetch());
        EXPECT_EQ(http->requests().size() - before, c.trusted ? 0u : 1u);
        // Keeping the wrong bytes proves that a trusted file was not read.
        EXPECT_EQ(read_file(dest), c.trusted ? wrong : body);
        fs::remove(dest);
    }
}

TEST_F(FetchFixture, ExistingRightFileIsAcceptedAfterHashing) {
    fs::create_directories(dest.parent_path());
    write_file(dest, body);
    // No reply is queued and the cache is empty, so the file can be accepted only by reading and
    // hashing it. The result is then recorded for later calls.
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_TRUE(hash_cache_lookup(downloader->hash_cache(), "libs/a.jar"));
}

TEST_F(FetchFixture, PartialFileRules) {
    struct Case {
        const char* name;
        std::string part_bytes;
        std::string marker_text;
        std::string expected_range;
    };
    // The marker is compared without regard to case or a trailing line end. A marker for another
    // hash means the bytes belong to other content, so the transfer starts from zero, and a part
    // of zero bytes gives nothing to resume whatever its marker says.
    const Case cases[] = {
        {"upper-case marker with a line end resumes", body.substr(0, 1200), upper(hash) + "\r\n", "bytes=1200-"},
        {"marker of another build drops the part", body.substr(0, 1200), sha256_hex("other"), ""},
        {"empty part is ignored", "", "garbage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        leave_part(c.part_bytes, c.marker_text);
        const bool resumes = !c.expected_range.empty();
        // A resumed transfer is answered with 206 and the remaining 3,800 of 5,000 bytes; the
        // others get the whole body.
        if (resumes) http->push({206, {}, {body.substr(c.part_bytes.size())}});
        else http->push({200, {}, {body}});
        // The number of requests so far is also the index of the next one, which range_of reads
        // after the fetch.
        const auto before = http->requests().size();
        ASSERT_TRUE(fetch());
        EXPECT_EQ(range_of(before), c.expected_range);
        EXPECT_EQ(read_file(dest), body);
        fs::remove(dest);
    }
}

TEST_F(FetchFixture, ResumeAfterCutConnection) {
    // Every piece received before the cut is in the part, gathered or not.
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000, 1000)}, cut()});
    const auto first = fetch();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is<errors::Transport>());
    EXPECT_EQ(read_file(part), body.substr(0, 3000));
    EXPECT_EQ(read_file(marker), hash);
    http->push({206, {}, {body.substr(3000)}});
    ASSERT_TRUE(fetch());
    // Request 0 is the one that was cut, request 1 the continuation.
    EXPECT_EQ(range_of(1), "bytes=3000-");
    // A range counts bytes of the content as encoded for transfer, so a compressed answer could
    // not be joined to the plain bytes already in the part.
    EXPECT_EQ(header_of(http->requests()[1].headers, "Accept-Encoding"), "identity");
    EXPECT_EQ(read_file(dest), body);
}

// A part without its marker could not be tied to a hash later. The marker must therefore be on
// disk before any bytes reach the part, yet a body that is gathered whole is written in one go and
// needs none.
TEST_F(FetchFixture, MarkerGuardsEveryPartThatCanOutliveItsFirstWrite) {
    const std::string length = std::to_string(body.size());
    const std::vector<std::string> pieces = {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)};
    struct Case {
        const char* name;
        std::size_t gather;
        net::Headers headers;
        std::vector<std::string> chunks;
        bool marker_while_writing;
        bool stale_marker = false;  // left by an interrupted attempt
    };
    // The body has 5,000 bytes. A gathering of 256 KiB holds it whole, whatever the pieces or the
    // stated length, so no marker appears; one of 1,500 does not, even when the body comes as a
    // single piece.
    const std::vector<Case> cases = {
        {"whole body in one piece, length known", 256 * 1024, {{"Content-Length", length}}, {body}, false},
        {"several pieces within the gathering size", 256 * 1024, {{"content-length", length}}, pieces, false},
        {"several pieces, length unknown", 256 * 1024, {}, pieces, false},
        {"length understated", 256 * 1024, {{"Content-Length", "10"}}, pieces, false},
        {"body beyond the gathering size", 1500, {{"Content-Length", length}}, pieces, true},
        {"one piece beyond the gathering size", 1500, {}, {body}, true},
        {"a stale marker beside", 256 * 1024, {{"Content-Length", length}}, pieces, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_gathering(c.gather);
        fs::create_directories(dest.parent_path());
        if (c.stale_marker) write_file(marker, "stale");
        http->push({200, c.headers, c.chunks});
        bool marker_seen = false;
        ASSERT_TRUE(fetch({}, [&](std::uint64_t) {
            std::error_code ec;
            // The error-code form is used because the part may not exist yet at this tick, and
            // that must not throw.
            const auto on_disk = fs::file_size(part, ec);
            // The text is compared too, so a leftover marker reading "stale" does not count as the
            // fetch's own.
            const bool ours = fs::exists(marker) && read_file(marker) == hash;
            // Bytes in the part before the body is complete always have their marker.
            if (!ec && on_disk > 0) {
                EXPECT_TRUE(ours) << on_disk << " bytes without a marker";
            }
            marker_seen = marker_seen || ours;
        }));
        EXPECT_EQ(read_file(dest), body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(marker_seen, c.marker_while_writing);
        if (!c.stale_marker) {
            EXPECT_FALSE(fs::exists(marker));
        }
        fs::remove(dest);
        // Clears a stale marker that may remain, so the next case starts clean; removing a file
        // that is not there is no error.
        fs::remove(marker);
    }
    // Cut within the gathering size: what was received is written with its
    // marker, and the next attempt continues.
    use_gathering(256 * 1024);
    http->push({200, {{"Content-Length", length}}, {body.substr(0, 3000)}, cut()});
    ASSERT_FALSE(fetch());
    EXPECT_EQ(read_file(part), body.substr(0, 3000));
    EXPECT_EQ(read_file(marker), hash);
    // For a partial answer, Content-Length covers the bytes sent, here the last 2,000, and not the
    // whole file.
    http->push({206, {{"Content-Length", std::to_string(body.size() - 3000)}}, {body.substr(3000)}});
    ASSERT_TRUE(fetch());
    EXPECT_EQ(range_of(http->requests().size() - 1), "bytes=3000-");
    EXPECT_EQ(read_file(dest), body);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FetchFixture, CompletePartIsPromotedWithoutARequest) {
    // All 5,000 bytes are there and only the promotion was missed. With no reply queued, the part
    // must be hashed and renamed without asking the server.
    leave_part(body, hash);
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(read_file(dest), body);
    EXPECT_FALSE(fs::exists(marker));

    // A blob completed by an earlier run arrives now: the store's collection
    // must not take it for one left unlinked long ago.
    const auto blob = dir / "store" / "blobs" / hash.substr(0, 2) / hash;
    fs::create_directories(blob.parent_path());
    write_file(blob.string() + ".part", body);
    write_file(blob.string() + ".part.expected_sha256", hash);
    // An old write time that a plain rename would carry over to the blob.
    fs::last_write_time(blob.string() + ".part", fs::file_time_type::clock::now() - std::chrono::hours(2));
    ASSERT_TRUE(downloader->fetch("libs/a.jar", blob, hash, {}, {}, FetchInto::AbsentBlob));
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(read_file(blob), body);
    // The time is taken from the injected clock, so it can be compared exactly.
    EXPECT_EQ(fs::last_write_time(blob), std::chrono::file_clock::from_sys(clock.system_now()));
}

TEST_F(FetchFixture, WholeFileAnswerToARangeRestarts) {
    leave_part(body.substr(0, 2000), hash);
    // A 200 means that the server ignored the range and sent everything. Appending it would give
    // 2,000 + 5,000 bytes, so the part has to be started over.
    http->push({200, {}, {body}});
    ASSERT_TRUE(fetch());
    EXPECT_EQ(range_of(0), "bytes=2000-");
    EXPECT_EQ(read_file(dest), body);
}

TEST_F(FetchFixture, WrongOffsetEndsInChecksumMismatchAndDropsBoth) {
    leave_part(body.substr(0, 2000), hash);
    // The answer starts ten bytes too early: 2,000 bytes plus 3,010 make 5,010, with ten repeated.
    // The status gives no hint, so the digest has to catch it.
    http->push({206, {}, {body.substr(1990)}});
    const auto result = fetch();
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<errors::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->path, "libs/a.jar");
    EXPECT_EQ(mismatch->expected, hash);
    // Both go, or the next attempt would resume from the same bad bytes and fail again.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FetchFixture, RefusedAnswers) {
    struct Case {
        const char* name;
        std::uint16_t status;
        net::Headers headers;
        bool resuming;
        const char* kind;
        std::optional<std::uint64_t> retry_after;
    };
    // A 416 says the requested range cannot be served, so the part is dropped and the next attempt
    // starts from zero. Retry-After is read as a number of seconds with the spaces around it
    // ignored; the date form gives no value.
    const Case cases[] = {
        {"401", 401, {}, false, "download_refused", std::nullopt},
        {"403", 403, {}, false, "download_refused", std::nullopt},
        {"416 while resuming", 416, {}, true, "http", std::nullopt},
        {"503 with retry-after", 503, {{"Retry-After", " 120 "}}, false, "server_down", 120},
        {"429 with a date",
         429,
         {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         false,
         "rate_limited",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.resuming) leave_part(body.substr(0, 100), hash);
        http->push({c.status, c.headers, {"<html>nope</html>"}});
        const auto result = fetch();
        ASSERT_FALSE(result);
        const auto* http_error = result.error().as<errors::Http>();
        ASSERT_NE(http_error, nullptr);
        EXPECT_EQ(http_error->status, c.status);
        EXPECT_STREQ(result.error().kind(), c.kind);
        EXPECT_EQ(http_error->retry_after, c.retry_after);
        // The support code has six characters whatever the status.
        EXPECT_EQ(http_error->support_code.size(), 6u);
        if (c.resuming) {
            EXPECT_FALSE(fs::exists(part));
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

TEST_F(FetchFixture, CancelKeepsThePartAndItsMarker) {
    http->push({200, {}, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)}});
    std::stop_source cancel;
    // The request comes from inside the tick at 2,000 bytes, so the last piece is still to come
    // and must not reach the part.
    const auto result = fetch(cancel.get_token(), [&](std::uint64_t n) {
        if (n >= 2000) cancel.request_stop();
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<errors::Cancelled>());
    EXPECT_EQ(read_file(part), body.substr(0, 2000));
    EXPECT_EQ(read_file(marker), hash);
}

TEST_F(FetchFixture, VanishedPartGivesTheAntivirusMessageAfterFourRenames) {
    http->push({200, {}, {body}});
    // Deletes the part after its bytes have arrived but before it is renamed, as another program
    // might.
    const auto result = fetch({}, [&](std::uint64_t) { fs::remove(part); });
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<errors::Runtime>());
    EXPECT_NE(result.error().display().find("Antivirus suspect"), std::string::npos);
    // Three waits lie between four attempts, each twice as long as the one before; none follows
    // the last. The clock records them, so their lengths can be checked.
    EXPECT_EQ(clock.waits(),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                                                      std::chrono::milliseconds(800)}));
}

TEST_F(FetchFixture, CopiesShareTheObserverAndTheHashCache) {
    std::vector<std::pair<std::string, bool>> calls;
    // The observer is set on the copy while the original does the fetch; the cache is then read
    // through the copy. Sharing is thus shown in both directions.
    Downloader copy = *downloader;
    copy.set_activity_observer(
        [&](std::string_view name, bool active) { calls.emplace_back(std::string(name), active); });
    http->push({200, {}, {body}});
    ASSERT_TRUE(fetch());
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"libs/a.jar", true}, {"libs/a.jar", false}}));
    EXPECT_TRUE(hash_cache_lookup(copy.hash_cache(), "libs/a.jar"));
}

// Every reading of "now" moves the clock 20 s on: a hash of a few reads lasts minutes.
struct CrawlingClock final : Clock {
    // Mutable and atomic because now() is const and may be called from more than one thread. The
    // first reading is 20 s, the second 40 s.
    mutable std::atomic<std::int64_t> seconds{0};
    Instant now() const override { return Instant(std::chrono::seconds(seconds += 20)); }
    SystemTime system_now() const override { return SystemTime(std::chrono::seconds(1'800'000'000)); }
    // Does not wait at all: it reports whether the condition already holds, so a caller cannot
    // hang on this clock.
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant, std::stop_token,
                    const std::function<bool()>& ready) override {
        return ready();
    }
};

TEST_F(FetchFixture, LongHashOfAnExistingFileReportsHalfItsSize) {
    CrawlingClock crawling;
    // An empty token is not renewed, so the empty expiry and renewal address do no harm here.
    Downloader slow(http, nullptr, "https://dl.example/", "", "", "", crawling);
    const std::string big = content(400000, 3);  // seven 64 KiB reads
    fs::create_directories(dest.parent_path());
    write_file(dest, big);
    std::vector<std::uint64_t> ticks;
    ASSERT_TRUE(slow.fetch("libs/a.jar", dest, sha256_hex(big), {}, [&](std::uint64_t n) { ticks.push_back(n); }));
    // Guards the access to ticks[1] below.
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_EQ(ticks.front(), 0u);
    // While hashing, half the size is reported: 200,000 of 400,000. The full size comes only at
    // the end, once the file is accepted.
    EXPECT_EQ(ticks[1], big.size() / 2);
    EXPECT_EQ(ticks.back(), big.size());
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(FetchFixture, NameThatIsNotUtf8UsesDownloadForThePartialFiles) {
    // A lone 0xE9 byte is not valid UTF-8, so the file name cannot be used as text.
    const fs::path odd = dir / "libs" / "caf\xe9.jar";
    // The cut leaves the partial files on disk, where their names can be checked.
    http->push({200, {}, {body.substr(0, 10)}, cut()});
    ASSERT_FALSE(downloader->fetch("libs/a.jar", odd, hash, {}, {}));
    EXPECT_EQ(read_file(dir / "libs" / "download.part"), body.substr(0, 10));
    EXPECT_EQ(read_file(dir / "libs" / "download.part.expected_sha256"), hash);
}

TEST_F(FetchFixture, TicksReportDownloadingWhileTheTransferRuns) {
    // By name, the transfer is told to the activity observer; a file task's
    // ticks under the file's own name count it in the file; under another
    // name (a patch of the file), the observer is told again.
    enum class Ticks { ByName, FileTask, FileTaskOtherName };
    struct Case {
        const char* name;
        Ticks ticks;
        std::vector<std::pair<std::string, bool>> told;
    };
    const Case cases[] = {
        {"ticks by name", Ticks::ByName, {{"libs/a.jar", true}, {"libs/a.jar", false}}},
        {"a file task's ticks", Ticks::FileTask, {}},
        {"a file task's ticks under another name",
         Ticks::FileTaskOtherName,
         {{"libs/a.jar.patch", true}, {"libs/a.jar.patch", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        CrawlingClock crawling;  // every tick is past the 100 ms throttle
        std::vector<InstallProgress> events;
        std::vector<std::pair<std::string, bool>> told;
        auto state = std::make_shared<ProgressState>(
            crawling, [&](const InstallProgress& e) { events.push_back(e); }, body.size());
        // Passes each call on to the state, which needs it to tell a running transfer from a
        // verification. The state is captured by value, so it lives as long as the observer.
        downloader->set_activity_observer([&told, state](std::string_view name, bool active) {
            told.emplace_back(std::string(name), active);
            state->mark_downloading(name, active);
        });
        FileInFlight file("libs/a.jar");
        http->push({200, {}, {body.substr(0, 2500), body.substr(2500)}});
        if (c.ticks == Ticks::ByName) {
            ASSERT_TRUE(fetch({}, tick_progress(state, "libs/a.jar")));
        } else {
            const char* rel = c.ticks == Ticks::FileTask ? "libs/a.jar" : "libs/a.jar.patch";
            ASSERT_TRUE(downloader->fetch(rel, dest, hash, {}, tick_progress(*state, file)));
        }
        EXPECT_EQ(told, c.told);
        // One event for each of the two pieces, as the crawling clock lets neither be held back.
        ASSERT_EQ(events.size(), 2u);
        if (c.ticks != Ticks::FileTaskOtherName) {
            EXPECT_EQ(events[0].stage, "downloading");
        }
        EXPECT_EQ(events[0].current, 2500u);
        EXPECT_EQ(events[1].current, 5000u);
        EXPECT_EQ(events[1].total, 5000u);
        EXPECT_EQ(state->stage_for_file("libs/a.jar"), "verifying") << "the transfer has ended";
        EXPECT_EQ(state->stage_for_file(file), "verifying") << "the transfer has ended";
        // The count of running transfers must return to zero, or the file would go on being shown
        // as downloading.
        EXPECT_EQ(file.transfers.load(), 0u);
    }
}

TEST_F(FetchFixture, RequestsEncodeWhatMayNotStandInAUrl) {
    struct Case {
        const char* name;
        std::string rel;
        std::string url;
    };
    // Each byte that may not stand in a URL becomes a percent sign and two capital hex digits, so
    // é, two bytes in UTF-8, gives %C3%A9. An existing %2F is not encoded twice, and ? and # pass
    // through.
    const Case cases[] = {
        {"plain", "libs/a-b_c.jar", "https://dl.example/t/c/libs/a-b_c.jar"},
        {"space and quotes", "libs/a b\"c\".jar", "https://dl.example/t/c/libs/a%20b%22c%22.jar"},
        {"brackets and braces", "libs/<{x}>`.jar", "https://dl.example/t/c/libs/%3C%7Bx%7D%3E%60.jar"},
        {"non-ASCII and DEL", "libs/\xc3\xa9\x7f.jar", "https://dl.example/t/c/libs/%C3%A9%7F.jar"},
        {"unsafe bytes at the end", "libs/a.jar  ", "https://dl.example/t/c/libs/a.jar%20%20"},
        {"the rest stays", "libs/a%2F?x=1#y", "https://dl.example/t/c/libs/a%2F?x=1#y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        http->push({200, {}, {body}});
        ASSERT_TRUE(downloader->fetch(c.rel, dest, hash, {}, {}));
        EXPECT_EQ(http->requests().back().url, c.url);
    }
}

TEST_F(FetchFixture, NoTokenForOtherHosts) {
    http->push({200, {}, {body}});
    // A full URL replaces the base, so the request goes to a host that is not in token_hosts
    // although the base is.
    ASSERT_TRUE(downloader->fetch("https://cdn.other/a.jar", dest, hash, {}, {}));
    EXPECT_FALSE(header_of(http->requests()[0].headers, "Authorization"));
}

// The token goes only over https to the hosts named for it, whether a path
// is joined to the base URL or is a URL of its own.
TEST_F(FetchFixture, TheTokenGoesOnlyToItsHosts) {
    struct Case {
        const char* name;
        const char* base;
        const char* rel;
        bool bearer;
    };
    // The host decides, read without regard to case or port and ending at a slash or a question
    // mark. An at sign counts only before the host, not in the path. The base without a host gets
    // no token although its path begins with the allowed name.
    const Case cases[] = {
        {"under the base", "https://dl.example/t/c/", "libs/a.jar", true},
        {"base in capitals with a port, no slash", "https://DL.example:8443", "/libs/a.jar", true},
        {"an at sign in the path", "https://dl.example", "libs/@cdn.other/a.jar", true},
        {"base with a query", "https://dl.example?x=1", "a.jar", true},
        {"base with user information", "https://user@dl.example/", "a.jar", false},
        {"base over plain http", "http://dl.example/", "a.jar", false},
        {"base on another host", "https://cdn.other/", "a.jar", false},
        {"base without a host", "https://", "dl.example/a.jar", false},
        {"a URL to the host from another base", "https://cdn.other/", "https://dl.example/a.jar", true},
        {"a URL to another host", "https://dl.example/", "https://cdn.other/a.jar", false},
        {"a plain http URL to the host", "https://dl.example/", "http://dl.example/a.jar", false},
    };
    DownloaderSettings settings;
    settings.token_hosts = {"dl.example"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        // The base is fixed at construction, so each case needs its own Downloader. They share
        // http, and back() is the request of the current case.
        Downloader d(http, nullptr, c.base, "tok", "2100-01-01T00:00:00Z", "", clock, settings);
        http->push({200, {}, {body}});
        ASSERT_TRUE(d.fetch(c.rel, dest, hash, {}, {}));
        EXPECT_EQ(header_of(http->requests().back().headers, "Authorization").has_value(), c.bearer)
            << http->requests().back().url;
    }
}

}  // namespace
}  // namespace tolvan::download
