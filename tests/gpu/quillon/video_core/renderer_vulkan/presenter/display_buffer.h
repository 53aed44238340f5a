#pragma once

// A display buffer in guest memory for presenter tests: linear A8B8G8R8 sRGB of a given size.

#include "core/libraries/videoout/buffer.h"

namespace PresenterTest {

inline Libraries::VideoOut::BufferAttributeGroup LinearSrgbGroup(u32 width, u32 height) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attribute = {.pixelFormat = 0x80002200,
                       .tilingMode = 1,
                       .aspectRatio = 0,
                       .width = width,
                       .height = height,
                       .pitchInPixel = width};
    return group;
}

} // namespace PresenterTest
