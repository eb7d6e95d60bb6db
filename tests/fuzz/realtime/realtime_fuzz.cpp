// What the realtime session reads from outside, on any bytes: a server frame
// (the envelope, then its data text read strictly and serialised for the page
// and the log, the socket id of connection_established), an authorisation
// answer whose token goes back into a subscribe frame, and the configuration
// answer with the websocket address built from it. Nothing may throw, and a
// subscribe frame built from outside texts is JSON that carries them unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "realtime/realtime.hpp"

namespace {

using namespace tolvan;

// The data member of a frame: JSON in a string, read strictly as the session does.
void read_data_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return;
    (void)value->to_nlohmann().dump();
}

void check_subscribe(std::string_view auth, std::string_view channel) {
    const auto frame = nlohmann::json::parse(realtime::private_subscribe_frame(auth, channel), nullptr, false);
    FUZZ_CHECK(!frame.is_discarded(), "a private subscribe frame is not JSON");
    FUZZ_CHECK(frame["data"]["auth"] == auth && frame["data"]["channel"] == channel,
               "a private subscribe frame changed its texts");
    const auto open = nlohmann::json::parse(realtime::public_subscribe_frame(channel), nullptr, false);
    FUZZ_CHECK(!open.is_discarded() && open["data"]["channel"] == channel,
               "a public subscribe frame changed its channel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto envelope = realtime::parse_envelope(text)) {
        if (envelope->data) {
            read_data_text(*envelope->data);
            if (envelope->event == "pusher:connection_established")
                if (auto parsed = json::parse(*envelope->data))
                    if (auto id = realtime::socket_id_from(nlohmann::json(parsed->to_nlohmann())))
                        (void)realtime::form_encode(*id);
        }
    }

    if (auto reply = json::parse(text))
        if (auto auth = realtime::auth_from_reply(nlohmann::json(reply->to_nlohmann())))
            check_subscribe(*auth, "private-user.1");

    if (auto config = realtime::read_config_text(text)) {
        const auto url = realtime::websocket_url(*config, "1.0.0");
        (void)url.text();
        check_subscribe("key:signature", config->channels.user);
    }
    return 0;
}
