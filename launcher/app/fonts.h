// The interface's embedded font files: body (DejaVu Sans), heading (DejaVu
// Sans Condensed) and title (DejaVu Sans Condensed Bold).
#pragma once

#include <cstddef>

namespace kv8ui {

enum class FontKind { Body, Heading, Title };

struct FontBytes {
    const unsigned char* data;
    std::size_t size;
};

FontBytes EmbeddedFont(FontKind kind);

} // namespace kv8ui
