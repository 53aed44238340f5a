/*
 * Builds guest-surface descriptions from display buffers, colour targets, depth targets and shader
 * image descriptors, computes each level's guest layout, and answers whether one description is a
 * level or slice of another. Each constructor fills format, dimensions and tiling. It then either
 * calls UpdateSize, which walks the mip chain and accumulates offsets into mips_layout and
 * guest_size, or writes level 0 itself. Format aliasing rests on a table of Vulkan
 * compatibility-class bits, built once from consecutive format ranges. MipOf and SliceOf need the
 * other description's mips_layout already filled.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {

namespace {

using namespace CompatibilityClass;
using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using F = vk::Format;

// An inclusive run of Vulkan format enum values, taken by number from first to last, that all
// share the same class bits.
struct FormatClassRange {
    F first;
    F last;
    u32 classes;
};

// Each format carries the bit of its Vulkan compatibility class; a block-compressed format also
// carries the uncompressed class of its block size. Ranges run over consecutive format numbers.
constexpr FormatClassRange kFormatClasses[] = {
    {F::eUndefined, F::eUndefined, None},
    {F::eR4G4UnormPack8, F::eR4G4UnormPack8, Bit8},
    {F::eR4G4B4A4UnormPack16, F::eA1R5G5B5UnormPack16, Bit16},
    {F::eR8Unorm, F::eR8Srgb, Bit8},
    {F::eR8G8Unorm, F::eR8G8Srgb, Bit16},
    {F::eR8G8B8Unorm, F::eB8G8R8Srgb, Bit24},
    {F::eR8G8B8A8Unorm, F::eA2B10G10R10SintPack32, Bit32},
    {F::eR16Unorm, F::eR16Sfloat, Bit16},
    {F::eR16G16Unorm, F::eR16G16Sfloat, Bit32},
    {F::eR16G16B16Unorm, F::eR16G16B16Sfloat, Bit48},
    {F::eR16G16B16A16Unorm, F::eR16G16B16A16Sfloat, Bit64},
    {F::eR32Uint, F::eR32Sfloat, Bit32},
    {F::eR32G32Uint, F::eR32G32Sfloat, Bit64},
    {F::eR32G32B32Uint, F::eR32G32B32Sfloat, Bit96},
    {F::eR32G32B32A32Uint, F::eR32G32B32A32Sfloat, Bit128},
    {F::eR64Uint, F::eR64Sfloat, Bit64},
    {F::eR64G64Uint, F::eR64G64Sfloat, Bit128},
    {F::eR64G64B64Uint, F::eR64G64B64Sfloat, Bit192},
    {F::eR64G64B64A64Uint, F::eR64G64B64A64Sfloat, Bit256},
    {F::eB10G11R11UfloatPack32, F::eE5B9G9R9UfloatPack32, Bit32},
    {F::eD16Unorm, F::eD16Unorm, D16},
    {F::eX8D24UnormPack32, F::eX8D24UnormPack32, D24},
    {F::eD32Sfloat, F::eD32Sfloat, D32},
    {F::eS8Uint, F::eS8Uint, S8},
    {F::eD16UnormS8Uint, F::eD16UnormS8Uint, D16S8},
    {F::eD24UnormS8Uint, F::eD24UnormS8Uint, D24S8},
    {F::eD32SfloatS8Uint, F::eD32SfloatS8Uint, D32S8},
    {F::eBc1RgbUnormBlock, F::eBc1RgbSrgbBlock, Bc1Rgb | Bit64},
    {F::eBc1RgbaUnormBlock, F::eBc1RgbaSrgbBlock, Bc1Rgba | Bit64},
    {F::eBc2UnormBlock, F::eBc2SrgbBlock, Bc2 | Bit128},
    {F::eBc3UnormBlock, F::eBc3SrgbBlock, Bc3 | Bit128},
    {F::eBc4UnormBlock, F::eBc4SnormBlock, Bc4 | Bit64},
    {F::eBc5UnormBlock, F::eBc5SnormBlock, Bc5 | Bit128},
    {F::eBc6HUfloatBlock, F::eBc6HSfloatBlock, Bc6H | Bit128},
    {F::eBc7UnormBlock, F::eBc7SrgbBlock, Bc7 | Bit128},
    {F::eR10X6UnormPack16, F::eR10X6UnormPack16, Bit16},
    {F::eR10X6G10X6Unorm2Pack16, F::eR10X6G10X6Unorm2Pack16, Bit32},
    {F::eR12X4UnormPack16, F::eR12X4UnormPack16, Bit16},
    {F::eR12X4G12X4Unorm2Pack16, F::eR12X4G12X4Unorm2Pack16, Bit32},
    {F::eA4R4G4B4UnormPack16, F::eA4R4G4B4UnormPack16, Bit16},
    {F::eA4B4G4R4UnormPack16, F::eA4B4G4R4UnormPack16, Bit16},
};

// Expands each range into one map entry per format number. The function-local static is
// initialised once, on first call, as C++ guarantees. emplace keeps the first entry if two ranges
// cover the same number.
const std::unordered_map<F, u32>& FormatTable() {
    static const std::unordered_map<F, u32> FORMAT_TABLE = [] {
        std::unordered_map<F, u32> table;
        for (const auto& range : kFormatClasses) {
            // The loop runs over u32 values so that `last` is included; a range whose first equals
            // its last yields a single entry.
            for (u32 f = static_cast<u32>(range.first); f <= static_cast<u32>(range.last); ++f) {
                table.emplace(static_cast<F>(f), range.classes);
            }
        }
        return table;
    }();
    return FORMAT_TABLE;
}

// multiple must be nonzero. Example: RoundUp(100, 128) is (100+127)/128*128 = 128.
constexpr u32 RoundUp(u32 value, u32 multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

/// Pitch of a linear-aligned level and the bytes of one of its slices.
std::pair<u32, u64> LinearAlignedLayout(u32 width, u32 height, u32 num_bits, u32 num_samples) {
    // A format without bits (an invalid target format) still gets a defined, empty layout.
    const u32 element_bytes = std::max((num_bits + 7) / 8, 1u);
    // Pitch alignment is 64 bytes' worth of elements, but at least 8 elements. Slice alignment is
    // 256 bytes' worth, but at least 64 elements. For 4-byte elements this gives pitch_align 16
    // and slice_align 64.
    const u32 pitch_align = std::max(64 / element_bytes, 8u);
    const u32 slice_align = std::max(256 / element_bytes, 64u);
    u32 pitch = RoundUp(width, pitch_align);
    // Widens the pitch one alignment step at a time until height*samples*pitch fills whole
    // slice-alignment units. Example with 32 bits, width 100, height 3 and 1 sample: pitch starts
    // at 112, and 3*112=336 leaves 16 mod 64. At pitch 128, 384 leaves 0, so the pitch is 128.
    while ((u64(height) * num_samples * pitch) % slice_align != 0) {
        pitch += pitch_align;
    }
    // Bits are rounded up to whole bytes. The example above gives (32*3*128+7)/8 = 1536 bytes.
    const u64 slice_bytes = (u64(num_bits) * height * num_samples * pitch + 7) / 8;
    return {pitch, slice_bytes};
}

// Nonzero from sceKernelIsNeoMode; it gates alt_tile in the colour-target and descriptor
// constructors.
bool NeoMode() {
    return Libraries::Kernel::sceKernelIsNeoMode() != 0;
}

// Resets every flag to zero before a constructor sets the ones it needs.
void ClearProperties(ImageProperties& properties) {
    properties = {};
}

} // namespace

// memcpy reads the 32 flag bits as one integer without breaking aliasing rules. The header's
// static_assert keeps the struct at exactly 4 bytes.
u32 ImageProperties::Raw() const {
    u32 raw;
    std::memcpy(&raw, this, sizeof(raw));
    return raw;
}

u32 FormatCompatibilityClass(vk::Format format) {
    return FormatTable().at(format);
}

bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    // Equal formats pass before any table lookup, so two identical formats never reach at().
    if (base == view) {
        return true;
    }
    const u32 base_classes = FormatCompatibilityClass(base);
    const u32 view_classes = FormatCompatibilityClass(view);
    // This is a subset test. A BC1 RGB view (Bc1Rgb|Bit64) on an R32G32 base (Bit64) fails because
    // the base lacks Bc1Rgb. An R32G32 view on a BC1 RGB base passes, because Bit64 is among the
    // base's bits.
    return (view_classes & base_classes) == view_classes;
}

// Display buffers become 32-bit 2D surfaces with the default single level, layer and sample. Pixel
// format codes are matched as raw values, and any other code goes to UNREACHABLE_MSG.
ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address) {
    ClearProperties(properties);
    const auto& attribute = group.attribute;
    // tilingMode 0 selects the tiled display mode; any other value selects linear aligned.
    properties.tiled = attribute.tilingMode == 0;
    tile_mode = properties.tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    switch (attribute.pixelFormat) {
    case 0x80000000u:
    case 0x80002200u:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case 0x88000000u:
    case 0x88060000u:
    case 0x88740000u:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    default:
        UNREACHABLE_MSG("Unknown format={}", attribute.pixelFormat);
    }
    type = ImageType::Color2D;
    width = attribute.width;
    height = attribute.height;
    // Pitch equals width when tilingMode is 1; otherwise it is width rounded up to 128. So 1920
    // stays 1920 and 1366 becomes 1408.
    pitch = attribute.tilingMode == 1 ? width : RoundUp(width, 128);
    num_bits = 32;
    guest_address = cpu_address;
    // Must run after pitch, height, array_mode and num_bits are set, since UpdateSize derives
    // every level from them.
    UpdateSize();
}

// Colour targets get a single level whose layout is written here rather than by UpdateSize. A
// valid hint overrides the register-derived width and height.
ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    ClearProperties(properties);
    const bool linear_general = buffer.IsLinearGeneral();
    tile_mode = linear_general ? TileMode::DisplayLinearGeneral
                               : static_cast<TileMode>(buffer.TileModeIndex());
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    properties.tiled = !linear_general && tile_mode != TileMode::DisplayLinearGeneral &&
                       tile_mode != TileMode::DisplayLinearAligned;

    const DataFormat format = AmdGpu::CanonicalDataFormat(buffer.GetDataFmt());
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(format, buffer.GetNumberFmt());
    num_samples = 1u << buffer.NumFragmentsLog2();
    num_bits = AmdGpu::NumBitsPerBlock(format);
    type = ImageType::Color2D;

    // Registers hold tile counts minus one. A pitch tile is 8 texels wide and a slice tile covers
    // 64 texels, so 240 pitch tiles give a 1920-texel pitch.
    const u32 pitch_tiles = buffer.PitchTileMax() + 1;
    const u32 slice_tiles = buffer.SliceTileMax() + 1;
    if (hint.Valid()) {
        width = hint.Width();
        height = hint.Height();
    } else {
        width = pitch_tiles * 8;
        // Without a hint, height is slice area over width. Example: 240 pitch tiles and 32400
        // slice tiles give width 1920 and height 32400*64/1920 = 1080.
        height = slice_tiles * 64 / width;
    }
    depth = 1;
    pitch = pitch_tiles * 8;
    layers = buffer.SliceMax() + 1;

    // These addresses are 0 unless fast clear or compression is enabled on the target.
    cmask_address = buffer.FastClear() ? buffer.CmaskAddress() : 0;
    fmask_address = buffer.Compression() ? buffer.FmaskAddress() : 0;
    guest_address = buffer.Address();
    if (linear_general) {
        guest_address |= buffer.view & 0xFF;
    }

    u32 size;
    u32 level_height = height;
    if (properties.tiled) {
        // Tiled size counts whole slice tiles: bytes per element, times 64 texels per tile, times
        // tiles, samples and layers. A 32-bit target with 32400 tiles, 1 sample and 1 layer gives
        // 4*64*32400 = 8294400 bytes.
        size = (num_bits / 8) * 64 * slice_tiles * num_samples * layers;
        // A hint without a width must not divide by zero.
        level_height = slice_tiles * 64 / std::max(width, 1u);
    } else {
        // Linear targets reuse the linear-aligned slice size. Only its byte count is kept; pitch
        // stays the register value.
        const auto [aligned_pitch, slice_bytes] =
            LinearAlignedLayout(pitch, height, num_bits, num_samples);
        (void)aligned_pitch;
        size = static_cast<u32>(layers * slice_bytes);
    }
    guest_size = size;
    // Level 0 holds the whole size at offset 0. For tiled targets its height is the slice-derived
    // one, not the hint's.
    mips_layout[0] = MipInfo{size, pitch, level_height, 0};
    alt_tile = NeoMode() && buffer.AltTileMode();
}

// Depth targets are always tiled 2D with one level. Z32Float means 32 bits per texel and any other
// Z format 16. Pitch and height come in 8-texel units, so PitchTileMax 239 gives (239+1)*8 = 1920.
ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address_,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    ClearProperties(properties);
    tile_mode = static_cast<TileMode>(buffer.TileModeIndex());
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format =
        Vulkan::LiverpoolToVK::DepthFormat(buffer.GetZFormat(), buffer.GetStencilFormat());
    type = ImageType::Color2D;
    properties.tiled = true;
    properties.depth_format = true;
    properties.has_stencil =
        buffer.GetStencilFormat() != AmdGpu::DepthBuffer::StencilFormat::Invalid;
    num_samples = 1u << buffer.NumSamplesLog2();
    num_bits = buffer.GetZFormat() == AmdGpu::DepthBuffer::ZFormat::Z32Float ? 32 : 16;
    const u32 pitch_texels = (buffer.PitchTileMax() + 1) * 8;
    const u32 height_texels = (buffer.HeightTileMax() + 1) * 8;
    if (hint.Valid()) {
        width = hint.Width();
        height = hint.Height();
    } else {
        width = pitch_texels;
        height = height_texels;
    }
    depth = 1;
    pitch = pitch_texels;
    layers = num_slices;
    htile_address = buffer.TileSurfaceEnable() ? htile_address_ : 0;
    // write_buffer picks write or read bases for stencil and depth together.
    stencil_address = write_buffer ? buffer.StencilWriteAddress() : buffer.StencilReadAddress();
    // Uses the hinted height when the hint is valid, while level 0 below uses the register height.
    stencil_size = pitch * height;
    guest_address = write_buffer ? buffer.ZWriteAddress() : buffer.ZReadAddress();
    // Size is the register's per-slice depth size times layers, not a sum built by UpdateSize.
    guest_size = buffer.GetDepthSliceSize() * layers;
    mips_layout[0] = MipInfo{guest_size, pitch, height_texels, 0};
}

// Descriptors store most dimensions minus one. Array, cube and MSAA types collapse to their base
// 2D or 1D type, and the array count moves into layers.
ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    ClearProperties(properties);
    tile_mode = static_cast<TileMode>(image.tiling_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);

    const DataFormat raw_format = image.GetDataFmt();
    const DataFormat format = AmdGpu::CanonicalDataFormat(raw_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(format, image.GetNumberFmt());
    if (desc.is_depth) {
        // A descriptor the shader reads as depth gets the depth counterpart of its colour format.
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
        properties.depth_format = true;
    }

    const ImageType image_type = image.GetType();
    switch (image_type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    default:
        type = image_type;
        break;
    }
    properties.volume = type == ImageType::Color3D;
    properties.tiled =
        tile_mode != TileMode::DisplayLinearAligned && tile_mode != TileMode::DisplayLinearGeneral;
    properties.pow2 = image.pow2pad;
    properties.block_compressed = AmdGpu::IsBlockCompressed(format);

    width = static_cast<u32>(image.width) + 1;
    height = static_cast<u32>(image.height) + 1;
    depth = type == ImageType::Color3D ? static_cast<u32>(image.depth) + 1 : 1;
    pitch = static_cast<u32>(image.pitch) + 1;

    const bool msaa = image.IsMsaa();
    // MSAA descriptors reuse last_level as log2 of the sample count. They therefore have one level
    // and 1 << last_level samples, so last_level 2 gives 4 samples.
    levels = msaa ? 1 : static_cast<u32>(image.last_level) + 1;
    if (type == ImageType::Color3D) {
        layers = 1;
    } else if (image_type == ImageType::Cube) {
        // A cube keeps its faces as layers: depth+1 cubes times 6, so depth 1 gives 12 layers.
        layers = (static_cast<u32>(image.depth) + 1) * 6;
    } else {
        layers = static_cast<u32>(image.depth) + 1;
    }
    // With pow2 padding, arrays round up to a power of two (12 becomes 16); a single layer stays
    // 1.
    if (image.pow2pad && layers > 1) {
        layers = std::bit_ceil(layers);
    }
    num_samples = msaa ? 1u << image.last_level : 1;
    num_bits = AmdGpu::NumBitsPerBlock(format);
    bank_swizzle = static_cast<u8>(image.GetBankSwizzle());
    // base_address counts 256-byte units, hence the shift by 8.
    guest_address = static_cast<u64>(image.base_address) << 8;
    alt_tile = NeoMode() && image.alt_tile_mode;
    UpdateSize();
}

// Processes at most 16 levels, the size of mips_layout, and packs them back to back: each level's
// offset is the sum of the earlier levels' sizes. Entries past `levels` are left as they were.
void ImageInfo::UpdateSize() {
    guest_size = 0;
    const bool block = properties.block_compressed;
    for (u32 mip = 0; mip < levels && mip < mips_layout.size(); ++mip) {
        // Level dimensions start from pitch, not width, and halve per level, so pitch 256 is 64 at
        // mip 2.
        u32 w = pitch >> mip;
        u32 h = height >> mip;
        u32 d = depth >> mip;
        if (block) {
            // Block-compressed sizes count 4x4 blocks, rounded up, so a 10-texel edge is 3 blocks.
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        // Clamping to 1 keeps tiny levels at one element; with pow2, bit_ceil then pads, for
        // example 3 to 4.
        if (properties.pow2) {
            w = std::bit_ceil(std::max(w, 1u));
            h = std::bit_ceil(std::max(h, 1u));
            d = std::bit_ceil(std::max(d, 1u));
        } else {
            w = std::max(w, 1u);
            h = std::max(h, 1u);
            d = std::max(d, 1u);
        }

        MipInfo& mip_info = mips_layout[mip];
        u32 slice_size = 0;
        switch (array_mode) {
        case ArrayMode::ArrayLinearAligned: {
            const auto [p, bytes] = LinearAlignedLayout(w, h, num_bits, num_samples);
            mip_info.pitch = p;
            mip_info.height = h;
            slice_size = static_cast<u32>(bytes);
            break;
        }
        case ArrayMode::ArrayLinearGeneral:
            // Rows follow each other without alignment.
            mip_info.pitch = w;
            mip_info.height = h;
            // Bits are rounded up to bytes: an 8-bit 5x3 level with 1 sample is 15 bytes.
            slice_size = static_cast<u32>((u64(num_bits) * w * h * num_samples + 7) / 8);
            break;
        default: {
            const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
            // Block-compressed surfaces are laid out in 4x4 blocks of `num_bits` bits each, the
            // way the tiling shaders address them.
            const MacroTiledLevel level =
                AmdGpu::IsMacroTiled(array_mode)
                    ? ImageSizeMacroTiled(w, h, thickness, num_bits, num_samples, tile_mode, mip,
                                          alt_tile)
                    : ImageSizeMicroTiled(w, h, thickness, num_bits, num_samples);
            mip_info.pitch = level.pitch;
            mip_info.height = level.height;
            slice_size = level.size;
            // Volume depth rounds up to the micro tile thickness. If that thickness is 4, a level
            // with depth 1 still counts 4 slices.
            d = RoundUp(d, thickness);
            break;
        }
        }
        if (block) {
            // Block counts go back to texels and are held at 32 or more, so a 2x2-block level
            // reports pitch and height 32.
            mip_info.pitch = std::max(mip_info.pitch * 4, 32u);
            mip_info.height = std::max(mip_info.height * 4, 32u);
        }
        // Level sizes 4096 then 1024 put the second level at offset 4096 and leave guest_size at
        // 5120.
        mip_info.size = d * layers * slice_size;
        mip_info.offset = guest_size;
        guest_size += mip_info.size;
    }
}

// Accepts compatibility in either direction, so a BC format and a same-size uncompressed format
// match each other both ways.
bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    return (IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
            IsVulkanFormatCompatible(other.pixel_format, pixel_format)) &&
           num_samples == other.num_samples && num_bits == other.num_bits;
}

// Finds the level of `other` whose bytes hold this address on a layer boundary and whose pitch
// matches. Only a single-level description with equal samples, bits and array mode can qualify. A
// level that matches by address and pitch but not by size ends the search with -1; later levels
// are not tried.
s32 ImageInfo::MipOf(const ImageInfo& other) const {
    if (!(IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
          IsVulkanFormatCompatible(other.pixel_format, pixel_format))) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits ||
        array_mode != other.array_mode || levels != 1 || other.levels < 1) {
        return -1;
    }
    // Shifts of 2 turn block-compressed texel counts into 4x4 blocks, so a BC surface compares
    // with an uncompressed alias: a 256-texel BC pitch compares as 64.
    const u32 s = IsBlockCoded() ? 2 : 0;
    const u32 so = other.IsBlockCoded() ? 2 : 0;
    const u32 other_layers = std::max(other.layers, 1u);
    for (u32 mip = 0; mip < other.levels && mip < other.mips_layout.size(); ++mip) {
        const MipInfo& level = other.mips_layout[mip];
        const u64 start = other.guest_address + level.offset;
        if (guest_address < start || guest_address >= start + level.size) {
            continue;
        }
        // The address must lie a whole number of layer slices into the level. A zero slice size is
        // skipped before it becomes a divisor.
        const u32 slice_bytes = level.size / other_layers;
        if (slice_bytes == 0 || (guest_address - start) % slice_bytes != 0) {
            continue;
        }
        if ((pitch >> s) != (level.pitch >> so)) {
            continue;
        }
        // other's size halved per level must equal this size, both clamped to 1. For example,
        // other at 1024 wide needs width 128 at mip 3.
        if (std::max(other.width >> (so + mip), 1u) != std::max(width >> s, 1u) ||
            std::max(other.height >> (so + mip), 1u) != std::max(height >> s, 1u)) {
            return -1;
        }
        // A 2D description over a 3D level counts the level's depth slices as layers: depth 16 at
        // mip 2 needs 4 layers.
        if (other.type == ImageType::Color3D && type == ImageType::Color2D) {
            return std::max(other.depth >> mip, 1u) == layers ? static_cast<s32>(mip) : -1;
        }
        return type == other.type ? static_cast<s32>(mip) : -1;
    }
    return -1;
}

// Returns which layer of `other` at level `mip` this description starts at, from its byte distance
// to the level start divided by its own size. Example: level offset 0, other at 0x10000, this at
// 0x14000 with guest_size 0x4000 gives slice 1.
s32 ImageInfo::SliceOf(const ImageInfo& other, s32 mip) const {
    if (!(IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
          IsVulkanFormatCompatible(other.pixel_format, pixel_format))) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits || type != other.type) {
        return -1;
    }
    if (mip < 0 || static_cast<u32>(mip) >= other.mips_layout.size()) {
        return -1;
    }
    const MipInfo& level = other.mips_layout[mip];
    const u32 so = other.IsBlockCoded() ? 2 : 0;
    const u32 s = IsBlockCoded() ? 2 : 0;
    if (std::max(other.width >> (mip + so), 1u) != std::max(width >> s, 1u) ||
        std::max(other.height >> (mip + so), 1u) != std::max(height >> s, 1u) ||
        std::max(level.pitch >> so, 1u) != std::max(pitch >> s, 1u)) {
        return -1;
    }
    const u32 slice_bytes = level.size / std::max(other.layers, 1u);
    // This size must be a whole number of other's per-layer slices, so one description may span
    // several consecutive layers.
    if (slice_bytes == 0 || guest_size % slice_bytes != 0) {
        return -1;
    }
    const u64 offset = guest_address - level.offset - other.guest_address;
    // guest_size is checked for zero before it is used as the divisor.
    if (guest_size == 0 || offset % guest_size != 0) {
        return -1;
    }
    return static_cast<s32>(offset / guest_size);
}

} // namespace VideoCore
