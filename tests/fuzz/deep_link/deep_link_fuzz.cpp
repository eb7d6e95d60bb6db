// Links of the launcher's scheme on any bytes, as a second launcher process
// hands them over (its command line) and as the deep-link event delivers them
// (a JSON array of texts, one per input line). The first byte picks the road;
// with its high bit set the input is instead the hand-over message a second
// process sends over the single-instance socket, read and then handled.
// Nothing may crash, and every event sent to the page serialises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deep_link.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless_shell.hpp"

namespace {

using namespace tolvan;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto lines = lines_of(text);

    shell::HeadlessShell shell;
    // What the page receives is JSON text: an event that does not serialise
    // would end the program.
    shell.set_event_observer([](std::string_view event, const shell::Json& payload) {
        (void)shell::Json(std::string(event)).dump(-1, ' ', true);
        (void)payload.dump(-1, ' ', true);
    });
    app::DeepLinkHandler handler(shell);
    std::size_t exchanges = 0;
    // With and without sign-in wired (a build without it answers an error event).
    if (data[0] & 0x40) handler.set_oauth_callback([&](std::string, std::string) { ++exchanges; });

    if (data[0] & 0x80) {
        if (auto second = platform::read_hand_over(text)) handler.on_second_instance(second->argv);
        shell.drain();
        return 0;
    }
    switch (data[0] % 3) {
        case 0:
            for (const auto& line : lines) handler.on_second_instance({"tolvan-launcher", line});
            break;
        case 1: {
            nlohmann::json urls = nlohmann::json::array();
            for (const auto& line : lines) urls.push_back(line);
            handler.handle_event(urls);
            break;
        }
        default:
            for (const auto& line : lines) {
                if (auto url = app::parse_url(line)) {
                    (void)url->without_query();
                    for (const auto& [key, value] : app::query_pairs(url->query.value_or(""))) {
                        (void)app::is_join_token_invalid(value);
                        (void)app::auth_error_text(value);
                    }
                }
            }
            break;
    }
    shell.drain();
    (void)exchanges;
    return 0;
}
