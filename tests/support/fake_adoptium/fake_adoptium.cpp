/*
 * Serves one archive over three routes: a query answered with JSON that links to the archive, an
 * optional 302 hop, and the download itself. Tests switch failures on and read counters while
 * server threads answer, so settings, counters and the stall flag share m_mutex. The JSON carries
 * the checksum of the undamaged archive, so a download damaged on purpose no longer matches it.
 * Links are put together from the origins and the prefix, so mount() and set_origins() have to
 * come before the first query.
 */
#include "fake_adoptium/fake_adoptium.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace tolvan::fake {
namespace {

// EVP_Digest sets len to the digest's real length, 32 for SHA-256, which gives 64 lowercase
// digits; a byte of 10 becomes "0a".
std::string hex_sha256(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int k = 0; k < len; ++k) out += fmt::format("{:02x}", md[k]);
    return out;
}

// One element of the answer's list. nlohmann::json turns a braced list of pairs that each start
// with a string into an object, so the nesting of the braces matters.
nlohmann::json asset(const std::string& link, const std::string& checksum, std::uint64_t size) {
    return {{"binary",
             {{"architecture", "x64"},
              {"image_type", "jdk"},
              {"os", "linux"},
              {"package", {{"checksum", checksum}, {"link", link}, {"name", "archive"}, {"size", size}}}}},
            {"release_name", "jdk-17.0.99+1"},
            {"vendor", "eclipse"}};
}

}  // namespace

FakeAdoptium::FakeAdoptium(std::string archive, std::string archive_name)
    : m_archive(std::move(archive)), m_name(std::move(archive_name)) {}

FakeAdoptium::~FakeAdoptium() { release_stall(); }

// Call before the server takes requests: m_prefix is written without the lock. The prefix goes
// into the route patterns as it is, and the handlers keep `this`, so the object must outlive their
// use.
void FakeAdoptium::mount(httplib::Server& server, std::string prefix) {
    m_prefix = std::move(prefix);
    server.Get(m_prefix + R"(/v3/assets/latest/(\d+)/hotspot)",
               [this](const httplib::Request& req, httplib::Response& res) { answer_query(req, res); });
    server.Get(m_prefix + R"(/binary/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // Has to run before the lock below, because it takes the same non-recursive mutex itself.
        note_credentials(req);
        std::lock_guard lock(m_mutex);
        ++m_redirects;
        res.status = 302;
        res.set_header("Location", m_archive_origin + m_prefix + "/archives/" + req.matches[1].str());
    });
    server.Get(m_prefix + R"(/archives/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) { answer_archive(req, res); });
}

void FakeAdoptium::set_origins(std::string api_origin, std::string archive_origin) {
    std::lock_guard lock(m_mutex);
    m_api_origin = std::move(api_origin);
    m_archive_origin = std::move(archive_origin);
}

std::string FakeAdoptium::api_base() const {
    std::lock_guard lock(m_mutex);
    return m_api_origin + m_prefix;
}

void FakeAdoptium::set_query(Query mode) {
    std::lock_guard lock(m_mutex);
    m_query = mode;
}
void FakeAdoptium::set_corrupt_downloads(int count) {
    std::lock_guard lock(m_mutex);
    m_corrupt = count;
}
void FakeAdoptium::set_archive_status(int status) {
    std::lock_guard lock(m_mutex);
    m_status = status;
}
void FakeAdoptium::set_chunked(bool chunked) {
    std::lock_guard lock(m_mutex);
    m_chunked = chunked;
}
void FakeAdoptium::set_stall_after(std::optional<std::size_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_stall_after = bytes;
    // Arms the stall again; after an earlier release_stall() the new limit would otherwise end
    // answers without any wait.
    m_stall_released = false;
}
void FakeAdoptium::set_redirect(bool redirect) {
    std::lock_guard lock(m_mutex);
    m_redirect = redirect;
}
// The flag is set under the lock so that a handler about to wait cannot miss it. It stays set:
// later stalled downloads end at once until set_stall_after() is called again.
void FakeAdoptium::release_stall() {
    {
        std::lock_guard lock(m_mutex);
        m_stall_released = true;
    }
    m_stall_cv.notify_all();
}

std::string FakeAdoptium::sha256() const { return hex_sha256(m_archive); }

int FakeAdoptium::query_count() const {
    std::lock_guard lock(m_mutex);
    return m_queries;
}
int FakeAdoptium::archive_count() const {
    std::lock_guard lock(m_mutex);
    return m_archives;
}
int FakeAdoptium::redirect_count() const {
    std::lock_guard lock(m_mutex);
    return m_redirects;
}
int FakeAdoptium::credential_count() const {
    std::lock_guard lock(m_mutex);
    return m_credentials;
}
std::string FakeAdoptium::last_query() const {
    std::lock_guard lock(m_mutex);
    return m_last_query;
}

void FakeAdoptium::note_credentials(const httplib::Request& req) {
    // A request with both headers counts once.
    if (req.has_header("Authorization") || req.has_header("Cookie")) {
        std::lock_guard lock(m_mutex);
        ++m_credentials;
    }
}

void FakeAdoptium::answer_query(const httplib::Request& req, httplib::Response& res) {
    note_credentials(req);
    std::lock_guard lock(m_mutex);
    ++m_queries;
    // Rebuilt from the parsed parameters, in the order their map yields them, rather than copied
    // from the request target.
    m_last_query.clear();
    for (const auto& [k, v] : req.params) {
        if (!m_last_query.empty()) m_last_query += '&';
        m_last_query += k + "=" + v;
    }
    const std::string checksum = hex_sha256(m_archive);
    const std::string link = m_redirect ? m_api_origin + m_prefix + "/binary/" + m_name
                                        : m_archive_origin + m_prefix + "/archives/" + m_name;
    nlohmann::json body = nlohmann::json::array();
    switch (m_query) {
        case Query::NotFound:
            res.status = 404;
            res.set_content(R"({"errorMessage":"No releases match the request"})", "application/json");
            return;
        case Query::EmptyList: break;
        // Checksum and size are the real ones, so only the link can tell a client to refuse these.
        // The last one differs from a usual name just by its upper-case ending.
        case Query::OnlyOtherLinks:
            body.push_back(asset(m_archive_origin + "/x/OpenJDK.msi", checksum, m_archive.size()));
            body.push_back(asset(m_archive_origin + "/x/OpenJDK.zip", checksum, m_archive.size()));
            body.push_back(asset(m_archive_origin + "/x/OpenJDK.TAR.GZ", checksum, m_archive.size()));
            break;
        // The installer comes first, so a client that takes the first element without looking at
        // its link picks the wrong one.
        case Query::Normal:
            body.push_back(asset(m_archive_origin + "/x/OpenJDK.msi", checksum, m_archive.size()));
            body.push_back(asset(link, checksum, m_archive.size()));
            break;
    }
    res.set_content(body.dump(), "application/json");
}

// The name in the path is not looked at; every name gets the same archive. A set status wins over
// the other modes and does not use up a damaged download.
void FakeAdoptium::answer_archive(const httplib::Request& req, httplib::Response& res) {
    note_credentials(req);
    std::unique_lock lock(m_mutex);
    ++m_archives;
    if (m_status != 0) {
        res.status = m_status;
        return;
    }
    // A copy for this request: the damage must not reach m_archive, and the content providers
    // below still need the bytes after this method has returned.
    auto bytes = std::make_shared<std::string>(m_archive);
    if (m_corrupt > 0) {
        --m_corrupt;
        (*bytes)[bytes->size() / 2] = static_cast<char>((*bytes)[bytes->size() / 2] ^ 0x5A);
    }
    // Copied under the lock, so a setter called during a download affects only later requests.
    const auto stall_after = m_stall_after;
    const bool chunked = m_chunked;
    lock.unlock();

    constexpr std::size_t chunk = 16 * 1024;
    // Writes the next piece; the new offset, or nothing to end the answer.
    auto write_part = [this, bytes, stall_after](std::size_t offset,
                                                 httplib::DataSink& sink) -> std::optional<std::size_t> {
        // With a limit of 20000 and a larger archive, the pieces end at 16384 and 20000, and the
        // third call waits here. Release or timeout then fails the answer; the rest is not sent. A
        // limit at or past the archive's size never stalls.
        if (stall_after && offset >= *stall_after) {
            // Hold the connection without a byte until released (bounded).
            std::unique_lock wait(m_mutex);
            // Waiting gives up the mutex, so other handlers go on. The predicate covers spurious
            // wake-ups and a release that came before the wait.
            m_stall_cv.wait_for(wait, std::chrono::seconds(30), [this] { return m_stall_released; });
            return std::nullopt;
        }
        std::size_t end = std::min(bytes->size(), offset + chunk);
        if (stall_after) end = std::min(end, *stall_after);
        if (!sink.write(bytes->data() + offset, end - offset)) return std::nullopt;
        return end;
    };
    if (chunked) {
        // Shared, so the position survives between calls and in copies of the provider.
        auto offset = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/gzip",
                                         [bytes, offset, write_part](std::size_t, httplib::DataSink& sink) {
                                             if (*offset >= bytes->size()) {
                                                 // done() ends the chunked body properly; returning
                                                 // false below breaks it off instead.
                                                 sink.done();
                                                 return true;
                                             }
                                             const auto next = write_part(*offset, sink);
                                             if (!next) return false;
                                             *offset = *next;
                                             return true;
                                         });
    } else {
        // The full length is announced up front, so a stalled answer reaches the client as a body
        // that is too short.
        res.set_content_provider(bytes->size(), "application/gzip",
                                 [write_part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return write_part(offset, sink).has_value();
                                 });
    }
}

}  // namespace tolvan::fake
