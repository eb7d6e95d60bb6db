#pragma once

// The one HTTP client of the program, over libcurl with OpenSSL. Blocking calls
// on the calling thread; connections are reused across threads. Every request
// has a deadline; failures below HTTP come back as LauncherError::Transport,
// classified for the request's peer. HTTP error statuses are NOT failures here:
// callers read Response::status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tolvan::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with this name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Retry-After as whole seconds: visible ASCII or tabs only, then, with ASCII
// white space trimmed, decimal digits after one optional "+" that fit 64 bits
// (an HTTP date is not read). None when absent or anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
std::optional<std::uint64_t> retry_after(const Headers& headers);

// The slowest a body may come: counted window after window from the
// response head, a window that brings fewer than `bytes` fails the request as
// "stalled". A host that trickles a byte now and then never lets the stall
// deadline pass; this does not let it hold the caller for ever.
struct SpeedFloor {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds window{0};  // zero: no floor
};

// How a failure by the speed floor's window begins, for callers that name
// their deadlines in their own words.
inline constexpr std::string_view kBelowSpeedFloor = "transfer below its speed floor";

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    TransportTarget target = TransportTarget::ServiceHost;
    // Whole-request deadline; zero means none (then stall_timeout must be set).
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{15'000};
    // No response head within this time: the request fails as "slow" (zero: none).
    std::chrono::milliseconds head_timeout{0};
    // No body byte for this long: the request fails as "stalled" (zero: none).
    std::chrono::milliseconds stall_timeout{0};
    SpeedFloor speed_floor;
    // Redirects are followed only when asked; credentials set in `headers` are
    // dropped when a redirect leaves the original host.
    bool follow_redirects = false;
    // Bodies above this size fail the request (Runtime error "response too large").
    std::uint64_t max_body = 64ull * 1024 * 1024;
    // Set: the URL's host is reached only at these numeric addresses, which
    // the caller has checked. Its name resolves to them alone (CURLOPT_RESOLVE,
    // so a second lookup cannot answer otherwise), no proxy is used, and a
    // connection to any other address fails before it is opened.
    std::vector<std::string> connect_only;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;       // empty when streamed to a sink
    std::string final_url;  // after redirects
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Receives a streamed body. on_head runs once the status and headers are known
// (returning a failure aborts the transfer with that failure); on_data gets
// each chunk in order (a failure aborts likewise).
struct BodySink {
    std::function<Result<void>(std::uint16_t status, const Headers& headers)> on_head;
    std::function<Result<void>(std::string_view chunk)> on_data;
};

// A host whose TLS certificates must carry one of these SubjectPublicKeyInfo
// SHA-256 pins (base64), on the leaf or on any presented intermediate, after
// standard validation. A mismatch fails with a TLS cause "tls pin mismatch ...",
// which classifies as "intercepted".
struct PinnedHost {
    std::string host;
    std::vector<std::string> spki_sha256_base64;
};

struct ClientConfig {
    std::string user_agent;
    std::vector<PinnedHost> pins;
    // Extra trusted roots in PEM (the demo and test CA); empty: the system store only.
    std::string extra_ca_pem;
    // "host:port:address" entries (CURLOPT_RESOLVE), for tests and the demo.
    std::vector<std::string> resolve;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends and buffers the body (up to Request::max_body).
    [[nodiscard]] virtual Result<Response> send(const Request& request, std::stop_token stop = {}) = 0;
    // Sends and streams the body to `sink`. A stop request aborts with Cancelled.
    [[nodiscard]] virtual Result<Response> send_streaming(const Request& request, BodySink& sink,
                                                          std::stop_token stop = {}) = 0;
    // Closes the connections kept open for later requests, and frees what
    // each holds (its receive buffer, its TLS state), after a burst of many
    // transfers at once (an install) that later requests will not need.
    // Transfers in progress are not touched. A client that keeps nothing
    // does nothing.
    virtual void close_idle_connections() {}
};

// The libcurl implementation. Fails when the TLS set-up cannot be built.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_curl_client(ClientConfig config, Clock& clock);

}  // namespace tolvan::net
