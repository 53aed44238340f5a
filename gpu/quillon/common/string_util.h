#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small text helpers of the class layer.
namespace Common {

/// A copy with ASCII letters lower-cased; other bytes unchanged.
std::string ToLower(std::string_view text);
/// Lower-cases ASCII letters in place.
void ToLowerInPlace(std::string& text);

/// The pieces between delimiters, in order: "a,,b" gives a, "", b; a leading
/// delimiter gives an empty first piece; a trailing one adds no empty piece;
/// an empty text gives no pieces.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

/// The same bytes as plain text.
std::string U8stringToString(std::u8string_view text);

/// UTF-16 (16-bit units, surrogate pairs) to UTF-8. Empty for an empty input
/// or a malformed one (a lone surrogate).
std::string UTF16ToUTF8(std::u16string_view text);
/// UTF-8 to UTF-16. Empty for an empty input or malformed UTF-8 (overlong
/// forms, surrogate code points, values above U+10FFFF, truncated sequences).
std::u16string UTF8ToUTF16(std::string_view text);

/// Wide text to UTF-8: UTF-16 where wchar_t has 16 bits, UTF-32 where it has
/// 32 (Linux). Empty for an empty or malformed input.
std::string UTF16ToUTF8(std::wstring_view text);
/// UTF-8 to wide text (UTF-16 or UTF-32 by the width of wchar_t). Empty for
/// an empty or malformed input.
std::wstring UTF8ToUTF16W(std::string_view text);

} // namespace Common
