// The demo backend's social side: conversations, messages, uploads, GIFs and
// invitations answer as the launcher expects and refuse what the real
// backend refuses.

#include "devserver_fixture.hpp"

namespace tolvan {
namespace {

using json = nlohmann::ordered_json;

// Drives the demo backend's conversation, upload, GIF and invitation routes over HTTP with a
// signed-in player and compares statuses and JSON. SetUp signs in before each test, call adds the
// resulting bearer to a request, and data and conversation unpack the answers into values and ids
// for the next request. The backend process belongs to the suite and not to one test, so what a
// test sends, renames or spends is still there for the next. Expected counts therefore hold for a
// freshly started demo world, read before the test adds to it.
class DemoChat : public devserver_testing::Devserver {
protected:
    void SetUp() override {
        Devserver::SetUp();
        bearer = sign_in();
        ASSERT_FALSE(bearer.empty());
    }
    // Headers passed by the caller replace the default JSON content type instead of joining it,
    // which lets uploads name their own type. The bearer is appended either way, so a request
    // without it has to go through send.
    net::Response call(std::string method, const std::string& path, std::string body = {},
                       net::Headers headers = {{"Content-Type", "application/json"}}) {
        headers.emplace_back("Authorization", "Bearer " + bearer);
        return send(std::move(method), api + path, std::move(headers), std::move(body));
    }
    // Parses without exceptions: text that is not JSON, or an object without data, comes back as
    // null. A test then fails on its own comparison instead of stopping on a parse error.
    json data(const net::Response& r) {
        const auto value = json::parse(r.body, nullptr, false);
        return value.is_object() && value.contains("data") ? value["data"] : json();
    }
    // Returns the id of the first conversation of this kind that has the other player among its
    // members, or an empty string. Callers assert that it is not empty, because an empty id would
    // still build a path, only a wrong one.
    std::string conversation(const std::string& kind, const std::string& other) {
        for (const auto& c : data(call("GET", "/api/v1/me/conversations"))) {
            if (c["kind"] != kind) continue;
            for (const auto& m : c["members"])
                if (m["handle"] == other) return c["id"];
        }
        return {};
    }
    std::string bearer;
};

TEST_F(DemoChat, EveryRouteRefusesARequestWithoutBearer) {
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"GET", "/api/v1/me/conversations"},
        {"POST", "/api/v1/me/conversations/conv_00000001/messages"},
        {"PUT", "/api/v1/me/messages/msg_00000001/reactions"},
        {"POST", "/api/v1/me/chat/uploads"},
        {"GET", "/api/v1/giphy/trending"},
        {"GET", "/api/v1/giphy/search?q=a"},
        {"GET", "/api/v1/emotes"},
        {"GET", "/api/v1/safe-domains"},
        {"POST", "/api/v1/reports"},
        {"POST", "/api/v1/social/invites"},
        {"GET", "/api/v1/social/invites/demo-invite-vellmoor/preview"},
        {"POST", "/api/v1/social/invites/demo-invite-vellmoor/accept"},
        {"POST", "/api/v1/social/join/usr_0002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Expecting 401 on the routes that name a message or an invitation also shows that the
        // bearer is checked before the item is looked up or the body judged.
        EXPECT_EQ(send(c.method, api + c.path, {{"Content-Type", "application/json"}}, "{}").status, 401);
        // A bearer without its first character must fail like a missing one. substr(1) needs a
        // non-empty string, which SetUp has asserted.
        EXPECT_EQ(send(c.method, api + c.path, {{"Authorization", "Bearer " + bearer.substr(1)}}, "{}").status, 401);
    }
}

TEST_F(DemoChat, MessagesPageSendReactAndRead) {
    const std::string dm = conversation("dm", "maelis");
    ASSERT_FALSE(dm.empty());
    const auto first = call("GET", "/api/v1/me/conversations/" + dm + "/messages?limit=50");
    ASSERT_EQ(first.status, 200) << first.body;
    const auto page = json::parse(first.body);
    // Fatal on purpose: the lines below index entry 49, which exists only on a full page.
    ASSERT_EQ(page["data"].size(), 50u);
    EXPECT_TRUE(page["meta"]["has_more"].get<bool>());
    // The times are compared as text, which gives the right order only while both have the same
    // fixed-width format. Only the two ends of the page are compared, not each neighbouring pair.
    EXPECT_GT(page["data"][0]["sent_at"].get<std::string>(), page["data"][49]["sent_at"].get<std::string>())
        << "newest first";
    const std::string oldest = page["data"][49]["id"];
    const auto older =
        json::parse(call("GET", "/api/v1/me/conversations/" + dm + "/messages?limit=50&before=" + oldest).body);
    // 50 messages on the first page and 13 here make 63 in the demo conversation. This has to be
    // read before the send below: with 64 messages the older page would hold 14.
    EXPECT_EQ(older["data"].size(), 13u);
    EXPECT_FALSE(older["meta"]["has_more"].get<bool>());

    // Sending twice with one client id stores one message.
    const std::string message = R"({"body":"On y va ?","client_message_id":"01JDEMO0000000000000000001"})";
    const auto sent = call("POST", "/api/v1/me/conversations/" + dm + "/messages", message);
    ASSERT_EQ(sent.status, 201) << sent.body;
    const auto again = call("POST", "/api/v1/me/conversations/" + dm + "/messages", message);
    // Comparing ids is what proves the second send was recognised: a second stored message would
    // carry an id of its own.
    EXPECT_EQ(data(again)["id"], data(sent)["id"]);
    EXPECT_EQ(call("POST", "/api/v1/me/conversations/" + dm + "/messages", R"({"body":""})").status, 422);
    // The braces around one key and one value make an object, so the body sent is
    // {"body":"aaa..."} with 4001 characters.
    EXPECT_EQ(
        call("POST", "/api/v1/me/conversations/" + dm + "/messages", json{{"body", std::string(4001, 'a')}}.dump())
            .status,
        422);
    // The j delimiter is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    EXPECT_EQ(call("POST", "/api/v1/me/conversations/" + dm + "/messages",
                   R"j({"body":"x","attachments":[{"type":"image","url":"javascript:alert(1)"}]})j")
                  .status,
              422);

    // A heart with and without the variation selector is one reaction.
    const std::string id = data(sent)["id"];
    // The raw string leaves the escapes as they are, so the backend's JSON parser decodes them:
    // U+2764 is the heart and U+FE0F the variation selector.
    const auto with = call("PUT", "/api/v1/me/messages/" + id + "/reactions", R"({"emoji":"\u2764\ufe0f"})");
    ASSERT_EQ(with.status, 200) << with.body;
    // Comparing the dumped text also fixes the order of the keys. It works because json is
    // ordered_json here; the default type would sort them as count, emoji, me.
    EXPECT_EQ(data(with)["reactions"].dump(), R"([{"emoji":"❤️","count":1,"me":true}])");
    // The same player reacts again without the selector. A count of 2, or a second entry, would
    // mean the two spellings were stored apart.
    EXPECT_EQ(
        data(call("PUT", "/api/v1/me/messages/" + id + "/reactions", R"({"emoji":"\u2764"})"))["reactions"][0]["count"],
        1);
    EXPECT_EQ(call("PUT", "/api/v1/me/messages/" + id + "/reactions", R"({"emoji":"🦄"})").body,
              R"({"error":"emoji_not_allowed","message":"emoji_not_allowed"})");
    // The query holds the UTF-8 bytes E2 9D A4, the heart without its selector, and must still
    // remove the reaction first set with it.
    const auto removed = call("DELETE", "/api/v1/me/messages/" + id + "/reactions?emoji=%E2%9D%A4");
    EXPECT_EQ(data(removed)["reactions"].dump(), "[]");

    ASSERT_EQ(call("POST", "/api/v1/me/conversations/" + dm + "/read").status, 200);
    const auto after = json::parse(call("GET", "/api/v1/me/conversations/" + dm).body)["data"];
    EXPECT_EQ(after["unread_count"], 0);
    // The last message is still the first one sent, so neither the repeated send nor the refused
    // ones added anything after it.
    EXPECT_EQ(after["last_message"]["id"], id);
}

TEST_F(DemoChat, GroupRulesAndModeratedMessages) {
    const std::string group = conversation("group", "oriane");
    ASSERT_FALSE(group.empty());
    const auto pins = data(call("GET", "/api/v1/me/conversations/" + group + "/pins"));
    ASSERT_EQ(pins.size(), 1u);
    const auto messages = data(call("GET", "/api/v1/me/conversations/" + group + "/messages"));
    json blocked;
    // The object check comes first because indexing a constant null by key is an error, not a null
    // result. Without a match, blocked stays null and the assertion below stops the test.
    for (const auto& m : messages)
        if (m["moderation"].is_object() && m["moderation"]["status"] == "blocked") blocked = m;
    ASSERT_TRUE(blocked.is_object());
    EXPECT_TRUE(blocked["body"].is_null()) << "a blocked message travels without its body";
    // Reveal is the one request here that returns the text the listing withheld.
    EXPECT_EQ(data(call("POST", "/api/v1/me/messages/" + blocked["id"].get<std::string>() + "/reveal"))["body"],
              "Contenu retiré par la modération.");
    EXPECT_EQ(call("PUT", "/api/v1/me/messages/" + blocked["id"].get<std::string>() + "/reactions", R"({"emoji":"👍"})")
                  .status,
              422);

    const auto renamed =
        call("PATCH", "/api/v1/me/conversations/" + group, R"({"name":"Escouade","description":null})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(data(renamed)["name"], "Escouade");
    EXPECT_EQ(call("PATCH", "/api/v1/me/conversations/" + group, json{{"name", std::string(65, 'x')}}.dump()).status,
              422);
    // The same member accepts the role op on the next call, so this refusal concerns the role
    // creator and not the member or the route.
    EXPECT_EQ(call("PATCH", "/api/v1/me/conversations/" + group + "/members/usr_0003", R"({"role":"creator"})").status,
              422);
    EXPECT_EQ(call("PATCH", "/api/v1/me/conversations/" + group + "/members/usr_0003", R"({"role":"op"})").status, 200);

    // The own blocked message in the direct conversation can be appealed once.
    const std::string dm = conversation("dm", "corentin");
    std::string mine;
    for (const auto& m : data(call("GET", "/api/v1/me/conversations/" + dm + "/messages")))
        if (m["moderation"].is_object() && m["moderation"]["status"] == "blocked") mine = m["id"];
    ASSERT_FALSE(mine.empty());
    // The first appeal reports created as true; the repeat is answered too, but with false.
    EXPECT_TRUE(data(call("POST", "/api/v1/me/messages/" + mine + "/appeal"))["created"].get<bool>());
    EXPECT_FALSE(data(call("POST", "/api/v1/me/messages/" + mine + "/appeal"))["created"].get<bool>());
    // Someone else's conversation stays closed.
    EXPECT_EQ(call("GET", "/api/v1/me/conversations/conv_99999999/messages").status, 404);
}

TEST_F(DemoChat, UploadsAreKeptAndServedBack) {
    // A 2×3 PNG header is enough for the size check.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03", 24);
    // The header is 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk type, 4 of width and 4
    // of height. The explicit length above keeps the zero bytes, at which a plain C string would
    // end. These four extra bytes are no valid chunk, but they must come back unchanged.
    png += "rest";
    const std::string boundary = "tolvan-01ARZ3NDEK041061050R3GG28A";
    // Each header line ends in CRLF, an empty line separates the headers from the bytes, and the
    // closing boundary carries two more dashes. The file name holds UTF-8 accents.
    const std::string form =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"capture \xc3\xa9t\xc3\xa9.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        png + "\r\n--" + boundary + "--\r\n";
    const auto multipart =
        call("POST", "/api/v1/me/chat/uploads", form, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    ASSERT_EQ(multipart.status, 201) << multipart.body;
    // Width and height differ so that swapping them would show.
    EXPECT_EQ(data(multipart)["width"], 2);
    EXPECT_EQ(data(multipart)["height"], 3);
    // get is called without a token, so the stored image is served without the bearer that
    // uploading it needed.
    const auto served = get(data(multipart)["url"].get<std::string>());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, png);

    const auto raw = call("POST", "/api/v1/me/chat/uploads", png,
                          {{"Content-Type", "image/png"}, {"X-Tolvan-Upload-Filename", "a.png"}});
    ASSERT_EQ(raw.status, 201) << raw.body;
    // The same bytes uploaded twice get two addresses: uploads are not merged by content.
    EXPECT_NE(data(raw)["url"], data(multipart)["url"]);

    struct Case {
        const char* name;
        std::string body;
        net::Headers headers;
        int status;
    };
    // The large body is 8388609 bytes, one more than 8 MiB, and is answered for its size although
    // it is no PNG. In the wide image the width bytes 00 00 10 01 give 4096 + 1 = 4097 pixels,
    // behind an otherwise readable header, hence 422 and not 415.
    const Case refused[] = {
        {"not an image", "hello", {{"Content-Type", "text/html"}}, 415},
        {"above 8 MiB", std::string(8 * 1024 * 1024 + 1, 'x'), {{"Content-Type", "image/png"}}, 413},
        {"too wide",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x10\x01\0\0\0\x01", 24),
         {{"Content-Type", "image/png"}},
         422},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("POST", "/api/v1/me/chat/uploads", c.body, c.headers).status, c.status);
    }
    EXPECT_EQ(get(api + "/media/chat/00000000000000000000000000000000").status, 404);
}

TEST_F(DemoChat, GifsDomainsAndInvitations) {
    const auto trending = json::parse(call("GET", "/api/v1/giphy/trending?limit=24").body);
    ASSERT_GE(trending["data"].size(), 4u);
    // A missing header turns into an empty string, so it fails the comparison instead of throwing.
    EXPECT_EQ(get(trending["data"][0]["full_url"].get<std::string>()).header("Content-Type").value_or(""), "image/gif");
    EXPECT_EQ(json::parse(call("GET", "/api/v1/giphy/search?q=orage&limit=24").body)["data"].size(), 1u);
    EXPECT_EQ(data(call("GET", "/api/v1/safe-domains"))["trusted_suffixes"][0], "tolvan.app");

    const auto preview = call("GET", "/api/v1/social/invites/demo-invite-vellmoor/preview");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(data(preview)["issuer"]["handle"], "maelis");
    const auto accepted = call("POST", "/api/v1/social/invites/demo-invite-vellmoor/accept");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(data(accepted).dump(),
              R"({"tenant":"vellmoor","target_server":"play.vellmoor.test:25565","channel":"stable"})");
    EXPECT_EQ(call("POST", "/api/v1/social/invites/unknown-token/accept").status, 404);

    // A single-use invitation works once.
    const auto created = call("POST", "/api/v1/social/invites",
                              R"({"tenant":"vellmoor","target_server":"mc.vellmoor.test","policy":"user_targeted",
                                  "target_user_id":null,"expires_in_seconds":3600,"max_uses":1})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string token = data(created)["token"];
    EXPECT_EQ(call("POST", "/api/v1/social/invites/" + token + "/accept").status, 200);
    // A spent invitation answers 410, unlike the unknown token above with its 404, so a client can
    // tell the two apart.
    EXPECT_EQ(call("POST", "/api/v1/social/invites/" + token + "/accept").status, 410);

    EXPECT_EQ(call("POST", "/api/v1/social/join/usr_0002").status, 202);
    // friends_test.cpp shows who these ids are: usr_0002 is maelis, in game on a joinable server,
    // while usr_0003 is corentin, who is only in the launcher and so has no game to join.
    EXPECT_EQ(call("POST", "/api/v1/social/join/usr_0003").status, 409);
    EXPECT_EQ(call("POST", "/api/v1/social/join/usr_9999").status, 403);
}

}  // namespace
}  // namespace tolvan
