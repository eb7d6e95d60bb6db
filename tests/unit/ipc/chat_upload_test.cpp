/*
 * Checks the two pieces of a chat image upload: the identifier from make_ulid and the multipart
 * body from chat_upload_body. Both are compared with complete expected strings, so a change of a
 * single byte in the output shows. The boundary is passed in by the caller, which is what makes
 * the body predictable here.
 */
#include <gtest/gtest.h>

#include <set>

#include "ipc/chat_upload.hpp"

namespace tolvan::ipc {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The 26 characters are 10 for the time and 16 for the 80 random bits, five bits each. Ten
// characters hold 50 bits but the time has 48, so the first one never exceeds 7, as the largest
// time shows. Random bytes 1 to 5 regroup as 0, 4, 1, 0, 6, 1, 0, 5, the start of
// "041061050R3GG28A".
TEST(Ulid, EncodesTimeThenRandomnessInCrockfordBase32) {
    struct Case {
        const char* name;
        std::uint64_t ms;
        std::array<std::uint8_t, 10> random;
        const char* expected;
    };
    const Case cases[] = {
        {"all zero", 0, {}, "00000000000000000000000000"},
        {"known time", 1469922850259, {}, "01ARZ3NDEK0000000000000000"},
        {"largest time", 0xFFFF'FFFF'FFFFull, {}, "7ZZZZZZZZZ0000000000000000"},
        {"time above 48 bits keeps its low bits", 0x1'0000'0000'0001ull, {}, "00000000010000000000000000"},
        {"random bytes in order", 1469922850259, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "01ARZ3NDEK041061050R3GG28A"},
        {"all random bits set", 0, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, "0000000000ZZZZZZZZZZZZZZZZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_ulid(c.ms, c.random), c.expected);
    }
}

TEST(Ulid, SameMillisecondStillDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(make_ulid(1'800'000'000'000));
    EXPECT_EQ(seen.size(), 1000u);
    // The first ten characters depend on the time alone, so ids of one millisecond share them and
    // differ only in the rest.
    for (const auto& id : seen) EXPECT_EQ(id.substr(0, 10), make_ulid(1'800'000'000'000, {}).substr(0, 10));
}

TEST(ChatUploadBody, IsBuiltByteForByte) {
    struct Case {
        const char* name;
        std::string filename, mime;
        std::string content;
        std::string expected;
    };
    const std::string b = "tolvan-01ARZ3NDEK041061050R3GG28A";
    // The binary content is built with an explicit length of 8 because it holds a NUL, where a
    // plain literal would stop. Quote, CR and LF in a file name become %22, %0D and %0A; left as
    // they are, they would end the quoted name or start a new header line. Empty content still
    // gets its own line break before the closing boundary, hence three CRLF in a row.
    const Case cases[] = {
        {"accents and spaces kept as UTF-8", "mon été 2.png", "image/png", std::string("\x89PNG\r\n\0\xff", 8),
         "--" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mon \xc3\xa9t\xc3\xa9 2.png\"\r\n"
             "Content-Type: image/png\r\n\r\n" +
             std::string("\x89PNG\r\n\0\xff", 8) + "\r\n--" + b + "--\r\n"},
        {"empty file is still one part", "vide.webp", "image/webp", "",
         "--" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"vide.webp\"\r\n"
             "Content-Type: image/webp\r\n\r\n\r\n--" +
             b + "--\r\n"},
        {"quote, CR and LF in the name are escaped", "a\"b\r\nContent-Type: text/html.png", "image/png", "x",
         "--" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AContent-Type: "
             "text/html.png\"\r\n"
             "Content-Type: image/png\r\n\r\nx\r\n--" +
             b + "--\r\n"},
        {"media type used unchanged", "a.gif", "image/gif; charset=binary", "",
         "--" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.gif\"\r\n"
             "Content-Type: image/gif; charset=binary\r\n\r\n\r\n--" +
             b + "--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = bytes_of(c.content);
        auto body = chat_upload_body(b, c.mime, c.filename, content);
        ASSERT_TRUE(body.has_value()) << body.error().display();
        EXPECT_EQ(*body, c.expected);
    }
}

// Unlike the file name, the media type is not escaped: a control character makes the whole call
// fail, even a tab or a line break at the very end.
TEST(ChatUploadBody, RefusesControlCharactersInTheMediaType) {
    for (const char* mime : {"image/png\r\nX-Evil: 1", "image/png\n", "image/\rpng", "image/png\t"}) {
        SCOPED_TRACE(mime);
        auto body = chat_upload_body("tolvan-x", mime, "a.png", {});
        ASSERT_FALSE(body.has_value());
        EXPECT_STREQ(body.error().kind(), "network");
    }
}

}  // namespace
}  // namespace tolvan::ipc
