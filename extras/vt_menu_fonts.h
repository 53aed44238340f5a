#pragma once

// The menu's TrueType fonts, built into the program: DejaVu Sans (Book) for plain text, and
// DejaVu Sans Condensed (Book and Bold) for the menu's titles, labels and values.

#include <span>

namespace VtMenuFonts {

std::span<const unsigned char> Sans();
std::span<const unsigned char> Condensed();
std::span<const unsigned char> CondensedBold();

} // namespace VtMenuFonts
