#pragma once

// A download host for tests and the demo: routes mounted on a cpp-httplib
// server (the fake backend's, or the demo backend's) that serve files with
// ranges (206), check the download token, renew it, and misbehave on demand
// per file. A gauge counts requests in flight and keeps the highest count.
//
//   fake::FakeFileHost host;                       // files under "/files/"
//   host.mount(backend.server());                  // before backend.start()
//   host.add_file("libs/a.jar", bytes);
//   host.set_fault("libs/a.jar", {.kind = fake::FileFault::Kind::CutAfter, .bytes = 1000, .times = 1});
//   auto base = backend.url("/files/", test_pki::kDownloadHost);
//
// Stalls and slow heads wait (really) until release_stalls(), the host's
// destruction, or a bound of a few seconds, so no server thread outlives a test
// for long. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

namespace tolvan::fake {

struct FileFault {
    enum class Kind {
        None,
        IgnoreRange,          // 200 with the whole file even to a range request
        RangeNotSatisfiable,  // 416 to any range request
        WrongOffset,          // 206 that starts `bytes` before the asked offset
        NoContentLength,      // chunked transfer
        CutAfter,             // announces the full length, closes after `bytes`
        Stall,                // sends `bytes`, then nothing until released
        Trickle,              // sends `bytes`, then one byte more at each release
        SlowHead,             // holds the answer's head until released
        WrongBytesFixed,      // the same wrong content every time
        WrongBytesVarying,    // different wrong content on every request
        Status,               // `status` with `retry_after` when set
        HtmlError,            // 502 with an HTML page
        Endless,              // the file, then more bytes without end (chunked), up to `bytes` in all
    };
    Kind kind = Kind::None;
    std::size_t bytes = 0;
    int status = 503;
    std::string retry_after;  // sent with Status when not empty
    // How many requests of this file misbehave (then it is served normally); -1: all.
    int times = -1;
};

struct FileRequest {
    std::string path;
    std::string range;          // the Range header, empty when absent
    std::string authorization;  // the Authorization header, empty when absent
    int status = 0;
};

class FakeFileHost {
public:
    struct Options {
        // URL path under which files are served.
        std::string prefix = "/files/";
        // Refuse requests without a valid download token (401 without one, 403 with a wrong one).
        bool require_token = true;
        // Lifetime of the tokens the renewal endpoint issues.
        std::chrono::seconds token_lifetime{3600};
        // Longest real wait of a stall or slow head when nobody releases it.
        std::chrono::milliseconds stall_bound{5000};
    };

    FakeFileHost();
    explicit FakeFileHost(Options options);
    ~FakeFileHost();
    FakeFileHost(const FakeFileHost&) = delete;
    FakeFileHost& operator=(const FakeFileHost&) = delete;

    // GET <prefix><path> and POST /api/v1/games/<tenant>/branches/<channel>/download-token.
    void mount(httplib::Server& server);

    void add_file(std::string path, std::string bytes);
    void set_fault(const std::string& path, FileFault fault);
    void clear_fault(const std::string& path);
    // A token the host accepts from now on.
    void allow_token(std::string token);
    // Wakes every stalled or slow answer (they then close their connection)
    // and lets each trickling one send its next byte.
    void release_stalls();
    // Replaces Options::stall_bound for every wait from now on: a trickle
    // that waits no longer ends at its next release.
    void set_stall_bound(std::chrono::milliseconds bound);

    // Answers currently held by a stall, a slow head or a trickle.
    int held() const;
    // Bytes the trickling answers have sent one by one.
    int trickled() const { return m_trickled.load(); }
    int renewals() const { return m_renewals.load(); }
    int in_flight() const { return m_in_flight.load(); }
    int max_in_flight() const { return m_max_in_flight.load(); }
    // The most bytes one endless answer has handed to its connection.
    std::uint64_t endless_sent() const { return m_endless_sent.load(); }
    void reset_max_in_flight() { m_max_in_flight = m_in_flight.load(); }
    std::vector<FileRequest> requests(const std::string& path) const;
    std::size_t request_count() const;

private:
    struct Slot;
    void serve(const httplib::Request& req, httplib::Response& res);
    void renew(const httplib::Request& req, httplib::Response& res);
    bool wait_released(std::chrono::milliseconds bound);
    std::chrono::milliseconds stall_bound() const;
    void enter();
    void leave();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_released_cv;
    std::uint64_t m_release_generation = 0;
    int m_held = 0;
    bool m_closing = false;
    std::map<std::string, std::string> m_files;
    std::map<std::string, FileFault> m_faults;
    std::map<std::string, int> m_fault_hits;
    std::set<std::string> m_tokens;
    std::vector<FileRequest> m_log;
    std::uint64_t m_varying = 0;
    std::atomic<int> m_renewals{0};
    std::atomic<int> m_trickled{0};
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_max_in_flight{0};
    std::atomic<std::uint64_t> m_endless_sent{0};
};

// RFC 3339 UTC text of a time ("2026-12-17T03:00:00Z").
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace tolvan::fake
