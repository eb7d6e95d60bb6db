#pragma once

// A stand-in for the Adoptium API and for the host its links lead to,
// mountable on any cpp-httplib server (the in-process fake backend, the demo
// backend under "/adoptium"). It answers the latest-release query with one
// runtime archive built at test time and serves that archive, with modes for
// the failures the pool must survive.
//
//   fake::FakeAdoptium adoptium(fake::build_runtime_tar_gz("jdk-17.0.99+1", java));
//   adoptium.mount(backend.server());                  // before start()
//   backend.start();
//   adoptium.set_origins(backend.url("", "java.tolvan.test"), backend.url("", "dl.tolvan.test"));
//   pool settings: adoptium_url = adoptium.api_base()
//
// Handlers run on the server's threads; every method is thread-safe. A
// stalled answer waits at most 30 s (or until release_stall() / destruction).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace tolvan::fake {

class FakeAdoptium {
public:
    enum class Query { Normal, NotFound, EmptyList, OnlyOtherLinks };

    explicit FakeAdoptium(std::string archive, std::string archive_name = "OpenJDK17U-jdk_x64_linux_hotspot.tar.gz");
    ~FakeAdoptium();
    FakeAdoptium(const FakeAdoptium&) = delete;
    FakeAdoptium& operator=(const FakeAdoptium&) = delete;

    // Routes under `prefix`: GET <prefix>/v3/assets/latest/<major>/hotspot,
    // <prefix>/binary/<name> (302 to the archive host) and <prefix>/archives/<name>.
    void mount(httplib::Server& server, std::string prefix = "");
    // Where the API is reached and where its links point, such as
    // "https://java.tolvan.test:<port>" and "https://dl.tolvan.test:<port>".
    void set_origins(std::string api_origin, std::string archive_origin);
    // The pool's Adoptium setting: api origin + prefix.
    std::string api_base() const;

    void set_query(Query mode);
    // The next `count` archive downloads send damaged bytes (same length).
    void set_corrupt_downloads(int count);
    // Answer archive requests with this status and no body (0: normal).
    void set_archive_status(int status);
    // Send the archive chunked, without Content-Length.
    void set_chunked(bool chunked);
    // Send this many bytes of the archive, then nothing until release_stall().
    void set_stall_after(std::optional<std::size_t> bytes);
    // Links point to <api>/binary/<name>, which answers 302 to the archive host.
    void set_redirect(bool redirect);
    void release_stall();

    const std::string& archive() const { return m_archive; }
    std::string sha256() const;

    int query_count() const;
    int archive_count() const;
    int redirect_count() const;
    // Requests of any route that carried an Authorization or Cookie header.
    int credential_count() const;
    std::string last_query() const;  // raw query string of the last API call

private:
    void answer_query(const httplib::Request& req, httplib::Response& res);
    void answer_archive(const httplib::Request& req, httplib::Response& res);
    void note_credentials(const httplib::Request& req);

    std::string m_archive;
    std::string m_name;
    std::string m_prefix;
    mutable std::mutex m_mutex;
    std::condition_variable m_stall_cv;
    std::string m_api_origin, m_archive_origin;
    Query m_query = Query::Normal;
    int m_corrupt = 0;
    int m_status = 0;
    bool m_chunked = false;
    bool m_redirect = false;
    std::optional<std::size_t> m_stall_after;
    bool m_stall_released = false;
    int m_queries = 0, m_archives = 0, m_redirects = 0, m_credentials = 0;
    std::string m_last_query;
};

}  // namespace tolvan::fake
