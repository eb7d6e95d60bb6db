/*
 * Asks the Adoptium service for the latest JDK builds of a Java major version and returns the
 * first package with a matching archive suffix. The request URL is built from a configurable base
 * and must pass the provider check before anything is sent; redirects go through a stricter policy
 * of their own. The body is gathered in memory, then decoded through nested records into assets.
 * Failures are reworded for this source on the way out, except a cancellation.
 */
#include "runtime/java/adoptium_source.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "download/download.hpp"

namespace tolvan::runtime::java {
namespace {

constexpr const char* log_target = "tolvan_launcher_lib::runtime::java";
constexpr std::string_view package_suffix = "tar.gz";

struct AdoptiumBinary {
    AdoptiumPackage package;
};
struct AdoptiumAsset {
    AdoptiumBinary binary;
};

Result<AdoptiumPackage> decode_package(const json::Value& v) {
    AdoptiumPackage p;
    json::Record r(v, "struct AdoptiumPackage");
    r.required("checksum", p.checksum).required("link", p.link).required("size", p.size);
    TRY(r.finish());
    return p;
}

Result<AdoptiumAsset> decode_asset(const json::Value& v) {
    AdoptiumAsset asset;
    json::Record r(v, "struct AdoptiumAsset");
    // Each level returns its own record's finish(), so a problem inside "package" can travel out
    // through "binary" to the asset.
    r.custom("binary", true, [&](const json::Value& b) -> Result<void> {
        json::Record rb(b, "struct AdoptiumBinary");
        rb.custom("package", true, [&](const json::Value& p) -> Result<void> {
            asset.binary.package = TRY(decode_package(p));
            return {};
        });
        return rb.finish();
    });
    TRY(r.finish());
    return asset;
}

Result<std::vector<AdoptiumAsset>> decode_assets(const json::Value& v) {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    std::vector<AdoptiumAsset> out;
    // One item that does not decode fails the whole list; no partial result is returned.
    for (const auto& item : v.items) out.push_back(TRY(decode_asset(item)));
    return out;
}

// The text of a failure, without the kind prefix of its display form.
std::string failure_text(const LauncherError& e) {
    // Callers put their own prefix, such as "adoptium: ", before this text, so a second one would
    // only be noise.
    if (const auto* t = e.as<errors::Transport>()) return t->failure.message;
    if (const auto* n = e.as<errors::Network>()) return n->text;
    if (const auto* j = e.as<errors::Json>()) return j->text;
    if (const auto* r = e.as<errors::Runtime>()) return r->text;
    return e.display();
}

}  // namespace

Result<void> check_provider_url(std::string_view url) {
    // The scheme prefix is 8 characters long, so a longer URL has at least one character after it.
    if (istarts_with_ascii(url, "https://") && url.size() > 8) return {};
    if (istarts_with_ascii(url, "http://")) {
        std::string_view authority = url.substr(7);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        std::string_view host = authority;
        if (host.starts_with("[")) {
            // An IPv6 host contains colons, so it is cut after its bracket: "[::1]:8080" gives
            // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the empty host is
            // refused.
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        // With user information before an "@", the text up to the first colon need not be the
        // host, so such a URL is refused.
        if (authority.find('@') == std::string_view::npos &&
            (host == "127.0.0.1" || host == "localhost" || host == "[::1]"))
            return {};
    }
    return fail(error::runtime("java provider URL must use https: " + std::string(url)));
}

net::RedirectPolicy provider_redirects() {
    net::RedirectPolicy policy;
    policy.max_redirects = 5;
    policy.allow = [](const std::string& target) -> Result<void> {
        if (download::https_host(target)) return {};
        return fail(error::network("java provider redirect refused: not https: " + log::escape_control(target)));
    };
    policy.refused = [] { return error::network("java provider: too many redirects or a redirect without target"); };
    return policy;
}

Result<AdoptiumPackage> adoptium_latest_package(net::HttpClient& client, std::string_view base_url,
                                                const HostPlatform& host, std::uint32_t major, std::stop_token stop) {
    // Trailing slashes are dropped because the format below adds its own before "v3".
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url =
        fmt::format("{}/v3/assets/latest/{}/hotspot?os={}&architecture={}&image_type=jdk&vendor=eclipse", base, major,
                    host.adoptium_os(), host.adoptium_arch());
    TRY(check_provider_url(url));

    net::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.target = TransportTarget::JavaProvider;
    // 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB; it bounds the body kept in memory.
    request.max_body = 16ull << 20;
    std::string body;
    net::BodySink sink;
    sink.on_data = [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
    };
    auto response = net::send_following(client, std::move(request), sink, provider_redirects(), stop);
    if (!response) {
        // Passed on unchanged so that the caller can tell a stop request from a network failure.
        if (response.error().is<errors::Cancelled>()) return fail(std::move(response.error()));
        return fail(error::network("adoptium: " + failure_text(response.error())));
    }
    if (response->status < 200 || response->status > 299) {
        // The same code goes into the log line and the returned error, so a user's report can be
        // matched to the log.
        const std::string trace = error::support_code();
        log::warn(
            log_target, "jvm_pool: adoptium refuse la requête",
            {{"trace", trace}, {"url", log::escape_control(url)}, {"status", response->status}, {"major", major}});
        return fail(errors::Http{std::nullopt, trace, response->status, std::nullopt});
    }
    auto assets = json::read<std::vector<AdoptiumAsset>>(body, decode_assets);
    if (!assets) return fail(error::network("adoptium parse: " + failure_text(assets.error())));
    for (auto& asset : *assets) {
        // The answer's order decides between several matches. An empty list, or one without this
        // suffix, falls through to the error below.
        if (asset.binary.package.link.ends_with(package_suffix)) return std::move(asset.binary.package);
    }
    return fail(error::runtime(fmt::format("no Adoptium {} build for major {} on {} {}", package_suffix, major,
                                           host.adoptium_os(), host.adoptium_arch())));
}

}  // namespace tolvan::runtime::java
