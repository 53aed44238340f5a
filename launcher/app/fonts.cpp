// The three fonts of the interface, built into the program so that it does not
// depend on the fonts installed where it runs. The build names the files
// (KV8_FONT_BODY, KV8_FONT_HEADING, KV8_FONT_TITLE).
#include "launcher/app/fonts.h"

// Places a file's bytes in the read-only data section at 16-byte alignment, between global labels
// name_begin and name_end; the assembler reads the file at build time. A zero byte follows the end
// label, outside the measured size. .previous returns to the prior section so later code is not
// put in .rodata.
#define KV8_EMBED(name, file)                                                                      \
    __asm__(".section .rodata\n"                                                                   \
            ".balign 16\n"                                                                         \
            ".globl " #name "_begin\n" #name "_begin:\n"                                           \
            ".incbin \"" file "\"\n"                                                               \
            ".globl " #name "_end\n" #name "_end:\n"                                               \
            ".byte 0\n"                                                                            \
            ".previous\n")

KV8_EMBED(kv8_font_body, KV8_FONT_BODY);
KV8_EMBED(kv8_font_heading, KV8_FONT_HEADING);
KV8_EMBED(kv8_font_title, KV8_FONT_TITLE);

extern "C" {
// C linkage keeps these names unmangled so they match the labels emitted by the assembly.
extern const unsigned char kv8_font_body_begin[], kv8_font_body_end[];
extern const unsigned char kv8_font_heading_begin[], kv8_font_heading_end[];
extern const unsigned char kv8_font_title_begin[], kv8_font_title_end[];
}

namespace kv8ui {

// Each size is end minus begin, so it excludes the trailing zero byte.
FontBytes EmbeddedFont(FontKind kind) {
    switch (kind) {
    case FontKind::Body:
        return {kv8_font_body_begin,
                static_cast<std::size_t>(kv8_font_body_end - kv8_font_body_begin)};
    case FontKind::Heading:
        return {kv8_font_heading_begin,
                static_cast<std::size_t>(kv8_font_heading_end - kv8_font_heading_begin)};
    case FontKind::Title:
        return {kv8_font_title_begin,
                static_cast<std::size_t>(kv8_font_title_end - kv8_font_title_begin)};
    }
    // Reached only for a value outside the three enumerators.
    return {nullptr, 0};
}

} // namespace kv8ui
