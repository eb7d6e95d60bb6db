/*
 * Keeps a download token fresh and decides which URLs may receive it. Construction works out once
 * whether addresses under the base URL qualify; absolute URLs are checked against the host list on
 * each call. Reading the token goes through an immutable snapshot that a renewal replaces whole,
 * so a reader holding the old one is undisturbed. Renewals run one at a time under a separate
 * lock, which leaves snapshots readable while a request is under way.
 */
#include <charconv>

#include "core/json.hpp"
#include "core/log.hpp"
#include "download/download.hpp"

namespace tolvan::download {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::download";
constexpr std::int64_t kRenewMargin = 60'000;
// Fifteen minutes, assumed when a renewal's answer carries an expiry that does not parse.
constexpr std::int64_t kFallbackLifetime = 900'000;

std::int64_t unix_ms(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> https_host(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!istarts_with_ascii(url, scheme)) return std::nullopt;
    const bool no_authority =
        url.size() == scheme.size() || std::string_view("/?#").find(url[scheme.size()]) != std::string_view::npos;
    bool with_user = false;
    auto host = url_host(url, &with_user);
    if (no_authority || with_user) return std::nullopt;
    return host;
}

Result<RenewResponse> parse_renew_response(std::string_view body) {
    return json::read<RenewResponse>(body, [](const json::Value& v) -> Result<RenewResponse> {
        RenewResponse out;
        json::Record r(v, "struct RenewResponse", json::ArrayForm::Accepted);
        r.required("download_token", out.download_token).required("expires_at", out.expires_at);
        TRY(r.finish());
        return out;
    });
}

std::string renew_path(std::string_view url) {
    const auto pos = url.find("/api/v1/");
    return std::string(pos == std::string_view::npos ? url : url.substr(pos));
}

bool is_absolute_url(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

std::string join_url(std::string_view base, std::string_view path) {
    if (is_absolute_url(path)) return std::string(path);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

void bearer_header(net::Request& request, std::string_view token) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

Downloader::Downloader(std::shared_ptr<net::HttpClient> http, RenewRequest renew, std::string base_url,
                       std::string token, std::string_view expires_at, std::string renew_url, Clock& clock,
                       DownloaderSettings settings)
    : m_http(std::move(http)),
      m_renew(std::move(renew)),
      m_base_url(std::move(base_url)),
      m_renew_url(std::move(renew_url)),
      m_clock(clock),
      m_settings(std::move(settings)),
      m_token(std::make_shared<TokenCell>()),
      m_renewal_lock(std::make_shared<std::mutex>()),
      m_contentions(std::make_shared<std::atomic<std::uint64_t>>(0)),
      m_hash_cache(std::make_shared<HashCache>()),
      m_observer(std::make_shared<ObserverSlot>()),
      m_spare_buffers(std::make_shared<SpareBuffers>()),
      m_writeback(std::make_shared<platform::CompletedWriteback>()) {
    // https_host returns lower-case hosts and the later comparison is exact, so this must precede
    // the token_allowed_for call below.
    for (auto& host : m_settings.token_hosts) host = ascii_lower(host);
    m_relative_token_allowed = token_allowed_for(join_url(m_base_url, ""));
    m_token->store(std::make_shared<const DownloadToken>(
        DownloadToken{std::move(token), parse_rfc3339_ms(expires_at).value_or(0)}));
}

Result<std::string> Downloader::current_token() {
    auto current = m_token->load();
    if (current->token.empty()) return current->token;
    // A token expiring at 1,000,000 ms is still handed out at 940,000 and goes to renewal from
    // 940,001 on.
    if (current->expires_at_ms - unix_ms(m_clock) >= kRenewMargin) return current->token;

    // The try-lock serves only to count and log contention; a caller that misses it then waits for
    // the same lock.
    std::unique_lock lock(*m_renewal_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        const auto contended = ++*m_contentions;
        log::debug(kTarget, "download token refresh contended — another caller is refreshing",
                   {{"contentions", contended}});
        lock.lock();
    }
    // Read again under the lock: whoever held it before may have stored a fresh token, and without
    // this look each waiting caller would send its own renewal.
    current = m_token->load();
    const auto now = unix_ms(m_clock);
    if (current->expires_at_ms - now >= kRenewMargin) return current->token;

    const auto path = renew_path(m_renew_url);
    log::info(kTarget, "download token expiring, refreshing", {{"renew_path", path}});
    if (!m_renew) return fail(error::internal("no download token renewal configured"));
    auto body = m_renew(path);
    // Returning before the store keeps the old token in place, so the next caller tries the
    // renewal again.
    if (!body) return fail(std::move(body.error()));
    auto answer = parse_renew_response(*body);
    if (!answer) return fail(std::move(answer.error()));
    // `now` was taken before the request, so the assumed lifetime also covers the time the request
    // took.
    const auto expiry = parse_rfc3339_ms(answer->expires_at).value_or(now + kFallbackLifetime);
    m_token->store(std::make_shared<const DownloadToken>(DownloadToken{answer->download_token, expiry}));
    return answer->download_token;
}

std::string Downloader::token_snapshot() const { return m_token->load()->token; }

bool Downloader::token_allowed_for(std::string_view url) const {
    const auto host = https_host(url);
    if (!host) return false;
    // Whole host names must match: an entry "example.com" does not admit "cdn.example.com", and an
    // empty list admits nothing.
    for (const auto& allowed : m_settings.token_hosts)
        if (allowed == *host) return true;
    return false;
}

bool Downloader::token_allowed_for_joined(std::string_view path, std::string_view url) const {
    // A path under the base URL has the base's authority: join_url adds a
    // "/" after the base's own, so the host is the base's whatever the path.
    if (!is_absolute_url(path)) return m_relative_token_allowed;
    return token_allowed_for(url);
}

void Downloader::set_activity_observer(std::optional<ActivityObserver> observer) {
    std::lock_guard lock(m_observer->mutex);
    if (observer) m_observer->observer = std::make_shared<const ActivityObserver>(std::move(*observer));
    else m_observer->observer.reset();
}

// The returned pointer shares ownership, so an observer stays alive for its holder even after
// set_activity_observer replaces or clears it.
std::shared_ptr<const ActivityObserver> Downloader::activity_observer() const {
    std::lock_guard lock(m_observer->mutex);
    return m_observer->observer;
}

}  // namespace tolvan::download
