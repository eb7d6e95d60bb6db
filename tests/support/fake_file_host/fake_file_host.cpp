/*
 * Serves files held in memory over HTTP and can spoil the answers on demand, for testing a
 * downloader. A request first takes a snapshot of its file, fault and token check under the mutex;
 * refusals are answered whole, while file bodies are sent by content providers that run after the
 * handler has returned. Each request is counted as in flight from its start until its body is
 * finished, and is logged with its status. Stalled requests sleep on a condition variable until a
 * test releases them, the bound runs out or the host is destroyed.
 */
#include "fake_file_host/fake_file_host.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace tolvan::fake {

namespace {
// The most a content provider hands to the library in one call.
constexpr std::size_t kPiece = 64 * 1024;

// "bytes=N-" or "bytes=N-M": the start offset (the end is ignored: the
// downloader only asks for open ranges).
std::optional<std::size_t> range_start(const std::string& header) {
    // rfind at position 0 is a starts-with test. "bytes=400-" and "bytes=400-499" both give 400; a
    // suffix range such as "bytes=-500" gives nothing, and the whole file is then served.
    if (header.rfind("bytes=", 0) != 0) return std::nullopt;
    std::size_t pos = 6, value = 0;
    if (pos >= header.size() || !std::isdigit(static_cast<unsigned char>(header[pos]))) return std::nullopt;
    while (pos < header.size() && std::isdigit(static_cast<unsigned char>(header[pos])))
        value = value * 10 + static_cast<std::size_t>(header[pos++] - '0');
    if (pos >= header.size() || header[pos] != '-') return std::nullopt;
    return value;
}

// Damages every 97th byte, starting with the first, and keeps the size, so only a content check
// can notice. The mask runs from 1 to 200 and is never zero, so those bytes do change: salt 7
// gives mask 8. An empty file becomes one byte, as there is nothing to flip. Equal salts give
// equal damage.
std::string altered(const std::string& bytes, std::uint64_t salt) {
    std::string out = bytes.empty() ? std::string("x") : bytes;
    const auto flip = static_cast<unsigned char>(1 + salt % 200);
    for (std::size_t k = 0; k < out.size(); k += 97)
        out[k] = static_cast<char>(static_cast<unsigned char>(out[k]) ^ flip);
    return out;
}
}  // namespace

// Whole seconds in UTC; the clock's epoch gives 1970-01-01T00:00:00Z.
std::string rfc3339(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

FakeFileHost::FakeFileHost() : FakeFileHost(Options{}) {}

FakeFileHost::FakeFileHost(Options options) : m_options(std::move(options)) {}

FakeFileHost::~FakeFileHost() {
    std::lock_guard lock(m_mutex);
    // Held requests wake at once instead of sitting out their bound, and with this flag set any
    // later wait returns immediately.
    m_closing = true;
    ++m_release_generation;
    m_released_cv.notify_all();
}

void FakeFileHost::mount(httplib::Server& server) {
    // The prefix becomes part of a regular expression, and the rest of the path, slashes included,
    // is the key into m_files. The handlers keep `this`, so the host must outlive the server's
    // requests.
    server.Get(m_options.prefix + "(.*)",
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server.Post(R"(/api/v1/games/([^/]+)/branches/([^/]+)/download-token)",
                [this](const httplib::Request& req, httplib::Response& res) { renew(req, res); });
}

void FakeFileHost::add_file(std::string path, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_files[std::move(path)] = std::move(bytes);
}

void FakeFileHost::set_fault(const std::string& path, FileFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[path] = fault;
    // Setting a fault again restarts its count, so `times` is measured from this call.
    m_fault_hits[path] = 0;
}

void FakeFileHost::clear_fault(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_faults.erase(path);
}

void FakeFileHost::allow_token(std::string token) {
    std::lock_guard lock(m_mutex);
    m_tokens.insert(std::move(token));
}

void FakeFileHost::release_stalls() {
    std::lock_guard lock(m_mutex);
    // A generation number rather than a flag: it frees the requests waiting now, and one that
    // stalls later waits for the next release without anything having to be reset.
    ++m_release_generation;
    m_released_cv.notify_all();
}

// True when released or closing, false when the bound ran out. The generation is read and the
// request counted under the same lock that the wait gives up, so a test that sees held() rise
// knows its next release_stalls() will reach that request.
bool FakeFileHost::wait_released(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    const auto generation = m_release_generation;
    ++m_held;
    const bool released =
        m_released_cv.wait_for(lock, bound, [&] { return m_closing || m_release_generation != generation; });
    --m_held;
    return released;
}

void FakeFileHost::set_stall_bound(std::chrono::milliseconds bound) {
    std::lock_guard lock(m_mutex);
    // Applies to waits that begin later; a running one keeps the bound it was given.
    m_options.stall_bound = bound;
}

std::chrono::milliseconds FakeFileHost::stall_bound() const {
    std::lock_guard lock(m_mutex);
    return m_options.stall_bound;
}

int FakeFileHost::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

std::vector<FileRequest> FakeFileHost::requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    std::vector<FileRequest> out;
    for (const auto& r : m_log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeFileHost::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_log.size();
}

void FakeFileHost::enter() {
    const int now = ++m_in_flight;
    int seen = m_max_in_flight.load();
    // Raises the recorded peak without a lock. A failed exchange reloads `seen`: if now is 3 and
    // another thread has just stored 4, the loop ends and 4 stays.
    while (now > seen && !m_max_in_flight.compare_exchange_weak(seen, now)) {}
}

void FakeFileHost::leave() { --m_in_flight; }

void FakeFileHost::renew(const httplib::Request&, httplib::Response& res) {
    const int n = ++m_renewals;
    const std::string token = "renewed-" + std::to_string(n);
    // Registered before the answer leaves, so the client can use the token at once. The expiry
    // below is only announced: serve() checks that a token is known, not its age.
    allow_token(token);
    nlohmann::json body{{"download_token", token},
                        {"expires_at", rfc3339(std::chrono::system_clock::now() + m_options.token_lifetime)}};
    res.set_content(body.dump(), "application/json");
}

void FakeFileHost::serve(const httplib::Request& req, httplib::Response& res) {
    // Must be matched by exactly one leave(): plain() calls it for whole answers, the releaser for
    // answers with a content provider.
    enter();
    // Ranges are answered here, byte for byte as a fault wants them, not by the library.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string path = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    FileRequest logged{path, req.get_header_value("Range"), req.get_header_value("Authorization"), 0};

    std::optional<std::string> file;
    FileFault fault;
    bool token_ok = true, token_present = !logged.authorization.empty();
    std::uint64_t salt = 0;
    {
        // Copies what the request needs, so that add_file() or set_fault() during a long transfer
        // does not alter an answer already under way.
        std::lock_guard lock(m_mutex);
        if (auto it = m_files.find(path); it != m_files.end()) file = it->second;
        if (auto it = m_faults.find(path); it != m_faults.end()) {
            auto& hits = m_fault_hits[path];
            // A negative `times` never wears out; with 2, the first two requests get the fault and
            // the third is served normally. The hit is counted before the token check, so a
            // refused request uses one up as well.
            if (it->second.times < 0 || hits < it->second.times) {
                fault = it->second;
                ++hits;
            }
        }
        if (m_options.require_token) {
            const std::string prefix = "Bearer ";
            token_ok = logged.authorization.rfind(prefix, 0) == 0 &&
                       m_tokens.contains(logged.authorization.substr(prefix.size()));
        }
        salt = ++m_varying;
    }
    // Takes the mutex itself, so it is called only after the snapshot's scope has ended.
    const auto finish = [&](int status) {
        logged.status = status;
        std::lock_guard lock(m_mutex);
        m_log.push_back(logged);
    };
    const auto plain = [&](int status, const std::string& body, const char* type) {
        res.status = status;
        res.set_content(body, type);
        finish(status);
        leave();
    };

    // No Authorization header at all gives 401; one that is malformed or holds an unknown token
    // gives 403.
    if (!token_ok) return plain(token_present ? 403 : 401, R"({"error":"download token refused"})", "application/json");
    if (!file) return plain(404, R"({"error":"not found"})", "application/json");
    using Kind = FileFault::Kind;
    if (fault.kind == Kind::Status) {
        if (!fault.retry_after.empty()) res.set_header("Retry-After", fault.retry_after);
        return plain(fault.status, "busy", "text/plain");
    }
    if (fault.kind == Kind::HtmlError)
        return plain(502, "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
    // Delays the status line and headers; the request then goes on normally, whether it was
    // released or timed out.
    if (fault.kind == Kind::SlowHead) wait_released(stall_bound());

    std::string content = *file;
    if (fault.kind == Kind::WrongBytesFixed) content = altered(*file, 7);
    if (fault.kind == Kind::WrongBytesVarying) content = altered(*file, salt);

    const auto start = range_start(logged.range);
    std::size_t offset = 0;
    int status = 200;
    if (start && fault.kind != Kind::IgnoreRange) {
        // A start equal to the size is already out of range, so a client resuming a complete file
        // gets 416, as does any range on an empty file.
        if (fault.kind == Kind::RangeNotSatisfiable || *start >= content.size()) {
            res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return plain(416, "", "text/plain");
        }
        offset = *start;
        status = 206;
        // The header below still announces the requested start. For a 1000-byte file, "bytes=400-"
        // and a fault of 100 bytes, it says 400-999 while the body begins at 300.
        if (fault.kind == Kind::WrongOffset) offset = offset > fault.bytes ? offset - fault.bytes : 0;
        res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(content.size() - 1) +
                                            "/" + std::to_string(content.size()));
    }
    std::string served = content.substr(offset);
    res.status = status;
    // Logged before the body is sent, so a transfer that is cut or stalls later still shows 200 or
    // 206.
    finish(status);

    // The library calls this when it lets go of the provider, successful or not, so the in-flight
    // count covers the sending of the body.
    const auto releaser = [this](bool) { leave(); };
    if (fault.kind == Kind::Endless) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, served, cap = fault.bytes](std::size_t off, httplib::DataSink& sink) {
                if (off >= cap) {
                    sink.done();
                    return true;
                }
                static const std::string filler(kPiece, 'x');
                const bool in_file = off < served.size();
                // The file's bytes come first and filler follows up to the cap. With 100000 bytes
                // served, the pieces are 65536, then 34464, then filler.
                const auto n = std::min(kPiece, (in_file ? served.size() : cap) - off);
                if (!sink.write(in_file ? served.data() + off : filler.data(), n)) return false;
                const std::uint64_t sent = off + n;
                // Keeps the furthest point reached by a single response, not a sum over responses.
                for (auto seen = m_endless_sent.load();
                     sent > seen && !m_endless_sent.compare_exchange_weak(seen, sent);) {}
                return true;
            },
            releaser);
        return;
    }
    if (fault.kind == Kind::NoContentLength) {
        // A chunked answer carries no Content-Length; the content itself is complete.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [served](std::size_t off, httplib::DataSink& sink) {
                if (off >= served.size()) {
                    sink.done();
                    return true;
                }
                const auto n = std::min(kPiece, served.size() - off);
                return sink.write(served.data() + off, n);
            },
            releaser);
        return;
    }
    // The full length is announced below, but these faults hold back what lies beyond `limit`:
    // with 600 bytes and a fault of 200, the client is promised 600 and gets 200. A fault size at
    // or above the length leaves the transfer whole.
    const std::size_t limit = (fault.kind == Kind::CutAfter || fault.kind == Kind::Stall || fault.kind == Kind::Trickle)
                                  ? std::min(fault.bytes, served.size())
                                  : served.size();
    const bool stall = fault.kind == Kind::Stall;
    const bool trickle = fault.kind == Kind::Trickle;
    res.set_content_provider(
        served.size(), "application/octet-stream",
        [this, served, limit, stall, trickle](std::size_t off, std::size_t length, httplib::DataSink& sink) {
            if (off >= limit) {
                // Past the limit, each release lets one more byte through; when no release comes
                // within the bound, the connection is closed.
                if (trickle && off < served.size() && wait_released(stall_bound())) {
                    ++m_trickled;
                    return sink.write(served.data() + off, 1);
                }
                // The result is ignored: released or timed out, a stalled transfer ends by
                // closing, never by resuming.
                if (stall) wait_released(stall_bound());
                return false;  // closes the connection before the announced length
            }
            // Stopping exactly at `limit` makes the next call start there and take the branch
            // above.
            const auto n = std::min({kPiece, length, limit - off});
            return sink.write(served.data() + off, n);
        },
        releaser);
}

}  // namespace tolvan::fake
