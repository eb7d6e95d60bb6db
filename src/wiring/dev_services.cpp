/*
 * Picks at compile time between demo and built-in backend trust, and reads the demo's sign-in page
 * and legacy folder from the environment. TOLVAN_DEV and TOLVAN_DEV_PKI are tested separately, so
 * the environment overrides and the demo certificates switch on independently.
 */
#include "wiring/dev_services.hpp"

#include <cstdlib>

#include "config/build_settings.hpp"

#ifdef TOLVAN_DEV_PKI
#include "test_pki/test_pki.hpp"
#endif

namespace tolvan::wiring {
namespace {

// Keeps the non-empty parts, so "a,,b," gives {a, b}; spaces are not trimmed. With TOLVAN_DEV_PKI
// nothing calls it, hence maybe_unused.
[[maybe_unused]] std::vector<std::string> split_pins(std::string_view text) {
    std::vector<std::string> pins;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto pin = text.substr(0, comma);
        if (!pin.empty()) pins.emplace_back(pin);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pins;
}

}  // namespace

void apply_dev_overrides(config::ServiceSettings&, config::LauncherConfig& config) {
#ifdef TOLVAN_DEV
    if (const char* browser = std::getenv("TOLVAN_DEV_BROWSER"); browser && *browser)
        config.authorize_url = std::string(browser) + "/oauth/authorize";
#else
    (void)config;
#endif
}

std::optional<std::filesystem::path> dev_legacy_root() {
#ifdef TOLVAN_DEV
    if (const char* root = std::getenv("TOLVAN_DEV_LEGACY_ROOT");
        root && *root && std::filesystem::path(root).is_absolute())
        return std::filesystem::path(root);
#endif
    return std::nullopt;
}

std::vector<net::PinnedHost> service_pins(const config::ServiceSettings& services) {
    std::vector<std::string> pins;
#ifdef TOLVAN_DEV_PKI
    pins = {test_pki::trusted().leaf.spki_pin, test_pki::trusted().intermediate.spki_pin};
#else
    pins = split_pins(config::build::kSpkiPins);
#endif
    // Without pins the result has no host entries, rather than two hosts with empty pin lists.
    if (pins.empty()) return {};
    return {{services.service_host, pins}, {services.download_host, pins}};
}

std::string extra_ca_pem() {
#ifdef TOLVAN_DEV_PKI
    return test_pki::trusted().root.cert_pem;
#else
    return {};
#endif
}

}  // namespace tolvan::wiring
