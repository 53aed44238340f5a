/*
 * Tests Common string helpers: splitting on one delimiter, ASCII-only lower-casing, and conversion
 * between UTF-8 and UTF-16 in std::u16string and std::wstring forms. The conversions give an empty
 * string for any malformed input rather than partial output.
 */
#include <gtest/gtest.h>

#include "common/string_util.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StringUtil, SplitString) {
    struct Case {
        std::string text;
        char delimiter;
        Strings pieces;
    } cases[] = {
        {"a,,b", ',', {"a", "", "b"}},
        {"a,", ',', {"a"}},
        {",a", ',', {"", "a"}},
        {"", ',', {}},
        {",", ',', {""}},
        {"a,b,", ',', {"a", "b"}},
        {"a,b,,", ',', {"a", "b", ""}},
        {"abc", ',', {"abc"}},
        {"x y  z", ' ', {"x", "y", "", "z"}},
    };
    // A trailing delimiter adds no empty piece, but each delimiter before it does. "a,b,," gives
    // a, b and one empty string, "," gives one empty piece, and "" gives none.
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, c.delimiter), c.pieces) << c.text;
    }
}

TEST(StringUtil, ToLowerTouchesOnlyAsciiLetters) {
    // Only A-Z change; the characters next to the letter ranges (@, [, `, {) and the multibyte É
    // stay as they are.
    EXPECT_EQ(Common::ToLower("AbC-Z@[`{\xC3\x89"), "abc-z@[`{\xC3\x89");
    std::string s = "MiXeD 123";
    Common::ToLowerInPlace(s);
    EXPECT_EQ(s, "mixed 123");
}

TEST(StringUtil, Utf8Utf16RoundTrip) {
    // ASCII, two-byte, three-byte and four-byte (surrogate pair) characters.
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string utf16 = u"A\u00E9\u20AC\U0001F600";
    EXPECT_EQ(Common::UTF8ToUTF16(utf8), utf16);
    EXPECT_EQ(Common::UTF16ToUTF8(utf16), utf8);
    // Five UTF-16 units: one each for the first three characters and two for the surrogate pair.
    EXPECT_EQ(Common::UTF8ToUTF16(utf8).size(), 5u);
    const std::wstring wide = Common::UTF8ToUTF16W(utf8);
    EXPECT_EQ(Common::UTF16ToUTF8(std::wstring_view(wide)), utf8);
    EXPECT_EQ(wide, L"A\u00E9\u20AC\U0001F600");
    EXPECT_EQ(Common::UTF8ToUTF16(""), u"");
    EXPECT_EQ(Common::UTF16ToUTF8(std::u16string_view(u"")), "");
    // A u8 literal converts byte for byte: é stays the two bytes C3 A9.
    EXPECT_EQ(Common::U8stringToString(u8"caf\u00E9"), "caf\xC3\xA9");
}

TEST(StringUtil, MalformedInputGivesEmpty) {
    const char* bad_utf8[] = {
        "\x80",             // stray continuation
        "\xC3",             // truncated
        "\xC0\x80",         // overlong NUL
        "\xE0\x80\xAF",     // overlong
        "\xED\xA0\x80",     // surrogate code point
        "\xF4\x90\x80\x80", // above U+10FFFF
        "ok\xFF",           // invalid byte
        "\xE2\x82",         // truncated three-byte
    };
    for (const char* s : bad_utf8) {
        // Both the UTF-16 and wide conversions reject each sequence as a whole, so "ok\xFF" gives
        // an empty result, not "ok".
        EXPECT_EQ(Common::UTF8ToUTF16(s), u"") << s;
        EXPECT_EQ(Common::UTF8ToUTF16W(s), L"") << s;
    }
    const std::u16string lone_high = {u'a', 0xD83D};
    const std::u16string lone_low = {0xDE00, u'a'};
    const std::u16string swapped = {0xDE00, 0xD83D};
    // Unpaired or reversed surrogates make the whole UTF-8 result empty.
    EXPECT_EQ(Common::UTF16ToUTF8(std::u16string_view(lone_high)), "");
    EXPECT_EQ(Common::UTF16ToUTF8(std::u16string_view(lone_low)), "");
    EXPECT_EQ(Common::UTF16ToUTF8(std::u16string_view(swapped)), "");
}

} // namespace
