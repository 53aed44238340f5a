// The menu's TrueType fonts, carried inside the program (the paths come from the build).

#include "extras/vt_menu_fonts.h"

// Assembles the file at `path` into read-only data between two global labels, name_begin and
// name_end; ".previous" switches back so the C++ that follows stays in its own section.
#define KV8_EMBED(name, path)                                                                      \
    __asm__(".section .rodata\n"                                                                   \
            ".balign 16\n"                                                                         \
            ".global " #name "_begin\n" #name "_begin:\n"                                          \
            ".incbin \"" path "\"\n"                                                               \
            ".global " #name "_end\n" #name "_end:\n"                                              \
            ".previous\n")

KV8_EMBED(kv8_font_sans, KV8_FONT_SANS);
KV8_EMBED(kv8_font_condensed, KV8_FONT_CONDENSED);
KV8_EMBED(kv8_font_condensed_bold, KV8_FONT_CONDENSED_BOLD);

extern "C" {
// C linkage keeps these names unmangled so they match the assembler labels exactly; each end label
// sits just past the file's last byte.
extern const unsigned char kv8_font_sans_begin[], kv8_font_sans_end[];
extern const unsigned char kv8_font_condensed_begin[], kv8_font_condensed_end[];
extern const unsigned char kv8_font_condensed_bold_begin[], kv8_font_condensed_bold_end[];
}

namespace VtMenuFonts {

// The span's size is end minus begin bytes of static data, so it stays valid for the whole run and
// no bytes are copied.
std::span<const unsigned char> Sans() {
    return {kv8_font_sans_begin, kv8_font_sans_end};
}
std::span<const unsigned char> Condensed() {
    return {kv8_font_condensed_begin, kv8_font_condensed_end};
}
std::span<const unsigned char> CondensedBold() {
    return {kv8_font_condensed_bold_begin, kv8_font_condensed_bold_end};
}

} // namespace VtMenuFonts
