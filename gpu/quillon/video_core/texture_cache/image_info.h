#pragma once

// Description of one guest surface: where it lies in guest memory and how large it is there,
// its host format, dimensions, mip chain, layers, samples and tiling.

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

/// Guest layout of one mip level; the tiling shaders read the same 16 bytes.
struct MipInfo {
    u32 size;   ///< bytes of the level, all layers and depth slices
    u32 pitch;  ///< row pitch in texels after alignment
    u32 height; ///< height in texels after alignment
    u32 offset; ///< bytes from the surface's first byte
    bool operator==(const MipInfo&) const = default;
};
static_assert(sizeof(MipInfo) == 16);

/// Bits of ImageInfo::properties.
struct ImageProperties {
    u32 volume : 1;           ///< a 3D image
    u32 tiled : 1;            ///< tile mode is neither linear aligned nor linear general
    u32 pow2 : 1;             ///< the descriptor pads dimensions and layers to powers of two
    u32 block_compressed : 1; ///< BC1 to BC7
    u32 depth_format : 1;     ///< a depth buffer, or a descriptor read as depth
    u32 has_stencil : 1;      ///< the depth buffer has a stencil surface
    u32 : 26;

    [[nodiscard]] u32 Raw() const;
    bool operator==(const ImageProperties&) const = default;
};
static_assert(sizeof(ImageProperties) == 4);

/// Vulkan format compatibility classes, one bit each.
namespace CompatibilityClass {
enum : u32 {
    None = 0,
    Bit128 = 0x1,
    Bit16 = 0x2,
    Bit192 = 0x4,
    Bit24 = 0x8,
    Bit256 = 0x10,
    Bit32 = 0x20,
    Bit48 = 0x40,
    Bit64 = 0x80,
    Bit8 = 0x100,
    Bit96 = 0x200,
    Bc1Rgb = 0x400,
    Bc1Rgba = 0x800,
    Bc2 = 0x1000,
    Bc3 = 0x2000,
    Bc4 = 0x4000,
    Bc5 = 0x8000,
    Bc6H = 0x10000,
    Bc7 = 0x20000,
    D16 = 0x40000,
    D16S8 = 0x80000,
    D24 = 0x100000,
    D24S8 = 0x200000,
    D32 = 0x400000,
    D32S8 = 0x800000,
    S8 = 0x1000000,
};
} // namespace CompatibilityClass

/// The class bits of a Vulkan format; an unknown format throws std::out_of_range.
[[nodiscard]] u32 FormatCompatibilityClass(vk::Format format);

/// Whether a view of `view` may alias an image of `base`: equal formats, or every class bit of
/// the view's format is also one of the base's. Not symmetric.
[[nodiscard]] bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

struct ImageInfo {
    ImageInfo() = default;
    /// A video-out display buffer at `cpu_address`.
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address);
    /// A colour render target, with an optional size hint.
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
    /// A depth buffer; `write_buffer` picks the write base addresses instead of the read ones.
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address,
              AmdGpu::CbDbExtent hint, bool write_buffer);
    /// An image descriptor as a shader reads it.
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);

    /// Recomputes `mips_layout` and `guest_size` from the other fields.
    void UpdateSize();

    [[nodiscard]] bool IsBlockCoded() const {
        return properties.block_compressed;
    }
    [[nodiscard]] bool IsTiled() const {
        return properties.tiled;
    }
    [[nodiscard]] bool IsDepthStencil() const {
        return properties.depth_format;
    }

    /// Compatible formats in either direction and equal samples and bits per block.
    [[nodiscard]] bool IsCompatible(const ImageInfo& other) const;
    /// The level of `other` (the larger, cached surface) that this description is, or -1.
    [[nodiscard]] s32 MipOf(const ImageInfo& other) const;
    /// The array slice of `other` at level `mip` that this description is, or -1.
    [[nodiscard]] s32 SliceOf(const ImageInfo& other, s32 mip) const;

    u64 cmask_address = 0;
    u64 fmask_address = 0;
    u64 htile_address = 0;
    u32 htile_clear_mask = 0xFFFFFFFF;
    ImageProperties properties{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    u32 levels = 1;
    u32 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, 16> mips_layout{};
    u64 guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    u64 stencil_address = 0;
    u32 stencil_size = 0;
};

} // namespace VideoCore
