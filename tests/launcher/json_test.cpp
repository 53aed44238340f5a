/*
 * Tests the JSON reader and writers: ParseJson builds a Json tree and reports the first error with
 * its byte offset, Find and Str look up object members, JsonQuote writes a string literal, and
 * JsonQuoteName with JsonNameBytes carry bytes that are not UTF-8 through a literal and back.
 * Tables pin exact error texts, the nesting limit, surrogates and the two number modes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "launcher/core/json.h"

namespace {

struct ErrorCase {
    std::string text;
    std::string error; // empty: parses
};

// Levels opening characters then as many closing ones: Nested(2, '[', ']') is "[[]]".
std::string Nested(int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) +
           std::string(static_cast<std::size_t>(levels), close);
}

TEST(ParseJson, OkAndErrorTable) {
    const ErrorCase cases[] = {
        {"", "unexpected end at offset 0"},
        {"\xEF\xBB\xBF", "unexpected end at offset 3"},
        {"\xEF\xBB\xBF[1]", ""},
        {"\xEF\xBB", "unexpected character at offset 0"},
        {"  ", "unexpected end at offset 2"},
        {"[]", ""},
        {"[ \t\r\n]", ""},
        {"{}", ""},
        {"{ \n }", ""},
        {"[1,]", "unexpected character at offset 3"},
        {"[1 2]", "expected ',' or ']' at offset 3"},
        {"[1", "expected ',' or ']' at offset 2"},
        {"{\"a\":1,}", "expected a string at offset 7"},
        {"{\"a\" 1}", "expected ':' at offset 5"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at offset 7"},
        {"{\"a\":1", "expected ',' or '}' at offset 6"},
        {"{\"a\"", "expected ':' at offset 4"},
        {"{1:2}", "expected a string at offset 1"},
        {"{\"a\":}", "unexpected character at offset 5"},
        {"-", "bad number at offset 0"},
        {"-x", "bad number at offset 0"},
        {"- 1", "bad number at offset 0"},
        {"01", ""},
        {"1e5", ""},
        {"0x1F", ""},
        {"1.5.2", "trailing characters at offset 3"},
        {"[1] x", "trailing characters at offset 4"},
        {"truex", "trailing characters at offset 4"},
        {"tru", "unexpected character at offset 0"},
        {"nul", "unexpected character at offset 0"},
        {"+1", "unexpected character at offset 0"},
        {"\"abc", "unterminated string at offset 4"},
        {"\"abc\\", "unterminated string at offset 5"},
        {"\"a\\qb\"", "bad escape at offset 4"},
        {"\"\\u12\"", "bad \\u escape at offset 3"},
        {"\"\\u12G4\"", "bad \\u escape at offset 3"},
        {"\"\\u123", "bad \\u escape at offset 3"},
        {"\"\\ud83d\\uZZZZ\"", "bad \\u escape at offset 9"},
        {"[\"\\u0041\", \"\\/\\b\\f\\n\\r\\t\"]", ""},
        {"[1, \"a\" : 2]", "expected ',' or ']' at offset 8"},
        {"{\"a\":{\"b\":[}}", "unexpected character at offset 11"},
        {Nested(65, '[', ']'), ""},
        {Nested(66, '[', ']'), "nested too deeply at offset 65"},
        {"{\"a\":" + Nested(64, '[', ']') + "}", ""},
        {"{\"a\":" + Nested(65, '[', ']') + "}", "nested too deeply at offset 69"},
        {std::string("[\"a\0b\"]", 7), ""},
        {std::string("[1]\0", 4), "trailing characters at offset 3"},
    };
    for (const ErrorCase& c : cases) {
        kv8l::Json v;
        // A failing parse must overwrite this with the exact message; on success it is not
        // checked.
        std::string error = "untouched";
        const bool ok = kv8l::ParseJson(c.text, v, &error);
        // The default number mode takes 01, 1e5 and 0x1F, and a NUL byte passes inside a string
        // but counts as trailing after the value.
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << testing::PrintToString(c.text) << " -> " << error;
        } else {
            EXPECT_FALSE(ok) << testing::PrintToString(c.text);
            EXPECT_EQ(error, c.error) << testing::PrintToString(c.text);
        }
    }
}

TEST(ParseJson, ValuesAndOrder) {
    kv8l::Json v;
    ASSERT_TRUE(kv8l::ParseJson(
        R"({"b": [true, false, null, -2.5e1, "x"], "a": {"k": 1}, "b": "second", "u": "\u00e9\ud83d\ude00\u0000z"})",
        v));
    ASSERT_EQ(v.kind, kv8l::Json::Object);
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].first, "b");
    EXPECT_EQ(v.members[1].first, "a");
    EXPECT_EQ(v.members[2].first, "b");
    const kv8l::Json* b = v.Find("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->kind, kv8l::Json::Array) << "Find gives the first duplicate";
    ASSERT_EQ(b->items.size(), 5u);
    EXPECT_TRUE(b->items[0].boolean);
    EXPECT_EQ(b->items[1].kind, kv8l::Json::Boolean);
    EXPECT_FALSE(b->items[1].boolean);
    EXPECT_EQ(b->items[2].kind, kv8l::Json::Null);
    EXPECT_EQ(b->items[3].number, -25.0);
    EXPECT_EQ(b->items[4].text, "x");
    EXPECT_EQ(v.Find("u")->text, std::string("\xC3\xA9\xF0\x9F\x98\x80\0z", 8));
    EXPECT_EQ(v.Find("missing"), nullptr);
    EXPECT_EQ(b->Find("b"), nullptr) << "not an object";
}

// A valid pair, in either hex case, becomes one four-byte sequence; a half without its partner is
// written as its own three-byte form and what follows stands alone. The last row checks the edges
// of the two- and three-byte ranges.
TEST(ParseJson, SurrogateHalves) {
    struct Case {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d")", "\xED\xA0\xBD"}, // lone first half at the end: three bytes
        {R"("\ud83dxy")", "\xED\xA0\xBD"
                          "xy"},
        {R"("\ud83d\u0041")", "\xED\xA0\xBD"
                              "A"}, // not a pair: both stand alone
        {R"("\ude00")", "\xED\xB8\x80"},
        {R"("\u07ff\u0800\uffff")", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        kv8l::Json v;
        std::string error;
        ASSERT_TRUE(kv8l::ParseJson(c.text, v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.text, c.value) << c.text;
    }
}

// A failed parse resets the target, dropping kind and text, and keeps what was built before the
// error, here the first array items; offset 13 is the x. The error pointer may be left out.
TEST(ParseJson, FailureKeepsPartialTreeAndFirstError) {
    kv8l::Json v;
    v.kind = kv8l::Json::String;
    v.text = "stale";
    std::string error;
    EXPECT_FALSE(kv8l::ParseJson("[1, 2, {\"a\": x}]", v, &error));
    EXPECT_EQ(error, "unexpected character at offset 13");
    EXPECT_EQ(v.kind, kv8l::Json::Array);
    EXPECT_EQ(v.text, "");
    ASSERT_GE(v.items.size(), 2u);
    EXPECT_EQ(v.items[1].number, 2.0);
    EXPECT_FALSE(kv8l::ParseJson("", v)); // no error text wanted
}

// Str gives scalars as text: whole numbers without a fraction (3.0 is "3"), exponents with at
// least two digits (1e-7 is "1e-07"), -1e999 overflowing to -inf. Arrays, objects, null and
// missing keys give the default, and a duplicate gives its first value. 9007199254740993 is 2^53 +
// 1, which a double cannot hold, so it reads as 2^53.
TEST(JsonStr, NumberAndKindForms) {
    kv8l::Json v;
    ASSERT_TRUE(kv8l::ParseJson(
        R"({"i": 3.0, "f": 2.5, "t": true, "n": false, "s": "str", "a": [1], "o": {}, "z": null, "neg": -7,
            "big": 1e20, "tiny": 1e-7, "huge": 1e300, "ninf": -1e999, "nan": -nan, "i64": 9007199254740993,
            "dup": "first", "dup": "second"})",
        v));
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"i", "3"},        {"f", "2.5"},
        {"t", "true"},     {"n", "false"},
        {"s", "str"},      {"a", "DEF"},
        {"o", "DEF"},      {"z", "DEF"},
        {"neg", "-7"},     {"big", "1e+20"},
        {"tiny", "1e-07"}, {"huge", "1e+300"},
        {"ninf", "-inf"},  {"i64", "9007199254740992"},
        {"dup", "first"},  {"missing", "DEF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(v.Str(c.key, "DEF"), c.text) << c.key;
    // The default mode reads -nan, and whether the sign shows in the text may vary, so both
    // spellings pass.
    const std::string nan = v.Str("nan", "DEF");
    EXPECT_TRUE(nan == "-nan" || nan == "nan") << nan;
    EXPECT_EQ(v.Find("a")->Str("x", "DEF"), "DEF") << "not an object";
}

TEST(JsonQuote, Escapes) {
    EXPECT_EQ(kv8l::JsonQuote(""), "\"\"");
    EXPECT_EQ(kv8l::JsonQuote("a\tb\"c\x01"
                              "d"),
              "\"a\\tb\\\"c\\u0001d\"");
    EXPECT_EQ(kv8l::JsonQuote("\n\r\\/\x1f\x7f"), "\"\\n\\r\\\\/\\u001f\x7f\"");
    EXPECT_EQ(kv8l::JsonQuote("gr\xC3\xB6\xC3\x9F"
                              "e"),
              "\"gr\xC3\xB6\xC3\x9F"
              "e\"");
    EXPECT_EQ(kv8l::JsonQuote(std::string("\0", 1)), "\"\\u0000\"");
    // Every byte value survives a quote and parse.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    kv8l::Json v;
    ASSERT_TRUE(kv8l::ParseJson(kv8l::JsonQuote(all), v));
    EXPECT_EQ(v.text, all);
}

// Folder names as mods.json holds them: valid UTF-8 exactly as JsonQuote writes it, every
// other byte as the lone surrogate escape that Python's surrogateescape gives, and back.
TEST(JsonQuoteName, BytesThatAreNotUtf8RoundTrip) {
    struct Case {
        std::string name, literal;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"q\"b\\t\tc\x01", "\"q\\\"b\\\\t\\tc\\u0001\""},
        // Shift-JIS: 0x83 0x82 0x83 are no UTF-8, 0x68 is 'h'.
        {"sjis_\x83\x82\x83\x68", "\"sjis_\\udc83\\udc82\\udc83h\""},
        {"\xff\xfe", "\"\\udcff\\udcfe\""},
        {"cut\xe3\x81", "\"cut\\udce3\\udc81\""},      // a sequence cut short
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},            // an overlong form
        {"\xed\xb2\x83", "\"\\udced\\udcb2\\udc83\""}, // a surrogate's own bytes
        {"\xe6\x97\xa5\x83\xe6\x97\xa5", "\"\xe6\x97\xa5\\udc83\xe6\x97\xa5\""},
    };
    for (const Case& c : cases) {
        const std::string literal = kv8l::JsonQuoteName(c.name);
        EXPECT_EQ(literal, c.literal) << c.name;
        kv8l::Json value;
        ASSERT_TRUE(kv8l::ParseJson(literal, value)) << literal;
        EXPECT_EQ(kv8l::JsonNameBytes(value.text), c.name) << literal;
    }
    // Text without such escapes is kept, raw bytes that are not UTF-8 included.
    EXPECT_EQ(kv8l::JsonNameBytes("sjis_\x83\x82\xed\x9f\xbf"), "sjis_\x83\x82\xed\x9f\xbf");
}

// The launcher takes any number strtod reads; the in-game menu only JSON's own grammar.
TEST(ParseJson, NumbersStrtodAndStrict) {
    struct Case {
        std::string text;
        bool strtod, strict;
        double value; // when both parse
    };
    // The default mode also takes hex, "1.", "1.e3" and -inf, which strict mode rejects, yet
    // strict still accepts 007; an exponent without digits fails in both.
    const Case cases[] = {
        {"0", true, true, 0},      {"-12", true, true, -12}, {"1.5e+3", true, true, 1500},
        {"2E-1", true, true, 0.2}, {"007", true, true, 7},   {"0x1f", true, false, 0},
        {"1.", true, false, 0},    {"1.e3", true, false, 0}, {"-inf", true, false, 0},
        {"-", false, false, 0},    {"1e", false, false, 0},  {"1e+", false, false, 0},
    };
    for (const Case& c : cases) {
        const std::string text = "{\"n\": [" + c.text + "]}";
        kv8l::Json loose, strict;
        std::string error;
        EXPECT_EQ(kv8l::ParseJson(text, loose), c.strtod) << c.text;
        EXPECT_EQ(kv8l::ParseJson(text, strict, &error, kv8l::JsonNumbers::Strict), c.strict)
            << c.text;
        if (c.strtod && c.strict) {
            EXPECT_EQ(loose.Find("n")->items.at(0).number, c.value) << c.text;
            EXPECT_EQ(strict.Find("n")->items.at(0).number, c.value) << c.text;
        }
        // The error text is empty exactly when the strict parse succeeded.
        EXPECT_EQ(error.empty(), c.strict) << c.text;
    }
}

TEST(JsonQuote, BackspaceAndFormFeedHexOrShort) {
    EXPECT_EQ(kv8l::JsonQuote("a\bb\fc\x01"), "\"a\\u0008b\\u000cc\\u0001\"");
    EXPECT_EQ(kv8l::JsonQuote("a\bb\fc\x01", kv8l::JsonControls::Short), "\"a\\bb\\fc\\u0001\"");
    EXPECT_EQ(kv8l::JsonQuoteName("m\b\x83\f"), "\"m\\u0008\\udc83\\u000c\"");
    const std::string literal = kv8l::JsonQuoteName("m\b\x83\f", kv8l::JsonControls::Short);
    EXPECT_EQ(literal, "\"m\\b\\udc83\\f\"");
    kv8l::Json value;
    ASSERT_TRUE(kv8l::ParseJson(literal, value));
    EXPECT_EQ(kv8l::JsonNameBytes(value.text), "m\b\x83\f");
}

// Inputs large enough that work growing faster than their size would make this test slow. A
// megabyte of '[' stops at the 66th bracket, offset 65, as Nested(66) does.
TEST(ParseJson, LargeInputsStayLinear) {
    std::string big = "[";
    for (int i = 0; i < 200000; ++i)
        big += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + "}";
    big += "]";
    kv8l::Json v;
    ASSERT_TRUE(kv8l::ParseJson(big, v));
    EXPECT_EQ(v.items.size(), 200000u);
    const std::string longString = "\"" + std::string(8 << 20, 'a') + "\"";
    ASSERT_TRUE(kv8l::ParseJson(longString, v));
    EXPECT_EQ(v.text.size(), 8u << 20);
    // Far too deep input fails at the limit without exhausting the stack.
    std::string error;
    EXPECT_FALSE(kv8l::ParseJson(std::string(1 << 20, '['), v, &error));
    EXPECT_EQ(error, "nested too deeply at offset 65");
}

} // namespace
