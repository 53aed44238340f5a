// libFuzzer target: the readers of a guest image descriptor (T#). Whatever its eight words say
// (format, type, sizes, levels, layers, tiling), the surface description and the view taken
// from it are computed without undefined behaviour or a stop.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Eight descriptor words, then the shader's use of it.
    if (size < 33) {
        return 0;
    }
    u32 words[8];
    std::memcpy(words, data, sizeof(words));
    const u8 use = data[32];
    const AmdGpu::Image image = AmdGpu::Image::FromWords(words);
    // Formats without a host format (and the invalid format, which has no size) stop the process
    // by design: descriptors name known ones.
    const AmdGpu::DataFormat format = AmdGpu::CanonicalDataFormat(image.GetDataFmt());
    if (format == AmdGpu::DataFormat::FormatInvalid ||
        (Vulkan::LiverpoolToVK::TrySurfaceFormat(format, image.GetNumberFmt()) ==
             vk::Format::eUndefined ||
         Vulkan::LiverpoolToVK::TrySurfaceFormat(format, AmdGpu::NumberFormat::Unorm) ==
             vk::Format::eUndefined)) {
        return 0;
    }
    // Tile modes 0-26 and 31 exist; the others stop the process by design.
    if (image.tiling_index > 26 && image.tiling_index != 31) {
        return 0;
    }
    // Swizzle selects 2 and 3 do not exist (they stop the process by design).
    for (const u64 sel : {image.dst_sel_x, image.dst_sel_y, image.dst_sel_z, image.dst_sel_w}) {
        if (sel == 2 || sel == 3) {
            return 0;
        }
    }
    // Multisampled surfaces have at most 8 samples in the tiling tables (more stop by design).
    if (image.IsMsaa() && image.last_level > 3) {
        return 0;
    }
    Shader::ImageResource desc{};
    // A depth read goes through the colour formats of a depth layout only (others stop).
    const vk::Format color = Vulkan::LiverpoolToVK::TrySurfaceFormat(format, image.GetNumberFmt());
    const bool depth_layout = color == vk::Format::eR16Unorm || color == vk::Format::eR32Uint ||
                              color == vk::Format::eR32Sfloat;
    desc.is_depth = (use & 1) && depth_layout;
    desc.is_array = (use >> 1) & 1;
    desc.is_written = (use >> 2) & 1;
    desc.is_atomic = (use >> 3) & 1;
    desc.is_r128 = (use >> 4) & 1;

    VideoCore::ImageInfo info{image, desc};
    info.UpdateSize();
    (void)info.IsCompatible(info);
    (void)info.MipOf(info);
    (void)info.SliceOf(info, 0);
    const VideoCore::ImageViewInfo view{image, desc};
    (void)view;
    (void)image.GetBankSwizzle();
    return 0;
}
