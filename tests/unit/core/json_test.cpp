/*
 * Checks the JSON reader, the record decoder built on it and the ASCII string writer. Text goes
 * through json::parse or json::read to a Value, decode_sample maps that onto a Sample through
 * json::Record, and a failure at either stage comes out as one error text with line and column.
 * The reader tests compare those texts exactly, then feed broken input that must end in a value or
 * a positioned error. The writer test uses the general serialiser as its reference, so the two
 * must change together.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "core/json.hpp"

namespace tolvan {
namespace {

enum class Color { Red, Green };

// Has a member for each way a Record reads one: required, optional, defaulted and custom. The
// 32-bit size and the 8-bit bytes give the range checks something to overflow.
struct Sample {
    std::string name;
    std::uint32_t size = 0;
    std::optional<bool> flag;
    std::vector<std::uint8_t> bytes;
    Color color = Color::Red;
};

// The calls describe the members, and an error surfaces only at finish(), so the Sample must not
// be used before that. Their order matters twice: it gives the positions when a record is written
// as an array, and the first missing member to be reported. Among members that are present, the
// order in the document decides which error wins.
Result<Sample> decode_sample(const json::Value& v, json::ArrayForm arrays = json::ArrayForm::Refused) {
    Sample s;
    json::Record r(v, "struct Sample", arrays);
    r.required("name", s.name)
        .required("size", s.size)
        .optional("flag", s.flag)
        .defaulted("bytes", s.bytes)
        .custom(
            "color", false,
            [&](const json::Value& c) -> Result<void> {
                // TRY leaves only this lambda, handing the error to the record, which reports it
                // with its position. Without a color member the lambda's result is not needed and
                // Red stays.
                s.color = TRY(json::decode_variant<Color>(c, "Color", {{"red", Color::Red}, {"green", Color::Green}}));
                return {};
            },
            {"colour"});
    TRY(r.finish());
    return s;
}

// Gives "ok" or the error text, so that success and failure fit in the same column of a table.
std::string read_error(std::string_view text, json::ArrayForm arrays = json::ArrayForm::Refused) {
    auto r = json::read<Sample>(text, [&](const json::Value& v) { return decode_sample(v, arrays); });
    if (r) return "ok";
    return error::detail_text(r.error());
}

TEST(JsonReader, ErrorTexts) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    // Columns count from 1 and point at the last character read: in the out-of-range case 12
    // characters of name, 7 of the size key and 10 digits make 29. 4294967296 is 2^32, one more
    // than a u32 holds. A whole float such as 4.0 is still refused as an integer. A repeated
    // member is reported under its main name even when the second one used the alias. A wrong type
    // is reported before characters left over after the record.
    const Case cases[] = {
        {"valid", R"({"name":"a","size":1})", "ok"},
        {"empty", "", "json: EOF while parsing a value at line 1 column 0"},
        {"missing field", "{}", "json: missing field `name` at line 1 column 2"},
        {"missing second", R"({"name":"a"})", "json: missing field `size` at line 1 column 12"},
        {"duplicate", R"({"name":"a","name":"b","size":1})", "json: duplicate field `name` at line 1 column 18"},
        {"duplicate via alias", R"({"name":"a","size":1,"color":"red","colour":"red"})",
         "json: duplicate field `color` at line 1 column 43"},
        {"wrong type string", R"({"name":"a","size":"9"})",
         "json: invalid type: string \"9\", expected u32 at line 1 column 22"},
        {"wrong type float", R"({"name":"a","size":1.5})",
         "json: invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
        {"whole float", R"({"name":"a","size":4.0})",
         "json: invalid type: floating point `4.0`, expected u32 at line 1 column 22"},
        {"out of range", R"({"name":"a","size":4294967296})",
         "json: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {"negative", R"({"name":"a","size":-1})",
         "json: invalid value: integer `-1`, expected u32 at line 1 column 21"},
        {"null required", R"({"name":null,"size":1})",
         "json: invalid type: null, expected a string at line 1 column 12"},
        {"null optional", R"({"name":"a","size":1,"flag":null})", "ok"},
        {"unknown variant", R"({"name":"a","size":1,"color":"blue"})",
         "json: unknown variant `blue`, expected one of `red`, `green` at line 1 column 35"},
        {"alias accepted", R"({"name":"a","size":1,"colour":"green"})", "ok"},
        {"unknown member ignored", R"({"name":"a","size":1,"extra":[1,2]})", "ok"},
        {"first error wins in document order", R"({"size":"x","name":5})",
         "json: invalid type: string \"x\", expected u32 at line 1 column 11"},
        {"trailing characters", R"({"name":"a","size":1} x)", "json: trailing characters at line 1 column 23"},
        {"type error before trailing", R"({"name":1,"size":1} x)",
         "json: invalid type: integer `1`, expected a string at line 1 column 9"},
        {"eof in object", R"({"name":"a")", "json: EOF while parsing an object at line 1 column 11"},
        {"eof in string", R"({"name":"a)", "json: EOF while parsing a string at line 1 column 10"},
        {"array refused", R"(["a",1])", "json: invalid type: sequence, expected struct Sample at line 1 column 0"},
        {"not an object", "5", "json: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"second line", "{\n\"name\": 1}", "json: invalid type: integer `1`, expected a string at line 2 column 9"},
        {"trailing comma", R"({"name":"a",})", "json: trailing comma at line 1 column 13"},
        {"missing colon", R"({"name" "a"})", "json: expected `:` at line 1 column 9"},
        {"bad key", R"({name:1})", "json: key must be a string at line 1 column 2"},
        {"leading zero", R"({"name":"a","size":01})", "json: invalid number at line 1 column 21"},
        {"bad literal", "tru!", "json: expected ident at line 1 column 4"},
        {"control char", "\"a\tb\"",
         "json: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"bad escape", R"("\q")", "json: invalid escape at line 1 column 3"},
        {"vector element", R"({"name":"a","size":1,"bytes":[1,300]})",
         "json: invalid value: integer `300`, expected u8 at line 1 column 35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_error(c.input), c.expected) << c.input;
    }
}

TEST(JsonReader, RecordsAsArrays) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // An array must give all five members, even those an object may leave out, so two elements are
    // an invalid length. A sixth is reported at its own column: 22 is where the 7 stands.
    const Case cases[] = {
        {R"(["a",1,true,[1],"red"])", "ok"},
        {R"(["a",1])", "json: invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
        {R"(["a",1,null,[],"red",7])", "json: trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.input, json::ArrayForm::Accepted), c.expected) << c.input;
}

TEST(JsonReader, DecodesValues) {
    auto s = json::read<Sample>(R"({"name":"\u00e9t\u00e9 \ud83d\ude00","size":7,"flag":true,"bytes":[1,2]})",
                                [](const json::Value& v) { return decode_sample(v); });
    ASSERT_TRUE(s) << error::detail_text(s.error());
    EXPECT_EQ(s->name, "été 😀");
    EXPECT_EQ(s->size, 7u);
    EXPECT_EQ(s->flag, true);
    EXPECT_EQ(s->bytes, (std::vector<std::uint8_t>{1, 2}));
}

TEST(JsonReader, HostileInputNeverCrashes) {
    // Deep nesting, lone surrogates, cut-off numbers and literals, and bytes that are not UTF-8.
    // The null byte needs its explicit length, as the string would otherwise be empty.
    std::vector<std::string> inputs = {std::string(200, '['),
                                       std::string(100000, '['),
                                       "{\"a\":" + std::string(5000, '{'),
                                       "\"\\ud800\"",
                                       "\"\\udc00\"",
                                       "\"\\u12\"",
                                       "1e99999",
                                       "-",
                                       "--1",
                                       "1.",
                                       "1e",
                                       "\xff\xfe",
                                       "\"\xc3\x28\"",
                                       "[1,]",
                                       "{\"a\":1,,}",
                                       std::string("\0", 1),
                                       "nul",
                                       "[\"a\"",
                                       "{\"a\"}"};
    // A fixed seed gives the same 2000 strings on each run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    std::uint32_t seed = 42;
    for (int k = 0; k < 2000; ++k) {
        std::string s;
        // Limited to characters that occur in JSON, so that more of the strings get past the first
        // character than random bytes would.
        const char alphabet[] = "{}[]\":,0123456789.-eE truefalsn\\u\n";
        // From 0 to 39 characters; the first string has 42 % 40 = 2.
        const int len = static_cast<int>(seed % 40);
        for (int j = 0; j < len; ++j) {
            seed = seed * 1664525u + 1013904223u;
            // Uses the upper bits because the low bits of such a generator repeat after a short
            // cycle. The - 1 leaves out the terminating null of the array.
            s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
        }
        // Moves the seed on even when the length was 0; without this step the first empty string
        // would leave it unchanged and all later ones would be empty too.
        seed = seed * 1664525u + 1013904223u;
        inputs.push_back(s);
    }
    for (const auto& input : inputs) {
        // What a successful parse decodes to is not checked: either outcome is fine as long as the
        // call returns. A failed parse must name its position.
        auto v = json::parse(input);
        if (v) {
            (void)decode_sample(*v);
        } else {
            EXPECT_NE(error::detail_text(v.error()).find(" at line "), std::string::npos);
        }
    }
    // The depth limit is reported at the 129th bracket, long before the end of the 200.
    EXPECT_EQ(error::detail_text(json::parse(std::string(200, '[')).error()),
              "json: recursion limit exceeded at line 1 column 129");
}

// A string written by hand is the serialiser's text byte for byte: named
// cases, then every code point and every pair of bytes, valid or not.
TEST(JsonWriter, AsciiStringsAreTheSerialisersText) {
    const auto general = [](const std::string& text) { return json::write(nlohmann::json(text), -1, true); };
    const auto by_hand = [](const std::string& text) {
        std::string out = "x";  // appended to, never replaced
        json::append_ascii_string(out, text);
        return out;
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // The text is a std::string because the control characters begin with a null, where a plain C
    // string would end. In the cases with \x7f and \x80 the literal is split before the b, which
    // is a hex digit and would otherwise become part of the escape.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"plain", "libraries/org/lwjgl/lwjgl-3.3.3.jar"},
        {"quotes and backslashes", R"(say "hi" \ C:\jeux\)"},
        {"every control character", controls},
        {"delete",
         "a\x7f"
         "b"},
        {"French", "T\u00e9l\u00e9chargement\u2026 99 % \u00ab V\u00e9rification \u00bb \u0153uvre"},
        {"line separators", "a\u2028b\u2029c"},
        {"beyond the first plane", "\U0001F600 \U00010000 \U0010FFFF"},
        {"ends of the first plane", "\u0080\u07ff\u0800\ufffd\uffff"},
        {"continuation byte alone",
         "a\x80"
         "b"},
        {"sequence cut at the end", "caf\xc3"},
        {"sequence cut by ASCII", "\xe2\x82z"},
        {"overlong", "\xc0\x80"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"past the last code point", "\xf4\x90\x80\x80"},
        {"invalid lead bytes", "\xf5\xfe\xff"},
        {"valid and invalid", "\u00e9\xff\\\"\n\U0001F600\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(by_hand(c.text), "x" + general(c.text));
    }
    // Every code point but the surrogates, a run of them in each text.
    int differ = 0;
    // Steps of 64 cover the range exactly, the last text running from 0x10FFC0 to 0x10FFFF. The
    // texts that fall among the surrogates stay empty and compare equal.
    for (std::uint32_t first = 0; first <= 0x10FFFF && differ < 5; first += 64) {
        std::string text;
        for (auto point = first; point < first + 64; ++point)
            if (point < 0xD800 || point > 0xDFFF) {
                // g_unichar_to_utf8 asks for room for six bytes and returns how many it wrote,
                // without a terminating null.
                char bytes[6];
                text.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(point, bytes)));
            }
        // Compared by hand rather than with EXPECT_EQ so that a broken writer reports at most five
        // differences, counted over this loop and the next, instead of thousands.
        if (by_hand(text) != "x" + general(text)) {
            ADD_FAILURE() << "code points from U+" << std::hex << first;
            ++differ;
        }
    }
    for (int a = 0; a < 256 && differ < 5; ++a)
        for (int b = 0; b < 256 && differ < 5; ++b) {
            // The braces make a string of these two characters; parentheses would take the first
            // as a repeat count.
            const std::string text{static_cast<char>(a), static_cast<char>(b)};
            if (by_hand(text) != "x" + general(text)) {
                ADD_FAILURE() << "bytes " << a << " " << b;
                ++differ;
            }
        }
}

}  // namespace
}  // namespace tolvan
