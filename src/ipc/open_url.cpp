#include "ipc/open_url.hpp"

#include <cstring>

#include "core/log.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kIpcTarget = "tolvan_launcher_lib::ipc";
constexpr std::string_view kAllowed[] = {"http://", "https://", "mailto:", "ms-settings:", "x-apple.systempreferences:"};

// Unicode white space at the front, as UTF-8.
std::size_t leading_space(std::string_view s) {
    static constexpr std::string_view kMultiByte[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        bool matched = false;
        for (auto ws : kMultiByte) {
            if (s.substr(i).starts_with(ws)) {
                i += ws.size();
                matched = true;
                break;
            }
        }
        if (!matched) break;
    }
    return i;
}

}  // namespace

bool url_scheme_allowed(std::string_view url) {
    std::string copy(url.substr(leading_space(url)));
    for (char& c : copy)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto prefix : kAllowed)
        if (std::string_view(copy).starts_with(prefix)) return true;
    return false;
}

Result<void> open_url(platform::UrlOpener& opener, const std::string& url) {
    if (!url_scheme_allowed(url)) {
        log::warn(kIpcTarget, "open_url: sch\u00e9ma refus\u00e9 (seuls http(s), mailto et les r\u00e9glages syst\u00e8me passent)",
                  {{"len", url.size()}});
        return fail(error::internal("open_url: sch\u00e9ma d'URL refus\u00e9"));
    }
    auto started = opener.open(url);
    if (!started) {
        const auto* io = started.error().as<errors::Io>();
        const std::string reason =
            io && io->failure.os_error ? std::strerror(*io->failure.os_error) : started.error().display();
        return fail(error::internal("xdg-open: " + reason));
    }
    return {};
}

}  // namespace tolvan::ipc
