#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
