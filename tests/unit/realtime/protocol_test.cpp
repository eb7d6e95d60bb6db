/*
 * Checks the pure parts of the realtime client, with no socket opened. The settings answer is read
 * into a ReverbConfig, which gives the websocket URL; text from the server is then parsed as an
 * envelope, whose data yields a socket id or an error code that selects how to reconnect. Outgoing
 * frames and form bodies are compared byte for byte. The mailbox and the subscribe queue, which
 * hold events and frames between their two ends, are tested for their limits and for what happens
 * once they are closed.
 */
#include <gtest/gtest.h>

#include "realtime/realtime.hpp"
#include "realtime/websocket.hpp"

namespace tolvan::realtime {
namespace {

// Inserts port as raw JSON, so a case can pass -1, 443.5 or a quoted "443". The extra text follows
// the last member and must begin with its own comma.
std::string config_text(std::string_view port, std::string_view extra = "") {
    return std::string(R"({"key":"k","host":"rt.example","port":)") + std::string(port) +
           R"(,"scheme":"https","auth_endpoint":"/broadcasting/auth","channels":{"user":"private-user.7"})" +
           std::string(extra) + "}";
}

TEST(RealtimeConfig, ReadsTheAnswerWithOrWithoutItsEnvelope) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        const char* error_part;  // part of the Json error text when refused
    };
    // A port must be an integer from 0 to 65535: 65535 passes, while 65536, -1 and 443.5 are each
    // refused with their own wording. Unknown members are ignored, but a repeated known one is an
    // error. An envelope is recognised by its data member, and whatever stands beside it, such as
    // meta, is skipped.
    const Case cases[] = {
        {"bare object", config_text("443"), true, ""},
        {"data envelope", R"({"data":)" + config_text("8080") + R"(,"meta":1})", true, ""},
        {"driver present", config_text("443", R"(,"driver":"reverb")"), true, ""},
        {"unknown member", config_text("443", R"(,"cluster":"eu")"), true, ""},
        {"port 65535", config_text("65535"), true, ""},
        {"port 65536", config_text("65536"), false, "invalid value: integer `65536`, expected u16"},
        {"port -1", config_text("-1"), false, "invalid value: integer `-1`, expected u16"},
        {"port 443.5", config_text("443.5"), false, "invalid type: floating point `443.5`, expected u16"},
        {"port as text", config_text(R"("443")"), false, "invalid type: string \"443\", expected u16"},
        {"duplicate key", config_text("443", R"(,"key":"again")"), false, "duplicate field `key`"},
        {"no channels", R"({"key":"k","host":"h","port":1,"scheme":"http","auth_endpoint":"/a"})", false,
         "missing field `channels`"},
        {"no channels.user", R"({"key":"k","host":"h","port":1,"scheme":"http","auth_endpoint":"/a","channels":{}})",
         false, "missing field `user`"},
        {"host as number",
         R"({"key":"k","host":5,"port":1,"scheme":"http","auth_endpoint":"/a","channels":{"user":"u"}})", false,
         "invalid type: integer `5`, expected a string"},
        {"data is not an object", R"({"data":[1]})", false, "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_config_text(c.text);
        // The error is read only when there is one; calling error() on an accepted config would be
        // invalid.
        ASSERT_EQ(config.has_value(), c.accepted) << (config ? "" : config.error().display());
        if (!c.accepted) {
            EXPECT_TRUE(config.error().is<errors::Json>());
            // Looks for a part of the text, so details around it, such as a position, may change
            // freely.
            EXPECT_NE(config.error().display().find(c.error_part), std::string::npos) << config.error().display();
        }
    }
    // The loop checks acceptance alone; this checks that the values really come from inside the
    // envelope.
    auto wrapped = read_config_text(R"({"data":)" + config_text("8080") + "}");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->port, 8080);
    EXPECT_EQ(wrapped->driver, "");
    EXPECT_EQ(wrapped->channels.user, "private-user.7");
}

TEST(RealtimeUrl, SchemeDecidesTheWebsocketSchemeAndDefaultPort) {
    struct Case {
        const char* scheme;
        std::uint16_t port;
        const char* url;
    };
    // Only http, in either case, gives ws with default port 80. Everything else, even "ws" and
    // "httpx", gives wss with default port 443. The port is written only when it differs from the
    // default of the chosen scheme, so http on 443 keeps ":443" and https on 80 keeps ":80".
    const Case cases[] = {
        {"http", 80, "ws://rt.example/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"HTTP", 80, "ws://rt.example/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"http", 8080, "ws://rt.example:8080/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"http", 443, "ws://rt.example:443/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"https", 443, "wss://rt.example/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"ws", 443, "wss://rt.example/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"https", 80, "wss://rt.example:80/app/k?protocol=7&client=launcher&version=0.1.197"},
        {"httpx", 443, "wss://rt.example/app/k?protocol=7&client=launcher&version=0.1.197"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + ":" + std::to_string(c.port));
        ReverbConfig config;
        config.key = "k";
        config.host = "rt.example";
        config.port = c.port;
        config.scheme = c.scheme;
        EXPECT_EQ(websocket_url(config, "0.1.197").text(), c.url);
    }
}

TEST(RealtimeFormEncode, KeepsUnreservedBytesAndEscapesEveryOther) {
    // Letters, digits and the marks - . _ ~ stay; other bytes become % and two uppercase hex
    // digits. A space is %20, not +, and a two-byte character such as é gives two escapes. The
    // last input states its length because the zero byte would otherwise end the string.
    const std::pair<std::string, std::string> cases[] = {
        {"12.34", "12.34"},
        {"private-user.7", "private-user.7"},
        {"a b", "a%20b"},
        {"\xc3\xa9", "%C3%A9"},
        {"A-Z_a~z", "A-Z_a~z"},
        {"x+y&z=1/2", "x%2By%26z%3D1%2F2"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(form_encode(input), expected) << input;
}

// Whole strings are compared, so member order and spacing are part of what is fixed here.
TEST(RealtimeFrames, AreCompactJsonWithSortedMembers) {
    EXPECT_EQ(private_subscribe_frame("key:abc", "private-user.7"),
              R"({"data":{"auth":"key:abc","channel":"private-user.7"},"event":"pusher:subscribe"})");
    EXPECT_EQ(public_subscribe_frame("launcher.announcements"),
              R"({"data":{"channel":"launcher.announcements"},"event":"pusher:subscribe"})");
    EXPECT_EQ(ping_frame(), R"({"data":{},"event":"pusher:ping"})");
    // A quote in a channel name is escaped, so the name cannot end the JSON string early and the
    // frame stays valid.
    EXPECT_EQ(public_subscribe_frame("a\"b"), R"({"data":{"channel":"a\"b"},"event":"pusher:subscribe"})");
}

TEST(RealtimeEnvelope, AcceptsStringObjectOrNullData) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        std::optional<std::string> data = std::nullopt;  // when valid
    };
    // Data given as a string is kept as its content without being parsed, so "plain" is accepted.
    // An object is written back as compact JSON text, which lets later code read both forms alike.
    // Null or absent data gives no value; arrays and numbers refuse the envelope.
    const Case cases[] = {
        {"full", R"({"event":"e","channel":"c","data":"{}"})", true, "{}"},
        {"null channel and data", R"({"event":"e","channel":null,"data":null})", true},
        {"event only", R"({"event":"e"})", true},
        {"unknown member", R"({"event":"e","user_id":3})", true},
        // As real servers send pusher:pong, pusher:error and subscription errors.
        {"data object", R"({"event":"pusher:error","data":{"code":4200,"message":"Server closing"}})", true,
         R"({"code":4200,"message":"Server closing"})"},
        {"data string not JSON", R"({"event":"e","data":"plain"})", true, "plain"},
        {"data array", R"({"event":"e","data":[1]})", false},
        {"data number", R"({"event":"e","data":1})", false},
        {"duplicate event", R"({"event":"e","event":"f"})", false},
        {"no event", R"({"data":"x"})", false},
        {"not an object", R"(["event"])", false},
        {"malformed", R"({"event":)", false},
        {"not UTF-8", "{\"event\":\"\xff\"}", false},
        {"trailing text", R"({"event":"e"} x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto envelope = parse_envelope(c.text);
        EXPECT_EQ(envelope.has_value(), c.valid);
        if (!envelope) {
            EXPECT_TRUE(envelope.error().is<errors::Json>()) << envelope.error().display();
        } else {
            EXPECT_EQ(envelope->data, c.data);
        }
    }
}

TEST(RealtimeServerErrors, CodeAndMessageInEitherFormDecideTheReconnection) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::optional<int> code;
        const char* message;
        Reconnect reconnect;
    };
    // The first and last codes of a group mark its edges: 4000 asks for new settings, 4100 and
    // 4199 for a pause, 4200 and 4299 for an immediate reconnection. 4301 or no usable code falls
    // back to Backoff. Text that is not JSON becomes the message itself, whereas a code sent as
    // text leaves both code and message unset.
    const Case cases[] = {
        {"unknown key", R"({"code":4001,"message":"App key x not in this cluster"})", 4001,
         "App key x not in this cluster", Reconnect::NewSettings},
        {"first of the range", R"({"code":4000,"message":""})", 4000, "", Reconnect::NewSettings},
        {"over quota", R"({"code":4100,"message":"Over capacity"})", 4100, "Over capacity", Reconnect::Pause},
        {"last pause", R"({"code":4199})", 4199, "", Reconnect::Pause},
        {"server closing", R"({"code":4200,"message":"Server closing"})", 4200, "Server closing", Reconnect::AtOnce},
        {"last at once", R"({"code":4299})", 4299, "", Reconnect::AtOnce},
        {"client event rejected", R"({"code":4301,"message":"x"})", 4301, "x", Reconnect::Backoff},
        {"null code", R"({"code":null,"message":"m"})", std::nullopt, "m", Reconnect::Backoff},
        {"code as text", R"({"code":"4001"})", std::nullopt, "", Reconnect::Backoff},
        {"plain text", "not json", std::nullopt, "not json", Reconnect::Backoff},
        {"no data", std::nullopt, std::nullopt, "", Reconnect::Backoff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = pusher_error_from(c.data);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(reconnect_for(error.code), c.reconnect);
    }
}

// With a bound of N, one Open and N + 25 texts are pushed. N entries stay, the Open and N - 1
// texts, so 26 are dropped. The End is then admitted although the mailbox is full, since losing it
// would hide that the connection closed.
TEST(RealtimeMailbox, KeepsAtMostTheBoundOfFramesButAlwaysTheEnd) {
    Mailbox mailbox;
    mailbox.push({WsEventKind::Open, {}});
    const int extra = 25;
    for (int i = 0; i < static_cast<int>(kMaxQueuedFrames) + extra; ++i)
        mailbox.push({WsEventKind::Text, std::to_string(i)});
    mailbox.push({WsEventKind::End, "bye", 4200});
    EXPECT_EQ(mailbox.take_dropped(), static_cast<std::uint64_t>(extra + 1)) << "the Open counts toward the bound";
    // Reading the count also resets it, so each drop is reported once.
    EXPECT_EQ(mailbox.take_dropped(), 0u);
    int texts = 0;
    std::optional<WsEvent> last;
    while (auto event = mailbox.pop()) {
        texts += event->kind == WsEventKind::Text;
        last = std::move(event);
    }
    EXPECT_EQ(texts, static_cast<int>(kMaxQueuedFrames) - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, WsEventKind::End);
    EXPECT_EQ(last->code, 4200);
}

TEST(RealtimeMailbox, BoundsTheBytesHeld) {
    Mailbox mailbox;
    const std::string big(kMaxFrameBytes, 'x');
    // Integer division gives how many frames of the largest size fit, so three more must be
    // dropped. This holds only while fits is no greater than kMaxQueuedFrames; beyond that the
    // frame bound would drop more.
    const auto fits = kMaxQueuedBytes / kMaxFrameBytes;
    for (std::size_t i = 0; i < fits + 3; ++i) mailbox.push({WsEventKind::Text, big});
    EXPECT_EQ(mailbox.take_dropped(), 3u);
    // Taking a frame must give back its bytes, or the next push would be dropped as well.
    ASSERT_TRUE(mailbox.pop());
    mailbox.push({WsEventKind::Text, big});  // room again once one was taken
    EXPECT_EQ(mailbox.take_dropped(), 0u);
}

TEST(RealtimeReplies, SocketIdAndAuthMustBeStrings) {
    EXPECT_EQ(socket_id_from(nlohmann::json{{"socket_id", "1.2"}, {"activity_timeout", 30}}).value(), "1.2");
    EXPECT_EQ(auth_from_reply(nlohmann::json{{"auth", "k:sig"}, {"extra", 1}}).value(), "k:sig");
    // The same values serve both readers: absent, null, an array, and an object whose two members
    // are numbers. None may be turned into text; 12 is refused, not read as "12".
    const std::optional<nlohmann::json> wrong[] = {std::nullopt, nlohmann::json(nullptr), nlohmann::json::array(),
                                                   nlohmann::json{{"socket_id", 12}, {"auth", 12}}};
    for (const auto& value : wrong) {
        auto socket = socket_id_from(value);
        ASSERT_FALSE(socket);
        // Stops here on another error type, because the next line dereferences the result of as().
        ASSERT_TRUE(socket.error().is<errors::Network>());
        EXPECT_EQ(socket.error().as<errors::Network>()->text, "connection_established: no socket_id");
        auto auth = auth_from_reply(value);
        ASSERT_FALSE(auth);
        ASSERT_TRUE(auth.error().is<errors::Network>());
        EXPECT_EQ(auth.error().as<errors::Network>()->text, "broadcasting/auth: missing 'auth' field");
    }
}

TEST(RealtimeQueue, SendFailsOnceTheReceiverIsClosed) {
    SubscribeQueue queue;
    int woken = 0;
    queue.set_listener([&woken] { ++woken; });
    EXPECT_TRUE(queue.send("a"));
    EXPECT_TRUE(queue.send("b"));
    // The listener runs once for each accepted send, not just when the queue stops being empty.
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(queue.try_receive(), "a");
    // "b" is still queued at this point. Closing discards it, as the empty try_receive() below
    // shows, and makes later sends return false so that the sender can tell.
    queue.close_receiver();
    EXPECT_FALSE(queue.send("c"));
    EXPECT_FALSE(queue.try_receive());
}

}  // namespace
}  // namespace tolvan::realtime
