/*
 * Vets a link and, if it passes, hands it to the desktop's opener. Both public entry points go
 * through one helper, so the same check runs whether or not the caller waits for the handler. The
 * check scans the bytes for white space at the ends and for control characters, then compares the
 * scheme prefix; a link that fails never reaches the opener.
 */
#include "ipc/open_url.hpp"

#include <cstring>
#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::ipc {
namespace {

constexpr std::string_view kIpcTarget = "tolvan_launcher_lib::ipc";
constexpr std::string_view kAllowed[] = {"http://", "https://",
                                         "mailto:", "ms-settings:", "x-apple.systempreferences:"};

// Unicode white space at the front, as UTF-8.
std::size_t leading_space(std::string_view s) {
    static constexpr std::string_view kMultiByte[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    // The result is a count of bytes, not characters: a no-break space (c2 a0) followed by "x"
    // gives 2. Zero means the text does not start with white space.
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

// Unicode white space at the end, as UTF-8.
bool trailing_space(std::string_view s) {
    if (s.empty()) return false;
    const char last = s.back();
    if (last == ' ' || (last >= '\t' && last <= '\r')) return true;
    // The longest entries in the table take three bytes, so trying the last three start positions
    // is enough. For "a" followed by U+00A0, the suffix at index 1 is two bytes long and all white
    // space, so the answer is true.
    std::size_t start = s.size() >= 3 ? s.size() - 3 : 0;
    for (std::size_t i = start; i < s.size(); ++i)
        if (leading_space(s.substr(i)) == s.size() - i) return true;
    return false;
}

// A control character (C0, DEL, or C1 as UTF-8) anywhere: xdg-open and the
// handlers behind it would read a newline or an escape as part of the link.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare as below 0x20, and every link
        // with an accented letter would be refused.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // C1 characters are c2 80 to c2 9f in UTF-8, so U+0085 is caught here while U+00A0 (c2 a0)
        // is not.
        if (c == 0xc2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace

bool url_scheme_allowed(std::string_view url) {
    if (leading_space(url) != 0 || trailing_space(url) || has_control(url)) return false;
    for (auto prefix : kAllowed)
        if (istarts_with_ascii(url, prefix)) return true;
    return false;
}

namespace {

Result<void> open_allowed(platform::UrlOpener& opener, const std::string& url,
                          std::optional<std::chrono::milliseconds> wait) {
    if (!url_scheme_allowed(url)) {
        log::warn(kIpcTarget,
                  "open_url: sch\u00e9ma refus\u00e9 (seuls http(s), mailto et les r\u00e9glages syst\u00e8me passent)",
                  {{"len", url.size()}});
        return fail(error::internal("open_url: sch\u00e9ma d'URL refus\u00e9"));
    }
    auto started = wait ? opener.open_and_wait(url, *wait) : opener.open(url);
    if (!started) {
        const auto* io = started.error().as<errors::Io>();
        // Only an I/O failure is reworded as an xdg-open message; other errors from the opener
        // pass through unchanged.
        if (!io) return fail(std::move(started.error()));
        const std::string reason =
            io->failure.os_error ? std::strerror(*io->failure.os_error) : started.error().display();
        return fail(error::internal("xdg-open: " + reason));
    }
    return {};
}

}  // namespace

Result<void> open_url(platform::UrlOpener& opener, const std::string& url) {
    return open_allowed(opener, url, std::nullopt);
}

Result<void> open_url_and_wait(platform::UrlOpener& opener, const std::string& url, std::chrono::milliseconds limit) {
    return open_allowed(opener, url, limit);
}

}  // namespace tolvan::ipc
