// What the service answers, on any bytes: the status line, headers and body of
// an answer go through the answer readers (JSON bodies, error bodies and their
// codes, the outdated and permission refusals, Retry-After), the Date header
// through the clock-skew measurement, and every header value through the date
// readers; a body is also read as a download-token renewal. Input: "<status>\n<name>: <value>\n...\n\n<body>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/clock_skew.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/error_json.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "fuzz/driver/fuzz_check.hpp"

namespace {

using namespace tolvan;

net::Response read_answer(std::string_view text) {
    net::Response response;
    const auto head_end = text.find("\n\n");
    std::string_view head = text.substr(0, head_end);
    response.body = head_end == std::string_view::npos ? std::string() : std::string(text.substr(head_end + 2));
    const auto first = head.find('\n');
    const std::string_view status = head.substr(0, first);
    unsigned value = 0;
    for (char c : status.substr(0, 3))
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned>(c - '0');
    response.status = static_cast<std::uint16_t>(value);
    // The release routes have refusals of their own.
    response.final_url = value % 2 ? "https://api.tolvan.example/api/v1/branches/vellmoor/stable/latest"
                                   : "https://api.tolvan.example/api/v1/me";
    head = first == std::string_view::npos ? std::string_view() : head.substr(first + 1);
    while (!head.empty()) {
        const auto end = head.find('\n');
        const std::string_view line = head.substr(0, end);
        const auto colon = line.find(':');
        std::string_view v = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    }
    return response;
}

void payload_of(const LauncherError& error) {
    (void)error.display();
    (void)error::serialize(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const net::Response response = read_answer(std::string_view(reinterpret_cast<const char*>(data), size));

    if (auto json = api::parse_json_response(response); !json) payload_of(json.error());
    (void)api::finish_raw_response(response).to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)net::retry_after(response.headers);
    (void)api::error_code_of(response.body);
    (void)api::is_non_token_401(response.body);
    (void)api::outdated_kind(response.status, response.body);
    (void)api::is_missing_launcher_permission(response.status, response.body);
    if (auto outdated = api::outdated_401(response)) payload_of(*outdated);
    payload_of(api::non_token_401_error(response.body, "/api/v1/me"));
    (void)tolvan::utf8_prefix(tolvan::lossy_utf8(response.body), 200);
    if (auto renewal = download::parse_renew_response(response.body))
        (void)tolvan::parse_rfc3339_ms(renewal->expires_at);

    ManualClock clock;
    api::clock_skew::ClockSkewState skew(clock);
    skew.observe_response(response.headers);
    (void)api::clock_skew::parse_date_header(response.headers);
    for (const auto& [name, value] : response.headers) {
        (void)net::parse_retry_after(value);
        (void)tolvan::parse_http_date_ms(value);
        (void)tolvan::parse_rfc3339_ms(value);
    }
    return 0;
}
