// The demo backend's skin wardrobe: list with the quota, upload, select,
// rename and remove, refusing what the real backend refuses.

#include "devserver_fixture.hpp"
#include "fixtures/skin_png.hpp"

namespace tolvan {
namespace {

// One signed-in player works on the first of their profiles over HTTP, and the wardrobe left by
// each step is the starting point of the next. The two demo skins are read, a table of bad uploads
// must leave that count alone, good uploads then fill the wardrobe to its quota, and the last part
// selects, renames and removes. The ids and counts carry over, so moving a step changes what the
// later ones expect.
class DemoSkins : public devserver_testing::Devserver {};

TEST_F(DemoSkins, KeepsAWardrobePerProfileAndRefusesBadUploads) {
    const std::string bearer = sign_in();
    ASSERT_FALSE(bearer.empty());
    // Asks the server again at each call, so a check made after a change sees the stored state and
    // not an earlier copy.
    const auto profiles = [&] { return nlohmann::json::parse(get("/api/v1/me/profiles", bearer).body)["data"]; };
    const std::string profile = profiles()[0]["id"];
    const std::string skins = "/api/v1/me/profiles/" + profile + "/skins";
    const auto list = [&] { return nlohmann::json::parse(get(skins, bearer).body); };
    // An empty token sends no Authorization header at all, and an empty path means the player's
    // own wardrobe.
    auto upload = [&](const std::string& query, const std::string& type, std::string bytes, const std::string& token,
                      const std::string& path = "") {
        net::Headers headers = {{"Content-Type", type}, {"X-Tolvan-Upload-Filename", "skin.png"}};
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return send("POST", api + (path.empty() ? skins : path) + query, headers, std::move(bytes));
    };

    // Two demo skins, the first one worn, and the profile's face follows it.
    const auto first = list();
    ASSERT_EQ(first["data"].size(), 2u) << first.dump();
    EXPECT_EQ(first["meta"]["quota"], 5);
    EXPECT_EQ(first["data"][0]["selected"], true);
    EXPECT_TRUE(first["data"][0]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(profiles()[0]["metadata"]["skin_url"], first["data"][0]["url"]);

    const fixtures::SkinColours look{{200, 150, 120}, {60, 30, 10}, {30, 120, 60}};
    const std::string png = fixtures::skin_png(look);
    std::string damaged = png;
    // The PNG signature and the IHDR chunk take 8 + 25 = 33 bytes, so index 45 lies behind an
    // intact header and only a check of the later content can notice. XOR with 0xff changes the
    // byte whatever its value was.
    damaged[45] = static_cast<char>(damaged[45] ^ 0xff);
    struct Case {
        const char* name;
        std::string query, type, bytes, token, path;
        int status;
    };
    // Each row spoils a single aspect of an upload that would pass otherwise. The size row sits
    // right on the edge: 100 KiB is 102,400 bytes, and it sends 102,401.
    const Case refused[] = {
        {"without bearer", "", "image/png", png, "", "", 401},
        {"another player's profile", "", "image/png", png, bearer, "/api/v1/me/profiles/usr_9999-vellmoor/skins", 404},
        {"a JPEG", "", "image/jpeg", "\xff\xd8\xff\xe0" + std::string(100, '\0'), bearer, "", 415},
        {"one byte over 100 KiB", "", "image/png", fixtures::skin_png(look, 102'401), bearer, "", 413},
        {"text called a PNG", "", "image/png", "pas une image", bearer, "", 422},
        {"truncated", "", "image/png", png.substr(0, png.size() - 30), bearer, "", 422},
        {"a damaged byte", "", "image/png", damaged, bearer, "", 422},
        {"129x32", "", "image/png", fixtures::encode_png(129, 32, std::string(129 * 32 * 4, '\x7f')), bearer, "", 422},
        {"16x16", "", "image/png", fixtures::encode_png(16, 16, std::string(16 * 16 * 4, '\x7f')), bearer, "", 422},
        {"a 61-character name", "?name=" + std::string(61, 'a'), "image/png", png, bearer, "", 422},
        {"a name with a newline", "?name=a%0Ab", "image/png", png, bearer, "", 422},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto res = upload(c.query, c.type, c.bytes, c.token, c.path);
        EXPECT_EQ(res.status, c.status) << res.body;
        // The 401 and 404 rows are about access and are checked by status alone. The 413, 415 and
        // 422 rows must also explain themselves under errors.file, even when the name was at
        // fault.
        if (c.status >= 413) {
            EXPECT_TRUE(nlohmann::json::parse(res.body)["errors"]["file"][0].is_string()) << res.body;
        }
    }
    EXPECT_EQ(list()["data"].size(), 2u);

    // Exactly 100 KiB passes; the name comes back decoded from the query.
    const auto added =
        upload("?name=Chevalier%20%26%20Dragon%20%232%20%3F", "image/png", fixtures::skin_png(look, 102'400), bearer);
    ASSERT_EQ(added.status, 201) << added.body;
    const auto skin = nlohmann::json::parse(added.body)["data"];
    // The ampersand, hash and question mark travel as %26, %23 and %3F, since a raw ampersand or
    // hash would end the name early.
    EXPECT_EQ(skin["name"], "Chevalier & Dragon #2 ?");
    EXPECT_EQ(skin["size_bytes"], 102'400);
    EXPECT_EQ(skin["selected"], false);
    const std::string id = skin["id"];
    const std::string half = fixtures::encode_png(64, 32, std::string(64 * 32 * 4, '\x40'));
    EXPECT_EQ(upload("", "image/png", half, bearer).status, 201);
    EXPECT_EQ(upload("", "image/png", half, bearer).status, 201);
    // Two demo skins, the named one and two halves make 5, the quota. The same bytes were accepted
    // twice just above, so this 409 comes from the full wardrobe and not from a duplicate.
    EXPECT_EQ(upload("", "image/png", half, bearer).status, 409);
    EXPECT_EQ(list()["data"].size(), 5u);

    const auto selected = post(skins + "/" + id + "/select", bearer);
    ASSERT_EQ(selected.status, 200) << selected.body;
    EXPECT_EQ(profiles()[0]["metadata"]["skin_url"], nlohmann::json::parse(selected.body)["data"]["url"]);
    const auto patch = [&](const std::string& skin_id, const std::string& body) {
        return send("PATCH", api + skins + "/" + skin_id,
                    {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}}, body);
    };
    const auto renamed = patch(id, R"({"name":null})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_TRUE(nlohmann::json::parse(renamed.body)["data"]["name"].is_null());
    EXPECT_EQ(patch(id, R"({"name":")" + std::string(61, 'a') + R"("})").status, 422);
    EXPECT_EQ(patch(id, R"({"title":"x"})").status, 422);
    const auto remove = [&](const std::string& skin_id) {
        return send("DELETE", api + skins + "/" + skin_id, {{"Authorization", "Bearer " + bearer}}).status;
    };
    // This skin was selected above. For the same reason the first demo skin, worn at the start,
    // can now go, which leaves 5 - 1 = 4.
    EXPECT_EQ(remove(id), 409) << "the worn skin stays";
    EXPECT_EQ(remove(first["data"][0]["id"]), 204);
    EXPECT_EQ(list()["data"].size(), 4u);
    EXPECT_EQ(remove("skn_unknown"), 404);
    EXPECT_EQ(post(skins + "/skn_unknown/select", bearer).status, 404);
    EXPECT_EQ(send("DELETE", api + skins + "/" + id).status, 401);
}

}  // namespace
}  // namespace tolvan
