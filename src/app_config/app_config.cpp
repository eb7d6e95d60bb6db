/*
 * Builds the application's fixed descriptions from build settings. The window record, hosts,
 * policy and icon are each made on first use and kept for the life of the process, so the returned
 * references stay valid. The policy, description and updater address all take their host names
 * from the same record; the last two are formatted anew on each call.
 */
#include "app_config/app_config.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/build_settings.hpp"

namespace tolvan::app_config {

const WindowRecord& main_window() {
    static const WindowRecord record = [] {
        WindowRecord r;
#ifdef TOLVAN_DEV
        r.devtools = true;
#endif
        return r;
    }();
    return record;
}

const Hosts& hosts() {
    using namespace config::build;
    // The values are matched to the members of Hosts by position. All are strings, so swapping two
    // would still compile and send a host to the wrong policy directive.
    static const Hosts value{
        kServiceHost, kDownloadHost, kCdnHost, kFontStyleHost, kFontFileHost, kVideoHost, kVideoNoCookieHost,
    };
    return value;
}

const std::string& content_security_policy() {
    static const std::string policy = [] {
        const Hosts& h = hosts();
        // Placeholders are filled in order, so a new host needs its argument at the same place.
        // The service host is passed twice, for its https and wss sources.
        return fmt::format(
            "default-src 'self'; "
            "img-src 'self' tolvan-image: data: blob: asset: http://asset.localhost; "
            "style-src 'self' 'unsafe-inline' https://{}; "
            "font-src 'self' https://{}; "
            "connect-src 'self' ipc: http://ipc.localhost https://{} https://{} wss://{} https://{}; "
            "frame-src 'self' https://{} https://{}",
            h.font_style, h.font_files, h.service, h.download, h.service, h.cdn, h.video, h.video_nocookie);
    }();
    return policy;
}

std::string description() { return fmt::format("{} \u2014 multi-game launcher for {}", product_name, hosts().service); }

std::string updater_endpoint() {
    // Formatting halves doubled braces: {{{{target}}}} comes out as {{target}}, left for later
    // substitution. Only the single {} receives the host.
    return fmt::format(
        "https://{}/api/v1/launcher/releases/latest?platform={{{{target}}}}&arch={{{{arch}}}}"
        "&current_version={{{{current_version}}}}",
        hosts().service);
}

const std::array<std::uint8_t, icon_size * icon_size * 4>& default_window_icon() {
    // A ring with a soft edge: opaque, transparent and partly transparent pixels.
    static const auto icon = [] {
        std::array<std::uint8_t, icon_size * icon_size * 4> px{};
        const double centre = (icon_size - 1) / 2.0;
        for (int y = 0; y < icon_size; ++y) {
            for (int x = 0; x < icon_size; ++x) {
                const double d = std::hypot(x - centre, y - centre);
                // The value is 1 at distance 11 from the centre and falls to 0 four pixels to
                // either side. The factor 1.6 below keeps about 1.5 pixels each way fully opaque;
                // at three pixels, 0.25 * 1.6 = 0.4 gives alpha 102.
                const double ring = 1.0 - std::min(1.0, std::abs(d - 11.0) / 4.0);
                const auto i = static_cast<std::size_t>((y * icon_size + x) * 4);
                // Only the fourth byte of each pixel is written; the colour bytes keep the zeros
                // from the initialisation, which makes the ring black.
                px[i + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(ring * 1.6, 0.0, 1.0) * 255));
            }
        }
        return px;
    }();
    return icon;
}

}  // namespace tolvan::app_config
