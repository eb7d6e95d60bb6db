// The launcher's settings read from text: the demo backend's address
// (TOLVAN_DEV_BACKEND), the scope and tenant-channel settings, and the log
// filter (TOLVAN_LOG). What is accepted reads back the same once written in
// its plain form; an address names a literal IP and a port 1-65535 only;
// a filter that admits a level admits every less verbose one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/launcher_config.hpp"
#include "core/log.hpp"
#include "fuzz/driver/fuzz_check.hpp"

namespace {

using namespace tolvan;

// The six characters are compared directly, so the result doesn't depend on the locale and a char
// with a negative value is fine, which std::isspace doesn't promise.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void backend_address(std::string_view text) {
    const auto address = config::parse_backend_address(text);
    if (!address) return;
    // Checked first because front() below is undefined on an empty string.
    FUZZ_CHECK(!address->ip.empty(), "an accepted address has no IP");
    FUZZ_CHECK(address->ip.find('\0') == std::string::npos, "an accepted address holds a NUL");
    for (const char c : address->ip)
        FUZZ_CHECK(!is_space(c) && c != ',' && c != '/' && c != '@', "an accepted address holds a separator");
    // A bare IP with ':' would be ambiguous once a port is appended: "::1" with port 80 would be
    // written "::1:80". So such an IP has to keep its brackets in the parsed value.
    if (address->ip.front() != '[')
        FUZZ_CHECK(address->ip.find(':') == std::string::npos, "an unbracketed IP holds ':'");
    if (address->port) FUZZ_CHECK(*address->port > 0, "an accepted port is 0");
    const std::string written = address->ip + (address->port ? ":" + std::to_string(*address->port) : "");
    const auto again = config::parse_backend_address(written);
    FUZZ_CHECK(again && again->ip == address->ip && again->port == address->port,
               "an accepted address does not read back the same");
}

void scopes(std::string_view text) {
    const auto parsed = config::parse_scopes(text);
    std::string written;
    for (const auto& scope : parsed) {
        FUZZ_CHECK(!scope.empty(), "an empty scope");
        for (const char c : scope) FUZZ_CHECK(!is_space(c), "a scope holds white space");
        // The separator goes in front of each scope but the first, so "a" and "b" give "a b". No
        // scopes at all give an empty text, which must parse back to no scopes.
        written += (written.empty() ? "" : " ") + scope;
    }
    FUZZ_CHECK(config::parse_scopes(written) == parsed, "scopes do not read back the same");
}

void tenant_channels(std::string_view text) {
    const auto parsed = config::parse_tenant_channels(text);
    std::string written;
    for (const auto& [tenant, channel] : parsed) {
        FUZZ_CHECK(!tenant.empty() && !channel.empty(), "an empty tenant or channel");
        for (const std::string* side : {&tenant, &channel}) {
            // Either separator inside a side would move the split when the written text is parsed
            // again.
            FUZZ_CHECK(side->find(',') == std::string::npos && side->find(':') == std::string::npos,
                       "a tenant or channel holds a separator");
            FUZZ_CHECK(!is_space(side->front()) && !is_space(side->back()), "a tenant or channel is not trimmed");
        }
        // Pairs are written as "a:b, c:d". The space after the comma reads back the same only if
        // the parser trims each side.
        written += (written.empty() ? "" : ", ") + tenant + ":" + channel;
    }
    FUZZ_CHECK(config::parse_tenant_channels(written) == parsed, "tenant channels do not read back the same");
}

void log_filter(std::string_view text) {
    const auto filter = log::Filter::parse(text);
    if (!filter) return;
    // Ordered from least to most verbose: the loop below compares neighbours, which is enough to
    // cover the whole chain.
    const log::Level levels[] = {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                                 log::Level::Trace};
    // Targets named in the input (between separators) and a few fixed ones.
    std::vector<std::string_view> targets = {"", "tolvan", "tolvan::net", "tolvan_launcher_lib", "other"};
    std::size_t start = 0;
    // The end of the text closes the last piece, and is tested first so that text[k] isn't read
    // there. "a=debug,b" adds "a", "debug" and "b". With five fixed targets, the cap leaves room
    // for eleven pieces.
    for (std::size_t k = 0; k <= text.size() && targets.size() < 16; ++k)
        if (k == text.size() || text[k] == ',' || text[k] == '=') {
            targets.push_back(text.substr(start, k - start));
            start = k + 1;
        }
    for (const auto target : targets)
        for (std::size_t k = 1; k < std::size(levels); ++k)
            if (filter->admits(levels[k], target))
                FUZZ_CHECK(filter->admits(levels[k - 1], target), "a filter admits a level but not a less verbose one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // No byte is set aside to pick a parser: all four get the whole input, the empty one included.
    backend_address(text);
    scopes(text);
    tenant_channels(text);
    log_filter(text);
    return 0;
}
